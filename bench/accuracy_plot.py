#!/usr/bin/env python3
"""Draws one utterance of the generated corpus with its reference and its
alignment, to look at where they disagree.

    python3 bench/accuracy_plot.py CORPUS_ROOT TEXTGRIDS UTTERANCE OUT.png [FROM TO]
    python3 bench/accuracy_plot.py CORPUS_ROOT TEXTGRIDS --pair LEFT RIGHT OUT_DIR [N]

CORPUS_ROOT is a folder make_corpus.py built (manifest.json, corpus/,
reference_boundaries.tsv, reference_phones.tsv); TEXTGRIDS holds
<utterance>.TextGrid files. The picture has the waveform, a spectrogram
(0-8 kHz), the reference phones (reference_phones.tsv) with the reference
boundaries as red lines, and the aligned phone tier with its boundaries as blue
lines, over the whole utterance or FROM..TO seconds. With --pair, the N (default
8) reference boundaries between phone classes or phones LEFT and RIGHT (a class
name of bench/accuracy.py such as "approximant", or a phone such as "L") with
the largest alignment error are drawn, 0.3 s around each, into OUT_DIR.
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402


def read_wav(path):
    with wave.open(path) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    return data, rate


def draw(root, textgrids, utterance, out, start=None, end=None, title=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    samples, rate = read_wav(os.path.join(root, "corpus", utterance + ".wav"))
    start = 0.0 if start is None else max(0.0, start)
    end = len(samples) / rate if end is None else min(end, len(samples) / rate)
    ref = accuracy.read_reference(os.path.join(root, "reference_boundaries.tsv")).get(utterance, [])
    phones = accuracy.read_reference_phones(os.path.join(root, "reference_phones.tsv")).get(utterance, [])
    try:
        aligned = accuracy.read_phone_tier(os.path.join(textgrids, utterance + ".TextGrid")) or []
    except OSError:
        aligned = []
    fig, axes = plt.subplots(4, 1, figsize=(max(8, 40 * (end - start)), 7), sharex=True,
                             gridspec_kw=dict(height_ratios=[2, 3, 0.6, 0.6]))
    a, b = int(start * rate), int(end * rate)
    t = np.arange(a, b) / rate
    axes[0].plot(t, samples[a:b], lw=0.5, color="k")
    axes[0].set_ylabel("wave")
    nfft = int(0.008 * rate)
    axes[1].specgram(samples[max(0, a - nfft):b + nfft], NFFT=nfft, Fs=rate, noverlap=nfft - max(1, rate // 2000),
                     xextent=(max(0, a - nfft) / rate, (b + nfft) / rate), cmap="Greys", scale="dB", vmin=-140)
    axes[1].set_ylim(0, 8000)
    axes[1].set_ylabel("Hz")
    for ax, tier, colour, name in ((axes[2], phones, "r", "reference"), (axes[3], aligned, "b", "aligned")):
        for s, e, label in tier:
            if e < start or s > end:
                continue
            ax.axvline(s, color=colour, lw=1)
            ax.text((max(s, start) + min(e, end)) / 2, 0.5, label or "sil", ha="center", va="center", fontsize=8,
                    clip_on=True)
        ax.set_yticks([])
        ax.set_ylabel(name, rotation=0, ha="right", fontsize=8)
    for seconds, _, _, latest in ref:
        if start <= seconds <= end:
            for ax in axes[:2]:
                ax.axvline(seconds, color="r", lw=0.8, alpha=0.8)
                if latest > seconds:  # a boundary anywhere in a silent gap
                    ax.axvspan(seconds, latest, color="r", alpha=0.12)
    for s, e, label in aligned:
        if start <= s <= end:
            for ax in axes[:2]:
                ax.axvline(s, color="b", lw=0.8, ls="--", alpha=0.8)
    axes[-1].set_xlim(start, end)
    axes[-1].set_xlabel("seconds")
    fig.suptitle(title or utterance, fontsize=9)
    fig.tight_layout()
    fig.savefig(out, dpi=90)
    plt.close(fig)


def matches_side(label, wanted):
    return wanted in label.split("|") or wanted == accuracy.phone_class(label)


def worst_pairs(root, textgrids, left, right, count):
    """The `count` reference boundaries LEFT -> RIGHT with the largest error:
    (abs error ms or inf when missed, utterance, seconds, left, right)."""
    ref = accuracy.read_reference(os.path.join(root, "reference_boundaries.tsv"))
    found = []
    for utterance, rows in ref.items():
        try:
            intervals = accuracy.read_phone_tier(os.path.join(textgrids, utterance + ".TextGrid")) or []
        except OSError:
            intervals = []
        hyps = accuracy.hypothesis_boundaries(intervals)
        for seconds, l, r, latest in rows:
            if not (matches_side(l, left) and matches_side(r, right)):
                continue
            errors = [abs(accuracy.boundary_error(t, seconds, latest)) * 1000 for t, hl, hr in hyps
                      if hl in l.split("|") and hr in r.split("|")]
            found.append((min(errors) if errors else float("inf"), utterance, seconds, l, r))
    found.sort(reverse=True)
    return found[:count]


def main(argv):
    args = argv[1:]
    if len(args) >= 5 and args[2] == "--pair":
        root, textgrids, _, left, right, out_dir = args[:6]
        count = int(args[6]) if len(args) > 6 else 8
        os.makedirs(out_dir, exist_ok=True)
        for k, (error, utterance, seconds, l, r) in enumerate(worst_pairs(root, textgrids, left, right, count)):
            path = os.path.join(out_dir, "%02d-%s.png" % (k, utterance.replace("/", "_")))
            draw(root, textgrids, utterance, path, seconds - 0.15, seconds + 0.15,
                 "%s %.3f s %s -> %s, error %.1f ms" % (utterance, seconds, l, r, error))
            print(path)
        return 0
    if len(args) not in (4, 6):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    root, textgrids, utterance, out = args[:4]
    start, end = (float(args[4]), float(args[5])) if len(args) == 6 else (None, None)
    draw(root, textgrids, utterance, out, start, end)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

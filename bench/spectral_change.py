#!/usr/bin/env python3
"""Where the spectrum changes fastest around a kind of reference boundary.

    python3 bench/spectral_change.py CORPUS RIGHT_PHONES [FAMILY ...]

CORPUS is a generated corpus folder (manifest.json, reference_phones.tsv);
RIGHT_PHONES a comma-separated list of phones (e.g. L or W,Y). For every
reference boundary from a vowel into one of them (both phones at least
40 ms long), the change of the spectrum is measured at each millisecond
within 30 ms of the boundary and 15 ms inside either phone: the distance
between the level-normalised log energies of 18 bands (150 Hz to 5 kHz) of
20 ms Hann windows centred 5 ms before and 5 ms after. Printed per family
(all, or those named; espeak-ng's "base" voices only): the median offset of
the fastest change from the reference boundary, its quartiles, and the share
within 10 ms. A transition without a landmark in the level (a vowel into an
approximant) has its middle there.
"""

import collections
import json
import os
import sys
import wave

import numpy as np

VOWELS = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"}
EDGES = np.geomspace(150, 5000, 19)
FREQS = np.fft.rfftfreq(512, 1 / 16000)
MASKS = [(FREQS >= lo) & (FREQS < hi) for lo, hi in zip(EDGES, EDGES[1:])]


def band_levels(x, ms):
    a = x[max(16 * ms - 160, 0):16 * ms + 160]
    a = np.pad(a, (0, 320 - len(a)))
    power = np.abs(np.fft.rfft(a * np.hanning(320), 512)) ** 2
    levels = np.log(np.array([power[m].sum() for m in MASKS]) + 1e-9)
    return levels - levels.mean()


def offsets(corpus, right, family):
    manifest = json.load(open(os.path.join(corpus, "manifest.json")))
    info = {u["id"]: u for u in manifest["utterances"]}
    phones = collections.defaultdict(list)
    for line in open(os.path.join(corpus, "reference_phones.tsv")):
        f = line.rstrip("\n").split("\t")
        if len(f) == 4 and f[0] in info:
            phones[f[0]].append((float(f[1]), float(f[2]), f[3]))
    out = []
    for utt, p in sorted(phones.items()):
        u = info[utt]
        if u.get("family", "espeak-ng") != family or (family == "espeak-ng" and u.get("group") != "base"):
            continue
        pairs = [(a, b) for a, b in zip(p, p[1:])
                 if a[2] in VOWELS and b[2] in right and a[1] - a[0] > 0.04 and b[1] - b[0] > 0.04]
        if not pairs:
            continue
        with wave.open(os.path.join(corpus, u["audio"])) as w:
            x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768
        for a, b in pairs:
            r = int(round(b[0] * 1000))
            lo, hi = max(int(a[0] * 1000) + 15, r - 30), min(int(b[1] * 1000) - 15, r + 30)
            if hi - lo < 10:
                continue
            levels = {t: band_levels(x, t) for t in range(lo - 5, hi + 6)}
            change = {t: np.linalg.norm(levels[t + 5] - levels[t - 5]) for t in range(lo, hi + 1)}
            out.append(max(change, key=change.get) - r)
    return np.array(out)


def main(argv):
    if len(argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    families = argv[3:] or ["espeak-ng", "flite"]
    for family in families:
        o = offsets(argv[1], set(argv[2].split(",")), family)
        if len(o) == 0:
            print("%s: no such boundary" % family)
            continue
        q1, q3 = np.percentile(o, [25, 75])
        print("%s -> %s: %d boundaries, fastest change at %+.0f ms (quartiles %+.0f .. %+.0f), %.0f%% within 10 ms"
              % (family, argv[2], len(o), np.median(o), q1, q3, 100 * np.mean(np.abs(o) <= 10)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

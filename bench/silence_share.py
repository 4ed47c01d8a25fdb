#!/usr/bin/env python3
"""How much of a corpus an alignment gives to silence, against how much is quiet.

    python3 bench/silence_share.py CORPUS TEXTGRIDS

CORPUS holds <utterance>.wav, TEXTGRIDS <utterance>.TextGrid (phones tier,
silence unlabelled, as bench_align_accuracy writes them). Per 10 ms frame the
alignment's label is compared with the audio's level: a frame is quiet when the
RMS of its 25 ms window is below 100 (16-bit units; the generated corpus has
background noise of RMS 30). Printed: the share of frames aligned as silence,
the share that is quiet, and the share of loud frames aligned as silence (speech
swallowed by silence). Needs numpy.
"""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print("usage: silence_share.py CORPUS TEXTGRIDS", file=sys.stderr)
        return 2
    corpus, textgrids = argv[1], argv[2]
    total = aligned = quiet = swallowed = 0
    for root, _, files in os.walk(textgrids):
        for name in sorted(files):
            if not name.endswith(".TextGrid"):
                continue
            path = os.path.join(root, name)
            utterance = os.path.relpath(path, textgrids)[:-len(".TextGrid")]
            intervals = accuracy.read_phone_tier(path)
            with wave.open(os.path.join(corpus, utterance + ".wav")) as w:
                rate = w.getframerate()
                x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
            n = int(round(intervals[-1][1] * 100))
            silent = np.zeros(n, bool)
            for start, end, label in intervals:
                if not label:
                    silent[int(round(start * 100)):int(round(end * 100))] = True
            # Frame t is centred at t * 10 + 5 ms.
            rms = np.array([np.sqrt(np.mean(x[max(0, int((t * 0.01 - 0.0075) * rate)):
                                              max(1, int((t * 0.01 + 0.0175) * rate))] ** 2) + 1e-9)
                            for t in range(n)])
            is_quiet = rms < 100
            total += n
            aligned += silent.sum()
            quiet += is_quiet.sum()
            swallowed += (silent & ~is_quiet).sum()
    if not total:
        print("no TextGrids", file=sys.stderr)
        return 2
    print("frames %d: aligned as silence %.1f%%, quiet %.1f%%, loud frames aligned as silence %.1f%%" %
          (total, 100.0 * aligned / total, 100.0 * quiet / total, 100.0 * swallowed / total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

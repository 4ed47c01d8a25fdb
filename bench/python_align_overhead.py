"""What the Python layer costs before the alignment pass starts: converting the
audio argument and building the utterance, per kind of array, as a multiple of
real time (audio seconds per second of work; higher is better).

Until the alignment pass is built every call ends at it with LumraError, so the
time measured is exactly the Python layer's share of an `align` call.

    PYTHONPATH=build/python python3 bench/python_align_overhead.py MODEL.lumra
(a model with the phones "P0" and "P1", such as build/tests/lumra_sample_model writes)
"""

import sys
import time

import numpy as np

import lumra

RATE = 16000
SECONDS = 600.0


def measure(model, audio, rate, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        try:
            model.align(audio, "P0 P1", sample_rate=rate)
        except lumra.LumraError as e:
            if "not available yet" not in str(e):
                raise
        best = min(best, time.perf_counter() - start)
    return best


def main():
    model = lumra.Model(sys.argv[1], cpu=True)
    n = int(SECONDS * RATE)
    base = np.random.default_rng(0).uniform(-0.5, 0.5, n).astype(np.float32)
    cases = [
        ("float32 mono (read in place)", base),
        ("float64 mono", base.astype(np.float64)),
        ("int16 mono", (base * 32767).astype(np.int16)),
        ("float32 two channels (frames, 2)", np.stack([base, base], axis=1)),
        ("float32 strided view", np.repeat(base, 2)[::2]),
        ("list of floats (1/100 of the length)", base[: n // 100].tolist()),
    ]
    print(f"{SECONDS:.0f} s of {RATE} Hz audio per call; best of 5")
    for name, audio in cases:
        seconds = SECONDS / 100 if isinstance(audio, list) else SECONDS
        t = measure(model, audio, RATE)
        print(f"  {name:40s} {t * 1e3:9.2f} ms  {seconds / t:12.0f} x real time")


if __name__ == "__main__":
    main()

"""Alignment from Python next to `lumra align`, as multiples of real time (audio
seconds per second of wall time; higher is better), to show what the Python
layer adds.

    PYTHONPATH=build/python python3 bench/python_align.py [--minutes N] [--repeats R]

The utterances are a generated corpus of N minutes (tests/fixtures/make_corpus.py,
built once under build/bench/python_align, half of it at 22,050 Hz); the model is
a monophone model that `lumra.train` makes from it on first use (kept beside it).
Each figure is the best of R runs, the runs of the four ways interleaved:

- `align_many` on in-memory arrays (float32, the files' own rates, so half of
  them are resampled), one speaker per folder as the command has it;
- `align_many` on the same files by path;
- `align_corpus` on the folder (decodes the files and writes the TextGrids);
- `lumra align` on the folder through `lumra._lumra.main` (the same work as
  `align_corpus`, plus its report).

All run on the CPU with the default beams and boundary refinement. The machine
may be shared: figures measured under load are lower bounds.
"""

import argparse
import json
import os
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import lumra
import lumra._lumra as native

SOURCE = Path(__file__).resolve().parents[1]


def read_wav(path):
    with wave.open(str(path)) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return (data.astype(np.float32) / 32768.0), w.getframerate()


class Quiet:
    """Standard output and error sent to /dev/null (the command's report and the
    pass's progress lines)."""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.saved = [os.dup(1), os.dup(2)]
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved[0], 1)
        os.dup2(self.saved[1], 2)
        for fd in self.saved:
            os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--build", default=str(SOURCE / "build"))
    args = parser.parse_args()

    sys.path.insert(0, str(SOURCE / "tests" / "fixtures"))
    sys.path.insert(0, str(SOURCE / "tests" / "python"))
    import make_corpus
    from tiny_config import tiny_config

    root = Path(args.build) / "bench" / "python_align"
    built = make_corpus.build(root / f"corpus-{args.minutes}min", minutes=args.minutes)
    if built is None:
        sys.exit("espeak-ng is missing: cannot build the corpus")
    built = Path(built)
    manifest = json.loads((built / "manifest.json").read_text())
    corpus, dictionary = built / "corpus", built / "dictionary.txt"
    model_path = root / f"mono-{args.minutes}min.lumra"
    if not model_path.is_file():
        start = time.perf_counter()
        lumra.train(corpus, model_path, dict=dictionary, config=tiny_config(40, 1000), cpu=True, quiet=True)
        print(f"trained {model_path} in {time.perf_counter() - start:.1f} s")
    model = lumra.Model(model_path, dict=dictionary, cpu=True)

    utts = manifest["utterances"]
    paths = [built / u["audio"] for u in utts]
    texts = [u["text"] for u in utts]
    speakers = [u["speaker"] for u in utts]
    arrays = [read_wav(p) for p in paths]
    seconds = sum(len(a) / r for a, r in arrays)
    at_22k = sum(1 for _, r in arrays if r == 22050)
    print(f"{len(utts)} utterances, {seconds:.1f} s of audio ({at_22k} at 22,050 Hz), "
          f"{os.cpu_count()} CPUs, best of {args.repeats}")

    out = Path(tempfile.mkdtemp(prefix="lumra-bench-"))
    array_items = [(a, t, r) for (a, r), t in zip(arrays, texts)]
    file_items = [(p, t) for p, t in zip(paths, texts)]

    def many_arrays():
        results = model.align_many(array_items, speakers=speakers)
        assert sum(r is None for r in results) <= len(results) // 20

    def many_files():
        model.align_many(file_items, speakers=speakers)

    def corpus_call():
        model.align_corpus(corpus, out / "py")

    def command():
        code = native.main(["lumra", "align", str(corpus), str(model_path), "-o", str(out / "cli"), "--dict",
                            str(dictionary), "--cpu"])
        assert code == 0

    ways = [("align_many, in-memory arrays", many_arrays), ("align_many, file paths", many_files),
            ("align_corpus", corpus_call), ("lumra align (command)", command)]
    best = {name: float("inf") for name, _ in ways}
    for _ in range(args.repeats):
        for name, fn in ways:
            with Quiet():
                start = time.perf_counter()
                fn()
                took = time.perf_counter() - start
            best[name] = min(best[name], took)
    cli = best["lumra align (command)"]
    for name, _ in ways:
        t = best[name]
        print(f"  {name:32s} {t:7.2f} s  {seconds / t:7.1f} x real time  {100 * (t / cli - 1):+6.1f} % time vs command")


if __name__ == "__main__":
    main()

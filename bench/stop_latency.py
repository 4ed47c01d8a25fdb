"""How fast `lumra align` stops on Ctrl-C: the time from SIGINT to the end of
the process, with the signal sent at several points of a run (decoding and
features, the alignment passes, boundary refinement), and a check that a
stopped run wrote no TextGrid.

    PYTHONPATH=build/python python3 bench/stop_latency.py [--minutes N] [--repeats R] [--root DIR]

The corpus is a generated corpus of N minutes (tests/fixtures/make_corpus.py,
built once under build/bench/stop_latency); the model is a monophone model that
`lumra.train` makes from it on first use (kept beside it). A first run without
a signal gives the run's length T; then the signal goes at 10%, 25%, ..., 95% of
T, R times each, and the worst time to stop is reported per point. The reference
is the run itself: the stop must take well under a second whatever T is.
All on the CPU; the machine may be shared, so report its load with the figures.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
FRACTIONS = [0.10, 0.25, 0.40, 0.55, 0.70, 0.85, 0.95]


def command(corpus, dictionary, model, out):
    return [sys.executable, "-m", "lumra", "align", str(corpus), "--dict", str(dictionary), str(model), "-o", str(out),
            "--cpu"]


def start(argv):
    # A process started from a non-interactive shell inherits an ignored SIGINT,
    # which the command keeps ignoring: give the child the default action.
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--root", type=Path, default=None,
                        help="where the corpus and model are kept (default: build/bench/stop_latency beside the "
                             "imported module's build); lets another build be measured on the same data")
    args = parser.parse_args()

    sys.path.insert(0, str(SOURCE / "tests" / "fixtures"))
    sys.path.insert(0, str(SOURCE / "tests" / "python"))
    import make_corpus
    from tiny_config import tiny_config

    import lumra

    root = args.root or Path(lumra._lumra.__file__).resolve().parents[2] / "bench" / "stop_latency"
    built = make_corpus.build(root / f"corpus-{args.minutes}min", minutes=args.minutes)
    if built is None:
        sys.exit("espeak-ng is not installed: no generated corpus")
    corpus, dictionary = Path(built) / "corpus", Path(built) / "dictionary.txt"
    model = root / f"mono-{args.minutes}min.lumra"
    if not model.exists():
        lumra.train(corpus, model, dict=dictionary, config=tiny_config(40, 1000), cpu=True, quiet=True)

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out"
        t0 = time.monotonic()
        p = start(command(corpus, dictionary, model, out))
        _, err = p.communicate()
        total = time.monotonic() - t0
        if p.returncode != 0:
            sys.exit(f"the reference run failed: {err.decode()}")
        grids = len(list(out.rglob("*.TextGrid")))
        print(f"corpus {args.minutes} min, {grids} utterances; full run {total:.1f} s; load {os.getloadavg()[0]:.1f}")

        print(f"{'signal at':>10} {'stop (worst)':>13} {'exit':>5} {'TextGrids':>10}")
        worst_all = 0.0
        for fraction in FRACTIONS:
            worst, codes, left = 0.0, set(), 0
            for r in range(args.repeats):
                out = Path(tmp) / f"out-{fraction}-{r}"
                p = start(command(corpus, dictionary, model, out))
                time.sleep(total * fraction)
                sent = time.monotonic()
                p.send_signal(signal.SIGINT)
                p.communicate()
                worst = max(worst, time.monotonic() - sent)
                codes.add(p.returncode)
                left += len(list(out.rglob("*.TextGrid"))) if p.returncode != 0 else 0
            worst_all = max(worst_all, worst)
            print(f"{fraction:>9.0%} {worst:>12.3f}s {','.join(map(str, sorted(codes))):>5} {left:>10}")
        print(f"worst time to stop: {worst_all:.3f} s; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

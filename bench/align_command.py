#!/usr/bin/env python3
"""`lumra align` end to end, as a multiple of real time.

    python3 bench/align_command.py BUILD_DIR [--minutes 30] [--copies 8] [--runs 3]
                                   [--other PYTHONPATH]

Times the whole command (corpus scan, audio decoding, features, both passes of a
speaker-adapted model, refinement, writing the TextGrids) with and without
refinement (`--no-refine`), on all cores:

- the corpus: tests/fixtures/make_corpus.py --minutes MINUTES (14 espeak-ng
  voices, half of the files at 22.05 kHz), under BUILD_DIR/bench/generated-MINUTES,
  reused when complete; the timed corpus holds COPIES hard-linked copies of it
  (the same speakers in every copy), so that it is long enough to time;
- the model: `lumra train` with the default schedule on the generated corpus
  (`--sat-rounds N` trains fewer speaker-adapted rounds, a quicker model of the
  same form: LDA, MLLT and fMLLR), under
  BUILD_DIR/bench/align-command-MINUTES/model.lumra, reused when present
  (delete it after a change of the model format or of training, or to train it
  with other rounds);
- each configuration runs RUNS times, alternating; the median wall time gives
  "x_realtime" (seconds of audio per second of wall time) and the CPU time of
  the command (user + system) "x_realtime_per_core" (what one fully available
  core does, whatever else loads the machine);
- the reference, timed in the same run: NumPy power spectra of the same audio
  (one thread, 25 ms frames every 10 ms, 512-point FFT), a yardstick of how much
  of the machine the run had.

The command is `python3 -m lumra` with the module built under BUILD_DIR/python.
`--other DIR` times a second build of the module too (DIR holds its `lumra`
package, e.g. a copy of another commit's BUILD_DIR/python), alternating with
the first, so that both see the same load. The machine's load (`uptime`) is
printed before and after.

Targets on a free 8-core machine: 1,000x real time without refinement, 500x
with it.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CORPUS = os.path.join(HERE, "..", "tests", "fixtures", "make_corpus.py")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def lumra(pythonpath, *args):
    """The command line of `lumra ARGS` with the module found under `pythonpath`."""
    return [sys.executable, "-m", "lumra"] + list(args), dict(os.environ, PYTHONPATH=pythonpath)


def run_timed(command, log_path):
    """Wall and CPU seconds (user + system of the child) of one command."""
    argv, env = command
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(log_path, "w") as log:
        proc = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit("%s failed with status %d; see %s" % (" ".join(argv), proc.returncode, log_path))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def reference_spectra(paths):
    """Seconds of audio and the wall seconds of NumPy power spectra over it."""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    window = np.hanning(400).astype(np.float32)
    audio = 0.0
    start = time.perf_counter()
    for path in paths:
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32)
        audio += len(x) / rate
        length, shift = int(rate * 0.025), int(rate * 0.010)
        if len(x) < length:
            continue
        frames = np.lib.stride_tricks.sliding_window_view(x, length)[::shift]
        w = window if length == 400 else np.hanning(length).astype(np.float32)
        spectrum = np.fft.rfft(frames * w, n=512 if length <= 512 else 1024)
        np.log(np.abs(spectrum) ** 2 + 1e-10).sum()
    return audio, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--minutes", type=int, default=30)
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--other", help="the python folder of a second build, timed alongside")
    parser.add_argument("--sat-rounds", type=int, help="speaker-adapted rounds of the model (when it is trained)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    module = os.path.join(build, "python")
    builds = [("this", module)] + ([("other", os.path.abspath(args.other))] if args.other else [])
    generated = os.path.join(build, "bench", "generated-%d" % args.minutes)
    work = os.path.join(build, "bench", "align-command-%d" % args.minutes)
    os.makedirs(work, exist_ok=True)

    subprocess.run([sys.executable, MAKE_CORPUS, generated, "--minutes", str(args.minutes)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(generated, "manifest.json")) as f:
        manifest = json.load(f)
    corpus = os.path.join(generated, manifest["corpus"])
    dictionary = os.path.join(generated, manifest["dictionary"])

    model = os.path.join(work, "model.lumra")
    if not os.path.exists(model):
        print("training the model (once) ...", flush=True)
        rounds = [] if args.sat_rounds is None else ["--sat-rounds", str(args.sat_rounds)]
        wall, _ = run_timed(lumra(module, "train", corpus, "--dict", dictionary, "-o", model, *rounds),
                            os.path.join(work, "train.log"))
        print("trained in %.1f s" % wall, flush=True)

    copies = os.path.join(work, "corpus-x%d" % args.copies)
    if not os.path.exists(copies + ".complete"):
        shutil.rmtree(copies, ignore_errors=True)
        os.makedirs(copies)
        for c in range(args.copies):
            subprocess.run(["cp", "-al", corpus, os.path.join(copies, "c%d" % c)], check=True)
        open(copies + ".complete", "w").close()
    audio_seconds = manifest["seconds"] * args.copies

    print("load before: %s" % uptime())
    print("audio: %.2f h (%d copies of %.1f min), %d cpus" % (audio_seconds / 3600, args.copies,
                                                              manifest["seconds"] / 60, os.cpu_count()))
    results = {}
    ref = []
    for r in range(args.runs):
        for name, path in builds:
            for refine in (False, True):
                out = os.path.join(work, "out-%s-%s" % (name, "refine" if refine else "plain"))
                shutil.rmtree(out, ignore_errors=True)
                argv = ["align", copies, model, "-o", out, "--dict", dictionary]
                if not refine:
                    argv.append("--no-refine")
                wall, cpu = run_timed(lumra(path, *argv), out + ".log")
                results.setdefault((name, refine), []).append((wall, cpu))
        wavs = [os.path.join(generated, u["audio"]) for u in manifest["utterances"]]
        ref.append(reference_spectra(wavs))
    print("load after: %s" % uptime())

    for (name, refine), runs in sorted(results.items()):
        wall = statistics.median(w for w, _ in runs)
        cpu = statistics.median(c for _, c in runs)
        print("%-6s %-9s wall %7.2f s  x_realtime %7.1f  cpu %7.1f s  x_realtime_per_core %6.1f  (runs: %s)" % (
            name, "refine" if refine else "no-refine", wall, audio_seconds / wall, cpu, audio_seconds / cpu,
            " ".join("%.2f" % w for w, _ in runs)))
    ref_audio = ref[0][0]
    ref_wall = statistics.median(w for _, w in ref)
    print("reference: NumPy power spectra, 1 thread: x_realtime %.1f" % (ref_audio / ref_wall))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Peak memory of the viewer on oversized inputs, each in a server of its own:

  scan     a zero-filled 256 MiB x.TextGrid beside x.wav: start-up (first scan)
           and a listing 2 s later (the re-scan)
  peaks    the waveform envelope of a 2 GiB WAV (sparse zeros, 2^30 samples)
  merged   12 concurrent envelope requests for one 256 MiB WAV

For each: the server's peak resident memory (VmHWM) and the wall time, with the
input's size as the yardstick. The files are sparse, so the disk holds almost
nothing; the folder is removed afterwards.

    python3 bench/serve_memory.py                       # PYTHONPATH=build/python
    python3 bench/serve_memory.py --pythonpath other/build/python

Traffic goes to 127.0.0.1 only.
"""

import argparse
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

MIB = 1 << 20


def sparse_wav(path, data_bytes, rate=16000):
    header = b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", data_bytes)
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + data_bytes)


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def hwm_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


class Server:
    def __init__(self, pythonpath, folder):
        env = dict(os.environ, PYTHONPATH=pythonpath)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import sys, lumra._lumra as m; sys.exit(m.main(['lumra'] + sys.argv[1:]))", "serve",
             str(folder), "-p", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.url = None
        while self.url is None:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("the viewer ended before printing its URL")
            found = re.search(r"http://127\.0\.0\.1:\d+", line)
            self.url = found.group(0) if found else None
        self.startup_s = time.monotonic() - self.started

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=600) as r:
            return r.status, r.read()

    def hwm_mib(self):
        return hwm_kib(self.proc.pid) / 1024

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pythonpath", default=str(Path(__file__).resolve().parents[1] / "build" / "python"))
    args = ap.parse_args()
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} on {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        idle = tmp / "idle"
        idle.mkdir()
        server = Server(args.pythonpath, idle)
        base = server.hwm_mib()
        server.close()
        print(f"empty folder: {base:.0f} MiB at start-up (the yardstick of a server doing nothing)")

        scan = tmp / "scan"
        scan.mkdir()
        sparse_wav(scan / "x.wav", 32000)
        sparse_file(scan / "x.TextGrid", 256 * MIB)
        server = Server(args.pythonpath, scan)
        print(f"scan, 256 MiB TextGrid: start-up {server.startup_s:.2f} s, {server.hwm_mib():.0f} MiB")
        time.sleep(2.1)
        t = time.monotonic()
        status, _ = server.get("/api/files")
        print(f"  listing after 2 s: {time.monotonic() - t:.2f} s (status {status}), {server.hwm_mib():.0f} MiB")
        server.close()

        peaks = tmp / "peaks"
        peaks.mkdir()
        sparse_wav(peaks / "big.wav", (1 << 31) - 64)
        server = Server(args.pythonpath, peaks)
        t = time.monotonic()
        status, body = server.get("/api/peaks/big?px=2000")
        print(f"peaks, 2 GiB WAV: {time.monotonic() - t:.1f} s (status {status}, {len(body)} bytes), "
              f"{server.hwm_mib():.0f} MiB")
        server.close()

        merged = tmp / "merged"
        merged.mkdir()
        sparse_wav(merged / "m.wav", 256 * MIB)
        server = Server(args.pythonpath, merged)
        t = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            statuses = list(pool.map(lambda _: server.get("/api/peaks/m?px=2000")[0], range(12)))
        print(f"12 concurrent peaks, 256 MiB WAV: {time.monotonic() - t:.1f} s (statuses {sorted(set(statuses))}), "
              f"{server.hwm_mib():.0f} MiB")
        server.close()


if __name__ == "__main__":
    main()

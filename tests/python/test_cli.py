"""`main(argv=None)`: the command line run in-process, and the `lumra` console command."""

import inspect
import os
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

import lumra._lumra as native

main = native.main


def run(capfd, argv):
    code = main(argv)
    out, err = capfd.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "argv, code, stream, start",
    [
        (["lumra", "--version"], 0, "out", "lumra 0.5.1\n"),
        (["lumra", "train", "--version"], 0, "out", "lumra 0.5.1\n"),
        (["lumra", "serve", "-V"], 0, "out", "lumra 0.5.1\n"),
        (["lumra", "--help"], 0, "out", "lumra trains Kaldi-style GMM acoustic models"),
        (["lumra", "align", "--help"], 0, "out", "Align a corpus with a trained model, write TextGrids\n"),
        (["lumra"], 2, "err", "lumra trains Kaldi-style GMM acoustic models"),
        ([], 2, "err", "lumra trains Kaldi-style GMM acoustic models"),
        (["lumra", "frobnicate"], 2, "err", "error: unrecognized subcommand 'frobnicate'\n"),
        (["lumra", "serve", "-p", "65536"], 2, "err", "error: invalid value '65536' for '--port <PORT>'"),
        (["lumra", "align", "a.wav"], 2, "err", "error: the following required arguments were not provided:\n"),
    ],
)
def test_exit_codes_and_streams(capfd, argv, code, stream, start):
    got, out, err = run(capfd, argv)
    assert got == code
    text, other = (out, err) if stream == "out" else (err, out)
    assert text.startswith(start), text
    assert other == ""


def test_runner_failure_keeps_the_report_printed_so_far(capfd):
    code, out, err = run(capfd, ["lumra", "train", "no-such-corpus"])
    assert code == 1
    # Captured, so plain text.
    assert out == "\n== Corpus\n"
    assert err.startswith("error: failed to scan corpus at no-such-corpus: ")


def test_printing_bypasses_sys_stdout(capfd, monkeypatch):
    import io

    fake = io.StringIO()
    monkeypatch.setattr(sys, "stdout", fake)
    assert main(["lumra", "-V"]) == 0
    assert fake.getvalue() == ""
    assert capfd.readouterr().out == "lumra 0.5.1\n"


@pytest.mark.parametrize(
    "argv, message",
    [
        ("lumra --help", "argument 'argv': Can't extract `str` to `Vec`"),
        (42, "argument 'argv': 'int' object cannot be converted to 'Sequence'"),
        (["lumra", 3], "argument 'argv': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argv_type_errors_print_nothing(capfd, argv, message):
    with pytest.raises(TypeError) as info:
        main(argv)
    assert str(info.value) == message
    assert capfd.readouterr() == ("", "")


def test_argv_keyword_tuple_and_unencodable_word(capfd):
    assert main(argv=("lumra", "-V")) == 0
    assert capfd.readouterr().out == "lumra 0.5.1\n"
    with pytest.raises(UnicodeEncodeError):
        main(["lumra", "train", "\ud800"])
    assert capfd.readouterr() == ("", "")


def test_sys_argv_is_the_default(capfd, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["/usr/local/bin/lumra", "--version"])
    assert main() == 0
    assert capfd.readouterr().out == "lumra 0.5.1\n"
    # An empty list, or one that does not convert, is just the program name.
    for argv in ([], 42, ["lumra", 7]):
        monkeypatch.setattr(sys, "argv", argv)
        assert main() == 2
        assert capfd.readouterr().err.startswith("lumra trains")


def test_undecodable_word_keeps_the_rest_of_the_list(capfd, monkeypatch):
    # A word the host decoded with surrogate escapes reaches the command as its
    # original bytes, and the other words stay: here the invalid text value is
    # reported, not the help of an empty command line.
    word = os.fsdecode(b"sp\xffn")
    monkeypatch.setattr(sys, "argv", ["lumra", "align", "a.wav", "m.lumra", "--oov-phone", word])
    assert main() == 2
    err = capfd.readouterr().err
    assert err.startswith("error: invalid UTF-8 was detected\n"), err
    # As a path the same bytes are fine: the command runs and names the path.
    monkeypatch.setattr(sys, "argv", ["lumra", "import", os.fsdecode(b"/models/\xff.zip")])
    assert main() == 1
    out, err = capfd.readouterr()
    assert "/models/\ufffd.zip" in out
    assert err.startswith("error: cannot import /models/\ufffd.zip: ")
    # A word that no encoding takes makes the list just the program name.
    monkeypatch.setattr(sys, "argv", ["lumra", "train", "\ud800"])
    assert main() == 2
    assert capfd.readouterr().err.startswith("lumra trains")


def test_docstring_and_signature():
    assert main.__doc__.startswith("Run the `lumra` command-line interface in-process.")
    assert str(inspect.signature(main)) == "(argv=None)"


def test_ctrl_c_handler_is_the_hosts_again_after_a_command(capfd):
    before = signal.getsignal(signal.SIGINT)
    assert main(["lumra", "serve", "/no/such/dir"]) == 1
    assert signal.getsignal(signal.SIGINT) is before
    capfd.readouterr()
    # To the main thread: a signal sent to the process may land on any thread
    # that does not block it (worker pools), and then Python only
    # notices it after the sleep, possibly outside the `with` block.
    with pytest.raises(KeyboardInterrupt):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        time.sleep(1)


GIL_SCRIPT = r"""
import os, sys, threading, time
from lumra._lumra import main

fifo, corpus = sys.argv[1], sys.argv[2]
state = {"ticks": 0, "returned": False, "ticks_while_blocked": 0}

def helper():
    t0 = time.monotonic()
    while time.monotonic() - t0 < 0.3:
        state["ticks"] += 1
        time.sleep(0.001)
    state["ticks_while_blocked"] = -1 if state["returned"] else state["ticks"]
    # The command waits in opening its progress log (a FIFO) until a reader comes.
    os.close(os.open(fifo, os.O_RDONLY))

t = threading.Thread(target=helper)
t.start()
code = main(["lumra", "train", corpus, "--log", fifo])
state["returned"] = True
t.join()
print(code, state["ticks_while_blocked"])
"""


def test_other_python_threads_run_during_a_command(tmp_path):
    fifo = tmp_path / "progress.fifo"
    os.mkfifo(fifo)
    r = subprocess.run(
        [sys.executable, "-c", GIL_SCRIPT, str(fifo), str(tmp_path / "no-corpus")],
        capture_output=True,
        timeout=60,
        check=False,
    )
    code, ticks = r.stdout.decode().split()[-2:]
    assert code == "1", r.stderr
    assert int(ticks) > 20
    assert b"error: failed to scan corpus at" in r.stderr


def console(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "lumra", *args], capture_output=True, env=env, timeout=60, check=False
    )


def test_version_returns_under_a_one_gigabyte_address_space():
    # `ulimit -v 1000000`: nothing the module loads may start threads whose
    # failed allocations keep the process from exiting. A hang shows as the
    # timeout; the loop repeats what used to hang in most runs.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1_024_000_000, 1_024_000_000))

    for _ in range(3):
        r = subprocess.run(
            [sys.executable, "-m", "lumra", "--version"],
            capture_output=True,
            preexec_fn=limit,
            timeout=60,
            check=False,
        )
        assert (r.returncode, r.stdout, r.stderr) == (0, b"lumra 0.5.1\n", b"")


def test_console_command_exits_with_the_code():
    r = console("--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"lumra 0.5.1\n", b"")
    r = console()
    assert r.returncode == 2
    assert r.stderr.startswith(b"lumra trains")
    assert r.stdout == b""
    r = console("import", "missing.zip")
    assert r.returncode == 1
    # A pipe, not a terminal: the report is plain text.
    assert r.stdout.startswith(b"\n== Import\n")
    assert r.stderr.startswith(b"error: cannot import missing.zip: ")
    r = console("train")
    assert r.returncode == 2
    assert b"Usage: lumra train [OPTIONS] <CORPUS_DIR>" in r.stderr


def test_console_script_entry_point():
    from lumra.__main__ import console as entry

    with pytest.raises(SystemExit) as info:
        old = sys.argv
        sys.argv = ["lumra", "-V"]
        try:
            entry()
        finally:
            sys.argv = old
    assert info.value.code == 0


# The number of the openat system call, as /proc/PID/syscall shows it.
_OPENAT = {"x86_64": 257, "aarch64": 56, "riscv64": 56}.get(os.uname().machine)


def _blocked_in_open(pid):
    """True when a thread of process `pid` sits in an open system call."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                if f.read().split(" ", 1)[0] == str(_OPENAT):
                    return True
        except FileNotFoundError:  # the thread has ended
            pass
    return False


def test_ctrl_c_under_the_python_host_stops_the_command_with_130(tmp_path):
    # The command blocks in opening its progress log (a FIFO with no reader yet);
    # Ctrl-C arrives while it waits; once the log opens, the command stops at its
    # next check instead of going on, and exits with 130.
    if _OPENAT is None or not os.path.exists("/proc/self/syscall"):
        pytest.skip("no /proc/PID/syscall to see the command wait for its log")
    fifo = tmp_path / "progress.fifo"
    os.mkfifo(fifo)
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    p = subprocess.Popen(
        [sys.executable, "-m", "lumra", "train", str(corpus), "--log", str(fifo)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    err = bytearray()
    noticed = threading.Event()

    def read_stderr():
        for chunk in iter(lambda: p.stderr.read1(4096), b""):
            err.extend(chunk)
            if b"Ctrl-C again" in err:
                noticed.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 120  # only guards against a hang
        while not _blocked_in_open(p.pid):
            assert p.poll() is None, "the command ended before it opened its progress log"
            assert time.monotonic() < deadline, "the command never waited for its progress log"
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        # The handler has run once its notice is out: the request is recorded.
        assert noticed.wait(120), "the command never noticed Ctrl-C"
        os.close(os.open(fifo, os.O_RDONLY))
        p.wait(timeout=120)  # its output is a few lines: the pipe never fills
        out = p.stdout.read()
        reader.join(120)
    finally:
        p.kill()
    err = bytes(err)
    assert p.returncode == 130, err
    assert err.endswith(b"error: interrupted\n")
    assert b"Ctrl-C again" in err
    assert out == b"\n== Corpus\n"

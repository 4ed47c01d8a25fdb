"""`serve`: the viewer on its own thread, Ctrl-C as KeyboardInterrupt, argument errors."""

import contextlib
import faulthandler
import json
import os
import signal
import socket
import threading
import time
import urllib.request

import pytest

import lumra._lumra as native
from viewer_util import free_port, wait_for_files




def interrupt_when_serving(port, signum=signal.SIGINT):
    """From another thread: wait for the server, then signal this process."""

    def run():
        wait_for_files(port)
        os.kill(os.getpid(), signum)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@contextlib.contextmanager
def hang_guard(seconds=120):
    """Ends the test run with every thread's traceback if the block never returns
    (a serve loop that no longer notices signals)."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_signature_and_docstring():
    assert native.serve.__doc__.startswith("Serves a browser viewer")
    assert native.serve.__text_signature__ == "(dir, *, port=7878, open=False, audio=None)"


def test_ctrl_c_raises_keyboard_interrupt_and_frees_the_port(tmp_path):
    (tmp_path / "a.wav").write_bytes(b"RIFF")
    port = free_port()
    for _ in range(2):  # the port can be bound again at once
        interrupt_when_serving(port)
        with hang_guard(), pytest.raises(KeyboardInterrupt):
            native.serve(str(tmp_path), port=port)
        # The server has stopped listening by the time serve returns.
        with pytest.raises(OSError):
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/files", timeout=5)


def test_another_exception_from_the_sigint_handler_is_raised(tmp_path):
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGINT, handler)
    try:
        port = free_port()
        interrupt_when_serving(port)
        with hang_guard(), pytest.raises(Stop):
            native.serve(tmp_path, port=port)  # a pathlib path
    finally:
        signal.signal(signal.SIGINT, previous)


def test_startup_errors_raise_lumra_error(tmp_path):
    start = time.monotonic()
    with pytest.raises(native.LumraError) as info:
        native.serve("missing", port=0)
    assert str(info.value) == "cannot open directory missing: No such file or directory (os error 2)"
    assert time.monotonic() - start < 1.0
    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(native.LumraError, match=r"file\.txt is not a directory$"):
        native.serve(tmp_path / "file.txt", port=0)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        with pytest.raises(native.LumraError) as info:
            native.serve(tmp_path, port=port)
        assert str(info.value).startswith(
            f"cannot bind 127.0.0.1:{port} (is another lumra serve running?): Address already in use")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(port=70000), OverflowError, "out of range integral type conversion attempted"),
        (dict(port=-1), OverflowError, "out of range integral type conversion attempted"),
        (dict(port="80"), TypeError, "argument 'port': "),
        (dict(port=None), TypeError, "argument 'port': "),
        (dict(open=1), TypeError, "argument 'open': "),
        (dict(open=None), TypeError, "argument 'open': "),
        (dict(audio=3), TypeError, "argument 'audio': "),
    ],
)
def test_argument_errors(tmp_path, kwargs, error, message):
    with pytest.raises(error) as info:
        native.serve(tmp_path, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_bytes_path_is_refused():
    with pytest.raises(TypeError, match=r"^argument 'dir': 'bytes' object cannot be cast as 'str'$"):
        native.serve(b"/tmp")


def test_serve_from_another_thread_reports_its_failure():
    result = []

    def run():
        try:
            native.serve("missing-too", port=0)
        except native.LumraError as e:
            result.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join(120)
    assert result and result[0].startswith("cannot open directory missing-too:")


def test_numpy_bool_is_accepted_for_open(tmp_path):
    np = pytest.importorskip("numpy")
    port = free_port()
    interrupt_when_serving(port)
    with hang_guard(), pytest.raises(KeyboardInterrupt):
        native.serve(tmp_path, port=port, open=np.False_)

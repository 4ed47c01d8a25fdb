"""Helpers of the tests that start the viewer: a free local port, and waiting
until the viewer answers on it."""
import json
import socket
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_files(port, timeout=60.0):
    """The viewer's file list once it answers on `port`; AssertionError when
    it has not answered within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/files", timeout=5) as r:
                return json.load(r)
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"the viewer never answered on port {port}")

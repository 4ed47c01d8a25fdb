"""The `lumra._lumra` module entry: version, LumraError, one module object, one interpreter."""

import importlib
import os
import sys

import pytest

import lumra
import lumra._lumra as native


def test_version():
    assert native.__version__ == "0.5.1"
    assert lumra.__version__ == native.__version__


def test_module_is_one_abi3_extension():
    assert native.__name__ == "lumra._lumra"
    assert native.__doc__ == "The `lumra._lumra` extension module."
    assert os.path.basename(native.__file__) == "_lumra.abi3.so"


def test_lumra_error_class():
    err = native.LumraError
    assert issubclass(err, Exception)
    assert err.__module__ == "lumra._lumra"
    assert err.__name__ == "LumraError"
    assert err.__doc__
    assert lumra.LumraError is err
    with pytest.raises(Exception) as info:
        raise err("reading dictionary d.txt: line 3: empty word")
    assert info.value.args == ("reading dictionary d.txt: line 3: empty word",)
    assert str(info.value) == "reading dictionary d.txt: line 3: empty word"


def test_reimport_gives_the_same_module_object():
    first = sys.modules["lumra._lumra"]
    del sys.modules["lumra._lumra"]
    try:
        again = importlib.import_module("lumra._lumra")
    finally:
        sys.modules["lumra._lumra"] = first
    assert again is first
    assert importlib.reload(first) is first
    assert first.__version__ == "0.5.1"
    assert first.LumraError is lumra.LumraError


def test_sub_interpreter_import_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no run_in_subinterp in this build")
    read_fd, write_fd = os.pipe()
    code = f"""
import os, sys
sys.path[:0] = {sys.path!r}
try:
    import lumra._lumra
    result = "imported"
except ImportError as e:
    result = "ImportError: " + str(e)
os.write({write_fd}, result.encode())
"""
    try:
        assert testcapi.run_in_subinterp(code) == 0
    finally:
        os.close(write_fd)
    with os.fdopen(read_fd, "rb") as f:
        result = f.read().decode()
    assert result.startswith("ImportError: ")
    assert "sub-interpreters" in result
    # The first interpreter keeps working.
    assert importlib.import_module("lumra._lumra") is native
    assert native.__version__ == "0.5.1"

"""Model(path, *, dict=None, cpu=False) and Model.save."""

import os
import pathlib

import pytest

import lumra._lumra as native


def test_save_round_trip(model, tmp_path):
    out = tmp_path / "new" / "deeper" / "copy.lumra"
    assert model.save(out) is None
    assert out.is_file()
    again = native.Model(str(out), cpu=True)
    assert (again.phones, again.feature_dim, again.speaker_adapted) == (model.phones, model.feature_dim,
                                                                        model.speaker_adapted)
    # Saving again replaces the file with the same bytes.
    first = out.read_bytes()
    again.save(path=out)
    assert out.read_bytes() == first
    assert [p.name for p in out.parent.iterdir()] == ["copy.lumra"]


def test_sat_model_round_trip(sat_model_path, tmp_path):
    m = native.Model(pathlib.Path(sat_model_path))
    m.save(tmp_path / "sat.lumra")
    assert native.Model(tmp_path / "sat.lumra").speaker_adapted is True
    assert (tmp_path / "sat.lumra").read_bytes() == pathlib.Path(sat_model_path).read_bytes()


def test_dictionary_must_be_a_regular_file(model_path, tmp_path):
    d = tmp_path / "words.dict"
    d.write_text("hello HH AH L OW\n")
    assert native.Model(model_path, dict=d, cpu=True).phones
    for bad in [tmp_path / "missing.dict", tmp_path]:
        with pytest.raises(native.LumraError) as info:
            native.Model(model_path, dict=bad)
        assert info.value.args == (f"dictionary {bad} does not exist",)


@pytest.mark.parametrize("make,message", [
    (lambda p: None, "failed to load model {p}: i/o error on {p}: No such file or directory (os error 2)"),
    (lambda p: p.write_bytes(b"NOPE\x02\x00\x00\x00rest"),
     "failed to load model {p}: {p} is not a lumra model file (bad magic [4e, 4f, 50, 45], expected [4c, 55, 4d, 52])"),
    (lambda p: p.write_bytes(b"LUM"), "failed to load model {p}: {p} is truncated: 3 bytes, need at least 8"),
    (lambda p: p.write_bytes(b"LUMR\x07\x00\x00\x00"),
     "failed to load model {p}: {p} has format version 7, but this build reads version 2"),
])
def test_unreadable_model_files(tmp_path, make, message):
    p = tmp_path / "bad.lumra"
    make(p)
    with pytest.raises(native.LumraError) as info:
        native.Model(p)
    assert len(info.value.args) == 1
    assert info.value.args[0].startswith(message.format(p=p))


def test_corrupt_model_file(model_path, tmp_path):
    data = bytearray(pathlib.Path(model_path).read_bytes())
    # Cut inside the payload, and damage a length in it.
    cut = tmp_path / "cut.lumra"
    cut.write_bytes(bytes(data[: len(data) // 2]))
    with pytest.raises(native.LumraError) as info:
        native.Model(cut)
    assert str(info.value).startswith(f"failed to load model {cut}: failed to decode {cut}: ")
    damaged = tmp_path / "damaged.lumra"
    data[9] = 0xFF
    data[10] = 0xFF
    damaged.write_bytes(bytes(data))
    with pytest.raises(native.LumraError) as info:
        native.Model(damaged)
    assert str(info.value).startswith(f"failed to load model {damaged}: ")


def test_save_failure_is_a_lumra_error(model, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(native.LumraError) as info:
        model.save(blocker / "m.lumra")
    assert "Not a directory" in str(info.value)


@pytest.mark.parametrize("call,message", [
    (lambda p: native.Model(b"model.lumra"), "argument 'path': 'bytes' object cannot be cast as 'str'"),
    (lambda p: native.Model(5), "argument 'path': expected str, bytes or os.PathLike object, not int"),
    (lambda p: native.Model(p, dict=b"d"), "argument 'dict': 'bytes' object cannot be cast as 'str'"),
    (lambda p: native.Model(p, cpu=1), "argument 'cpu': 'int' object cannot be cast as 'bool'"),
    (lambda p: native.Model(p, cpu=None), "argument 'cpu': 'NoneType' object cannot be cast as 'bool'"),
])
def test_argument_types(model_path, call, message):
    with pytest.raises(TypeError) as info:
        call(model_path)
    assert str(info.value) == message


def test_keyword_only_and_missing_arguments(model_path, model):
    with pytest.raises(TypeError, match="positional"):
        native.Model(model_path, None)
    with pytest.raises(TypeError, match="positional"):
        native.Model(model_path, None, True)
    with pytest.raises(TypeError):
        native.Model()
    with pytest.raises(TypeError):
        model.save()
    with pytest.raises(TypeError) as info:
        model.save(b"x")
    assert str(info.value) == "argument 'path': 'bytes' object cannot be cast as 'str'"


def test_numpy_bool_is_a_flag(model_path):
    np = pytest.importorskip("numpy")
    assert native.Model(model_path, cpu=np.bool_(True)).feature_dim == 39


def test_model_is_usable_from_threads(model):
    import threading

    seen = []
    threads = [threading.Thread(target=lambda: seen.append(repr(model))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [repr(model)] * 4


def test_fspath_objects(model_path, tmp_path):
    class P:
        def __fspath__(self):
            return os.fspath(model_path)

    assert native.Model(P()).feature_dim == 39

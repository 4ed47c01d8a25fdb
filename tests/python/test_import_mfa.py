"""`import_mfa`: MFA model archives (and unpacked model folders) made from
models of our own, converted into ready `Model` objects."""

import pathlib
import zipfile

import pytest

import lumra
import lumra._lumra as native


def test_import_an_archive_and_align(trained, trained_path, generated, write_mfa_archive, tmp_path):
    archive = write_mfa_archive(trained_path, tmp_path / "english_mfa.zip")
    model = lumra.import_mfa(archive)
    assert isinstance(model, native.Model)
    assert repr(model) == repr(trained)
    assert not model.speaker_adapted
    assert list(tmp_path.iterdir()) == [archive]  # nothing written without `out`
    # An imported model has no dictionary: the transcript is given as phones,
    # here those of the trained model's alignment.
    wav = generated / "corpus" / "carl" / "carl-02.wav"
    reference = trained.align(wav, str(wav.with_suffix(".lab")))
    phones = " ".join(p.label for p in reference.phones if p.label != "sil")
    a = model.align(wav, phones)
    assert [p.label for p in a.phones if p.label != "sil"] == phones.split()


def test_import_writes_out_and_takes_folders(trained_path, write_mfa_archive, tmp_path):
    archive = write_mfa_archive(trained_path, tmp_path / "m.zip")
    out = tmp_path / "new" / "dirs" / "m.lumra"
    model = native.import_mfa(str(archive), out=out)
    assert out.is_file()
    assert repr(native.Model(out, cpu=True)) == repr(model)
    # The same members unpacked into a folder, as a pathlib path and as a str.
    folder = tmp_path / "unpacked"
    with zipfile.ZipFile(archive) as z:
        z.extractall(folder)
    [inner] = {p.parent for p in folder.rglob("meta.json")}
    again = native.import_mfa(pathlib.Path(inner), tmp_path / "again.lumra")
    assert repr(again) == repr(model)
    assert (tmp_path / "again.lumra").read_bytes() == out.read_bytes()


def test_import_a_speaker_adapted_model(sat_model_path, write_mfa_archive, tmp_path):
    archive = write_mfa_archive(sat_model_path, tmp_path / "sat.zip")
    assert native.import_mfa(archive).speaker_adapted


def test_import_errors(tmp_path):
    with pytest.raises(TypeError) as info:
        native.import_mfa(b"model.zip")
    assert str(info.value) == "argument 'path': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as info:
        native.import_mfa(tmp_path, out=3)
    assert str(info.value) == "argument 'out': expected str, bytes or os.PathLike object, not int"
    with pytest.raises(TypeError):
        native.import_mfa()
    with pytest.raises(native.LumraError) as info:
        native.import_mfa(tmp_path, tmp_path / "m.lumra")
    assert str(info.value).startswith(f"cannot import {tmp_path}: ")
    not_zip = tmp_path / "model.zip"
    not_zip.write_text("not an archive")
    with pytest.raises(native.LumraError) as info:
        native.import_mfa(not_zip)
    assert str(info.value).startswith(f"cannot import {not_zip}: ")
    assert not (tmp_path / "m.lumra").exists()


def _kaldi_int(v):
    return b"\x04" + v.to_bytes(4, "little", signed=True)


@pytest.mark.parametrize("name, make, tail", [
    ("missing.zip", lambda p: None, "i/o error on {p}: No such file or directory (os error 2)"),
    ("not.zip", lambda p: p.write_text("not an archive"), "{p} is not a readable zip archive: Not a zip archive"),
    ("null-root", lambda p: (p.mkdir(), (p / "meta.json").write_text("{}"),
                             (p / "phones.txt").write_text("<eps> 0\nsil 1\n"),
                             (p / "tree").write_bytes(b"\0BContextDependency " + _kaldi_int(3) + _kaldi_int(1)
                                                      + b"ToPdf NULL EndContextDependency ")),
     "failed to parse tree: at offset 41: tree has a NULL root"),
])
def test_error_chains_hold_each_text_once(tmp_path, name, make, tail):
    # The wrapped error's text (OS, ZIP reader, Kaldi reader) is printed once.
    path = tmp_path / name
    make(path)
    with pytest.raises(native.LumraError) as info:
        native.import_mfa(path)
    assert info.value.args == (f"cannot import {path}: " + tail.format(p=path),)


def test_import_out_errors(trained_path, write_mfa_archive, tmp_path):
    archive = write_mfa_archive(trained_path, tmp_path / "m.zip")
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(native.LumraError) as info:
        native.import_mfa(archive, blocker / "sub" / "m.lumra")
    assert str(info.value).endswith("(os error 20)")
    (tmp_path / "dir.lumra").mkdir()
    with pytest.raises(native.LumraError):
        native.import_mfa(archive, tmp_path / "dir.lumra")

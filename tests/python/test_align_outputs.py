"""`Model.align_corpus` and `lumra align` go through one writer: for the same
corpus, model and settings they write the same files, byte for byte, renamed
collisions included."""

import shutil
import subprocess
import sys

import pytest

import lumra._lumra as native

# Ids that share a TextGrid name: a.b and a (a holds a.TextGrid), take.alt and
# take.new (the first in order holds take.TextGrid).
NAMES = [("s/a", "adam-00"), ("s/a.b", "adam-01"), ("s/take.alt", "adam-02"), ("s/take.new", "adam-03"),
         ("t/u", "beth-00")]

EXPECTED_FILES = ["alignment.ctm", "alignment.words.ctm", "s/a.TextGrid", "s/a.b.TextGrid", "s/take.TextGrid",
                  "s/take.new.TextGrid", "t/u.TextGrid"]


@pytest.fixture(scope="module")
def corpus(generated, tmp_path_factory):
    root = tmp_path_factory.mktemp("twins") / "corpus"
    for name, source in NAMES:
        speaker, stem = source.split("-")[0], source
        dest = root / name
        dest.parent.mkdir(parents=True, exist_ok=True)
        for ext in (".wav", ".lab"):
            shutil.copy(generated / "corpus" / speaker / (stem + ext), str(dest) + ext)
    return root


def files(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def command_args(settings):
    args = []
    for key, value in settings.items():
        args += [f"--{key.replace('_', '-')}", str(value)] if value is not True else [f"--{key.replace('_', '-')}"]
    return args


# The command's switches by their Python names; `refine=False` is `--no-refine`.
SETTINGS = [
    {},
    # Far enough from the defaults that the generated speech aligns otherwise.
    {"beam": 12, "retry_beam": 50, "acoustic_scale": 1.0, "boost_silence": 3.0, "silence_prob": 0.99,
     "initial_silence_prob": 0.4, "final_silence_correction": 0.9, "final_non_silence_correction": 1.1},
]


def test_python_and_command_write_the_same_files(trained, trained_path, generated, corpus, tmp_path):
    written = []
    for i, settings in enumerate(SETTINGS):
        py_out, cli_out = tmp_path / f"py{i}", tmp_path / f"cli{i}"
        summary = trained.align_corpus(corpus, py_out, ctm=True, **settings)
        assert (summary.utterances, summary.aligned, summary.failed) == (5, 5, [])
        r = subprocess.run([sys.executable, "-m", "lumra", "align", str(corpus), str(trained_path), "-o", str(cli_out),
                            "--dict", str(generated / "dictionary.txt"), "--ctm", "--cpu", *command_args(settings)],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        assert "s/take.alt and s/take.new map to the same TextGrid" in r.stdout
        py, cli = files(py_out), files(cli_out)
        assert sorted(py) == EXPECTED_FILES
        assert py == cli
        written.append(py)
    # The settings reach the pass: they change what is written.
    assert written[0] != written[1]


def test_settings_are_checked_like_the_beams(trained, corpus, tmp_path):
    for key in ["acoustic_scale", "boost_silence", "silence_prob", "initial_silence_prob",
                "final_silence_correction", "final_non_silence_correction"]:
        with pytest.raises(TypeError, match=f"argument '{key}'"):
            trained.align_corpus(corpus, tmp_path / "out", **{key: "x"})
        with pytest.raises(TypeError, match=f"argument '{key}'"):
            trained.align_many([], **{key: [1]})
    assert not (tmp_path / "out").exists()

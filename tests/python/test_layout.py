"""The folders of src/ form layers: a folder includes only folders below it."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"

# Each folder and the folders it may include (besides itself).
ALLOWED = {
    "base": set(),
    "audio": {"base"},
    "io": {"base"},
    "kaldi": {"base"},
    "console": {"base"},
    "model": {"base", "io", "kaldi"},
    "align": {"base", "audio", "io", "kaldi", "model", "console"},
    "train": {"base", "audio", "io", "kaldi", "model", "console", "align"},
    "serve": {"base", "audio", "io", "console"},
    "app": {"base", "audio", "io", "kaldi", "model", "console", "align", "train", "serve"},
    "cli": {"base", "audio", "io", "kaldi", "model", "console", "align", "train", "serve", "app"},
    "python": {"base", "audio", "io", "kaldi", "model", "console", "align", "train", "serve", "app", "cli"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def test_every_folder_of_src_is_a_known_layer():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders == set(ALLOWED), "add the new folder to the layer table"


def test_no_folder_includes_a_folder_above_it():
    wrong = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".inc"}:
            continue
        folder = path.relative_to(SRC).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target != folder and target in ALLOWED and target not in ALLOWED[folder]:
                wrong.append(f"{path.relative_to(ROOT)} includes {target}/")
    assert not wrong, "\n".join(wrong)

"""The folders of src/ form layers: a folder includes only folders below it,
and each folder's code lives in its own namespace."""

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

# The namespace of each folder's code: lumra::<folder>, except the Python
# extension's.
NAMESPACE = {folder: folder for folder in ALLOWED} | {"python": "py"}

# Comments, string and character literals (raw strings included), blanked out
# before braces are counted.
NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL,
)
# A namespace definition (`namespace a::b {`, `namespace {`), or a lone brace.
TOKEN = re.compile(r"\b(?:inline\s+)?namespace\s+([A-Za-z_][\w:]*)?\s*\{|[{}]")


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


def outer_namespaces(text):
    """The named namespaces a file opens outside every other namespace."""
    code = NOISE.sub(" ", text)
    stack = []  # per open brace: True if it opens a namespace
    found = []
    for match in TOKEN.finditer(code):
        token = match.group(0)
        if token == "}":
            if stack:
                stack.pop()
        elif token == "{":
            stack.append(False)
        else:
            name = match.group(1)
            if name and not any(stack):
                found.append(name)
            stack.append(True)
    return found


def wrong_namespaces(path, folder):
    """The namespaces of `path` (under src/`folder`/) outside lumra::<namespace>."""
    own = f"lumra::{NAMESPACE[folder]}"
    return [n for n in outer_namespaces(path.read_text(encoding="utf-8")) if n != own and not n.startswith(own + "::")]


def test_each_folder_declares_only_its_own_namespace():
    wrong = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".inc"}:
            continue
        folder = path.relative_to(SRC).parts[0]
        for name in wrong_namespaces(path, folder):
            wrong.append(f"{path.relative_to(ROOT)} opens namespace {name}, not lumra::{NAMESPACE[folder]}")
    assert not wrong, "\n".join(wrong)


def test_namespace_check_sees_through_nesting_comments_and_strings(tmp_path):
    cases = [
        ("namespace lumra::align {\nnamespace detail {}\nnamespace {}\n}", []),
        ("namespace lumra::align::detail {\n}", []),
        ("namespace fs = std::filesystem;\nnamespace lumra::align {}", []),
        ('// namespace lumra::train {\nconst char* s = "namespace lumra::train {";', []),
        ("namespace lumra::train {\n}", ["lumra::train"]),
        ("namespace lumra::aligner {\n}", ["lumra::aligner"]),
        ("namespace lumra {\nnamespace align {}\n}", ["lumra"]),
        ("namespace lumra::align {\n}\nnamespace detail {\n}", ["detail"]),
        ("void f() { if (x) { } }\nnamespace lumra::kaldi {\n}", ["lumra::kaldi"]),
    ]
    for text, expected in cases:
        path = tmp_path / "file.h"
        path.write_text(text, encoding="utf-8")
        assert wrong_namespaces(path, "align") == expected, text
    path.write_text("namespace lumra::py {\n}", encoding="utf-8")
    assert wrong_namespaces(path, "python") == []

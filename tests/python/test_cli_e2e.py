"""The command line end to end, as a new user runs it: `lumra train` on the
generated corpus, `lumra align` with the trained model, the files they write,
the failures a user meets, and `lumra import` of an MFA archive made from a
model of our own training."""

import json
import os
import pty
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import lumra._lumra as native

SOURCE_DIR = Path(__file__).resolve().parents[2]
# build/python/lumra/_lumra.abi3.so -> build
# The build folder: beside the module of a development build; from an installed
# wheel, the one the wheel test names through its fixture tool.
BUILD_DIR = (Path(os.environ["LUMRA_SAMPLE_MODEL_TOOL"]).resolve().parents[1] if os.environ.get("LUMRA_SAMPLE_MODEL_TOOL")
             else Path(native.__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "fixtures"))
sys.path.insert(0, str(SOURCE_DIR / "bench"))
import accuracy  # noqa: E402
import make_corpus  # noqa: E402

# A small configuration: the monophone stage only.
MONO = ["--no-tri", "--no-pron-probs", "--cpu"]
FRAME = 0.010


def lumra(*args, env=None, stdin=subprocess.DEVNULL):
    env = dict(os.environ if env is None else env)
    return subprocess.run([sys.executable, "-m", "lumra", *map(str, args)], capture_output=True, text=True,
                          env=env, stdin=stdin, timeout=1200)


def one_error_line(r):
    lines = r.stderr.splitlines()
    return len(lines) == 1 and lines[0].startswith("error: ")


@pytest.fixture(scope="session")
def generated():
    out = make_corpus.build(BUILD_DIR / "tests" / "generated")
    if out is None:
        pytest.skip("espeak-ng is not installed: no generated corpus")
    root = Path(out)
    manifest = json.loads((root / "manifest.json").read_text())
    return root, manifest


@pytest.fixture(scope="session")
def corpus(generated):
    return generated[0] / "corpus"


@pytest.fixture(scope="session")
def dictionary(generated):
    return generated[0] / "dictionary.txt"


@pytest.fixture(scope="session")
def utterance_ids(generated):
    return sorted(u["id"] for u in generated[1]["utterances"])


@pytest.fixture(scope="session")
def trained(corpus, dictionary, tmp_path_factory):
    model = tmp_path_factory.mktemp("trained") / "model.lumra"
    r = lumra("train", corpus, "--dict", dictionary, "-o", model, *MONO)
    assert r.returncode == 0, r.stderr
    return model, r


@pytest.fixture(scope="session")
def model(trained):
    return trained[0]


@pytest.fixture(scope="session")
def aligned(corpus, dictionary, model, tmp_path_factory):
    out = tmp_path_factory.mktemp("aligned") / "out"
    r = lumra("align", corpus, "--dict", dictionary, model, "-o", out, "--ctm", "--cpu")
    assert r.returncode == 0, r.stderr
    return out, r


def sections(report):
    return [line[3:] for line in report.splitlines() if line.startswith("== ")]


def test_train_report_and_model(trained):
    model, r = trained
    assert model.is_file()
    assert sections(r.stdout) == ["Corpus", "Training", "Summary"]
    assert "  stages:" in r.stdout and "mono" in r.stdout
    assert "  device:            Cpu\n" in r.stdout
    assert r.stdout.rstrip("\n").endswith(f"✓ model written to {model}")
    # Captured output is plain text.
    assert "\x1b" not in r.stdout


def test_train_writes_textgrids_and_stage_models_on_request(corpus, dictionary, utterance_ids, tmp_path):
    grids, work = tmp_path / "grids", tmp_path / "work"
    r = lumra("train", corpus, "--dict", dictionary, "-o", tmp_path / "m.lumra", "--out-textgrids", grids,
              "--work-dir", work, *MONO)
    assert r.returncode == 0, r.stderr
    assert sections(r.stdout) == ["Corpus", "Training", "TextGrids", "Summary"]
    assert sorted(p.relative_to(grids).with_suffix("").as_posix() for p in grids.rglob("*.TextGrid")) == utterance_ids
    assert f"  TextGrids:         {len(utterance_ids)} -> {grids}\n" in r.stdout
    assert [p.name for p in work.iterdir()] == ["mono.lumra"]
    # The help says what the folder holds.
    assert "          Directory for per-stage intermediate models\n" in lumra("train", "--help").stdout


def test_align_writes_a_textgrid_per_utterance_that_praat_opens(aligned, utterance_ids, tmp_path):
    out, r = aligned
    grids = sorted(p.relative_to(out).with_suffix("").as_posix() for p in out.rglob("*.TextGrid"))
    assert grids == utterance_ids
    assert sections(r.stdout) == ["Model", "Corpus", "Aligning", "Output", "Summary"]
    assert f"  aligned:           {len(utterance_ids)}\n" in r.stdout
    assert "  failed:            0\n" in r.stdout
    assert r.stdout.rstrip("\n").endswith(f"✓ {len(utterance_ids)} TextGrid(s) in {out}")
    assert "\x1b" not in r.stdout
    if shutil.which("praat") is None:
        pytest.skip("praat is not installed")
    script = tmp_path / "open.praat"
    lines = []
    for p in sorted(out.rglob("*.TextGrid")):
        lines += [f'grid = Read from file: "{p}"', "n = Get number of tiers",
                  'if n <> 2', f'  exitScript: "wrong tier count in {p}"', "endif", "removeObject: grid"]
    script.write_text("\n".join(lines) + "\n")
    praat = subprocess.run(["praat", "--run", str(script)], capture_output=True, text=True, timeout=300)
    assert praat.returncode == 0, praat.stderr


def test_ctm_pair(aligned, utterance_ids):
    out, r = aligned
    phones = (out / "alignment.ctm").read_text().splitlines()
    words = (out / "alignment.words.ctm").read_text().splitlines()
    assert f"  CTM:               {out / 'alignment.ctm'}\n" in r.stdout
    assert {line.split()[0] for line in phones} == set(utterance_ids)
    assert {line.split()[0] for line in words} == set(utterance_ids)
    for line in phones + words:
        fields = line.split()
        assert len(fields) == 5 and fields[1] == "1" and float(fields[2]) >= 0 and float(fields[3]) >= 0, line


def test_default_schedule(corpus, dictionary, tmp_path):
    model = tmp_path / "model.lumra"
    r = lumra("train", corpus, "--dict", dictionary, "-o", model, "--cpu")
    if r.returncode == 0:
        assert model.is_file()
        return
    assert r.returncode == 1
    assert one_error_line(r), r.stderr
    assert r.stderr == "error: training failed: stage tri is not available yet\n"
    assert not model.exists()


def test_single_file_with_transcript_on_the_command_line(generated, dictionary, model, tmp_path):
    first = generated[1]["utterances"][0]
    audio = generated[0] / "corpus" / (first["id"] + ".wav")
    out = tmp_path / "one"
    r = lumra("align", audio, "--text", first["text"], "--dict", dictionary, model, "-o", out, "--cpu")
    assert r.returncode == 0, r.stderr
    grid = out / (audio.stem + ".TextGrid")
    assert [p.name for p in out.iterdir()] == [grid.name]
    phones = [label for _, _, label in accuracy.read_phone_tier(grid) or []]
    assert len(phones) > 3


def copy_corpus(corpus, to):
    shutil.copytree(corpus, to)
    return to


def assert_nothing_written(out):
    assert not out.exists() or not any(out.rglob("*")), list(out.rglob("*"))


def test_user_errors(corpus, dictionary, model, tmp_path):
    garbage = tmp_path / "garbage.lumra"
    garbage.write_bytes(b"not a model at all")
    blocker = tmp_path / "a-file"
    blocker.write_text("x")
    out = tmp_path / "out"
    cases = [
        (["train", tmp_path / "no-such-corpus", "-o", out / "m.lumra", *MONO], "error: failed to scan corpus at "),
        (["train", corpus, "--dict", tmp_path / "no-such.dict", "-o", out / "m.lumra", *MONO],
         "error: failed to scan corpus at "),
        (["align", tmp_path / "no-such-corpus", model, "-o", out], "error: "),
        (["align", corpus, "--dict", dictionary, garbage, "-o", out, "--cpu"],
         f"error: failed to load model {garbage}: "),
        (["align", corpus, "--dict", dictionary, tmp_path / "no-such.lumra", "-o", out, "--cpu"],
         "error: failed to load model "),
        (["align", corpus, "--dict", dictionary, model, "-o", blocker / "out", "--cpu"],
         f"error: cannot create {blocker / 'out'}: "),
    ]
    for argv, start in cases:
        r = lumra(*argv)
        assert r.returncode == 1, (argv, r.stderr)
        assert one_error_line(r), (argv, r.stderr)
        assert r.stderr.startswith(start), (argv, r.stderr)
        assert_nothing_written(out)
    # The missing dictionary is named.
    r = lumra("train", corpus, "--dict", tmp_path / "no-such.dict", "-o", out / "m.lumra", *MONO)
    assert "no-such.dict" in r.stderr


def textgrid_transcript(text, seconds=10.0):
    """A one-tier TextGrid holding the transcript in one interval."""
    return (f'File type = "ooTextFile"\nObject class = "TextGrid"\n\nxmin = 0\nxmax = {seconds}\ntiers? <exists>\n'
            f'size = 1\nitem []:\n    item [1]:\n        class = "IntervalTier"\n        name = "words"\n'
            f'        xmin = 0\n        xmax = {seconds}\n        intervals: size = 1\n        intervals [1]:\n'
            f'            xmin = 0\n            xmax = {seconds}\n            text = "{text}"\n')


def test_outputs_never_replace_inputs(corpus, dictionary, model, tmp_path):
    # One utterance's transcript is a TextGrid: writing alignments into the
    # corpus folder would replace it.
    data = copy_corpus(corpus, tmp_path / "corpus")
    lab = sorted(data.rglob("*.lab"))[0]
    grid = lab.with_suffix(".TextGrid")
    grid.write_text(textgrid_transcript(lab.read_text().strip()))
    lab.unlink()
    before = grid.read_bytes()
    utterance = grid.relative_to(data).with_suffix("").as_posix()
    for argv in [["align", data, "--dict", dictionary, model, "-o", data, "--cpu"],
                 ["align", data, "--dict", dictionary, model, "-o", data / "." / grid.parent.name / "..", "--cpu"],
                 ["train", data, "--dict", dictionary, "-o", tmp_path / "m.lumra", "--out-textgrids", data, *MONO]]:
        r = lumra(*argv)
        assert r.returncode == 1, (argv, r.stderr)
        assert one_error_line(r), r.stderr
        assert r.stderr.endswith(f" is an input of this run (the transcript of utterance {utterance}); "
                                 "write to another folder\n"), r.stderr
        assert grid.read_bytes() == before
        assert [p.name for p in data.rglob("*.TextGrid")] == [grid.name]
        assert not (tmp_path / "m.lumra").exists()


def test_a_broken_vulkan_loader_means_the_cpu(corpus, dictionary, model, tmp_path):
    # A libvulkan.so.1 without vkGetInstanceProcAddr first on the library path,
    # and no --cpu: every command selects the CPU instead of crashing.
    fake = BUILD_DIR / "tests" / "fake_vulkan"
    assert (fake / "libvulkan.so.1").is_file(), "build the lumra_fake_vulkan target"
    env = dict(os.environ, LD_LIBRARY_PATH=str(fake), LUMRA_ALLOW_CPU_ADAPTER="1")
    r = lumra("align", corpus, "--dict", dictionary, model, "-o", tmp_path / "out", env=env)
    assert r.returncode == 0, r.stderr
    assert "  device:            Cpu\n" in r.stdout
    small = tmp_path / "small"
    for wav in sorted(corpus.rglob("*.wav"))[:4]:
        (small / wav.parent.name).mkdir(parents=True, exist_ok=True)
        shutil.copy(wav, small / wav.parent.name)
        shutil.copy(wav.with_suffix(".lab"), small / wav.parent.name)
    r = lumra("train", small, "--dict", dictionary, "-o", tmp_path / "m.lumra", "--no-tri", "--no-pron-probs", env=env)
    assert r.returncode in (0, 1), r.stderr  # four utterances may not train; the process must not crash
    assert "  device:            Cpu\n" in r.stdout
    p = subprocess.run([sys.executable, "-c", f"import lumra; print(lumra.Model({str(model)!r}).feature_dim)"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip().isdigit()


def test_oov_word_is_counted_and_aligned(corpus, dictionary, model, tmp_path):
    data = copy_corpus(corpus, tmp_path / "corpus")
    lab = sorted(data.rglob("*.lab"))[0]
    lab.write_text(lab.read_text().strip() + " zyxwvut\n")
    out = tmp_path / "out"
    r = lumra("align", data, "--dict", dictionary, model, "-o", out, "--cpu")
    assert r.returncode == 0, r.stderr
    assert "  OOV words:         1 types / 1 tokens\n" in r.stdout


def test_corrupt_audio_file(corpus, dictionary, model, tmp_path):
    data = copy_corpus(corpus, tmp_path / "corpus")
    wav = sorted(data.rglob("*.wav"))[0]
    wav.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunk")
    out = tmp_path / "out"
    r = lumra("align", data, "--dict", dictionary, model, "-o", out, "--cpu")
    if r.returncode == 0:
        # Skipped: counted under "failed" and named.
        assert "  failed:            1\n" in r.stdout
        assert wav.relative_to(data).with_suffix("").as_posix() in r.stdout
    else:
        assert r.returncode == 1
        assert one_error_line(r), r.stderr
        assert wav.name in r.stderr
        assert_nothing_written(out)


def run_in_terminal(argv, env):
    """Runs the command with standard output on a pseudo-terminal; returns what it printed."""
    leader, follower = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "lumra", *argv], stdout=follower, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=env)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    p.wait(timeout=60)
    os.close(leader)
    return b"".join(chunks).decode()


def test_report_styles_only_on_a_terminal_without_no_color(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    argv = ["train", str(tmp_path / "missing")]
    assert "\x1b[2m==\x1b[0m \x1b[1mCorpus\x1b[0m" in run_in_terminal(argv, env)
    plain = run_in_terminal(argv, {**env, "NO_COLOR": "1"})
    assert "== Corpus" in plain and "\x1b" not in plain


def mfa_archive_tool():
    tool = BUILD_DIR / "tests" / "lumra_mfa_archive"
    if not tool.is_file():
        pytest.fail(f"{tool} is missing: build the lumra_mfa_archive target")
    return tool


def phone_boundaries(folder):
    """{utterance: [(seconds, left, right), ...]} of every TextGrid's phones tier."""
    out = {}
    for grid in folder.rglob("*.TextGrid"):
        tier = accuracy.read_phone_tier(grid)
        key = grid.relative_to(folder).with_suffix("").as_posix()
        out[key] = [(a[1], a[2], b[2]) for a, b in zip(tier, tier[1:])]
    return out


def test_import_of_an_mfa_archive_aligns_like_the_original(corpus, dictionary, model, tmp_path):
    archive = tmp_path / "model.zip"
    subprocess.run([str(mfa_archive_tool()), str(model), str(archive)], check=True)
    imported = tmp_path / "imported.lumra"
    r = lumra("import", archive, "-o", imported)
    assert r.returncode == 0, r.stderr
    assert imported.is_file()
    assert "\x1b" not in r.stdout
    boundaries = {}
    for name, m in [("original", model), ("imported", imported)]:
        out = tmp_path / name
        r = lumra("align", corpus, m, "--dict", dictionary, "-o", out, "--cpu", "--no-refine")
        assert r.returncode == 0, r.stderr
        boundaries[name] = phone_boundaries(out)
    original, other = boundaries["original"], boundaries["imported"]
    assert original.keys() == other.keys()
    total = differ = 0
    for key, ours in original.items():
        theirs = other[key]
        assert [(l, r) for _, l, r in ours] == [(l, r) for _, l, r in theirs], key
        for (a, _, _), (b, _, _) in zip(ours, theirs):
            total += 1
            if abs(a - b) > 1e-6:
                differ += 1
                assert abs(a - b) <= FRAME + 1e-6, (key, a, b)
    assert total > 0
    assert differ <= 0.01 * total, (differ, total)

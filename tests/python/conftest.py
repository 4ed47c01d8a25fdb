"""Shared fixtures of the Python tests.

The tests run against whichever `lumra` package Python imports: the build
folder's (PYTHONPATH=build/python) or an installed wheel (test_wheel.py runs
this suite again inside a fresh virtual environment).
"""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import lumra._lumra as native

SOURCE_DIR = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line("markers", "wheel: builds and installs the wheel (slow; run once per test run)")
    # A process started in the background by a non-interactive shell inherits an
    # ignored SIGINT, which Python (and the lumra command) leave ignored. The
    # Ctrl-C tests need Python's own handler, as an interactive session has it;
    # child interpreters then start with it too.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _sample_model_tool():
    """The fixture program that writes sample model files (tests/fixtures/sample_model.cpp)."""
    env = os.environ.get("LUMRA_SAMPLE_MODEL_TOOL")
    if env:
        return Path(env)
    # build/python/lumra/_lumra.abi3.so -> build/tests/lumra_sample_model
    return Path(native.__file__).resolve().parents[2] / "tests" / "lumra_sample_model"


@pytest.fixture(scope="session")
def write_sample_model():
    tool = _sample_model_tool()
    if not tool.is_file():
        pytest.fail(f"the sample model writer {tool} is missing: build the lumra_sample_model target "
                    "(or set LUMRA_SAMPLE_MODEL_TOOL)")

    def write(path, *args):
        subprocess.run([str(tool), str(path), *args], check=True)
        return path

    return write


@pytest.fixture(scope="session")
def model_path(tmp_path_factory, write_sample_model):
    return write_sample_model(tmp_path_factory.mktemp("models") / "model.lumra")


@pytest.fixture(scope="session")
def sat_model_path(tmp_path_factory, write_sample_model):
    return write_sample_model(tmp_path_factory.mktemp("models") / "sat.lumra", "--speaker-adapted", "--pipeline",
                              "lda")


@pytest.fixture(scope="session")
def model(model_path):
    return native.Model(model_path, cpu=True)


def _tests_build_dir():
    """build/tests, where the fixture programs are and generated fixtures go."""
    return _sample_model_tool().parent


@pytest.fixture(scope="session")
def generated():
    """The generated espeak-ng corpus (tests/fixtures/make_corpus.py), built once
    under build/tests/generated: its folder, with corpus/ and dictionary.txt."""
    sys.path.insert(0, str(SOURCE_DIR / "tests" / "fixtures"))
    try:
        import make_corpus
    finally:
        sys.path.pop(0)
    out = make_corpus.build(_tests_build_dir() / "generated")
    if out is None:
        pytest.skip("espeak-ng is not installed: no generated corpus")
    return Path(out)


@pytest.fixture(scope="session")
def trained_path(generated, tmp_path_factory):
    """A model file trained by `train` on the generated corpus with the tiny
    monophone configuration."""
    from tiny_config import tiny_config

    path = tmp_path_factory.mktemp("trained") / "mono.lumra"
    native.train(generated / "corpus", path, dict=generated / "dictionary.txt", config=tiny_config(), cpu=True,
                 quiet=True)
    return path


@pytest.fixture(scope="session")
def trained(trained_path, generated):
    return native.Model(trained_path, dict=generated / "dictionary.txt", cpu=True)


@pytest.fixture(scope="session")
def write_mfa_archive():
    """Writes a model file out as an MFA model archive (tests/fixtures/mfa_archive.cpp)."""
    tool = Path(os.environ.get("LUMRA_MFA_ARCHIVE_TOOL", _tests_build_dir() / "lumra_mfa_archive"))
    if not tool.is_file():
        pytest.fail(f"the MFA archive writer {tool} is missing: build the lumra_mfa_archive target")

    def write(model, out):
        subprocess.run([str(tool), str(model), str(out)], check=True)
        return out

    return write


@pytest.fixture
def hooks():
    """The module's test hooks; a wheel has none (they make result objects that
    only alignment runs make otherwise)."""
    if not hasattr(native, "_alignment_for_tests"):
        pytest.skip("this build has no test hooks (an installed wheel)")
    return native


# A two-tier TextGrid as the aligner writes it: "hello world" with a pause and a
# leading silence.
SAMPLE_TEXTGRID = '''File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0
xmax = 1.5
tiers? <exists>
size = 2
item []:
    item [1]:
        class = "IntervalTier"
        name = "words"
        xmin = 0
        xmax = 1.5
        intervals: size = 4
        intervals [1]:
            xmin = 0
            xmax = 0.12
            text = ""
        intervals [2]:
            xmin = 0.12
            xmax = 0.5
            text = "hello"
        intervals [3]:
            xmin = 0.5
            xmax = 1.2
            text = "w\u00f6rld ""q"""
        intervals [4]:
            xmin = 1.2
            xmax = 1.5
            text = ""
    item [2]:
        class = "IntervalTier"
        name = "phones"
        xmin = 0
        xmax = 1.5
        intervals: size = 8
        intervals [1]:
            xmin = 0
            xmax = 0.12
            text = "sil"
        intervals [2]:
            xmin = 0.12
            xmax = 0.18
            text = "HH"
        intervals [3]:
            xmin = 0.18
            xmax = 0.3
            text = "AH"
        intervals [4]:
            xmin = 0.3
            xmax = 0.5
            text = "L OW"
        intervals [5]:
            xmin = 0.5
            xmax = 0.9
            text = "W ER"
        intervals [6]:
            xmin = 0.9
            xmax = 1.2
            text = "L D"
        intervals [7]:
            xmin = 1.2
            xmax = 1.3
            text = ""
        intervals [8]:
            xmin = 1.3
            xmax = 1.5
            text = "sil"
'''


@pytest.fixture
def alignment(hooks):
    return hooks._alignment_for_tests(SAMPLE_TEXTGRID)


def praat():
    return shutil.which("praat")

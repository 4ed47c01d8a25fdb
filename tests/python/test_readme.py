"""The README's examples, run as a reader runs them.

Every line of the README's ```sh blocks (each a `lumra` command) and every
```python block run in the README's order, in one folder that holds the
generated test corpus as `corpus/`, its dictionary as `dictionary.txt` and an
MFA archive as `english_mfa.zip`; the Python blocks share one namespace, as in
one session. ```text blocks are not run. Two changes keep the run short and
bounded, and leave every flag and keyword of the README in place:

- `lumra train` gets `--no-tri --no-pron-probs` appended and `lumra.train` a
  one-stage configuration unless the example gives one (the full schedule would
  take most of a minute);
- `lumra serve` binds a free port and `lumra.serve` too; each is stopped with
  SIGINT once it answers, as a reader stops it with Ctrl-C.

Besides, every option that the README's section on the `lumra` command names
must appear in the help of the command it is written under, and every name in
backticks of the Python section must be a parameter, attribute or progress key
of the module: a renamed flag or keyword breaks this test, not the reader.
"""

import inspect
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

import lumra
import lumra._lumra as native
from viewer_util import free_port, wait_for_files

SOURCE_DIR = Path(__file__).resolve().parents[2]
README = SOURCE_DIR / "README.md"
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```[ \t]*$", re.M | re.S)
RUN_KINDS = ("sh", "python")
FAST_TRAIN = ["--no-tri", "--no-pron-probs"]
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])")


def read_readme(path=README):
    return Path(path).read_text(encoding="utf-8")


def code_blocks(text):
    """(kind, code, line number of the code's first line) of every fenced block."""
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start(2)) + 1) for m in FENCE.finditer(text)]


def command_lines(code, first_line):
    """The commands of a sh block with their line numbers: continuation lines
    joined, blank and comment lines left out."""
    commands, pending, start = [], "", None
    for number, line in enumerate(code.splitlines(), first_line):
        if start is None:
            start = number
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        whole = (pending + line).strip()
        pending = ""
        if whole and not whole.startswith("#"):
            commands.append((whole, start))
        start = None
    return commands


def section(text, heading):
    """The text under a `## heading` up to the next `## ` heading."""
    m = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert m, f"the README has no section '## {heading}'"
    return m.group(1)




def with_port(args, port):
    """`lumra serve` arguments binding `port`: a given port replaced, else added."""
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("-p", "--port"):
            skip = True
            continue
        if a.startswith("--port="):
            continue
        out.append(a)
    return out + ["-p", str(port)]


def lumra_args(command, where):
    """The environment settings and the argument list of a `lumra` command line."""
    words = shlex.split(command)
    env = {}
    while words and re.fullmatch(r"[A-Z_][A-Z0-9_]*=.*", words[0]):
        name, _, value = words.pop(0).partition("=")
        env[name] = value
    assert words and words[0] == "lumra", (f"{where}: a sh block of the README runs `{command}`; only `lumra` "
                                           "commands belong in sh blocks (put other commands in text blocks)")
    return env, words[1:]


def run_command(command, where, cwd):
    env, args = lumra_args(command, where)
    env = {**os.environ, **env}
    base = [sys.executable, "-m", "lumra"]
    verb = args[0] if args else ""
    if verb == "train" and "--help" not in args and "-h" not in args:
        args = args + [a for a in FAST_TRAIN if a not in args]
    if verb == "serve" and not ({"-h", "--help", "-V", "--version"} & set(args)):
        port = free_port()
        proc = subprocess.Popen(base + with_port(args, port), cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            files = wait_for_files(port)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert files, f"{where}: `{command}` serves no files"
        assert proc.returncode == 130, f"{where}: `{command}` stopped by Ctrl-C exited {proc.returncode}:\n{err}"
        return verb
    r = subprocess.run(base + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=600,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, f"{where}: `{command}` exited {r.returncode}:\n{r.stderr}"
    return verb


class Recorder:
    """Stand-ins for `lumra.train` and `lumra.serve` that keep the examples short
    and record the keys of the progress dicts they pass on."""

    def __init__(self, tiny):
        self.tiny = tiny
        self.progress_keys = set()

    def train(self, *args, **kwargs):
        kwargs.setdefault("config", self.tiny)
        callback = kwargs.get("progress")
        if callback is not None:
            def record(p):
                self.progress_keys.update(p)
                return callback(p)

            kwargs["progress"] = record
        return native.train(*args, **kwargs)

    def serve(self, dir, **kwargs):
        port = free_port()
        kwargs["port"] = port

        def interrupt():
            wait_for_files(port)
            os.kill(os.getpid(), signal.SIGINT)

        t = threading.Thread(target=interrupt, daemon=True)
        t.start()
        with pytest.raises(KeyboardInterrupt):
            native.serve(dir, **kwargs)
        t.join()


@pytest.fixture(scope="module")
def readme_run(generated, trained_path, write_mfa_archive, tmp_path_factory):
    """Runs the README's blocks in order; returns the verbs run, the Python
    blocks run and the progress keys seen."""
    from tiny_config import tiny_config

    work = tmp_path_factory.mktemp("readme")
    (work / "corpus").symlink_to(generated / "corpus", target_is_directory=True)
    (work / "dictionary.txt").symlink_to(generated / "dictionary.txt")
    write_mfa_archive(trained_path, work / "english_mfa.zip")

    try:
        import matplotlib
        matplotlib.use("Agg")
    except ImportError:
        pass  # the plot example then fails, naming what is missing
    recorder = Recorder(tiny_config())
    namespace = {"__name__": "__readme__"}
    verbs, python_blocks = [], 0
    cwd = os.getcwd()
    saved = lumra.train, lumra.serve
    lumra.train, lumra.serve = recorder.train, recorder.serve
    os.chdir(work)
    try:
        for kind, code, line in code_blocks(read_readme()):
            if kind == "sh":
                for command, number in command_lines(code, line):
                    verbs.append(run_command(command, f"README.md:{number}", work))
            elif kind == "python":
                exec(compile(code, f"README.md:{line}", "exec"), namespace)
                python_blocks += 1
    finally:
        os.chdir(cwd)
        lumra.train, lumra.serve = saved
        try:
            import matplotlib.pyplot as plt
            plt.close("all")
        except ImportError:
            pass
    return dict(verbs=verbs, python_blocks=python_blocks, progress_keys=recorder.progress_keys, work=work)


def test_readme_commands_and_snippets_run(readme_run):
    # Every verb has a runnable example, and the Python examples ran.
    assert {"train", "align", "import", "serve"} <= set(readme_run["verbs"])
    assert readme_run["python_blocks"] >= 5
    work = readme_run["work"]
    # What the examples say they write is there.
    for path in ("model.lumra", "aligned/adam/adam-00.TextGrid", "aligned/alignment.ctm", "english.lumra",
                 "aligned_py/alignment.words.ctm", "adam-00.TextGrid", "adam-00.png"):
        assert (work / path).is_file(), path


def help_text(args):
    r = subprocess.run([sys.executable, "-m", "lumra", *args, "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def undocumented_options(text, helps):
    """(subsection, option) of every option the `lumra` section names that the
    help of its subsection's command lacks."""
    # `python -m lumra` names an option of Python, not of the command.
    body = re.sub(r"python3? -m ", "", section(text, "The `lumra` command"))
    missing = []
    parts = re.split(r"^### (.*)\n", body, flags=re.M)
    # parts: text before the first subsection, then (heading, text) pairs.
    chunks = [("", parts[0])] + list(zip(parts[1::2], parts[2::2]))
    everything = "\n".join(helps.values())
    for heading, chunk in chunks:
        m = re.fullmatch(r"`lumra (\w+)`", heading.strip())
        reference = helps[m.group(1)] if m else everything
        for option in sorted(set(OPTION.findall(chunk))):
            if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", reference):
                missing.append((heading or "(top)", option))
    return missing


@pytest.fixture(scope="module")
def helps():
    out = {"": help_text([])}
    for verb in ("train", "align", "import", "serve"):
        out[verb] = help_text([verb])
    return out


def test_every_option_the_readme_names_is_in_its_commands_help(helps, tmp_path):
    text = read_readme()
    assert undocumented_options(text, helps) == []
    # A flag renamed in the README (or in the command) is caught.
    renamed = text.replace("`--retry-beam F`", "`--retry-width F`", 1)
    assert renamed != text
    assert undocumented_options(renamed, helps) == [("`lumra align`", "--retry-width")]


def python_names():
    """Parameter names, attributes and methods of the module's public API."""
    import lumra.plot

    names = {"lumra"} | {name for name in dir(native) if not name.startswith("_")}
    callables = [native.train, native.Model, native.import_mfa, native.serve, native.main, lumra.plot.plot]
    for cls in (native.Model, native.Alignment, native.Word, native.Phone, native.AlignSummary):
        for name in dir(cls):
            if not name.startswith("_"):
                names.add(name)
                member = getattr(cls, name)
                if callable(member):
                    callables.append(member)
    for f in callables:
        names.update(inspect.signature(f).parameters)
    return names


def test_python_names_in_the_readme_exist(readme_run):
    known = python_names() | readme_run["progress_keys"]
    text = section(read_readme(), "Python")
    prose = FENCE.sub("", text)
    named = set(re.findall(r"`([a-z_][a-z0-9_]*)`", prose))
    assert named - known == set()
    # The progress keys the README lists are those a callback receives.
    assert {"done", "total", "fraction", "elapsed", "eta", "stage", "step", "mismatches"} <= readme_run[
        "progress_keys"]

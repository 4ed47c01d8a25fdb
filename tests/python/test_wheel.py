"""The package as users get it: `pip install .` of a fresh checkout (the tracked
files only: no web/node_modules, no built page) into a fresh virtual
environment, then the viewer's page fetched from it and this whole suite again
against the installed wheel.

Slow (it builds the project): marked `wheel`, and the inner run deselects it, so
one test run builds the wheel once. The checkout lives in the test build's
folder (wheel-checkout) and is refreshed from the working tree each run; only its
CMake build folder (wheel-checkout/build) is kept between runs, while the viewer's
npm packages are installed afresh every time. The wheel is built with the
compiler flags of the test build (its compilers, RelWithDebInfo, warnings as
errors; a Release wheel differs only by its debug information) one level below
the checkout, as the test build lies below the source tree, so that the compiler
cache serves every object but the module's own, which leave the test hooks out.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, _sample_model_tool



def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def _cache_entry(build_dir, name):
    """The value of `name` in the CMake cache of `build_dir`, or None."""
    try:
        for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
            key, sep, value = line.partition("=")
            if sep and key.split(":")[0] == name:
                return value
    except OSError:
        pass
    return None


def _tail(text, lines=60):
    return "\n".join(text.splitlines()[-lines:])


def _fresh_checkout(dest):
    """The working tree's tracked (and new, not ignored) files, as a clone has them:
    no web/node_modules, no web/dist, no build folders. `dest`'s own build folder
    stays; files keep their times, so the build there recompiles only what changed."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=SOURCE_DIR, capture_output=True, check=True).stdout.split(b"\0")
    dest.mkdir(parents=True, exist_ok=True)
    for entry in dest.iterdir():
        if entry.name == "build":
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    for name in files:
        if not name:
            continue
        rel = Path(os.fsdecode(name))
        src = SOURCE_DIR / rel
        if not src.exists() and not src.is_symlink():
            continue  # deleted in the working tree, not yet in the index
        (dest / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dest / rel, follow_symlinks=False)
    assert not (dest / "web" / "node_modules").exists() and not (dest / "web" / "dist").exists()
    return dest


def _fetch_page_from_installed_viewer(python, tmp_path):
    """`lumra serve` of the installed package answers / with the page."""
    served = tmp_path / "served"
    served.mkdir()
    proc = subprocess.Popen([str(python), "-m", "lumra", "serve", str(served), "-p", "0"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=_clean_env())
    try:
        url = None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            found = re.search(r"http://127\.0\.0\.1:\d+", line)
            url = found.group(0) if found else None
        assert url, "the installed viewer printed no URL"
        with urllib.request.urlopen(url + "/", timeout=30) as r:
            assert r.status == 200
            assert r.headers["Content-Type"] == "text/html"
            page = r.read().decode()
        assert '<div id="root">' in page and "/assets/index-" in page, page[:500]
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.wheel
def test_installed_wheel_passes_the_suite(tmp_path):
    if os.environ.get("LUMRA_INSIDE_WHEEL_TEST"):
        pytest.skip("already running against the installed wheel")
    # What building needs; without it the wheel cannot be built here at all.
    missing = [tool for tool in ("cmake", "ninja") if not shutil.which(tool)]
    try:
        import scikit_build_core  # noqa: F401
        import venv  # noqa: F401
    except ImportError as e:
        missing.append(e.name)
    if missing:
        pytest.skip(f"cannot build the wheel here: missing {', '.join(missing)}")

    env_dir = tmp_path / "venv"
    # The venv sees the system's numpy, matplotlib, pytest and scikit-build-core
    # (no downloads), but lumra only from the wheel installed into it.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    jobs = os.environ.get("LUMRA_JOBS", "3")
    if not shutil.which("git"):
        pytest.skip("cannot make a fresh checkout here: git is missing")
    # build/tests/lumra_sample_model -> build
    test_build = _sample_model_tool().resolve().parents[1]
    checkout = _fresh_checkout(test_build / "wheel-checkout")
    settings = [f"build-dir={checkout / 'build'}", "cmake.build-type=RelWithDebInfo", "cmake.define.LUMRA_WERROR=ON"]
    # The compiler's name is part of what the compiler cache hashes (c++ and g++
    # are the same program), and the build backend may pick another one.
    for name in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"):
        if value := _cache_entry(test_build, name):
            settings.append(f"cmake.define.{name}={value}")
    build = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--disable-pip-version-check",
         "--quiet", *[a for setting in settings for a in ("-C", setting)], str(checkout)],
        env=_clean_env(CMAKE_BUILD_PARALLEL_LEVEL=jobs, CCACHE_BASEDIR=str(checkout), CCACHE_NOHASHDIR="1"),
        capture_output=True, text=True)
    assert build.returncode == 0, "pip install . failed:\n" + _tail(build.stdout + build.stderr)

    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    installed = Path(purelib) / "lumra"
    names = sorted(p.name for p in installed.iterdir())
    assert "_lumra.abi3.so" in names
    for name in ("__init__.py", "plot.py", "_lumra.pyi", "py.typed"):
        assert name in names, names
    _fetch_page_from_installed_viewer(python, tmp_path)

    # The suite again, from a folder outside the source tree, importing the wheel.
    run = subprocess.run(
        [str(python), "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", "-m", "not wheel", "-o",
         "addopts=", str(SOURCE_DIR / "tests" / "python")],
        cwd=tmp_path, capture_output=True, text=True,
        env=_clean_env(LUMRA_INSIDE_WHEEL_TEST="1", LUMRA_EXPECT_PACKAGE_DIR=str(installed),
                       LUMRA_SAMPLE_MODEL_TOOL=str(_sample_model_tool())))
    assert run.returncode == 0, "the suite failed against the wheel:\n" + _tail(run.stdout + run.stderr)
    assert " passed" in run.stdout
    # Tests skip there only for the test hooks that wheels leave out (and for a
    # missing praat, or training stages this build does not have yet).
    for line in run.stdout.splitlines():
        if line.startswith("SKIPPED"):
            assert "no test hooks" in line or "praat" in line or "monophone stage only" in line, line
    print(run.stdout.splitlines()[-1])


def test_suite_imports_the_expected_package():
    expected = os.environ.get("LUMRA_EXPECT_PACKAGE_DIR")
    if not expected:
        pytest.skip("not running against an installed wheel")
    import lumra
    import lumra._lumra

    assert Path(lumra.__file__).parent == Path(expected)
    assert Path(lumra._lumra.__file__).parent == Path(expected)
    assert not hasattr(lumra._lumra, "_alignment_for_tests")

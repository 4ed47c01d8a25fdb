"""`train` on the generated corpus: configuration from a dict and a TOML file
with keyword overrides, the progress callable, the model file, Ctrl-C."""

import os
import pathlib
import signal
import sys
import threading

import pytest

import lumra
import lumra._lumra as native
from tiny_config import tiny_config, to_toml

PROGRESS_KEYS = ["done", "total", "fraction", "elapsed", "eta", "stage", "step", "mismatches", "finished", "failed"]


def test_train_from_a_dict_with_progress(generated, trained_path, tmp_path):
    updates = []
    out = tmp_path / "missing" / "dir" / "m.lumra"
    model = native.train(str(generated / "corpus"), out, dict=generated / "dictionary.txt", config=tiny_config(),
                         cpu=True, quiet=True, progress=updates.append)
    assert isinstance(model, lumra.Model)
    assert repr(model) == "Model(phones=150, feature_dim=39, speaker_adapted=false)"
    assert not model.speaker_adapted
    # The same configuration gives the same bytes as the session's model.
    assert out.read_bytes() == trained_path.read_bytes()

    assert len(updates) >= 2
    for u in updates:
        assert list(u) == PROGRESS_KEYS
        assert isinstance(u["done"], int) and isinstance(u["total"], int) and isinstance(u["stage"], str)
    last = updates[-1]
    assert last["finished"] and not last["failed"]
    assert last["done"] == last["total"] > 0 and last["fraction"] == 1.0
    assert [u["finished"] for u in updates].count(True) == 1
    assert [u["done"] for u in updates] == sorted(u["done"] for u in updates)
    assert {u["stage"] for u in updates} >= {"Features", "Monophone"}

    # `out` left out: nothing written, the model still aligns.
    model = native.train(generated / "corpus", dict=generated / "dictionary.txt", config=tiny_config(), cpu=True,
                         quiet=True)
    wav = next((generated / "corpus" / "adam").glob("*.wav"))
    assert model.align(wav, str(wav.with_suffix(".lab"))).words


def test_train_from_a_toml_file_with_overrides(generated, tmp_path):
    config = tiny_config()
    config["seed"] = 7
    config["subset"] = False
    toml = tmp_path / "train.toml"
    toml.write_text(to_toml(config))
    work = tmp_path / "work"
    model = native.train(generated / "corpus", tmp_path / "a.lumra", dict=str(generated / "dictionary.txt"),
                         config=toml, cpu=True, quiet=True, position_dependent=False, work_dir=work, seed=3,
                         no_subset=True)
    # Without word-position variants the phone set is much smaller.
    assert repr(model) == "Model(phones=39, feature_dim=39, speaker_adapted=false)"
    assert [p.name for p in work.iterdir()] == ["mono.lumra"]
    # The same file as a str, and the same configuration as a dict.
    again = native.train(generated / "corpus", tmp_path / "b.lumra", dict=generated / "dictionary.txt",
                         config=str(toml), cpu=True, quiet=True, position_dependent=False, seed=3, no_subset=True)
    from_dict = native.train(generated / "corpus", tmp_path / "c.lumra", dict=generated / "dictionary.txt",
                             config=config, cpu=True, quiet=True, position_dependent=False, seed=3, no_subset=True)
    assert repr(again) == repr(from_dict) == repr(model)
    data = (tmp_path / "a.lumra").read_bytes()
    assert (tmp_path / "b.lumra").read_bytes() == data
    assert (tmp_path / "c.lumra").read_bytes() == data
    assert (work / "mono.lumra").read_bytes() != b""


def test_schedule_with_a_later_stage(generated, tmp_path):
    config = tiny_config()
    config["schedule"] = [{"Mono": {"subset": 0}}, {"Tri": {"subset": 0, "num_leaves": 50, "max_gaussians": 200}}]
    config["stages"]["tri"] = True
    updates = []
    try:
        native.train(generated / "corpus", tmp_path / "m.lumra", dict=generated / "dictionary.txt", config=config,
                     cpu=True, quiet=True, progress=updates.append)
    except native.LumraError as e:
        # A build with the monophone stage only refuses it before any work.
        assert str(e) == "training failed: stage tri is not available yet"
        assert not (tmp_path / "m.lumra").exists()
    else:
        assert (tmp_path / "m.lumra").is_file()
        assert "Triphone" in {u["stage"] for u in updates}
    # no_tri switches the later stage off again.
    updates.clear()
    native.train(generated / "corpus", tmp_path / "n.lumra", dict=generated / "dictionary.txt", config=config,
                 cpu=True, quiet=True, no_tri=True, progress=updates.append)
    assert (tmp_path / "n.lumra").is_file()
    assert {u["stage"] for u in updates} == {"Features", "Monophone"}


def test_a_failing_progress_callable_does_not_stop_training(generated, tmp_path):
    seen = []

    def hook(info):
        seen.append(info.exc_type)

    calls = []

    def progress(info):
        calls.append(info["done"])
        raise RuntimeError("inside progress")

    old_hook = sys.unraisablehook
    sys.unraisablehook = hook
    try:
        native.train(generated / "corpus", tmp_path / "m.lumra", dict=generated / "dictionary.txt",
                     config=tiny_config(), cpu=True, quiet=True, progress=progress)
        native.train(generated / "corpus", dict=generated / "dictionary.txt", config=tiny_config(), cpu=True,
                     quiet=True, progress=5)
    finally:
        sys.unraisablehook = old_hook
    assert (tmp_path / "m.lumra").is_file()
    assert calls and seen.count(RuntimeError) == len(calls)
    assert TypeError in seen


def test_ctrl_c_stops_training_and_writes_nothing(generated, tmp_path):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach only the main thread")
    # Long enough that it is still running well after the signal.
    config = tiny_config(iterations=2000, max_gaussians=1000)
    updates = []
    timer = []

    def progress(info):
        updates.append(info)
        if info["stage"] == "Monophone" and not timer:
            # SIGINT to this process from another thread, once training runs.
            timer.append(threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)))
            timer[0].start()

    out = tmp_path / "m.lumra"
    work = tmp_path / "work"
    with pytest.raises(KeyboardInterrupt):
        native.train(generated / "corpus", out, dict=generated / "dictionary.txt", config=config, cpu=True,
                     quiet=True, progress=progress, work_dir=work)
    timer[0].join()
    assert not out.exists()
    assert not work.exists() or list(work.iterdir()) == []
    # Training stopped early: its last update is the failed one.
    assert updates[-1]["failed"] and updates[-1]["done"] < updates[-1]["total"]
    # The interrupt is over: the next run trains normally.
    native.train(generated / "corpus", out, dict=generated / "dictionary.txt", config=tiny_config(), cpu=True,
                 quiet=True)
    assert out.is_file()


def test_model_load_and_save(trained_path, generated, tmp_path):
    model = native.Model(pathlib.Path(trained_path), cpu=True)
    assert repr(model) == "Model(phones=150, feature_dim=39, speaker_adapted=false)"
    copy = tmp_path / "copy.lumra"
    assert model.save(copy) is None
    assert copy.read_bytes() == trained_path.read_bytes()
    # A model loaded with the GPU allowed aligns as the CPU one does.
    gpu_or_cpu = native.Model(str(copy), dict=generated / "dictionary.txt")
    wav = next((generated / "corpus" / "beth").glob("*.wav"))
    cpu = native.Model(copy, dict=generated / "dictionary.txt", cpu=True)
    a, b = gpu_or_cpu.align(wav, str(wav.with_suffix(".lab"))), cpu.align(wav, str(wav.with_suffix(".lab")))
    assert [w.label for w in a.words] == [w.label for w in b.words]

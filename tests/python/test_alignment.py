"""Real alignments from Python: `align`, `align_many` and `align_corpus` with a
model that `train` made from the generated corpus."""

import json
import shutil
import subprocess
import sys
import threading
import time
import wave

import numpy as np
import pytest

import lumra._lumra as native
from conftest import praat


def read_wav(path):
    """int16 samples and rate of a mono 16-bit WAV file."""
    with wave.open(str(path)) as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy(), w.getframerate()


@pytest.fixture(scope="session")
def utterances(generated):
    """(wav path, transcript, rate) of every utterance of the generated corpus."""
    manifest = json.loads((generated / "manifest.json").read_text())
    return [(generated / u["audio"], u["text"], u["rate"]) for u in manifest["utterances"]]


def spans(alignment):
    return [(w.label, round(w.start, 3), round(w.end, 3)) for w in alignment.words]


def test_align_a_file_at_22050_hz(trained, utterances):
    wav, text, rate = next(u for u in utterances if u[2] == 22050)
    a = trained.align(wav, text)
    assert [w.label for w in a.words] == text.split()
    samples, file_rate = read_wav(wav)
    assert file_rate == 22050
    assert a.duration == pytest.approx(len(samples) / 22050, abs=1e-6)
    # Words in order, inside the recording, each with its phones inside it.
    for w in a.words:
        assert 0 <= w.start < w.end <= a.duration
        assert w.phones and all(w.start <= (p.start + p.end) / 2 < w.end for p in w.phones)
    assert [p.label for p in a.phones if p.label != "sil"] == [p.label for w in a.words for p in w.phones]
    # The transcript may also be the .lab file beside the audio.
    assert spans(trained.align(str(wav), str(wav.with_suffix(".lab")))) == spans(a)


def test_align_in_memory_samples_at_22050_hz(trained, utterances):
    wav, text, _ = next(u for u in utterances if u[2] == 22050)
    samples, rate = read_wav(wav)
    from_file = trained.align(wav, text)
    # int16 is full-scale PCM, float in [-1, 1]: both are the file's samples and
    # are resampled to 16 kHz the way the file is.
    for audio in [samples, samples / 32768.0, (samples / 32768.0).astype(np.float32)]:
        a = trained.align(audio, text, sample_rate=rate)
        assert spans(a) == spans(from_file)
        assert a.duration == pytest.approx(len(samples) / rate, abs=1e-6)
    # Stereo with the same channel twice is the same utterance.
    assert spans(trained.align(np.stack([samples, samples], axis=1), text, sample_rate=rate)) == spans(from_file)


def test_align_failure_and_refinement(trained, utterances):
    wav, text, _ = utterances[0]
    samples, rate = read_wav(wav)
    with pytest.raises(native.LumraError) as info:
        trained.align(samples[:1600], text + " " + text, sample_rate=rate)
    assert str(info.value) == "utterance failed to align (try a wider beam)"
    coarse = trained.align(wav, text, refine=False, beam=20, retry_beam=80)
    assert [w.label for w in coarse.words] == text.split()
    # Unrefined boundaries lie on the 10 ms frame grid.
    assert all(abs(p.start * 100 - round(p.start * 100)) < 1e-6 for p in coarse.phones)


def test_align_many_on_files_and_arrays(trained, utterances):
    picked = utterances[:6]
    items = []
    for i, (wav, text, rate) in enumerate(picked):
        if i % 2:
            samples, rate = read_wav(wav)
            items.append((samples.astype(np.float32) / 32768, text, rate))
        else:
            items.append((wav, text))
    # One utterance far too short for its words fails alone: None in its place.
    items.append((np.zeros(800, np.float32), "the quick brown fox jumps over the lazy dog", 16000))
    # Each utterance its own speaker: each is normalised alone, as `align` does.
    speakers = [f"s{i}" for i in range(len(items))]
    results = trained.align_many(items, speakers=speakers)
    assert len(results) == len(items) and results[-1] is None
    singles = [trained.align(w, t) for w, t, _ in picked]
    for r, s, (_, text, _) in zip(results, singles, picked):
        assert [w.label for w in r.words] == text.split()
        assert spans(r) == spans(s)
    # All files: the pass decodes them itself.
    files = trained.align_many([(w, t) for w, t, _ in picked], speakers=speakers[:-1])
    assert [spans(r) for r in files] == [spans(r) for r in results[:-1]]
    # Without speaker names the batch is one speaker "speaker".
    together = trained.align_many([(w, t) for w, t, _ in picked])
    assert [[w.label for w in r.words] for r in together] == [t.split() for _, t, _ in picked]


def test_align_many_releases_the_interpreter_lock(trained, utterances):
    items = []
    for wav, text, _ in utterances * 2:
        samples, rate = read_wav(wav)
        items.append((samples, text, rate))
    # With a switch interval far beyond the test's length, the interpreter never
    # takes the lock from a thread that runs Python code: the helper can count a
    # tick while `inside` is set only when align_many lets go of the lock. The
    # calls repeat until the helper has counted 5 ticks inside them (the helper
    # sleeps between ticks, so it always hands the lock back).
    state = {"inside": False, "ticks": 0, "stop": False}

    def count():
        while not state["stop"]:
            if state["inside"]:
                state["ticks"] += 1
            time.sleep(0.001)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=count)
    thread.start()
    try:
        deadline = time.monotonic() + 300  # only guards against a hang
        while state["ticks"] < 5 and time.monotonic() < deadline:
            state["inside"] = True
            results = trained.align_many(items)
            state["inside"] = False
            assert all(r is not None for r in results)
    finally:
        state["inside"] = False
        state["stop"] = True
        thread.join()
        sys.setswitchinterval(previous)
    # The other thread kept running while the calls ran.
    assert state["ticks"] >= 5


def test_align_corpus(trained, generated, tmp_path):
    out = tmp_path / "out"
    summary = trained.align_corpus(generated / "corpus", out, ctm=True)
    assert isinstance(summary, native.AlignSummary)
    assert (summary.utterances, summary.aligned, summary.failed, summary.oov_words) == (32, 32, [], {})
    grids = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.TextGrid"))
    assert len(grids) == 32 and grids[0] == "adam/adam-00.TextGrid"
    assert (out / "alignment.ctm").stat().st_size > 0 and (out / "alignment.words.ctm").stat().st_size > 0
    # A TextGrid of the corpus run is what `align_many` gives for the speaker's
    # utterances (features are normalised per speaker).
    wavs = sorted((generated / "corpus" / "beth").glob("*.wav"))
    batch = trained.align_many([(w, str(w.with_suffix(".lab"))) for w in wavs], speakers=["beth"] * len(wavs))
    for wav, a in zip(wavs, batch):
        assert (out / "beth" / (wav.stem + ".TextGrid")).read_text() == a.textgrid()

    # Words missing from the dictionary are counted; their utterance still aligns.
    corpus = tmp_path / "corpus"
    (corpus / "zed").mkdir(parents=True)
    for name in ["adam-00", "adam-01"]:
        shutil.copy(generated / "corpus" / "adam" / f"{name}.wav", corpus / "zed")
    (corpus / "zed" / "adam-00.lab").write_text((generated / "corpus" / "adam" / "adam-00.lab").read_text())
    (corpus / "zed" / "adam-01.lab").write_text("she sells sea zyxxy by the sea shore zyxxy\n")
    summary = trained.align_corpus(corpus, tmp_path / "out2", refine=False, beam=12)
    assert (summary.utterances, summary.oov_words) == (2, {"zyxxy": 2})
    assert summary.aligned + len(summary.failed) == 2
    assert (tmp_path / "out2" / "zed" / "adam-00.TextGrid").is_file()


def test_align_corpus_spares_its_inputs_and_names_files_like_the_command(trained, generated, tmp_path):
    src = generated / "corpus" / "adam"
    corpus = tmp_path / "corpus"
    (corpus / "s").mkdir(parents=True)
    # a.b comes before a in path order; a.TextGrid is still a's. c.x has no
    # utterance named c beside it and takes c.TextGrid.
    for name, source in [("a", "adam-00"), ("a.b", "adam-01"), ("c.x", "adam-02")]:
        shutil.copy(src / f"{source}.wav", corpus / "s" / f"{name}.wav")
        shutil.copy(src / f"{source}.lab", corpus / "s" / f"{name}.lab")
    out = tmp_path / "out"
    summary = trained.align_corpus(corpus, out, refine=False)
    assert summary.aligned == 3
    assert sorted(p.name for p in (out / "s").iterdir()) == ["a.TextGrid", "a.b.TextGrid", "c.TextGrid"]
    first_word = (src / "adam-00.lab").read_text().split()[0]
    assert f'text = "{first_word}"' in (out / "s" / "a.TextGrid").read_text()

    # A TextGrid transcript is an input: aligning into the corpus folder is
    # refused before anything is written.
    lab = corpus / "s" / "a.lab"
    grid = lab.with_suffix(".TextGrid")
    shutil.copy(out / "s" / "a.TextGrid", grid)
    lab.unlink()
    before = grid.read_bytes()
    with pytest.raises(native.LumraError, match="is an input of this run \\(the transcript of utterance s/a\\)"):
        trained.align_corpus(corpus, corpus, refine=False)
    assert grid.read_bytes() == before
    assert sorted(p.name for p in (corpus / "s").glob("*.TextGrid")) == ["a.TextGrid"]


def test_textgrid_of_a_real_alignment(trained, utterances, tmp_path):
    wav, text, _ = utterances[1]
    a = trained.align(wav, text)
    out = tmp_path / "new" / "utt.TextGrid"
    a.to_textgrid(out)
    assert out.read_bytes() == a.textgrid().encode()
    if not praat():
        pytest.skip("praat is not installed")
    script = tmp_path / "check.praat"
    script.write_text("form Check\n  sentence path\nendform\nRead from file: path$\n"
                      "n = Get number of intervals: 1\n"
                      "for i from 1 to n\n"
                      "  label$ = Get label of interval: 1, i\n"
                      "  start = Get start time of interval: 1, i\n"
                      "  appendInfoLine: fixed$(start, 3), tab$, label$\n"
                      "endfor\n")
    lines = subprocess.run([praat(), "--run", str(script), str(out)], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    words = [(float(start), label) for start, label in (line.split("\t") for line in lines) if label]
    assert words == [(pytest.approx(w.start, abs=5e-4), w.label) for w in a.words]


def test_plot_of_a_real_alignment(trained, utterances, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    wav, text, _ = utterances[1]
    samples, rate = read_wav(wav)
    a = trained.align(samples, text, sample_rate=rate)
    try:
        fig = a.plot(samples, rate, title=text)
        assert [t.get_text() for t in fig.axes[1].texts] == text.split()
        png = tmp_path / "a.png"
        fig.savefig(png, dpi=60)
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        plt.close("all")

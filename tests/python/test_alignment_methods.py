"""Alignment.to_textgrid, Alignment.textgrid and Alignment.plot (with lumra.plot)."""

import pathlib
import subprocess
import sys
import types

import pytest

import lumra._lumra as native
from conftest import praat


def test_textgrid_text_round_trips_through_our_reader(alignment, hooks):
    text = alignment.textgrid()
    assert text.startswith('File type = "ooTextFile"\nObject class = "TextGrid"\n')
    again = hooks._alignment_for_tests(text)
    assert again.textgrid() == text
    assert [repr(w) for w in again.words] == [repr(w) for w in alignment.words]
    assert [repr(p) for p in again.phones] == [repr(p) for p in alignment.phones]
    assert again.duration == alignment.duration


def test_to_textgrid_writes_the_same_bytes(alignment, tmp_path):
    out = tmp_path / "new" / "dir" / "utt.TextGrid"
    assert alignment.to_textgrid(out) is None
    assert out.read_bytes() == alignment.textgrid().encode()
    # A str path works like the pathlib one, and replaces the file.
    alignment.to_textgrid(path=str(out))
    assert out.read_bytes() == alignment.textgrid().encode()


def test_to_textgrid_errors(alignment, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(native.LumraError) as info:
        alignment.to_textgrid(blocker / "sub" / "a.TextGrid")
    assert str(info.value).startswith(f"creating {blocker / 'sub'}: ")
    (tmp_path / "dir.TextGrid").mkdir()
    with pytest.raises(native.LumraError) as info:
        alignment.to_textgrid(tmp_path / "dir.TextGrid")
    assert str(info.value).startswith(f"writing TextGrid {tmp_path / 'dir.TextGrid'}: ")
    with pytest.raises(TypeError) as info:
        alignment.to_textgrid(b"a.TextGrid")
    assert str(info.value) == "argument 'path': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError):
        alignment.textgrid("extra")


@pytest.mark.skipif(not praat(), reason="praat is not installed")
def test_praat_opens_the_textgrid(alignment, tmp_path):
    tg = tmp_path / "utt.TextGrid"
    alignment.to_textgrid(tg)
    script = tmp_path / "check.praat"
    script.write_text("form Check\n  sentence path\nendform\nRead from file: path$\n"
                      "n = Get number of tiers\n"
                      "for t from 1 to n\n"
                      "  name$ = Get tier name: t\n"
                      "  ni = Get number of intervals: t\n"
                      "  for i from 1 to ni\n"
                      "    label$ = Get label of interval: t, i\n"
                      "    start = Get start time of interval: t, i\n"
                      "    appendInfoLine: name$, tab$, fixed$(start, 3), tab$, label$\n"
                      "  endfor\n"
                      "endfor\n")
    out = subprocess.run([praat(), "--run", str(script), str(tg)], capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    words = [(start, label) for tier, start, label in rows if tier == "words" and label]
    phones = [label for tier, _, label in rows if tier == "phones" and label]
    assert words == [("0.120", "hello"), ("0.500", 'w\u00f6rld "q"')]
    assert phones == [p.label for p in alignment.phones]


# ---- plot -------------------------------------------------------------------

def test_plot_passes_its_arguments_on(alignment, monkeypatch):
    calls = []
    fake = types.ModuleType("lumra.plot")
    fake.plot = lambda *args, **kwargs: calls.append((args, kwargs)) or "result"
    monkeypatch.setitem(sys.modules, "lumra.plot", fake)
    audio = [0.0] * 10
    assert alignment.plot(audio) == "result"
    assert alignment.plot(audio, 16000) == "result"
    assert alignment.plot(audio=audio, sample_rate=16000, title="t") == "result"
    assert alignment.plot(audio, sample_rate=None, figsize=(2, 1)) == "result"
    for args, _ in calls:
        assert args[0] is alignment and args[1] is audio
    assert [c[0][2] for c in calls] == [None, 16000, 16000, None]
    assert [c[1] for c in calls] == [{}, {}, {"title": "t"}, {"figsize": (2, 1)}]

    for bad in [lambda: alignment.plot(audio, 16000, sample_rate=16000),
                lambda: alignment.plot(audio, 16000, 3),
                lambda: alignment.plot(),
                lambda: alignment.plot(sample_rate=3)]:
        with pytest.raises(TypeError):
            bad()
    assert len(calls) == 4

    fake.plot = lambda *a, **k: (_ for _ in ()).throw(RuntimeError("inside plot"))
    with pytest.raises(RuntimeError, match="inside plot"):
        alignment.plot(audio)


def test_plot_without_the_plotting_module(alignment, monkeypatch):
    monkeypatch.setitem(sys.modules, "lumra.plot", None)
    with pytest.raises(ImportError):
        alignment.plot([0.0])
    monkeypatch.setitem(sys.modules, "lumra.plot", types.ModuleType("lumra.plot"))
    with pytest.raises(AttributeError):
        alignment.plot([0.0])


@pytest.fixture
def agg():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


def test_plot_renders_a_png_with_the_labels(alignment, agg, tmp_path):
    np = pytest.importorskip("numpy")
    rate = 16000
    t = np.arange(int(alignment.duration * rate)) / rate
    audio = (0.5 * np.sin(2 * np.pi * 220 * t) * (t > 0.12) * (t < 1.2)).astype(np.float32)
    fig = alignment.plot(audio, rate, title="hello world")
    assert len(fig.axes) == 3
    wave_ax, word_ax, phone_ax = fig.axes
    assert wave_ax.get_xlim() == (0.0, 1.5)
    assert [t.get_text() for t in word_ax.texts] == ["hello", 'w\u00f6rld "q"']
    assert [t.get_text() for t in phone_ax.texts] == [p.label for p in alignment.phones]
    assert word_ax.texts[0].get_position() == pytest.approx(((0.12 + 0.5) / 2, 0.5))
    png = tmp_path / "alignment.png"
    fig.savefig(png, dpi=80)
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 5000
    keep = pathlib.Path(__file__).resolve().parents[2] / "build"
    if keep.is_dir():  # for a look at the picture
        (keep / "test-output").mkdir(exist_ok=True)
        (keep / "test-output" / "alignment.png").write_bytes(data)


def test_plot_takes_wav_files_stereo_int16_and_no_rate(alignment, agg, tmp_path):
    np = pytest.importorskip("numpy")
    import wave

    n = int(alignment.duration * 8000)
    stereo = (np.random.default_rng(1).uniform(-0.5, 0.5, (n, 2)) * 32767).astype(np.int16)
    wav = tmp_path / "a.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(stereo.tobytes())
    for fig in [alignment.plot(wav), alignment.plot(stereo, 8000), alignment.plot(stereo.T.copy(), phones=False),
                alignment.plot(str(wav))]:
        line = fig.axes[0].lines[0]
        assert len(line.get_xdata()) == n
        assert max(abs(line.get_ydata())) <= 1.0
        assert line.get_xdata()[-1] == pytest.approx((n - 1) / 8000)
    assert len(fig.axes) == 3
    assert len(alignment.plot(stereo, phones=False).axes) == 2
    with pytest.raises(TypeError, match="sample_rate is only valid"):
        alignment.plot(wav, 8000)


def test_plot_module_on_any_alignment_like_object(agg):
    # lumra.plot reads only words, phones and duration, so it is tested here
    # without the module's test hooks too (an installed wheel has none).
    from types import SimpleNamespace as NS

    import lumra.plot

    np = pytest.importorskip("numpy")
    phones = [NS(label="sil", start=0.0, end=0.2), NS(label="AH", start=0.2, end=0.4), NS(label="B", start=0.4, end=0.6)]
    words = [NS(label="ab", start=0.2, end=0.6, phones=phones[1:])]
    fake = NS(words=words, phones=phones, duration=0.6)
    fig = lumra.plot.plot(fake, np.zeros(4800, np.int16), 8000)
    assert [t.get_text() for t in fig.axes[1].texts] == ["ab"]
    assert [t.get_text() for t in fig.axes[2].texts] == ["sil", "AH", "B"]
    assert fig.axes[0].get_xlim() == (0.0, 0.6)
    with pytest.raises(ValueError, match="one or two channels"):
        lumra.plot.plot(fake, np.zeros((3, 3, 3)), 8000)
    with pytest.raises(TypeError, match="sample_rate must be positive"):
        lumra.plot.plot(fake, np.zeros(10), 0)

"""Argument conversion of the module's functions and methods: paths, audio,
numbers and flags, each with its exception and message.

A call whose arguments are all accepted runs the alignment pass with the
sample model (a hand-made model, so what it aligns is not checked here: the
alignment tests use a trained one).
"""

import array
import pathlib
import wave

import numpy as np
import pytest

import lumra._lumra as native
from tiny_config import tiny_config

TEXT = "P0 P1"  # a phone transcription the sample model knows


def reaches_the_pass(call):
    """The call gets past its arguments: it aligns, or the pass itself fails
    (audio too short to give frames, or to hold the transcript)."""
    try:
        result = call()
    except native.LumraError as e:
        assert str(e).startswith("alignment failed: ") or str(e) == "utterance failed to align (try a wider beam)"
        return None
    assert isinstance(result, (native.Alignment, native.AlignSummary, list))
    return result


def write_wav(path, seconds=0.25, rate=16000):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        # A varying signal: training refuses audio whose features never change.
        w.writeframes(array.array("h", ((i * 7919) % 2001 - 1000 for i in range(int(seconds * rate)))).tobytes())
    return path


# ---- audio ------------------------------------------------------------------

ACCEPTED_AUDIO = [
    ("float32", lambda: np.linspace(-1, 1, 1600, dtype=np.float32)),
    ("float64", lambda: np.linspace(-1, 1, 1600)),
    ("int16", lambda: np.arange(1600, dtype=np.int16)),
    ("two channels last", lambda: np.zeros((1600, 2), np.float32)),
    ("two channels first", lambda: np.zeros((2, 1600), np.float64)),
    ("one channel", lambda: np.zeros((1600, 1), np.int16)),
    ("strided view", lambda: np.zeros(3200, np.float32)[::2]),
    ("reversed", lambda: np.zeros(1600, np.float32)[::-1]),
    ("big-endian floats", lambda: np.zeros(1600, ">f4")),
    ("int32 item by item", lambda: np.zeros(1600, np.int32)),
    ("array.array", lambda: array.array("f", [0.0] * 1600)),
    ("memoryview", lambda: memoryview(np.zeros(1600, np.float32))),
    ("list", lambda: [0.0, 1, 0.5] * 100),
    ("bytes as small integers", lambda: bytes(100)),
    ("empty", lambda: np.zeros(0, np.float32)),
]


@pytest.mark.parametrize("name,make", ACCEPTED_AUDIO, ids=[c[0] for c in ACCEPTED_AUDIO])
def test_accepted_audio_reaches_the_pass(model, name, make):
    reaches_the_pass(lambda: model.align(make(), TEXT, sample_rate=22050))


REFUSED_AUDIO = [
    ("3-D array", lambda: np.zeros((2, 3, 4), np.float32), 16000, TypeError,
     "audio must be 1-D (mono) or 2-D with one or two channels; got shape [2, 3, 4]"),
    ("three channels", lambda: np.zeros((3, 1600), np.float32), 16000, TypeError,
     "audio must be 1-D (mono) or 2-D with one or two channels; got shape [3, 1600]"),
    ("0-D array", lambda: np.float32(0.5).reshape(()), 16000, TypeError,
     "audio must be 1-D (mono) or 2-D with one or two channels; got shape []"),
    ("NaN sample", lambda: np.array([0.0, 0.1, np.nan], np.float32), 16000, ValueError,
     "audio has a non-finite sample (nan) at index 2"),
    ("infinite float64", lambda: np.array([np.inf, 0.0]), 16000, ValueError,
     "audio has a non-finite sample (inf) at index 0"),
    ("float64 beyond float32", lambda: np.array([0.0, -1e300]), 16000, ValueError,
     "audio has a non-finite sample (-inf) at index 1"),
    ("NaN in a list", lambda: [0.0, float("nan")], 16000, ValueError,
     "audio has a non-finite sample (nan) at index 1"),
    ("NaN in one of two channels", lambda: np.array([[0.0, 0.0], [0.0, np.nan]], np.float32), 16000, ValueError,
     "audio has a non-finite sample (nan) at index 1"),
    ("sample rate 0", lambda: np.zeros(10, np.float32), 0, TypeError, "sample_rate must be positive"),
    ("no sample rate", lambda: np.zeros(10, np.float32), None, TypeError,
     "sample_rate is required when audio is passed as samples"),
    ("bytes without a rate", lambda: b"audio.wav", None, TypeError,
     "sample_rate is required when audio is passed as samples"),
    ("path with a rate", lambda: "a.wav", 16000, TypeError,
     "sample_rate is only valid together with in-memory samples, not with an audio path"),
    ("pathlib path with a rate", lambda: pathlib.Path("a.wav"), 16000, TypeError,
     "sample_rate is only valid together with in-memory samples, not with an audio path"),
    ("list with a str", lambda: [0.0, "x"], 16000, TypeError,
     "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats"),
    ("dict", lambda: {0: 0.0}, 16000, TypeError,
     "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats"),
    ("generator", lambda: (x for x in [0.0]), 16000, TypeError,
     "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats"),
    ("number", lambda: 3.5, 16000, TypeError,
     "audio must be a path, a 1-D numpy float32/float64 array, or a sequence of floats"),
]


@pytest.mark.parametrize("name,make,rate,error,message", REFUSED_AUDIO, ids=[c[0] for c in REFUSED_AUDIO])
def test_refused_audio(model, name, make, rate, error, message):
    with pytest.raises(error) as info:
        model.align(make(), TEXT, sample_rate=rate)
    assert str(info.value) == message
    # The same conversion in align_many, with the rate as the third element.
    item = (make(), TEXT) if rate is None else (make(), TEXT, rate)
    with pytest.raises(error) as info:
        model.align_many([item])
    assert str(info.value) == message


def test_fspath_errors_pass_unchanged(model):
    class Broken:
        def __fspath__(self):
            raise ValueError("no path here")

    class NotText:
        def __fspath__(self):
            return b"a.wav"

    with pytest.raises(ValueError, match="^no path here$"):
        model.align(Broken(), TEXT)
    with pytest.raises(TypeError) as info:
        model.align(NotText(), TEXT)
    assert str(info.value) == "'bytes' object cannot be cast as 'str'"


def test_audio_files_and_transcript_files(model, tmp_path):
    wav = write_wav(tmp_path / "a.wav")
    reaches_the_pass(lambda: model.align(wav, TEXT))
    lab = tmp_path / "a.lab"
    lab.write_text(TEXT + "\n")
    reaches_the_pass(lambda: model.align(str(wav), str(lab)))
    # A mixed batch decodes its files before the pass.
    reaches_the_pass(lambda: model.align_many([(wav, TEXT), (np.zeros(100, np.float32), TEXT, 8000)]))


def test_unreadable_audio_fails_that_utterance_only(model, tmp_path):
    good = write_wav(tmp_path / "good.wav", seconds=0.1)
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"RIFF but no wave data")
    missing = tmp_path / "missing.wav"
    # Batches: the unreadable items are None, the others align.
    for items in ([(good, "P0"), (bad, "P0"), (missing, "P0")],
                  [(np.zeros(1600, np.float32), "P0", 16000), (bad, "P0"), (missing, "P0")]):
        results = model.align_many(items)
        assert [r is None for r in results] == [False, True, True]
    # One utterance: its audio error is the call's error.
    with pytest.raises(native.LumraError) as info:
        model.align(bad, "P0")
    assert str(info.value).startswith(f"alignment failed: reading audio for utterance bad: "
                                      f"failed to decode audio file {bad}: ")
    with pytest.raises(native.LumraError) as info:
        model.align(missing, "P0")
    assert str(info.value).startswith("alignment failed: reading audio for utterance missing: "
                                      "failed to open audio file ")
    # A corpus: the unreadable file is listed under `failed`, the rest written.
    corpus = tmp_path / "corpus"
    (corpus / "s1").mkdir(parents=True)
    write_wav(corpus / "s1" / "a.wav", seconds=0.1)
    (corpus / "s1" / "b.wav").write_bytes(b"RIFF but no wave data")
    for name in ("a", "b"):
        (corpus / "s1" / f"{name}.lab").write_text("P0\n")
    summary = model.align_corpus(corpus, tmp_path / "out")
    assert (summary.utterances, summary.aligned, summary.failed) == (2, 1, ["s1/b"])
    assert (tmp_path / "out" / "s1" / "a.TextGrid").is_file()
    assert not (tmp_path / "out" / "s1" / "b.TextGrid").exists()


def test_transcripts_without_words(model):
    with pytest.raises(native.LumraError) as info:
        model.align(np.zeros(100, np.float32), "", sample_rate=16000)
    assert str(info.value) == "1 of 1 transcripts had no usable words"
    with pytest.raises(native.LumraError) as info:
        model.align_many([(np.zeros(9, np.float32), TEXT, 8000), (np.zeros(9, np.float32), "  ", 8000)])
    assert str(info.value) == "1 of 2 transcripts had no usable words"


def test_transcript_phones_must_be_in_the_model(model):
    with pytest.raises(native.LumraError) as info:
        model.align(np.zeros(100, np.float32), "XX", sample_rate=16000)
    assert str(info.value).startswith("failed to prepare the utterances: phones missing from the model's symbol table")


# ---- other arguments of the alignment methods -------------------------------

@pytest.mark.parametrize("kwargs,error,message", [
    ({"sample_rate": "16000"}, TypeError, "argument 'sample_rate': 'str' object cannot be interpreted as an integer"),
    ({"sample_rate": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"sample_rate": 1 << 32}, OverflowError, "out of range integral type conversion attempted"),
    ({"beam": "wide"}, TypeError, "argument 'beam': must be real number, not str"),
    ({"retry_beam": [1]}, TypeError, "argument 'retry_beam': must be real number, not list"),
    ({"refine": 1}, TypeError, "argument 'refine': 'int' object cannot be cast as 'bool'"),
    ({"speaker": 3}, TypeError, "argument 'speaker': 'int' object cannot be cast as 'str'"),
])
def test_align_argument_types(model, kwargs, error, message):
    with pytest.raises(error) as info:
        model.align(np.zeros(10, np.float32), TEXT, **{"sample_rate": 16000, **kwargs})
    assert str(info.value) == message


def test_align_text_is_checked_first(model):
    with pytest.raises(TypeError) as info:
        model.align(np.zeros((2, 3, 4)), 5, sample_rate=0)
    assert str(info.value) == "argument 'text': 'int' object cannot be cast as 'str'"


def test_align_accepts_numbers_for_beams(model):
    reaches_the_pass(lambda: model.align(np.zeros(10, np.float32), TEXT, sample_rate=16000, beam=5, retry_beam=50.5,
                                         refine=False, speaker="s1"))
    reaches_the_pass(lambda: model.align(np.zeros(10, np.float32), TEXT, sample_rate=np.int64(8000),
                                         refine=np.bool_(False)))


def test_align_many_arguments(model):
    item = (np.zeros(10, np.float32), TEXT, 16000)
    assert model.align_many([]) == []
    assert model.align_many(()) == []
    # A str is refused where a sequence of items or speakers is expected.
    with pytest.raises(TypeError) as info:
        model.align_many("a.wav")
    assert str(info.value) == "argument 'items': 'str' object cannot be cast as 'Sequence'"
    with pytest.raises(TypeError) as info:
        model.align_many(5)
    assert str(info.value) == "argument 'items': 'int' object cannot be cast as 'Sequence'"
    with pytest.raises(TypeError) as info:
        model.align_many([item], speakers="spk")
    assert str(info.value) == "argument 'speakers': 'str' object cannot be cast as 'Sequence'"
    with pytest.raises(TypeError) as info:
        model.align_many([item], speakers=[1])
    assert str(info.value) == "argument 'speakers': 'int' object cannot be cast as 'str'"
    with pytest.raises(ValueError) as info:
        model.align_many([item, item], speakers=["s1"])
    assert str(info.value) == "speakers has 1 entries but items has 2"
    with pytest.raises(ValueError) as info:
        model.align_many([item, 7])
    assert str(info.value) == "items[1] must be a (audio, text) or (audio, text, sample_rate) tuple"
    with pytest.raises(ValueError) as info:
        model.align_many([item, item + (None,)])
    assert str(info.value) == "items[1] has 4 elements; expected (audio, text) or (audio, text, sample_rate)"
    with pytest.raises(ValueError) as info:
        model.align_many([(item[0],)])
    assert str(info.value) == "items[0] has 1 elements; expected (audio, text) or (audio, text, sample_rate)"
    # Elements of an item are converted without an argument name.
    with pytest.raises(TypeError) as info:
        model.align_many([(item[0], 5, 16000)])
    assert str(info.value) == "'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError):
        model.align_many([(item[0], TEXT, "16000")])
    with pytest.raises(OverflowError):
        model.align_many([(item[0], TEXT, -5)])
    reaches_the_pass(lambda: model.align_many([item, [item[0], TEXT, 8000]], speakers=("a", "b"), beam=12))


def test_align_corpus_arguments(model, tmp_path):
    with pytest.raises(TypeError) as info:
        model.align_corpus(b"corpus", tmp_path)
    assert str(info.value) == "argument 'corpus_dir': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as info:
        model.align_corpus(tmp_path, None)
    assert str(info.value) == "argument 'out_dir': expected str, bytes or os.PathLike object, not NoneType"
    with pytest.raises(TypeError) as info:
        model.align_corpus(tmp_path, tmp_path, ctm="yes")
    assert str(info.value) == "argument 'ctm': 'str' object cannot be cast as 'bool'"
    with pytest.raises(native.LumraError) as info:
        model.align_corpus(tmp_path / "missing", tmp_path / "out")
    assert str(info.value).startswith(f"failed to scan corpus at {tmp_path / 'missing'}")
    empty = tmp_path / "empty"
    empty.mkdir()
    write_wav(empty / "a.wav")
    (empty / "a.lab").write_text("\n")  # a pair, but no words: the scan refuses it
    with pytest.raises(native.LumraError) as info:
        model.align_corpus(empty, tmp_path / "out")
    assert str(info.value).startswith(f"failed to scan corpus at {empty}: no audio/transcript pairs found")
    corpus = tmp_path / "corpus"
    (corpus / "spk1").mkdir(parents=True)
    write_wav(corpus / "spk1" / "a.wav")
    (corpus / "spk1" / "a.lab").write_text("XX YY\n")
    with pytest.raises(native.LumraError) as info:
        model.align_corpus(corpus, tmp_path / "out")
    assert str(info.value).startswith("corpus phones do not match the model's phone set: ")
    (corpus / "spk1" / "a.lab").write_text(TEXT + "\n")
    reaches_the_pass(lambda: model.align_corpus(corpus, tmp_path / "out", ctm=True, retry_beam=60))


# ---- train ------------------------------------------------------------------

@pytest.fixture
def corpus(tmp_path):
    c = tmp_path / "corpus"
    (c / "spk1").mkdir(parents=True)
    write_wav(c / "spk1" / "a.wav")
    (c / "spk1" / "a.lab").write_text("hello world\n")
    return c


@pytest.mark.parametrize("kwargs,error,message", [
    ({"out": b"m.lumra"}, TypeError, "argument 'out': 'bytes' object cannot be cast as 'str'"),
    ({"dict": 3}, TypeError, "argument 'dict': expected str, bytes or os.PathLike object, not int"),
    ({"cpu": "yes"}, TypeError, "argument 'cpu': 'str' object cannot be cast as 'bool'"),
    ({"seed": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"seed": 1 << 64}, OverflowError, "out of range integral type conversion attempted"),
    ({"seed": 1.5}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
    ({"sat_rounds": -2}, OverflowError, "out of range integral type conversion attempted"),
    ({"no_tri": None}, TypeError, "argument 'no_tri': 'NoneType' object cannot be cast as 'bool'"),
    ({"position_dependent": 0}, TypeError, "argument 'position_dependent': 'int' object cannot be cast as 'bool'"),
    ({"work_dir": 1.0}, TypeError, "argument 'work_dir': expected str, bytes or os.PathLike object, not float"),
    ({"quiet": "no"}, TypeError, "argument 'quiet': 'str' object cannot be cast as 'bool'"),
    ({"config": 5}, TypeError, "config must be a dict or a path to a TOML file"),
    ({"config": b"cfg.toml"}, TypeError, "config must be a dict or a path to a TOML file"),
    ({"config": ["a"]}, TypeError, "config must be a dict or a path to a TOML file"),
])
def test_train_argument_errors(corpus, kwargs, error, message):
    with pytest.raises(error) as info:
        native.train(corpus, **kwargs)
    assert str(info.value) == message


def test_train_corpus_argument(tmp_path):
    with pytest.raises(TypeError) as info:
        native.train(b"corpus")
    assert str(info.value) == "argument 'corpus_dir': 'bytes' object cannot be cast as 'str'"
    with pytest.raises(TypeError):
        native.train()
    with pytest.raises(TypeError, match="positional"):
        native.train(tmp_path, None, None)
    with pytest.raises(native.LumraError) as info:
        native.train(tmp_path / "missing")
    assert str(info.value).startswith(f"failed to scan corpus at {tmp_path / 'missing'}: ")
    with pytest.raises(native.LumraError) as info:
        native.train(tmp_path)
    assert str(info.value).startswith(f"failed to scan corpus at {tmp_path}: no audio/transcript pairs found")


def test_train_configuration_sources(corpus, tmp_path):
    with pytest.raises(native.LumraError) as info:
        native.train(corpus, config={})
    assert str(info.value).startswith("invalid config: missing field `")
    with pytest.raises(native.LumraError) as info:
        native.train(corpus, config=tmp_path / "missing.toml")
    assert str(info.value) == (f"cannot read config {tmp_path / 'missing.toml'}: "
                               "No such file or directory (os error 2)")
    bad = tmp_path / "bad.toml"
    bad.write_text("seed = [\n")
    with pytest.raises(native.LumraError) as info:
        native.train(corpus, config=str(bad))
    assert str(info.value).startswith(f"invalid config {bad}: ")
    # A value JSON cannot hold: the error of json.dumps, unchanged.
    with pytest.raises(TypeError, match="not JSON serializable"):
        native.train(corpus, config={"seed": object()})


def test_train_takes_every_argument(corpus, tmp_path):
    calls = []
    model = native.train(corpus, tmp_path / "out" / "m.lumra", dict=None, cpu=True, seed=7, no_tri=True, no_lda=True,
                         no_sat=False, no_pron_probs=True, sat_rounds=0, no_subset=True, position_dependent=False,
                         work_dir=tmp_path / "work", progress=calls.append, quiet=True, config=tiny_config(2))
    assert isinstance(model, native.Model)
    assert calls and calls[-1]["finished"]
    assert (tmp_path / "out" / "m.lumra").is_file()
    assert [p.name for p in (tmp_path / "work").iterdir()] == ["mono.lumra"]

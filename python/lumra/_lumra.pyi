"""The `lumra._lumra` extension module."""

import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeAlias, Union, final


__version__: str

StrPath: TypeAlias = Union[str, "os.PathLike[str]"]
# A path to an audio file, or mono (or two-channel) samples: a NumPy array or any
# buffer of float32/float64/int16, or a sequence of floats.
AudioLike: TypeAlias = Union[StrPath, Sequence[float], Any]

class LumraError(Exception):
    """Raised for every error that comes out of lumra's native core."""

@final
class Phone:
    """One phone interval, in seconds. The label is untagged (`AH_B` -> `AH`), matching
    what the TextGrid writer emits."""

    @property
    def label(self) -> str: ...
    @property
    def start(self) -> float: ...
    @property
    def end(self) -> float: ...

@final
class Word:
    """One word interval, with the phones that fall inside it."""

    @property
    def label(self) -> str: ...
    @property
    def start(self) -> float: ...
    @property
    def end(self) -> float: ...
    @property
    def phones(self) -> List[Phone]: ...

@final
class Alignment:
    """A finished alignment of one utterance."""

    @property
    def words(self) -> List[Word]: ...
    @property
    def phones(self) -> List[Phone]: ...
    @property
    def duration(self) -> float: ...
    def to_textgrid(self, path: StrPath) -> None:
        """Write the alignment as a Praat TextGrid (long format)."""
    def textgrid(self) -> str:
        """The TextGrid text, exactly as `to_textgrid` would write it."""
    def plot(self, audio: AudioLike, sample_rate: Optional[int] = None, **kwargs: Any) -> Any:
        """Plot the alignment over `audio`; see `lumra.plot.plot`."""

@final
class AlignSummary:
    """What `Model.align_corpus` did."""

    @property
    def utterances(self) -> int:
        """Utterances found in the corpus."""
    @property
    def aligned(self) -> int:
        """How many produced a TextGrid."""
    @property
    def failed(self) -> List[str]:
        """Ids of the utterances that failed to align."""
    @property
    def oov_words(self) -> Dict[str, int]:
        """Out-of-vocabulary word -> number of occurrences."""

@final
class Model:
    """A trained acoustic model, ready to align."""

    def __init__(self, path: StrPath, *, dict: Optional[StrPath] = None, cpu: bool = False) -> None: ...
    @property
    def phones(self) -> List[str]:
        """The model's phone inventory, without the `<eps>` symbol at id 0."""
    @property
    def feature_dim(self) -> int: ...
    @property
    def speaker_adapted(self) -> bool:
        """Whether the model carries an fMLLR alignment model (a SAT model)."""
    def save(self, path: StrPath) -> None:
        """Write the model to `path`."""
    def align(
        self,
        audio: AudioLike,
        text: str,
        *,
        sample_rate: Optional[int] = None,
        beam: Optional[float] = None,
        retry_beam: Optional[float] = None,
        refine: bool = True,
        speaker: Optional[str] = None,
        acoustic_scale: Optional[float] = None,
        boost_silence: Optional[float] = None,
        silence_prob: Optional[float] = None,
        initial_silence_prob: Optional[float] = None,
        final_silence_correction: Optional[float] = None,
        final_non_silence_correction: Optional[float] = None,
    ) -> Alignment:
        """Align one utterance.

        `audio` is a path to read, or a 1-D float waveform in `[-1, 1]` (then `sample_rate`
        is required). `text` is the transcript, or a path to a `.txt`/`.lab` file. Raises
        `LumraError` if the utterance cannot be aligned."""
    def align_many(
        self,
        items: Sequence[Union[Tuple[AudioLike, str], Tuple[AudioLike, str, Optional[int]]]],
        *,
        speakers: Optional[Sequence[str]] = None,
        beam: Optional[float] = None,
        retry_beam: Optional[float] = None,
        refine: bool = True,
        acoustic_scale: Optional[float] = None,
        boost_silence: Optional[float] = None,
        silence_prob: Optional[float] = None,
        initial_silence_prob: Optional[float] = None,
        final_silence_correction: Optional[float] = None,
        final_non_silence_correction: Optional[float] = None,
    ) -> List[Optional[Alignment]]:
        """Align a batch of utterances, returning `None` for each one that failed.

        `items` holds `(audio, text)` or `(audio, text, sample_rate)` tuples. `speakers`
        names the speaker of each item; items sharing a speaker share one fMLLR transform."""
    def align_corpus(
        self,
        corpus_dir: StrPath,
        out_dir: StrPath,
        *,
        ctm: bool = False,
        beam: Optional[float] = None,
        retry_beam: Optional[float] = None,
        refine: bool = True,
        acoustic_scale: Optional[float] = None,
        boost_silence: Optional[float] = None,
        silence_prob: Optional[float] = None,
        initial_silence_prob: Optional[float] = None,
        final_silence_correction: Optional[float] = None,
        final_non_silence_correction: Optional[float] = None,
    ) -> AlignSummary:
        """Align a whole corpus directory and write TextGrids under `out_dir`, mirroring the
        corpus layout — the same output `lumra align` produces.

        `acoustic_scale`, `boost_silence` and the silence settings are the options of `lumra align`
        of the same names (all alignment methods take them); `None` keeps the model's own values."""

def train(
    corpus_dir: StrPath,
    out: Optional[StrPath] = None,
    *,
    dict: Optional[StrPath] = None,
    config: Union[None, Dict[str, Any], StrPath] = None,
    cpu: bool = False,
    seed: Optional[int] = None,
    no_tri: bool = False,
    no_lda: bool = False,
    no_sat: bool = False,
    no_pron_probs: bool = False,
    sat_rounds: Optional[int] = None,
    no_subset: bool = False,
    position_dependent: bool = True,
    work_dir: Optional[StrPath] = None,
    progress: Optional[Callable[[Dict[str, Any]], Any]] = None,
    quiet: bool = False,
) -> Model:
    """Train an acoustic model from a corpus directory of audio files with matching
    `.txt`/`.lab` transcripts.

    The keyword arguments mirror `lumra train`'s flags one for one. Returns the trained
    model, and also writes it to `out` when that is given.

    `progress` is a callable taking one dict with the keys `done`, `total`, `fraction`,
    `elapsed` (seconds), `eta` (seconds or `None`), `stage`, `step` and `mismatches`
    (a plan-vs-run disagreement counter, normally 0), then `finished` and `failed`.
    It is called at most ~10 times a second and on every stage change, with
    `done == total` and `fraction == 1.0` exactly once at the end; exceptions it
    raises are reported as unraisable and do not stop training. Ctrl-C stops training
    at its next check point and raises KeyboardInterrupt; no model file is written."""

def import_mfa(path: StrPath, out: Optional[StrPath] = None) -> Model:
    """Convert a Montreal Forced Aligner acoustic model (a `.zip` or an unpacked directory)
    into a lumra model, optionally writing it to `out`."""

def serve(
    dir: StrPath,
    *,
    port: int = 7878,
    open: bool = False,
    audio: Optional[StrPath] = None,
) -> None:
    """Serves a browser viewer for the TextGrids and audio under `dir` on http://127.0.0.1:port.

    Blocks until interrupted: Ctrl-C raises KeyboardInterrupt in the calling thread and shuts the
    server down. The server runs on its own threads in the background, so it never touches the
    interpreter lock and other Python threads keep running."""

def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the `lumra` command-line interface in-process.

    `argv` defaults to `sys.argv`; the first element is the program name, as in C.
    Returns the process exit code (0 on success, 1 on error, 2 for a command line
    that does not parse, 130 when stopped with Ctrl-C) instead of exiting."""

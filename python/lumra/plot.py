"""Plotting of alignments with matplotlib.

``plot(alignment, audio, sample_rate)`` draws the waveform on top and, below it
on the same time axis, the word tier and the phone tier as labelled spans. It
returns the matplotlib ``Figure``; nothing is shown or saved, so the caller
decides (``fig.savefig("a.png")``, ``plt.show()``). ``Alignment.plot`` calls it.
"""

from __future__ import annotations

import os
import wave
from typing import Any, Optional, Sequence, Tuple

import numpy as np

__all__ = ["plot"]

_WORD_COLORS = ("#dbe9f6", "#c6dbef")
_PHONE_COLORS = ("#fde0c5", "#facba6")


def _read_wav(path: "os.PathLike[str] | str") -> Tuple[np.ndarray, int]:
    """Mono float samples in [-1, 1] and the rate of a PCM WAV file."""
    with wave.open(os.fspath(path), "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        width = w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width == 1:
        data = (np.frombuffer(raw, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    elif width == 2:
        data = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    elif width == 3:
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        data = v.astype(np.float32) / float(1 << 23)
    elif width == 4:
        data = np.frombuffer(raw, dtype="<i4").astype(np.float32) / float(1 << 31)
    else:
        raise ValueError(f"unsupported WAV sample width {width} in {os.fspath(path)!s}")
    if channels > 1:
        data = data.reshape(-1, channels).mean(axis=1)
    return data, rate


def _mono(audio: Any) -> np.ndarray:
    """Samples as a 1-D float array: int16 scaled to [-1, 1], two channels mixed."""
    a = np.asarray(audio)
    if a.dtype == np.int16:
        a = a.astype(np.float32) / 32768.0
    else:
        a = a.astype(np.float32, copy=False)
    if a.ndim == 2:
        # (frames, channels) or (channels, frames), as the aligner takes them.
        a = a.mean(axis=1) if a.shape[1] in (1, 2) else a.mean(axis=0)
    if a.ndim != 1:
        raise ValueError(f"audio must be mono or have one or two channels; got shape {list(a.shape)}")
    return a


def _tier(ax: Any, spans: Sequence[Any], colors: Sequence[str], name: str, fontsize: float) -> None:
    ax.set_ylim(0, 1)
    ax.set_yticks([])
    ax.set_ylabel(name, rotation=0, ha="right", va="center")
    for i, s in enumerate(spans):
        ax.broken_barh([(s.start, s.end - s.start)], (0, 1), facecolors=colors[i % 2], edgecolors="#555555",
                       linewidth=0.5)
        ax.text((s.start + s.end) / 2, 0.5, s.label, ha="center", va="center", fontsize=fontsize, clip_on=True)


def plot(alignment: Any, audio: Any, sample_rate: Optional[int] = None, *, title: Optional[str] = None,
         figsize: Tuple[float, float] = (12.0, 4.5), phones: bool = True, fontsize: float = 9.0) -> Any:
    """Plot an alignment over its audio and return the matplotlib ``Figure``.

    ``audio`` is a path to a PCM WAV file or in-memory samples (a NumPy array
    or a sequence of floats; int16 is taken as full-scale PCM, two channels are
    mixed). For samples, ``sample_rate`` gives their rate; without it the rate
    follows from the alignment's duration. ``phones=False`` leaves out the phone
    tier; ``title`` goes above the waveform.
    """
    import matplotlib.pyplot as plt

    if isinstance(audio, (str, os.PathLike)):
        if sample_rate is not None:
            raise TypeError("sample_rate is only valid together with in-memory samples, not with an audio path")
        samples, rate = _read_wav(audio)
    else:
        samples = _mono(audio)
        if sample_rate is not None:
            rate = int(sample_rate)
        elif alignment.duration > 0:
            rate = len(samples) / alignment.duration
        else:
            raise TypeError("sample_rate is required when audio is passed as samples")
        if rate <= 0:
            raise TypeError("sample_rate must be positive")

    rows = 3 if phones else 2
    fig, axes = plt.subplots(rows, 1, sharex=True, figsize=figsize,
                             gridspec_kw={"height_ratios": [3] + [1] * (rows - 1), "hspace": 0.05})
    wave_ax, word_ax = axes[0], axes[1]
    times = np.arange(len(samples), dtype=np.float64) / float(rate)
    wave_ax.plot(times, samples, color="#1f4e79", linewidth=0.6)
    wave_ax.set_ylabel("amplitude")
    if title:
        wave_ax.set_title(title)
    end = max(alignment.duration, times[-1] if len(times) else 0.0)
    wave_ax.set_xlim(0.0, end if end > 0 else 1.0)

    _tier(word_ax, alignment.words, _WORD_COLORS, "words", fontsize)
    if phones:
        _tier(axes[2], alignment.phones, _PHONE_COLORS, "phones", fontsize * 0.85)
    axes[-1].set_xlabel("time (s)")
    return fig

"""The reference's acoustic landmarks (tests/fixtures/espeak_reference.py) on
made-up signals whose landmark is known."""
import math
import os
import sys

import pytest

np = pytest.importorskip("numpy")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import espeak_reference  # noqa: E402

RATE = 22050


def glide(approximant_ms, transition_ms, vowel_ms, level_from=0.2, level_to=1.0):
    """A voiced sound whose formant-like partials (and level) move linearly
    from an approximant's (300 and 800 Hz) to a vowel's (700 and 2200 Hz)
    over `transition_ms`, between steady stretches; returns the samples and
    the transition's start and end sample."""
    a = int(approximant_ms * RATE / 1000)
    t = int(transition_ms * RATE / 1000)
    v = int(vowel_ms * RATE / 1000)
    mix = np.concatenate([np.zeros(a), np.linspace(0.0, 1.0, t), np.ones(v)])
    f1 = 300 + 400 * mix
    f2 = 800 + 1400 * mix
    level = level_from + (level_to - level_from) * mix
    phase1 = 2 * math.pi * np.cumsum(f1) / RATE
    phase2 = 2 * math.pi * np.cumsum(f2) / RATE
    pulse = 1.0 + 0.5 * np.sign(np.sin(2 * math.pi * 120 * np.arange(len(mix)) / RATE))
    samples = 8000 * level * pulse * (np.sin(phase1) + 0.6 * np.sin(phase2))
    return samples.astype(int).tolist(), a, a + t


@pytest.mark.parametrize("approximant_ms, transition_ms, vowel_ms", [
    (60, 60, 120),   # a long glide (a slow talker)
    (40, 30, 80),    # a short one
    (80, 50, 30),    # a short vowel: its target is its middle
])
def test_the_split_lies_inside_the_transition_not_at_its_end(approximant_ms, transition_ms, vowel_ms):
    samples, start, end = glide(approximant_ms, transition_ms, vowel_ms)
    # espeak-ng's vowel event: where the transition ends.
    split = espeak_reference.transition_split(samples, RATE, 0, end, len(samples))
    middle = (start + end) / 2
    assert abs(split - middle) <= 0.3 * (end - start) + 0.002 * RATE, (split / RATE, start / RATE, end / RATE)


def test_a_stretch_too_short_to_split_keeps_the_event():
    samples, _, end = glide(4, 2, 4)
    assert espeak_reference.transition_split(samples, RATE, end - 30, end, end + 30) == end


@pytest.mark.parametrize("closure_kind", ["zeros", "murmur"])
def test_boundaries_of_an_utterance_take_the_acoustic_landmarks(closure_kind):
    # "law tea" with hand-made events: l, O: (at the glide's end), then t at
    # its release after a closure of zeros (or of a murmur at the voice's
    # pitch), then i:. The approximant -> vowel boundary moves into the glide,
    # the stop starts at its closure, and the stop -> vowel boundary stays at
    # espeak-ng's event.
    glide_samples, start, end = glide(60, 60, 120)
    closure = [0] * int(0.05 * RATE) if closure_kind == "zeros" else murmur(50, 600)
    burst = [3000 * (1 if k % 3 else -1) for k in range(int(0.01 * RATE))]
    vowel, _, _ = glide(0, 0, 100, level_from=1.0)
    samples = glide_samples + closure + burst + vowel
    release = len(glide_samples) + len(closure)
    onset = release + len(burst)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "l", 0), ("phoneme", "O:", end), ("word", 5, release, 3),
                  ("phoneme", "t", release), ("phoneme", "i:", onset)]

    intervals = []
    boundaries, counts = espeak_reference.reference_boundaries(
        Result(), "law tea", [[["L", "AO1"]], [["T", "IY1"]]], samples, intervals)
    assert [(left, right) for _, left, right, _ in boundaries] == [("L", "AO1"), ("AO1", "T"), ("T", "IY1")]
    assert counts == (3, 3)
    seconds = [s for s, _, _, _ in boundaries]
    assert start / RATE < seconds[0] < end / RATE - 0.010
    assert seconds[1] == pytest.approx(len(glide_samples) / RATE, abs=0.003)
    assert seconds[2] == pytest.approx(onset / RATE)
    assert [label for _, _, label in intervals] == ["L", "AO1", "T", "IY1"]
    assert intervals[1][0] == pytest.approx(seconds[0])


@pytest.mark.parametrize("vowel, labels", [
    ("I2", "AH0|IY0"),  # stands for the AH of "the" as well as its IY
    ("@", "AH0"),       # a schwa: only DH AH fits
])
def test_pronunciations_that_fit_equally_give_the_phone_both_labels(vowel, labels):
    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "D", 0), ("phoneme", vowel, 1000), ("word", 5, 3000, 3),
                  ("phoneme", "k", 3000), ("phoneme", "a", 4000), ("phoneme", "t", 5000)]

    boundaries, _ = espeak_reference.reference_boundaries(
        Result(), "the cat", [[["DH", "AH0"], ["DH", "IY0"]], [["K", "AE1", "T"]]])
    assert [(left, right) for _, left, right, _ in boundaries] == [("DH", labels), (labels, "K"), ("K", "AE1"),
                                                                ("AE1", "T")]


@pytest.mark.parametrize("voice, labels", [
    ("en-us+f2", "AE1|EH1"),  # an American voice's "a" before "r": "marry" and "merry" merge
    ("en-gb+m3", "AE1"),      # a British voice's is the "a" of "cat"
])
def test_an_american_voice_s_a_before_r_takes_either_label(voice, labels):
    class Result:
        rate = RATE
        events = [("word", 1, 0, 7), ("phoneme", "k", 0), ("phoneme", "a", 1000), ("phoneme", "r", 2000),
                  ("phoneme", "i", 3000), ("phoneme", "d", 4000)]

    boundaries, _ = espeak_reference.reference_boundaries(
        Result(), "carried", [[["K", "AE1", "R", "IY0", "D"], ["K", "EH1", "R", "IY0", "D"]]], voice=voice)
    assert [(left, right) for _, left, right, _ in boundaries][:2] == [("K", labels), (labels, "R")]


@pytest.mark.parametrize("phoneme, vowel", [
    ("@", "AH0"),  # "the old": the boundary moves into the glide, like an approximant's
    ("OI", "OY1"),  # a diphthong glides on its own up to espeak-ng's event, which stays
])
def test_a_vowel_gliding_into_a_vowel_splits_inside_the_glide(phoneme, vowel):
    # Hand-made events: D, the first vowel, then oU (OW) reported where the
    # glide from the first vowel's formants to the second's ends.
    fricative = [1500 * (1 if k % 2 else -1) for k in range(int(0.04 * RATE))]
    glide_samples, start, end = glide(60, 50, 120, level_from=0.8)
    samples = fricative + glide_samples
    offset = len(fricative)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "D", 0), ("phoneme", phoneme, offset), ("word", 5, offset + end, 3),
                  ("phoneme", "oU", offset + end)]

    boundaries, _ = espeak_reference.reference_boundaries(
        Result(), "the old", [[["DH", vowel]], [["OW1"]]], samples)
    assert [(left, right) for _, left, right, _ in boundaries] == [("DH", vowel), (vowel, "OW1")]
    seconds = boundaries[1][0]
    if vowel == "OY1":
        assert seconds == pytest.approx((offset + end) / RATE)
    else:
        assert (offset + start) / RATE < seconds < (offset + end) / RATE - 0.010, (seconds, start, end)


def test_a_phoneme_the_closure_after_it_swallows_has_no_start():
    # "old" with hand-made events: oU, then l reported 2 ms before the D's
    # closure of zeros starts, then d at its release. The L keeps its end
    # (the closure's start) but loses its start, which no sound marks.
    vowel, _, _ = glide(0, 0, 150, level_from=1.0)
    l_event = len(vowel) - int(0.002 * RATE)
    closure = [0] * int(0.04 * RATE)
    burst = [3000 * (1 if k % 3 else -1) for k in range(int(0.02 * RATE))]
    samples = vowel + closure + burst

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "oU", 0), ("phoneme", "l", l_event),
                  ("phoneme", "d", len(vowel) + len(closure))]

    boundaries, counts = espeak_reference.reference_boundaries(Result(), "old", [[["OW1", "L", "D"]]], samples)
    assert [(left, right) for _, left, right, _ in boundaries] == [("L", "D")]
    assert counts == (2, 1)
    assert boundaries[0][0] == pytest.approx(len(vowel) / RATE, abs=0.002)


def noise(ms, level, seed=1):
    """White noise (an obstruent's release or frication) of `ms` at RMS `level`."""
    return (level * np.random.default_rng(seed).standard_normal(int(ms * RATE / 1000))).astype(int).tolist()


def murmur(ms, level):
    """A faint low buzz: one damped 300 Hz ring per period of a 160 Hz voice
    (the voice bar some voices leave in a gap or a closure); its 1 ms windows
    peak at about 3 `level` while its RMS over a period is about `level`."""
    period = int(RATE / 160)
    t = np.arange(period) / RATE
    ring = np.exp(-t / 0.0015) * np.sin(2 * math.pi * 300 * t)
    ring *= level / np.sqrt(np.mean(ring ** 2))
    count = int(ms * RATE / 1000)
    return np.resize(ring, count).astype(int).tolist()


@pytest.mark.parametrize("gap", ["zeros", "murmur", "none", "short", "after a loud start"])
def test_an_obstruent_ends_where_its_noise_ends(gap):
    # A release of 40 ms whose noise fades over its last 8 ms, then a gap
    # before the next phoneme's event. "after a loud start": the stretch
    # searched starts with the last milliseconds of a loud vowel, whose
    # filtered sound must not wrap round into the gap at its end.
    release = noise(32, 600) + [int(x * f) for x, f in zip(noise(8, 600, seed=2), np.linspace(1, 0, int(8 * RATE / 1000)))]
    start = voiced(4) if gap == "after a loud start" else []
    tail = {"zeros": [0] * int(0.025 * RATE), "murmur": murmur(40, 120), "none": [], "short": [0] * int(0.003 * RATE),
            "after a loud start": [0] * int(0.030 * RATE)}[gap]
    samples = start + release + tail + noise(30, 300, seed=3)
    end = len(start) + len(release) + len(tail)
    found = espeak_reference.noise_end(samples, RATE, 0, end) - len(start)
    if gap in ("none", "short"):
        assert found == end
    else:
        assert len(release) - 0.008 * RATE <= found <= len(release) + 0.002 * RATE, (found / RATE, len(release) / RATE)


def test_a_consonant_after_a_stop_starts_where_the_release_noise_ends():
    # "and the" with hand-made events: a (AE), n, d at its release after a
    # short closure, then D (DH) reported 25 ms after the release noise
    # stopped, then @ (AH). The D -> DH boundary lies where the noise ends;
    # a vowel after a fricative without a gap keeps espeak-ng's event.
    vowel, _, _ = glide(0, 0, 80, level_from=1.0)
    nasal = murmur(60, 3000)
    closure = [0] * int(0.01 * RATE)
    release = noise(40, 500)
    gap = [0] * int(0.025 * RATE)
    fricative = noise(50, 400, seed=4)
    schwa, _, _ = glide(0, 0, 60, level_from=1.0)
    pieces = [vowel, nasal, closure, release, gap, fricative, schwa]
    edges = np.cumsum([0] + [len(p) for p in pieces]).tolist()
    samples = [x for p in pieces for x in p]

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "a", edges[0]), ("phoneme", "n", edges[1]),
                  ("phoneme", "d", edges[3]), ("word", 5, edges[5], 3), ("phoneme", "D", edges[5]),
                  ("phoneme", "@", edges[6])]

    intervals = []
    boundaries, _ = espeak_reference.reference_boundaries(
        Result(), "and the", [[["AE1", "N", "D"]], [["DH", "AH0"]]], samples, intervals)
    found = {(left, right): (seconds, latest) for seconds, left, right, latest in boundaries}
    assert found[("N", "D")][0] == pytest.approx(edges[2] / RATE, abs=0.002)
    # The silent gap belongs to neither D nor DH: the boundary may lie
    # anywhere in it, up to espeak-ng's event.
    assert found[("D", "DH")][0] == pytest.approx(edges[4] / RATE, abs=0.003)
    assert found[("D", "DH")][1] == pytest.approx(edges[5] / RATE)
    assert found[("N", "D")][1] == found[("N", "D")][0]
    assert found[("DH", "AH0")] == (pytest.approx(edges[6] / RATE),) * 2
    assert [label for _, _, label in intervals][2:4] == ["D", "DH"]


@pytest.mark.parametrize("aspiration_level", [200, 900])
def test_a_stop_after_a_stop_starts_where_the_release_noise_ends(aspiration_level):
    # "opt" (as in "dropped"): 0, p released into an aspiration as quiet as a closure
    # (200) or louder (900), t after its own silent closure. The T starts
    # where the P's noise ends, not back in the P's aspiration.
    vowel, _, _ = glide(0, 0, 80, level_from=1.0)
    p_closure = [0] * int(0.03 * RATE)
    burst = noise(5, 3000, seed=5)
    aspiration = noise(60, aspiration_level, seed=6)
    t_closure = [0] * int(0.04 * RATE)
    release = noise(40, 800, seed=7)
    pieces = [vowel, p_closure, burst, aspiration, t_closure, release]
    edges = np.cumsum([0] + [len(p) for p in pieces]).tolist()
    samples = [x for p in pieces for x in p]

    class Result:
        rate = RATE
        events = [("word", 1, 0, 7), ("phoneme", "0", edges[0]), ("phoneme", "p", edges[2]),
                  ("phoneme", "t", edges[5])]

    boundaries, _ = espeak_reference.reference_boundaries(Result(), "opt", [[["AA1", "P", "T"]]], samples)
    found = {(left, right): seconds for seconds, left, right, _ in boundaries}
    assert found[("P", "T")] == pytest.approx(edges[4] / RATE, abs=0.003), (found, edges[4] / RATE)


@pytest.mark.parametrize("closure", ["zeros", "murmur"])
def test_a_closure_starts_where_the_vowel_before_it_ends(closure):
    # A vowel, then a closure of zeros or of a voice bar whose 1 ms pulses
    # reach about 1300 while its RMS over 10 ms stays near 650, then the
    # release where espeak-ng reports the stop.
    vowel, _, _ = glide(0, 0, 120, level_from=1.0)
    quiet = [0] * int(0.05 * RATE) if closure == "zeros" else murmur(50, 600)
    burst = noise(20, 3000)
    samples = vowel + quiet + burst
    release = len(vowel) + len(quiet)
    found = espeak_reference.closure_start(samples, release, RATE, after_vowel=True)
    # Within a millisecond or two: the murmur's first pulse may stay outside.
    assert found == pytest.approx(len(vowel), abs=0.003 * RATE), (found / RATE, len(vowel) / RATE)


def vowel_into(approximant, steady_ms, move_ms, tail_ms):
    """A vowel made like speech, a 110 Hz pulse train through resonators at
    700, 1200 and 2800 Hz, that after `steady_ms` moves over `move_ms`
    towards an R (the third resonance falls to 1700 Hz) or an L (the second
    falls to 800 Hz, the first to 450 Hz, the level to 40%), then holds the
    approximant for `tail_ms`; returns the samples and the sample where the
    move starts."""
    s, m, t = (int(ms * RATE / 1000) for ms in (steady_ms, move_ms, tail_ms))
    mix = np.concatenate([np.zeros(s), np.linspace(0.0, 1.0, m), np.ones(t)])
    if approximant == "R":
        formants, level = [700 + 0 * mix, 1200 + 0 * mix, 2800 - 1100 * mix], 1.0 + 0 * mix
    else:
        formants, level = [700 - 250 * mix, 1200 - 400 * mix, 2800 + 0 * mix], 1.0 - 0.6 * mix
    x = np.zeros(len(mix))
    x[::RATE // 110] = 1.0
    for f, bandwidth in zip(formants, (90.0, 110.0, 150.0)):
        # Two-pole resonator with unit gain at 0 Hz, its frequency moving.
        r = math.exp(-math.pi * bandwidth / RATE)
        a1, a2 = 2 * r * np.cos(2 * math.pi * f / RATE), -r * r
        y, y1, y2 = np.zeros(len(x)), 0.0, 0.0
        for k in range(len(x)):
            y[k] = (1 - a1[k] - a2) * x[k] + a1[k] * y1 + a2 * y2
            y1, y2 = y[k], y1
        x = y
    x = x / np.abs(x).max()
    return (10000 * level * x).astype(int).tolist(), s


@pytest.mark.parametrize("approximant, steady_ms, move_ms, tail_ms", [
    ("R", 90, 60, 40),   # the r-colouring of a long vowel, the R event well after it is complete
    ("R", 40, 50, 0),    # a short vowel, the event where the F3 fall ends
    ("L", 80, 50, 30),   # F2 falls and the level drops into a lateral
    ("L", 50, 70, 10),
])
def test_an_approximant_after_a_vowel_starts_in_the_middle_of_the_vowel_s_move(approximant, steady_ms, move_ms,
                                                                                tail_ms):
    samples, move = vowel_into(approximant, steady_ms, move_ms, tail_ms)
    middle = move + int(move_ms * RATE / 2000)
    found = espeak_reference.approximant_crossover(samples, RATE, 0, len(samples))
    assert found == pytest.approx(middle, abs=0.004 * RATE), (found / RATE, middle / RATE)


def test_a_vowel_too_short_to_search_keeps_the_approximant_event():
    samples, _ = vowel_into("R", 4, 2, 2)
    assert espeak_reference.approximant_crossover(samples, RATE, 0, len(samples)) == len(samples)


@pytest.mark.parametrize("phoneme, pron, moved", [
    ("O:", ["AO1", "L"], True),    # "all": the L starts halfway through the F2 fall
    ("aI", ["AY1", "L"], False),   # "aisle": a diphthong moves on its own; espeak-ng's event stays
])
def test_a_vowel_to_approximant_boundary_lies_in_the_middle_of_the_move(phoneme, pron, moved):
    samples, move = vowel_into("L", 90, 50, 40)
    event = len(samples) - int(0.02 * RATE)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", phoneme, 0), ("phoneme", "l", event)]

    intervals = []
    boundaries, counts = espeak_reference.reference_boundaries(Result(), "all", [[pron]], samples, intervals)
    assert [(left, right) for _, left, right, _ in boundaries] == [tuple(pron)]
    assert counts == (1, 1)
    expected = move + int(0.025 * RATE) if moved else event
    assert boundaries[0][0] == pytest.approx(expected / RATE, abs=0.004)
    assert intervals[1][0] == pytest.approx(boundaries[0][0])


@pytest.mark.parametrize("phoneme, phone, moved", [
    ("v", "V", True),   # "river": espeak-ng's event lags the vowel's abrupt end; the boundary is the end
    ("f", "F", False),  # before a voiceless fricative the event stands
])
def test_a_voiced_fricative_inside_a_word_starts_where_the_vowel_ends(phoneme, phone, moved):
    samples, change = vowel_into("L", 90, 0, 80)  # the spectrum and the level change at once
    event = change + int(0.015 * RATE)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "I", 0), ("phoneme", phoneme, event)]

    boundaries, _ = espeak_reference.reference_boundaries(Result(), "iv", [[["IH1", phone]]], samples)
    assert [(left, right) for _, left, right, _ in boundaries] == [("IH1", phone)]
    assert boundaries[0][0] == pytest.approx((change if moved else event) / RATE, abs=0.004)


@pytest.mark.parametrize("phoneme, phone, text", [("l", "L", "a law"), ("s", "S", "a saw"), ("m", "M", "a maw")])
@pytest.mark.parametrize("gap_ms", [0, 10, 20])
def test_a_word_initial_consonant_after_a_vowel_starts_where_the_vowel_ends(gap_ms, phoneme, phone, text):
    # "a law", "a saw": espeak-ng speaks the first consonant of the next word
    # as a sound of its own, after the vowel's sound ends, often after a
    # silent gap in which the boundary may lie anywhere; only an L or R in
    # the vowel's own word moves back into it.
    samples, _ = vowel_into("L", 90, 50, 40)
    vowel_end = len(samples) - int(0.05 * RATE)
    gap = [0] * int(gap_ms * RATE / 1000)
    samples = samples[:vowel_end] + gap + samples[vowel_end:]
    event = vowel_end + len(gap)
    vowel = event + int(0.03 * RATE)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 1), ("phoneme", "@", 0), ("word", 3, event, 3), ("phoneme", phoneme, event),
                  ("phoneme", "O:", vowel)]

    prons = [[["AH0"]], [[phone, "AO1"]]]
    boundaries, _ = espeak_reference.reference_boundaries(Result(), text, prons, samples)
    assert boundaries[0][1:3] == ("AH0", phone)
    assert boundaries[0][0] == pytest.approx(vowel_end / RATE, abs=0.001)
    assert boundaries[0][3] == pytest.approx(event / RATE, abs=0.001)


def test_a_gap_before_a_consonant_inside_a_word_is_the_consonant_s():
    # "ass": a silent stretch before a fricative of the vowel's own word is
    # not espeak-ng's gap between words; the boundary stays at the event.
    samples, _ = vowel_into("L", 90, 50, 40)
    vowel_end = len(samples) - int(0.05 * RATE)
    samples = samples[:vowel_end] + [0] * int(0.015 * RATE) + samples[vowel_end:]
    event = vowel_end + int(0.015 * RATE)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 3), ("phoneme", "a", 0), ("phoneme", "s", event)]

    boundaries, _ = espeak_reference.reference_boundaries(Result(), "ass", [[["AE1", "S"]]], samples)
    assert [b[1:3] for b in boundaries] == [("AE1", "S")]
    assert boundaries[0][0] == boundaries[0][3] == pytest.approx(event / RATE, abs=0.001)


def voiced(ms, f0=125.0, level=3000.0):
    """A steady voiced sound: the harmonics of `f0` under three formant-like
    peaks (700, 2200 and 3300 Hz), periodic at 1 / f0 in every band."""
    t = np.arange(int(ms * RATE / 1000)) / RATE
    out = np.zeros(len(t))
    for k in range(1, int(4000 / f0)):
        f = k * f0
        peaks = np.exp(-((f - 700) / 200) ** 2) + 0.5 * np.exp(-((f - 2200) / 300) ** 2) + 0.5 * np.exp(-((f - 3300) / 300) ** 2)
        out += (peaks + 0.02) * np.sin(2 * math.pi * f * t)
    return (level * out / np.sqrt(np.mean(out ** 2))).astype(int).tolist()


@pytest.mark.parametrize("closure, burst_ms, event_after_onset_ms, moves", [
    ("zeros", 15, 40, True),    # espeak-ng's B: the vowel reported well into its voicing
    ("murmur", 30, 70, True),   # a slow voice, a voice bar in the closure
    ("zeros", 15, 0, False),    # D and G: reported where the voicing starts
    ("zeros", 15, -5, False),   # reported inside the release's noise
    ("none", 0, 40, False),     # voicing from the stop's event on: no release to find
])
def test_a_vowel_after_a_voiced_stop_starts_where_voicing_follows_the_release(closure, burst_ms, event_after_onset_ms,
                                                                              moves):
    before = {"zeros": [0] * int(0.04 * RATE), "murmur": murmur(40, 300), "none": []}[closure]
    samples = before + noise(burst_ms, 2000) + voiced(150)
    onset = len(before) + int(burst_ms * RATE / 1000)
    event = onset + int(event_after_onset_ms * RATE / 1000)
    found = espeak_reference.voicing_onset(samples, RATE, 0, event)
    # Never later than the event; a window that starts a millisecond or two
    # before the voicing may already repeat.
    assert found <= event
    assert found == pytest.approx(onset if moves or event == onset else event, abs=0.002 * RATE), (found / RATE,
                                                                                                 onset / RATE)


@pytest.mark.parametrize("blip, passed", [(2500, True), (8000, False)])
def test_the_walk_back_to_the_voicing_passes_a_brief_dip(blip, passed):
    # The release's noise, then the voicing with 2 ms of noise added 30 ms in
    # and the vowel's event 40 ms after that. At `blip` 2500 the voicing
    # repeats at 0.77 for 2 ms there, as where formants move fast; at 8000 it
    # stops repeating for 20 ms, as over a release.
    voicing = np.array(voiced(180))
    at = int(0.03 * RATE)
    voicing[at:at + int(0.002 * RATE)] += np.array(noise(2, blip, seed=2))
    samples = [0] * int(0.04 * RATE) + noise(15, 2000) + voicing.astype(int).tolist()
    onset = int(0.055 * RATE)
    found = espeak_reference.voicing_onset(samples, RATE, 0, onset + int(0.07 * RATE))
    if passed:
        assert found == pytest.approx(onset, abs=0.002 * RATE), (found / RATE, onset / RATE)
    else:
        assert found > onset + at, (found / RATE, onset / RATE)


def test_the_vowel_after_a_b_starts_at_its_voicing_in_an_utterance():
    # "a bee" with hand-made events: @, b where its closure starts, i: 40 ms
    # into the voicing after the release's noise.
    vowel = voiced(80)
    pieces = [vowel, [0] * int(0.04 * RATE), noise(15, 2000), voiced(150)]
    edges = np.cumsum([0] + [len(p) for p in pieces]).tolist()
    samples = [x for p in pieces for x in p]
    event = edges[3] + int(0.04 * RATE)

    class Result:
        rate = RATE
        events = [("word", 1, 0, 1), ("phoneme", "@", 0), ("word", 3, edges[1], 3), ("phoneme", "b", edges[1]),
                  ("phoneme", "i:", event)]

    intervals = []
    boundaries, _ = espeak_reference.reference_boundaries(Result(), "a bee", [[["AH0"]], [["B", "IY1"]]], samples,
                                                          intervals)
    found = {(left, right): seconds for seconds, left, right, _ in boundaries}
    assert found[("B", "IY1")] == pytest.approx(edges[3] / RATE, abs=0.002)
    assert [label for _, _, label in intervals] == ["AH0", "B", "IY1"]
    assert intervals[2][0] == pytest.approx(found[("B", "IY1")])

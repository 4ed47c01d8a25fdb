"""The flite reference of the benchmark corpus: segments matched to the
dictionary's words, and only the boundaries of matched words kept."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import flite_reference  # noqa: E402

PRONS = {"the": [["DH", "AH0"], ["DH", "IY0"]], "cat": [["K", "AE1", "T"]], "sat": [["S", "AE1", "T"]],
         "near": [["N", "IH1", "R"]]}


def test_segments_map_onto_the_dictionarys_phones():
    segments = flite_reference.parse_segments("pau:0.100 dh:0.130 ax:0.160 k:0.240 ae:0.330 t:0.400 pau:0.600\n")
    assert [s[0] for s in segments] == ["sil", "DH", "AH", "K", "AE", "T", "sil"]
    assert segments[1] == ("DH", 0.1, 0.13) and segments[-1] == ("sil", 0.4, 0.6)
    for bad in ("xx:0.1", "k0.2", "k:0.3 t:0.2"):
        with pytest.raises(ValueError):
            flite_reference.parse_segments(bad)


@pytest.mark.parametrize("spoken, words, expected", [
    # Every word one of its pronunciations.
    ("dh ax k ae t", ["the", "cat"], [(0, 2, True), (2, 5, True)]),
    ("dh iy s ae t", ["the", "sat"], [(0, 2, True), (2, 5, True)]),
    # "near" said with another vowel: the word is unmatched, its neighbours not.
    ("dh ax n iy r k ae t", ["the", "near", "cat"], [(0, 2, True), (2, 5, False), (5, 8, True)]),
])
def test_words_are_matched_to_their_pronunciations(spoken, words, expected):
    phones = [flite_reference.PHONES[p] for p in spoken.split()]
    assert flite_reference.match_words(phones, [PRONS[w] for w in words]) == expected


def test_boundaries_only_inside_matched_words_and_never_at_pauses():
    segments = flite_reference.parse_segments(
        "pau:0.1 dh:0.13 ax:0.16 n:0.2 iy:0.3 r:0.35 pau:0.45 k:0.5 ae:0.6 t:0.7 pau:0.9")
    boundaries, phones = flite_reference.reference(segments, [PRONS[w] for w in ["the", "near", "cat"]])
    assert boundaries == [(0.13, "DH", "AH"), (0.5, "K", "AE"), (0.6, "AE", "T")]
    assert [p for _, _, p in phones] == ["sil", "DH", "AH", "sil", "K", "AE", "T", "sil"]


def test_a_closure_after_noise_starts_where_the_noise_ends():
    # "s p": noise until 0.20 s, then silence; flite's S runs on to 0.23 s.
    # After a vowel, or without the audio, flite's boundary stands.
    import random
    rate = 16000
    rng = random.Random(3)
    samples = [rng.uniform(-3000, 3000) if 0.1 <= k / rate < 0.2 else 0.0 for k in range(int(0.4 * rate))]
    segments = flite_reference.parse_segments("pau:0.1 s:0.23 p:0.3 ae:0.4")
    prons = [[["S", "P", "AE1"]]]
    moved, _ = flite_reference.reference(segments, prons, samples, rate)
    assert moved[0][1:] == ("S", "P") and abs(moved[0][0] - 0.2) < 0.005
    kept, _ = flite_reference.reference(segments, prons)
    assert kept[0] == (0.23, "S", "P")
    vowel = flite_reference.parse_segments("pau:0.1 ae:0.23 p:0.3 s:0.4")
    assert flite_reference.reference(vowel, [[["AE1", "P", "S"]]], samples, rate)[0][0] == (0.23, "AE", "P")

"""bench/accuracy.py on a hand-made reference: boundary errors, vowels under
aligned silence, inserted silences, and the figures per voice group."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import accuracy  # noqa: E402


def textgrid(intervals):
    end = intervals[-1][1]
    lines = ['File type = "ooTextFile"', 'Object class = "TextGrid"', "", "xmin = 0", "xmax = %g" % end,
             "tiers? <exists>", "size = 1", "item []:", "    item [1]:", '        class = "IntervalTier"',
             '        name = "phones"', "        xmin = 0", "        xmax = %g" % end,
             "        intervals: size = %d" % len(intervals)]
    for k, (a, b, label) in enumerate(intervals, 1):
        lines += ["        intervals [%d]:" % k, "            xmin = %g" % a, "            xmax = %g" % b,
                  '            text = "%s"' % label]
    return "\n".join(lines) + "\n"


def write_corpus(tmp_path, hypotheses):
    """Two utterances of "a cat sat" (groups "base" and "rare") with their
    reference phones and boundaries, and the given aligned phone tiers."""
    ref_phones = [(0.00, 0.20, "sil"), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"),
                  (0.55, 0.62, "T"), (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "sil")]
    utterances = [("base/u1", "base"), ("rare/u2", "rare")]
    with open(tmp_path / "reference_boundaries.tsv", "w") as f:
        f.write("# utterance\tseconds\tleft\tright\n")
        for u, _ in utterances:
            for (_, _, left), (start, _, right) in zip(ref_phones[1:-2], ref_phones[2:-1]):
                f.write("%s\t%.3f\t%s\t%s\n" % (u, start, left, right))
    with open(tmp_path / "reference_phones.tsv", "w") as f:
        f.write("# utterance\tstart\tend\tphone\n")
        for u, _ in utterances:
            for a, b, p in ref_phones:
                f.write("%s\t%.3f\t%.3f\t%s\n" % (u, a, b, p))
    manifest = dict(utterances=[dict(id=u, group=g, text="a cat sat") for u, g in utterances])
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    grids = tmp_path / "aligned"
    for (u, _), tier in zip(utterances, hypotheses):
        path = grids / (u + ".TextGrid")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textgrid(tier))
    return tmp_path / "reference_boundaries.tsv", grids


def test_errors_silenced_vowels_and_inserted_silences_per_group(tmp_path):
    exact = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"),
             (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    # The second AE mostly silence (a vowel under silence, and a silence the
    # reference lacks) and a 40 ms silence between "a" and "cat" that the
    # reference lacks too; K ends 15 ms late.
    faulty = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.34, "sil"), (0.34, 0.415, "K"), (0.415, 0.55, "AE"),
              (0.55, 0.62, "T"), (0.62, 0.75, "S"), (0.75, 0.83, ""), (0.83, 0.85, "AE"), (0.85, 0.95, "T"),
              (0.95, 1.20, "")]
    reference, grids = write_corpus(tmp_path, [exact, faulty])
    r = accuracy.evaluate(str(reference), str(grids))

    base, rare = r["by_group"]["base"], r["by_group"]["rare"]
    assert (base["vowels"], base["vowels_under_silence"], base["inserted_silences"]) == (3, 0, 0)
    assert base["within_10_ms"] == 1.0 and base["mean_error_ms"] < 1e-6
    assert (rare["vowels"], rare["vowels_under_silence"], rare["inserted_silences"]) == (3, 1, 2)
    assert rare["word_boundaries"] == 2
    # AH->K is not matched (a silence lies between them); K->AE 15 ms late;
    # S->AE is not matched either (a silence between them).
    assert rare["matched"] == 4 and abs(rare["within_10_ms"] - 3 / 6) < 1e-9
    assert abs(rare["within_20_ms"] - 4 / 6) < 1e-9
    assert r["vowels_under_silence"] == 1 and r["silenced_vowels"] == [("rare/u2", 0.72, "AE")]
    assert r["inserted_silences"] == 2 and r["word_boundaries"] == 4


def test_silence_the_reference_has_is_not_inserted(tmp_path):
    # A pause in the reference between "cat" and "sat": the aligned silence
    # there is right, and the edges of the file never count.
    tier = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"),
            (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    reference, grids = write_corpus(tmp_path, [tier, tier])
    with open(tmp_path / "reference_phones.tsv", "a") as f:
        f.write("base/u1\t0.580\t0.620\tsil\n")
    paused = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.58, "T"),
              (0.58, 0.62, ""), (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    (grids / "base" / "u1.TextGrid").write_text(textgrid(paused))
    r = accuracy.evaluate(str(reference), str(grids))
    assert r["inserted_silences"] == 0
    assert r["by_group"]["base"]["vowels_under_silence"] == 0


def test_a_reference_phone_with_alternatives_matches_either(tmp_path):
    tier = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "EH"), (0.55, 0.62, "T"),
            (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    reference, grids = write_corpus(tmp_path, [tier, tier])
    text = reference.read_text()
    # "cat" of the first utterance as K AE|EH T; the second keeps AE alone.
    lines = text.splitlines(True)
    lines[2:4] = [line.replace("\tAE\n", "\tAE|EH\n").replace("\tAE\tT", "\tAE|EH\tT") for line in lines[2:4]]
    reference.write_text("".join(lines))
    r = accuracy.evaluate(str(reference), str(grids))
    assert r["by_group"]["base"]["matched"] == 6
    assert r["by_group"]["rare"]["matched"] == 4
    assert accuracy.phone_class("AE|EH") == "vowel"


def test_a_boundary_in_a_silent_gap_counts_anywhere_in_it(tmp_path):
    # K -> AE of the second utterance may lie anywhere from 0.40 to 0.43 s:
    # the alignment's 0.415 is exact, 0.45 is 20 ms after the gap's end.
    exact = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"),
             (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    inside = list(exact)
    inside[2:4] = [(0.30, 0.415, "K"), (0.415, 0.55, "AE")]
    after = list(exact)
    after[2:4] = [(0.30, 0.45, "K"), (0.45, 0.55, "AE")]
    reference, grids = write_corpus(tmp_path, [inside, after])
    lines = reference.read_text().splitlines(True)
    for k in (2, 8):
        lines[k] = lines[k].rstrip("\n") + "\t0.430\n"
    reference.write_text("".join(lines))
    r = accuracy.evaluate(str(reference), str(grids))
    assert r["by_group"]["base"]["within_10_ms"] == 1.0 and r["by_group"]["base"]["mean_error_ms"] < 1e-6
    rare = r["by_group"]["rare"]
    assert rare["within_10_ms"] == 5 / 6 and rare["within_20_ms"] == 1.0
    assert abs(rare["mean_error_ms"] - 20 / 6) < 1e-6


def test_speech_ends_and_starts_at_pauses(tmp_path):
    # The first utterance's "a" starts 3 ms late and its final T ends 12 ms
    # late; the second one leaves the "a" out (its start after the pause finds
    # no AH to match) and ends 25 ms early.
    late = [(0.00, 0.203, ""), (0.203, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"),
            (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.962, "T"), (0.962, 1.20, "")]
    early = [(0.00, 0.30, "sil"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"), (0.62, 0.72, "S"),
             (0.72, 0.85, "AE"), (0.85, 0.925, "T"), (0.925, 1.20, "sil")]
    reference, grids = write_corpus(tmp_path, [late, early])
    r = accuracy.evaluate(str(reference), str(grids))

    assert r["pause_starts"]["matched"] == 1 and abs(r["pause_starts"]["mean_error_ms"] - 3) < 1e-6
    ends = r["pause_ends"]
    assert ends["matched"] == 2 and ends["within_10_ms"] == 0.0 and ends["within_20_ms"] == 0.5
    assert abs(ends["mean_error_ms"] - (12 + 25) / 2) < 1e-6
    assert r["by_group"]["base"]["pause_ends"]["within_20_ms"] == 1.0
    assert "speech ends before a pause: 2, within 10 ms 0.0%, within 20 ms 50.0%" in accuracy.format_report(r)


def test_loud_silences_per_family(tmp_path):
    # Audio at speech level over the reference's phones and 40 dB lower in
    # the pauses. The first utterance's alignment is right; the second's puts
    # 80 ms of silence over the second AE (a loud silence), and its 30 ms
    # silence over the quiet room tone at the end is no loud one.
    import array
    import wave
    exact = [(0.00, 0.20, ""), (0.20, 0.30, "AH"), (0.30, 0.40, "K"), (0.40, 0.55, "AE"), (0.55, 0.62, "T"),
             (0.62, 0.72, "S"), (0.72, 0.85, "AE"), (0.85, 0.95, "T"), (0.95, 1.20, "")]
    faulty = exact[:6] + [(0.72, 0.80, ""), (0.80, 0.85, "AE")] + exact[7:]
    reference, grids = write_corpus(tmp_path, [exact, faulty])
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    rate = 16000
    for u in manifest["utterances"]:
        u["audio"] = "corpus/%s.wav" % u["id"]
        u["family"] = "flite" if u["group"] == "rare" else "espeak-ng"
        samples = array.array("h", [0] * int(1.2 * rate))
        for k in range(len(samples)):
            loud = 0.20 <= k / rate < 0.95
            samples[k] = (8000 if loud else 80) * (1 if k % 2 else -1)
        path = tmp_path / u["audio"]
        path.parent.mkdir(parents=True, exist_ok=True)
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(samples.tobytes())
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    r = accuracy.evaluate(str(reference), str(grids))
    assert r["loud_silences"] == 1 and r["loud_silence_list"] == [("rare/u2", 0.72, 0.8, 0.0)]
    assert r["by_family"]["flite"]["loud_silences"] == 1 and r["by_family"]["espeak-ng"]["loud_silences"] == 0
    assert r["by_family"]["flite"]["vowels_under_silence"] == 1
    assert "loud silences (aligned silence of 30 ms or more within 10 dB of the median vowel level): 1" in \
        accuracy.format_report(r)

#!/usr/bin/env python3
"""Phone-boundary accuracy of alignments against reference boundaries.

    python3 bench/accuracy.py REFERENCE TEXTGRIDS [--json] [--label TEXT] [--by-class]

REFERENCE is a reference file as tests/fixtures/make_corpus.py writes it
(reference_boundaries.tsv next to its manifest): after "#" lines, one boundary
per line, "utterance<TAB>seconds<TAB>left phone<TAB>right phone", where a
phone may be "A|B", either label counting, and a fifth field, when there,
is the latest time of a boundary that may lie anywhere from "seconds" on (a
silent gap that belongs to neither phone): inside, its error is 0, outside,
the distance to the nearer end. TEXTGRIDS is a
folder holding one TextGrid per utterance at <utterance>.TextGrid (the layout
the align command and bench_accuracy write); its "phones" tier is read (long or
short text form, UTF-8).

A reference boundary is matched with the boundary of the alignment between the
same two phone labels that lies nearest to it, within MATCH_WINDOW_MS; a
boundary without such a counterpart (another pronunciation, a silence in
between, a missing TextGrid) counts as missed. The window keeps a word the
alignment gave another pronunciation ("the" as DH IY) from being matched with
the same pair of phones in another word a second away. Printed: the share of all reference boundaries found within
10, 20 and 25 ms, and the mean and median error of the matched ones, in ms.
With --json one JSON object is printed instead. With --by-class a table follows
with one row per pair of phone classes (left to right: vowel, fricative, stop,
nasal, approximant): the number of matched boundaries, the share within 20 ms
and the median signed error (negative: the alignment puts the boundary before
the reference), which shows where the remaining error sits. Exit status 0, or 2
for bad arguments or an unreadable reference.

The boundaries next to a pause are not in REFERENCE; from the reference phones
beside it (reference_phones.tsv) two more figures are printed: where speech
ends before a pause and where it starts after one (not where a stop starts,
whose closure after a pause is as silent as the pause), each matched with the
nearest aligned boundary between silence and the same phone within
PAUSE_WINDOW_MS.

Two more figures need the audio (the manifest's "audio" paths, 16-bit PCM):
"loud silences", aligned silences of LOUD_SILENCE_S or more whose median
level over 10 ms frames lies within LOUD_SILENCE_DB of the median level of
the utterance's reference vowels (speech at full level called silence), and
with them every figure per synthesiser family (the manifest's "family",
"espeak-ng" where it names none) under "by_family", printed after the voice
groups with --by-group.

From Python: `evaluate(reference_path, textgrid_dir) -> dict`.
"""
import json
import os
import re
import sys

THRESHOLDS_MS = (10, 20, 25)
MATCH_WINDOW_MS = 250.0
PAUSE_WINDOW_MS = 100.0
PHONE_CLASSES = (
    ("vowel", "AA AE AH AO AW AY EH ER EY IH IY OW OY UH UW"),
    ("fricative", "S Z SH ZH F V TH DH HH"),
    ("stop", "P B T D K G CH JH"),
    ("nasal", "M N NG"),
    ("approximant", "L R W Y"),
)


def _base_label(label):
    """`label` without its stress digits."""
    return re.sub(r"[0-9]", "", label)


def phone_class(label):
    """The class of an ARPAbet label (stress digits and position marks ignored)."""
    base = _base_label(label.split("|")[0].split("_")[0]).upper()
    for name, members in PHONE_CLASSES:
        if base in members.split():
            return name
    return "other"


def _field_rows(path, optional=0):
    """The tab-separated rows of four fields (and up to `optional` more) of
    `path`, skipping blank and # lines."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if not 4 <= len(parts) <= 4 + optional:
                raise ValueError("%s:%d: expected %s tab-separated fields" %
                                 (path, number, "4" if not optional else "4 to %d" % (4 + optional)))
            yield parts


def read_reference(path):
    """{utterance: [(seconds, left, right, latest), ...]} in file order;
    `latest` is `seconds` unless the line gives a later one (a boundary that
    may lie anywhere in a silent gap)."""
    out = {}
    for parts in _field_rows(path, optional=1):
        seconds = float(parts[1])
        latest = max(seconds, float(parts[4])) if len(parts) > 4 else seconds
        out.setdefault(parts[0], []).append((seconds, parts[2], parts[3], latest))
    return out


def boundary_error(t, seconds, latest):
    """Signed error in seconds of an aligned boundary at `t` against a
    reference boundary that may lie anywhere from `seconds` to `latest`."""
    return t - seconds if t < seconds else max(0.0, t - latest)


_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_TOKEN = re.compile(r'"((?:[^"]|"")*)"|(' + _NUMBER + r')(?![\w.])|(<exists>|<absent>)')


def read_phone_tier(path):
    """The (start, end, label) intervals of the "phones" tier of a TextGrid, or
    None when the file has no such tier. Works on the long and the short text
    form alike: both list, per interval tier, its name, xmin, xmax, the count,
    then xmin, xmax and text of every interval."""
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    # Item and interval indices of the long form ("item [1]:", "intervals [3]:").
    text = re.sub(r"\[\d*\]", " ", text)
    tokens = []
    for m in _TOKEN.finditer(text):
        if m.group(1) is not None:
            tokens.append(("s", m.group(1).replace('""', '"')))
        elif m.group(2) is not None:
            tokens.append(("n", float(m.group(2))))
    # Header: "ooTextFile", "TextGrid", xmin, xmax, then (<exists>) the tier count.
    i = 2
    while i < len(tokens) and tokens[i][0] != "n":
        i += 1
    i += 3  # xmin, xmax, tier count
    while i + 4 <= len(tokens):
        if tokens[i][0] != "s" or tokens[i + 1][0] != "s":
            return None
        kind, name = tokens[i][1], tokens[i + 1][1]
        count = int(tokens[i + 4][1])
        i += 5
        items = []
        width = 3 if kind == "IntervalTier" else 2
        for _ in range(count):
            values = [v for _, v in tokens[i:i + width]]
            i += width
            if width == 3:
                items.append((values[0], values[1], values[2]))
        if name == "phones" and kind == "IntervalTier":
            return items
    return None


def hypothesis_boundaries(intervals):
    """(time, left label, right label) between neighbouring labelled intervals;
    an empty label stands for silence."""
    out = []
    for (s0, e0, l0), (s1, e1, l1) in zip(intervals, intervals[1:]):
        out.append((s1, l0 or "sil", l1 or "sil"))
    return out


SILENCE_LABELS = ("", "sil", "spn", "<eps>")
INSERTED_SILENCE_S = 0.030
# A "loud silence": an aligned silence of LOUD_SILENCE_S or more whose median
# level over LEVEL_FRAME_S frames lies within LOUD_SILENCE_DB of the
# utterance's median vowel level (the frames of the reference's vowels): most
# of it is speech at full level, not a pause.
LOUD_SILENCE_S = 0.030
LOUD_SILENCE_DB = 10.0
LEVEL_FRAME_S = 0.010


def frame_levels(path):
    """(levels in dB of consecutive LEVEL_FRAME_S frames, frame length in
    seconds) of a 16-bit PCM WAV file's first channel, or None when it cannot
    be read."""
    import wave
    try:
        import numpy as np
        with wave.open(path) as w:
            if w.getsampwidth() != 2:
                return None
            rate, channels = w.getframerate(), w.getnchannels()
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")[::channels].astype(np.float64)
    except (OSError, EOFError, ImportError, wave.Error):
        return None
    n = max(1, int(round(LEVEL_FRAME_S * rate)))
    frames = data[:len(data) // n * n].reshape(-1, n)
    return 10.0 * np.log10(np.mean(frames * frames, axis=1) + 1e-3), n / rate


def _median_level(levels, step, spans):
    """The median of the frame levels whose centres lie in `spans`, or None."""
    values = []
    for a, b in spans:
        first = max(0, int(round(a / step)))
        last = min(len(levels), int(round(b / step)))
        values.extend(levels[first:last])
    if not values:
        return None
    values.sort()
    return float(values[len(values) // 2])


def loud_silences(intervals, phones, levels):
    """[(start, end, level below the median vowel in dB)] of the aligned
    silences at least LOUD_SILENCE_S long whose median level is within
    LOUD_SILENCE_DB of the median level of the reference's vowels."""
    if intervals is None or levels is None:
        return []
    frames, step = levels
    vowel = _median_level(frames, step, [(a, b) for a, b, p in phones or [] if phone_class(p) == "vowel"])
    if vowel is None:
        return []
    out = []
    for a, b, label in intervals:
        if label not in SILENCE_LABELS or b - a < LOUD_SILENCE_S:
            continue
        level = _median_level(frames, step, [(a, b)])
        if level is not None and level >= vowel - LOUD_SILENCE_DB:
            out.append((round(a, 3), round(b, 3), round(vowel - level, 1)))
    return out


def read_reference_phones(path):
    """{utterance: [(start, end, phone), ...]} of reference_phones.tsv ("sil"
    for pauses), or {} when the file is absent."""
    out = {}
    if not path or not os.path.exists(path):
        return out
    for parts in _field_rows(path):
        out.setdefault(parts[0], []).append((float(parts[1]), float(parts[2]), parts[3]))
    return out


def read_manifest(reference_path):
    """The manifest beside a reference file, or None."""
    path = os.path.join(os.path.dirname(os.path.abspath(reference_path)), "manifest.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def _utterance_scores(refs, intervals, phones, words, levels=None):
    """Per-utterance raw figures: signed errors with their class pairs, vowels
    and vowels at least half under aligned silence, interior word boundaries
    and inserted silences."""
    r = dict(total=len(refs), signed=[], vowels=0, vowels_silenced=0, word_boundaries=max(0, words - 1),
             inserted=0, missing=intervals is None, silenced=[], loud=[])
    if intervals is None:
        return r
    r["loud"] = loud_silences(intervals, phones, levels)
    hyps = hypothesis_boundaries(intervals)
    for seconds, left, right, latest in refs:
        lefts, rights = left.split("|"), right.split("|")
        errors = (boundary_error(t, seconds, latest) for t, l, rr in hyps if l in lefts and rr in rights)
        candidates = [e for e in errors if abs(e) * 1000.0 <= MATCH_WINDOW_MS]
        if candidates:
            r["signed"].append((min(candidates, key=abs) * 1000.0, phone_class(left), phone_class(right)))
    silences = [(a, b) for a, b, label in intervals if label in SILENCE_LABELS]
    for start, end, phone in phones or []:
        if phone_class(phone) != "vowel" or end <= start:
            continue
        r["vowels"] += 1
        covered = sum(_overlap(start, end, a, b) for a, b in silences)
        if covered >= 0.5 * (end - start):
            r["vowels_silenced"] += 1
            r["silenced"].append((round(start, 3), phone))
    if phones is not None:
        r["pause_ends"], r["pause_starts"] = _pause_edge_errors(phones, intervals)
        pauses = [(a, b) for a, b, label in phones if label == "sil"]
        for k, (a, b, label) in enumerate(intervals):
            if label not in SILENCE_LABELS or k == 0 or k == len(intervals) - 1 or b - a < INSERTED_SILENCE_S:
                continue
            if sum(_overlap(a, b, p0, p1) for p0, p1 in pauses) < 0.5 * (b - a):
                r["inserted"] += 1
    return r


def _pause_edge_errors(phones, intervals):
    """Errors (ms) of the aligned ends of speech before a pause and starts
    after one (a stop's start left out) against the reference phones."""
    ends, starts = [], []
    aligned_ends, aligned_starts = [], []
    for k in range(1, len(intervals)):
        (_, _, left), (t, _, right) = intervals[k - 1], intervals[k]
        if left not in SILENCE_LABELS and right in SILENCE_LABELS:
            aligned_ends.append((t, _base_label(left)))
        if left in SILENCE_LABELS and right not in SILENCE_LABELS:
            aligned_starts.append((t, _base_label(right)))

    def nearest(candidates, seconds, phone):
        errors = [(t - seconds) * 1000.0 for t, p in candidates if p == phone]
        errors = [e for e in errors if abs(e) <= PAUSE_WINDOW_MS]
        return min(errors, key=abs) if errors else None

    for k in range(1, len(phones)):
        (_, _, left), (seconds, _, right) = phones[k - 1], phones[k]
        if left != "sil" and right == "sil":
            e = nearest(aligned_ends, seconds, _base_label(left))
            if e is not None:
                ends.append(e)
        if left == "sil" and right != "sil" and phone_class(right) != "stop":
            e = nearest(aligned_starts, seconds, _base_label(right))
            if e is not None:
                starts.append(e)
    return ends, starts


def _edge_summary(errors):
    n = len(errors)
    return dict(matched=n, within_10_ms=sum(1 for e in errors if abs(e) <= 10 + 1e-6) / n if n else 0.0,
                within_20_ms=sum(1 for e in errors if abs(e) <= 20 + 1e-6) / n if n else 0.0,
                mean_error_ms=sum(abs(e) for e in errors) / n if n else None)


def _summary(scores):
    total = sum(s["total"] for s in scores)
    signed = [e for s in scores for e in s["signed"]]
    errors = sorted(abs(e) for e, _, _ in signed)
    result = dict(reference_boundaries=total, matched=len(errors), utterances=len(scores),
                  utterances_without_textgrid=sum(1 for s in scores if s["missing"]))
    for ms in THRESHOLDS_MS:
        within = sum(1 for e in errors if e <= ms + 1e-6)
        result["within_%d_ms" % ms] = within / total if total else 0.0
    result["mean_error_ms"] = sum(errors) / len(errors) if errors else None
    result["median_error_ms"] = errors[len(errors) // 2] if errors else None
    vowels = sum(s["vowels"] for s in scores)
    result["vowels"] = vowels
    result["vowels_under_silence"] = sum(s["vowels_silenced"] for s in scores)
    result["vowels_under_silence_share"] = result["vowels_under_silence"] / vowels if vowels else 0.0
    boundaries = sum(s["word_boundaries"] for s in scores)
    result["word_boundaries"] = boundaries
    result["inserted_silences"] = sum(s["inserted"] for s in scores)
    result["inserted_silence_share"] = result["inserted_silences"] / boundaries if boundaries else 0.0
    result["loud_silences"] = sum(len(s["loud"]) for s in scores)
    result["pause_ends"] = _edge_summary([e for s in scores for e in s.get("pause_ends", [])])
    result["pause_starts"] = _edge_summary([e for s in scores for e in s.get("pause_starts", [])])
    by_class = {}
    for e, left, right in signed:
        by_class.setdefault((left, right), []).append(e)
    result["by_class"] = [
        dict(left=left, right=right, matched=len(v), within_20_ms=sum(1 for e in v if abs(e) <= 20 + 1e-6) / len(v),
             median_signed_ms=sorted(v)[len(v) // 2])
        for (left, right), v in sorted(by_class.items(), key=lambda kv: -len(kv[1]))
    ]
    return result


def evaluate(reference_path, textgrid_dir, phones_path=None):
    """The figures of all utterances and, under "by_group", of each voice group
    the manifest beside the reference names (one group "all" without one).
    `phones_path` defaults to reference_phones.tsv beside the reference."""
    reference = read_reference(reference_path)
    manifest = read_manifest(reference_path)
    if phones_path is None:
        phones_path = os.path.join(os.path.dirname(os.path.abspath(reference_path)), "reference_phones.tsv")
    phones = read_reference_phones(phones_path)
    info = {u["id"]: u for u in (manifest or {}).get("utterances", [])}
    utterances = sorted(set(reference) | set(phones))
    scores, groups, families = [], {}, {}
    for utterance in utterances:
        path = os.path.join(textgrid_dir, utterance + ".TextGrid")
        try:
            intervals = read_phone_tier(path)
        except (OSError, ValueError, IndexError):
            intervals = None
        words = len(info.get(utterance, {}).get("text", "").split())
        levels = None
        if intervals is not None and info.get(utterance, {}).get("audio"):
            levels = frame_levels(os.path.join(os.path.dirname(os.path.abspath(reference_path)),
                                               info[utterance]["audio"]))
        s = _utterance_scores(reference.get(utterance, []), intervals, phones.get(utterance), words, levels)
        s["id"] = utterance
        scores.append(s)
        groups.setdefault(info.get(utterance, {}).get("group", "all"), []).append(s)
        families.setdefault(info.get(utterance, {}).get("family", "espeak-ng"), []).append(s)
    result = _summary(scores)
    result["by_group"] = {g: _summary(v) for g, v in sorted(groups.items())}
    result["by_family"] = {f: _summary(v) for f, v in sorted(families.items())}
    for g in list(result["by_group"].values()) + list(result["by_family"].values()):
        del g["by_class"]
    result["silenced_vowels"] = [(s["id"], t, p) for s in scores for t, p in s["silenced"]]
    result["loud_silence_list"] = [(s["id"], a, b, below) for s in scores for a, b, below in s["loud"]]
    return result


def format_report(r, label=None):
    lines = []
    if label:
        lines.append(label)
    share = (r["matched"] / r["reference_boundaries"] * 100) if r["reference_boundaries"] else 0.0
    lines.append("reference boundaries %d in %d utterances, matched %d (%.1f%%), utterances without TextGrid %d" %
                 (r["reference_boundaries"], r["utterances"], r["matched"], share, r["utterances_without_textgrid"]))
    lines.append("  ".join("within %d ms: %.1f%%" % (ms, r["within_%d_ms" % ms] * 100) for ms in THRESHOLDS_MS))
    if r["mean_error_ms"] is not None:
        lines.append("mean error %.2f ms, median %.2f ms (matched boundaries)" % (r["mean_error_ms"],
                                                                               r["median_error_ms"]))
    if r.get("vowels"):
        lines.append("vowels at least half under aligned silence: %d of %d (%.2f%%); inserted silences: %d of %d "
                     "word boundaries (%.2f%%)" % (r["vowels_under_silence"], r["vowels"],
                                                   100 * r["vowels_under_silence_share"], r["inserted_silences"],
                                                   r["word_boundaries"], 100 * r["inserted_silence_share"]))
        lines.append("loud silences (aligned silence of %d ms or more within %.0f dB of the median vowel level): %d"
                     % (LOUD_SILENCE_S * 1000, LOUD_SILENCE_DB, r.get("loud_silences", 0)))
    for key, what in (("pause_ends", "speech ends before a pause"), ("pause_starts", "speech starts after a pause")):
        e = r.get(key)
        if e and e["matched"]:
            lines.append("%s: %d, within 10 ms %.1f%%, within 20 ms %.1f%%, mean error %.2f ms" % (
                what, e["matched"], 100 * e["within_10_ms"], 100 * e["within_20_ms"], e["mean_error_ms"]))
    return "\n".join(lines)


def format_groups(r):
    lines = ["%-10s %6s %9s %9s %8s %9s %9s %11s %5s" % ("group", "bounds", "within10", "within20", "mean ms",
                                                          "vowel/sil", "ins.sil", "end@pause", "loud")]
    rows = [(name, g) for name, g in r["by_group"].items()]
    if len(r.get("by_family", {})) > 1:
        rows += [("[%s]" % name, g) for name, g in r["by_family"].items()]
    for name, g in rows:
        lines.append("%-10s %6d %8.1f%% %8.1f%% %8.2f %8.2f%% %8.2f%% %10.1f%% %5d" % (
            name, g["reference_boundaries"], 100 * g["within_10_ms"], 100 * g["within_20_ms"],
            g["mean_error_ms"] if g["mean_error_ms"] is not None else float("nan"),
            100 * g["vowels_under_silence_share"], 100 * g["inserted_silence_share"],
            100 * g["pause_ends"]["within_10_ms"], g.get("loud_silences", 0)))
    return "\n".join(lines)


def format_classes(r):
    lines = ["%-24s %8s %10s %14s" % ("left -> right", "matched", "within 20", "median signed")]
    for c in r["by_class"]:
        lines.append("%-24s %8d %9.1f%% %11.1f ms" % ("%s -> %s" % (c["left"], c["right"]), c["matched"],
                                                      c["within_20_ms"] * 100, c["median_signed_ms"]))
    return "\n".join(lines)


def main(argv):
    args = [a for a in argv[1:]]
    as_json = "--json" in args
    label = None
    if "--label" in args:
        k = args.index("--label")
        if k + 1 >= len(args):
            print(__doc__.split("\n\n")[1], file=sys.stderr)
            return 2
        label = args[k + 1]
        del args[k:k + 2]
    by_class = "--by-class" in args
    by_group = "--by-group" in args
    args = [a for a in args if a not in ("--json", "--by-class", "--by-group")]
    if len(args) != 2:
        print("usage: accuracy.py REFERENCE TEXTGRIDS [--json] [--label TEXT] [--by-class] [--by-group]",
              file=sys.stderr)
        return 2
    try:
        result = evaluate(args[0], args[1])
    except (OSError, ValueError) as e:
        print("accuracy.py: %s" % e, file=sys.stderr)
        return 2
    if label:
        result["label"] = label
    if as_json:
        if not by_class:
            del result["by_class"]
        if not by_group:
            del result["by_group"]
        print(json.dumps(result))
    else:
        print(format_report(result, label))
        if by_group:
            print(format_groups(result))
        if by_class:
            print(format_classes(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

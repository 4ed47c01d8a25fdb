#!/usr/bin/env python3
"""Phone-boundary accuracy of alignments against reference boundaries.

    python3 bench/accuracy.py REFERENCE TEXTGRIDS [--json] [--label TEXT] [--by-class]

REFERENCE is a reference file as tests/fixtures/make_corpus.py writes it
(reference_boundaries.tsv next to its manifest): after "#" lines, one boundary
per line, "utterance<TAB>seconds<TAB>left phone<TAB>right phone". TEXTGRIDS is a
folder holding one TextGrid per utterance at <utterance>.TextGrid (the layout
the align command and bench_accuracy write); its "phones" tier is read (long or
short text form, UTF-8).

A reference boundary is matched with the boundary of the alignment between the
same two phone labels that lies nearest to it; a boundary without such a
counterpart (another pronunciation, a silence in between, a missing TextGrid)
counts as missed. Printed: the share of all reference boundaries found within
10, 20 and 25 ms, and the mean and median error of the matched ones, in ms.
With --json one JSON object is printed instead. With --by-class a table follows
with one row per pair of phone classes (left to right: vowel, fricative, stop,
nasal, approximant): the number of matched boundaries, the share within 20 ms
and the median signed error (negative: the alignment puts the boundary before
the reference), which shows where the remaining error sits. Exit status 0, or 2
for bad arguments or an unreadable reference.

From Python: `evaluate(reference_path, textgrid_dir) -> dict`.
"""
import json
import os
import re
import sys

THRESHOLDS_MS = (10, 20, 25)
PHONE_CLASSES = (
    ("vowel", "AA AE AH AO AW AY EH ER EY IH IY OW OY UH UW"),
    ("fricative", "S Z SH ZH F V TH DH HH"),
    ("stop", "P B T D K G CH JH"),
    ("nasal", "M N NG"),
    ("approximant", "L R W Y"),
)


def phone_class(label):
    """The class of an ARPAbet label (stress digits and position marks ignored)."""
    base = re.sub(r"[0-9]", "", label.split("_")[0]).upper()
    for name, members in PHONE_CLASSES:
        if base in members.split():
            return name
    return "other"


def read_reference(path):
    """{utterance: [(seconds, left, right), ...]} in file order."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                raise ValueError("%s:%d: expected 4 tab-separated fields" % (path, number))
            out.setdefault(parts[0], []).append((float(parts[1]), parts[2], parts[3]))
    return out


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


def evaluate(reference_path, textgrid_dir):
    reference = read_reference(reference_path)
    errors = []
    by_class = {}
    total = 0
    missing_files = 0
    for utterance, refs in sorted(reference.items()):
        total += len(refs)
        path = os.path.join(textgrid_dir, utterance + ".TextGrid")
        try:
            intervals = read_phone_tier(path)
        except (OSError, ValueError, IndexError):
            intervals = None
        if intervals is None:
            missing_files += 1
            continue
        hyps = hypothesis_boundaries(intervals)
        for seconds, left, right in refs:
            candidates = [t - seconds for t, l, r in hyps if l == left and r == right]
            if candidates:
                signed = min(candidates, key=abs) * 1000.0
                errors.append(abs(signed))
                by_class.setdefault((phone_class(left), phone_class(right)), []).append(signed)
    errors.sort()
    result = dict(reference_boundaries=total, matched=len(errors), utterances=len(reference),
                  utterances_without_textgrid=missing_files)
    for ms in THRESHOLDS_MS:
        within = sum(1 for e in errors if e <= ms + 1e-6)
        result["within_%d_ms" % ms] = within / total if total else 0.0
    result["mean_error_ms"] = sum(errors) / len(errors) if errors else None
    result["median_error_ms"] = errors[len(errors) // 2] if errors else None
    result["by_class"] = [
        dict(left=left, right=right, matched=len(v), within_20_ms=sum(1 for e in v if abs(e) <= 20 + 1e-6) / len(v),
             median_signed_ms=sorted(v)[len(v) // 2])
        for (left, right), v in sorted(by_class.items(), key=lambda kv: -len(kv[1]))
    ]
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
    args = [a for a in args if a not in ("--json", "--by-class")]
    if len(args) != 2:
        print("usage: accuracy.py REFERENCE TEXTGRIDS [--json] [--label TEXT] [--by-class]", file=sys.stderr)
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
        print(json.dumps(result))
    else:
        print(format_report(result, label))
        if by_class:
            print(format_classes(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

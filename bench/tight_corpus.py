#!/usr/bin/env python3
"""A corpus cut tight, as the synthesisers write it, with voices of a second
synthesiser that the corpus has few of.

    python3 bench/tight_corpus.py OUT [MINUTES]   (default 7)

The benchmark corpus of tests/fixtures/make_corpus.py with three changes: no
room tone before or after the speech and no added noise (espeak-ng's speech
starts within 10 ms of the file's start, its pauses are exact zeros), two of
the generator's sentences per utterance (about 5 s each), and 16 espeak-ng
voices with flite's kal, kal16 and slt voices (LUMRA_CORPUS_FLITE_VOICES
picks others). With MINUTES 7 each voice has 9 utterances, under a minute of
speech. Train and align it as a user would, then score it:

    lumra train OUT/corpus --dict OUT/dictionary.txt -o OUT/model.lumra
    lumra align OUT/corpus OUT/model.lumra --dict OUT/dictionary.txt -o OUT/aligned
    python3 bench/accuracy.py OUT/reference_boundaries.tsv OUT/aligned --by-group
"""
import array
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
os.environ.setdefault("LUMRA_CORPUS_FLITE_VOICES", "kal,kal16,slt")
import make_corpus  # noqa: E402


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and not argv[2].isdigit()):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    one = make_corpus.large_sentence
    make_corpus.large_sentence = lambda rng: one(rng) + " " + one(rng)
    make_corpus.LARGE_SPEAKERS = [s for s in make_corpus.LARGE_SPEAKERS if s[0] != "olga"]
    make_corpus.lead_seconds = lambda item: 0.0
    make_corpus.with_room_tone = lambda speech, rate, seed, gain=1.0, noise=0.0, lead=0.0, trail=0.0: array.array(
        "h", [max(-32768, min(32767, round(x * gain))) for x in speech])
    print(make_corpus.build(argv[1], minutes=int(argv[2]) if len(argv) == 3 else 7))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

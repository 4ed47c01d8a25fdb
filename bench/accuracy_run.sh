#!/usr/bin/env bash
# Monophone alignment accuracy on a generated espeak-ng corpus:
#
#   bench/accuracy_run.sh BUILD_DIR [MINUTES]   (default 30)
#
# Builds the corpus (tests/fixtures/make_corpus.py --minutes MINUTES, under
# BUILD_DIR/bench/generated-MINUTES, reused when complete), trains and aligns it
# with BUILD_DIR/bench/bench_align_accuracy (settings from its environment
# variables) and prints bench/accuracy.py's report and bench/silence_share.py's
# shares. The 1.5-minute test corpus is too small for a flat start to settle:
# use at least 6 minutes for accuracy figures.
set -euo pipefail
build=${1:?usage: accuracy_run.sh BUILD_DIR [MINUTES]}
minutes=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
corpus="$build/bench/generated-$minutes"
out="$build/bench/accuracy-$minutes"
python3 "$here/../tests/fixtures/make_corpus.py" "$corpus" --minutes "$minutes" >/dev/null
rm -rf "$out"
"$build/bench/bench_align_accuracy" "$out" "$corpus/corpus" "$corpus/dictionary.txt"
python3 "$here/accuracy.py" "$corpus/reference_boundaries.tsv" "$out" --label "monophone, $minutes minutes"
python3 "$here/silence_share.py" "$corpus/corpus" "$out"

#!/usr/bin/env bash
# What the metadata reader costs on its own, outside the walk.
#
# usage: bench/reader_cost.sh
# env:   READER_SIZES ("100000 1000000")   elements (or string bytes) per case
#        READER_INSTRUCTIONS (1)           0: no callgrind count
#        READER_ROUNDS (20)                rounds of the ordinary documents
#
# Memory: each hostile document is built and read in a process of its own,
# and the line gives the peak resident memory the read added over the
# document, that as a multiple of the document's size (the document itself
# is one more), and the time of the read.
# Instructions: every "m.json" and "mm.json" of a generated nested-3000
# tree (bench/gentree.py), read READER_ROUNDS times under callgrind; the
# figure is the instructions per document read.
set -euo pipefail
export LC_ALL=C

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench")
sizes=${READER_SIZES:-100000 1000000}
rounds=${READER_ROUNDS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Built with the flags of the tool's Release build.
"${CXX:-c++}" -std=c++20 -O3 -DNDEBUG -D_FORTIFY_SOURCE=2 \
  -fstack-protector-strong -Wall -Wextra -I"$repo" -o "$work/reader_cost" \
  "$bench/reader_cost.cc" "$repo/devav.cc" "$repo/base/error.cc" \
  "$repo/base/trace.cc"

echo "== peak memory of one read, over the document held"
cases=$(sed -n 's/^    {"\([a-z0-9-]*\)", \(true\|false\),.*/\1/p' \
  "$bench/reader_cost.cc")
for name in $cases; do
  for n in $sizes; do
    "$work/reader_cost" memory "$name" "$n"
  done
done

# The 28.6 MB document of ten million empty revisions, by itself.
"$work/reader_cost" memory revisions-empty-objects 10000000

if [ "${READER_INSTRUCTIONS:-1}" = 1 ]; then
  if ! command -v valgrind >/dev/null; then
    echo "reader_cost: no valgrind, no instruction count" >&2
    exit 0
  fi
  echo "== instructions per ordinary document read (callgrind)"
  python3 "$bench/gentree.py" nested 3000 "$work/tree" >/dev/null
  find "$work/tree" -name '*.json' | sort >"$work/files"
  documents=$(wc -l <"$work/files")
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
      "$work/reader_cost" loop "$1" $(cat "$work/files") >/dev/null 2>"$work/cg.txt"
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/cg.txt"
  }
  # The rounds' cost alone: one round's count (loading and set-up) taken off.
  one=$(count 1)
  many=$(count $((rounds + 1)))
  awk -v a="$one" -v b="$many" -v n="$rounds" -v d="$documents" 'BEGIN {
    printf "%d documents x %d rounds: %.1f instructions per read\n", d, n,
      (b - a) / (n * d)
  }'
fi

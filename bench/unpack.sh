#!/bin/sh
# Extraction speed of trvexp against `compress -d` on the same LZW stream:
# 100 MB of mixed text and binary data, packed once per code width, then
# decoded by both (best of 3 runs each, both writing their output to disk).
# Prints the times and the ratio trvexp / compress -d (below 1 is faster).
set -eu
BUILD=${BUILD:-build}
TRVEXP=$BUILD/bin/trvexp
TRVPACK=$BUILD/tests/trvpack
SIZE=${SIZE:-100000000}
[ -x "$TRVEXP" ] && [ -x "$TRVPACK" ] || { echo "build first: $TRVEXP, $TRVPACK"; exit 1; }
TRVPACK=$(cd "$(dirname "$TRVPACK")" && pwd)/trvpack
command -v compress >/dev/null || { echo "compress is not installed (ncompress)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Sources of the project and pseudo-random bytes, in rounds, to SIZE bytes.
sources=$(git ls-files '*.cc' '*.h' '*.md' '*.e' 2>/dev/null | head -200)
: > "$work/data"
while [ "$(stat -c %s "$work/data")" -lt "$SIZE" ]; do
  for f in $sources; do cat "$f"; done >> "$work/data"
  head -c 400000 /dev/urandom >> "$work/data"
  head -c 400000 /dev/urandom | od -An -tx1 >> "$work/data"
done
head -c "$SIZE" "$work/data" > "$work/input" && rm "$work/data"

now() { date +%s.%N; }
best() {  # best of 3 wall-clock seconds of "$@"
  b=""
  for i in 1 2 3; do
    t0=$(now); "$@"; t1=$(now)
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { t = z - a; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$b"
}
run_trvexp() { "$TRVEXP" "$work/a.trv" "$work/out" > /dev/null; }
run_compress() { compress -dc < "$work/a.Z" > "$work/c.out"; }

printf '%-6s %12s %12s %10s %10s %7s\n' bits input archive trvexp "compress" ratio
for bits in 12 15; do
  (cd "$work" && "$TRVPACK" -z -b "$bits" a.trv input)
  compress -c -b "$bits" < "$work/input" > "$work/a.Z" || [ $? -eq 2 ]
  # The archive carries exactly the stream that compress wrote.
  zlen=$(( $(stat -c %s "$work/a.Z") - 3 ))
  tail -c +4 "$work/a.Z" | cmp -s - "$work/a.trv" -i 0:9 -n "$zlen" ||
    { echo "streams differ"; exit 1; }
  rm -rf "$work/out" && mkdir "$work/out"
  te=$(best run_trvexp)
  tc=$(best run_compress)
  cmp -s "$work/out/input" "$work/input" || { echo "trvexp output differs"; exit 1; }
  cmp -s "$work/c.out" "$work/input" || { echo "compress -d output differs"; exit 1; }
  ratio=$(awk -v e="$te" -v c="$tc" 'BEGIN { printf "%.2f", e / c }')
  printf '%-6s %12s %12s %9ss %9ss %7s\n' "$bits" "$SIZE" "$(stat -c %s "$work/a.trv")" "$te" "$tc" "$ratio"
done

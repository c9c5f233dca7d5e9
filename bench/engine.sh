#!/bin/sh
# Buffer engine and trvsort on a generated 100 MB text file:
#  - opening a buffer and reading its first screen of lines, and going to
#    its last line (engine_bench, best of 3);
#  - trvsort against `LC_ALL=C sort -s --parallel=1` on the same file
#    (best of 3 each, both writing to disk), with the ratio
#    trvsort / sort (below 1 is faster).
set -eu
BUILD=${BUILD:-build}
BENCH=$BUILD/bin/engine_bench
TRVSORT=$BUILD/bin/trvsort
SIZE=${SIZE:-100000000}
[ -x "$BENCH" ] && [ -x "$TRVSORT" ] || { echo "build first: $BENCH, $TRVSORT"; exit 1; }
BENCH=$(cd "$(dirname "$BENCH")" && pwd)/engine_bench
TRVSORT=$(cd "$(dirname "$TRVSORT")" && pwd)/trvsort

work=$(mktemp -d "${TMPDIR:-/tmp}/trvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Lines of 0 to 90 characters from a small vocabulary, LF newlines.
python3 - "$work/input" "$SIZE" <<'PY'
import random, sys
random.seed(12345)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789_') for _ in range(random.randint(1, 12))) for _ in range(5000)]
size = int(sys.argv[2]); out = []; n = 0
while n < size:
    line = ' '.join(random.choice(words) for _ in range(random.randint(0, 9)))[:90] + '\n'
    out.append(line); n += len(line)
data = ''.join(out)[:size]
if not data.endswith('\n'): data = data[:data.rfind('\n') + 1]
open(sys.argv[1], 'w').write(data)
PY
echo "input: $(stat -c %s "$work/input") bytes, $(wc -l < "$work/input") lines"

now() { date +%s.%N; }
best() {  # best of 3 wall-clock seconds of "$@"
  b=""
  for i in 1 2 3; do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

o_best=""; g_best=""
for i in 1 2 3; do
  out=$("$BENCH" "$work/input")
  o=$(echo "$out" | awk '/open_first_screen_ms/ {print $2}')
  g=$(echo "$out" | awk '/goto_last_line_ms/ {print $2}')
  if [ -z "$o_best" ] || [ "$(echo "$o < $o_best" | bc -l)" = 1 ]; then o_best=$o; fi
  if [ -z "$g_best" ] || [ "$(echo "$g < $g_best" | bc -l)" = 1 ]; then g_best=$g; fi
done
echo "open + first screen: ${o_best} ms (target well under 10 ms)"
echo "go to last line:     ${g_best} ms"

cd "$work"
t_trv=$(best "$TRVSORT" input out.trv)
t_sys=$(best env LC_ALL=C sort -s --parallel=1 -o out.sys input)
cmp -s out.sys out.trv && same=yes || same=NO
echo "trvsort:          ${t_trv} s"
echo "sort --parallel=1: ${t_sys} s"
echo "ratio trvsort / sort: $(echo "$t_trv / $t_sys" | bc -l | cut -c1-5) (goal below 1)"
echo "same bytes as sort: $same"

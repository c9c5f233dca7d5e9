#!/bin/sh
# trvc on a generated 5,000-line macro source: procedures with arithmetic,
# conditions, loops, calls, parse templates and key bindings. Prints the
# best wall time of 5 runs, and that of an empty source for the cost of
# starting the program. Uses the release build in build/ (make bench
# builds it first); BUILD_DIR selects another build directory.
set -eu
dir="${BUILD_DIR:-build}"
cmake --build "$dir" --target trvc >/dev/null
TRVC=$(cd "$dir/bin" && pwd)/trvc
work=$(mktemp -d "${TMPDIR:-/tmp}/trvcbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

awk 'BEGIN {
  print "universal total = 0"
  lines = 1
  for (p = 0; lines < 4980; p++) {
    printf "defproc p%d(a, var b)\n", p
    print "  x = a * 2 + " p " // 7"
    print "  y = \"name\" x || \"-\" a"
    print "  if x > 10 and y <> \"\" then"
    print "    b = b + 1"
    print "  elseif x = 0 or not a then"
    print "    b = b - 1"
    print "  else"
    print "    b = substr(y, 2, 3)"
    print "  endif"
    print "  for i = 1 to a"
    print "    if i // 2 = 0 then iterate endif"
    print "    total = total + i"
    print "  endfor"
    print "  parse value y with w1 w2 . 3 w3"
    if (p > 0) printf "  call p%d(x, b)\n", p - 1
    else print "  call length(x)"
    print "  return x w1 w2 w3"
    printf "def a_f%d = p%d\n", p % 12 + 1, p
    lines += 18
  }
  while (lines < 5000) { print "; filler"; lines++ }
}' > "$work/big.e"

cd "$work"
: > empty.e
# Best wall time of 5 runs of trvc on $1, in microseconds.
best_of_5() {
  best=""
  for run in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$TRVC" -q "$1"
    end=$(date +%s%N)
    t=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
big=$(best_of_5 big.e)
empty=$(best_of_5 empty.e)
echo "trvc: $(wc -l < big.e) lines, $(wc -c < big.ex) bytes of module: best of 5 runs $big microseconds"
echo "trvc: an empty source (process start and exit): $empty microseconds; the translation itself about $((big - empty)) microseconds"

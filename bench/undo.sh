#!/bin/sh
# Undo in the editor: a macro that changes N lines of a 20000-line file one
# step at a time, then undoes every step, with undo on and with undo off
# (the cost of recording), and with a cache of 16 KB (the history in the
# spill file). Best of 3 wall-clock seconds each.
set -eu
BUILD=${BUILD:-build}
N=${N:-20000}
TORVE=$BUILD/bin/torve
TRVC=$BUILD/bin/trvc
[ -x "$TORVE" ] && [ -x "$TRVC" ] || { echo "build first: $TORVE, $TRVC"; exit 1; }
TORVE=$(cd "$(dirname "$TORVE")" && pwd)/torve
TRVC=$(cd "$(dirname "$TRVC")" && pwd)/trvc

work=$(mktemp -d "${TMPDIR:-/tmp}/trvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
awk 'BEGIN { for (i = 1; i <= 20000; i++) printf "line %d of the text with some words on it\n", i }' > a.txt

prog() {  # $1 = file options, $2 = 1 to undo every step
  cat > "p$2$3.e" <<E
defmain
  load_files '$1 a.txt'
  i = 1
  while i <= $N do
    .line = i
    get_line l
    replace_line l || ' changed'
    undo 'S'
    i = i + 1
  endwhile
  if $2 then
    i = 1
    while i <= $N do
      undo
      i = i + 1
    endwhile
  endif
  exit 0
E
  "$TRVC" -q "p$2$3.e" "p$2$3.ex"
}

now() { date +%s.%N; }
best() {  # best of 3 of: torve -x module, with extra environment $2
  b=""
  for k in 1 2 3; do
    t0=$(now); env $2 "$TORVE" -q -x "$1" </dev/null >/dev/null; t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  printf '%.3f' "$b"
}

prog "-U" 0 off
prog "+U:$((N + 10))" 0 on
prog "+U:$((N + 10))" 1 on
echo "$N one-line steps, undo off:          $(best p0off.ex "X=1") s"
echo "$N one-line steps, undo on:           $(best p0on.ex "X=1") s"
echo "$N steps and $N undos:               $(best p1on.ex "X=1") s"
echo "$N steps and $N undos, cache 16 KB:  $(best p1on.ex "TORVE_CACHE_KB=16") s"

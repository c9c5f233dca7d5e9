#!/bin/sh
# The macro machine against Regina REXX on the same loop: one million
# iterations that add, divide, compare and concatenate. The loop runs as
# byte code assembled by interp_bench and, when trvc and torve are built, as
# a module compiled by trvc run by torve (the whole process timed). Prints
# the times (best of 5, interleaved) and the ratios Regina / ours (above 1:
# ours is faster).
# Uses the release build in build/ (make bench builds it); BUILD_DIR selects
# another build directory, COUNT another iteration count.
set -eu
dir="${BUILD_DIR:-build}"
count="${COUNT:-1000000}"
cmake --build "$dir" --target interp_bench >/dev/null
# The same loop compiled by trvc and run by torve, when both are built.
have_torve=0
if cmake --build "$dir" --target trvc torve >/dev/null 2>&1 && [ -x "$dir/bin/trvc" ] && [ -x "$dir/bin/torve" ]; then
  have_torve=1
fi
command -v rexx >/dev/null || { echo "rexx (Regina) is not installed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/trvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cat > "$work/loop.rexx" <<REXX
x = 0; s = ''
do i = 1 to $count
  x = x + i // 7
  if x > 1000 then x = x - 1000
  s = s || 'a'
  if length(s) > 50 then s = ''
end
say x length(s)
REXX

if [ "$have_torve" = 1 ]; then
  cat > "$work/loop.e" <<MACRO
defmain
  x = 0
  s = ''
  for i = 1 to $count
    x = x + i // 7
    if x > 1000 then
      x = x - 1000
    endif
    s = s || 'a'
    if length(s) > 50 then
      s = ''
    endif
  endfor
  say x length(s)
  exit 0
MACRO
  trvc_bin="$(cd "$dir/bin" && pwd)/trvc"
  (cd "$work" && "$trvc_bin" -q loop.e) || have_torve=0
fi

now() { date +%s.%N; }
best_rexx=""
best_vm=""
best_torve=""
for round in 1 2 3 4 5; do
  t0=$(now); r1=$(rexx "$work/loop.rexx"); t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best_rexx" ] || [ "$(echo "$t < $best_rexx" | bc -l)" = 1 ]; then best_rexx=$t; fi
  r2=$("$dir/bench/interp_bench" "$count" 2>"$work/vm_time")
  t=$(cat "$work/vm_time")
  if [ -z "$best_vm" ] || [ "$(echo "$t < $best_vm" | bc -l)" = 1 ]; then best_vm=$t; fi
  if [ "$have_torve" = 1 ]; then
    t0=$(now); r3=$("$dir/bin/torve" -q -x "$work/loop.ex" </dev/null); t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best_torve" ] || [ "$(echo "$t < $best_torve" | bc -l)" = 1 ]; then best_torve=$t; fi
  fi
done
[ "$r1" = "$r2" ] || { echo "results differ: rexx '$r1', machine '$r2'"; exit 1; }
printf 'loop of %s iterations, result %s\n' "$count" "$r1"
printf 'regina   %.3f s\n' "$best_rexx"
printf 'machine  %.3f s\n' "$best_vm"
printf 'ratio regina/machine %.2f\n' "$(echo "$best_rexx / $best_vm" | bc -l)"
if [ "$have_torve" = 1 ]; then
  [ "$r1" = "$r3" ] || { echo "results differ: rexx '$r1', torve '$r3'"; exit 1; }
  printf 'torve    %.3f s (trvc-compiled, whole process)\n' "$best_torve"
  printf 'ratio regina/torve %.2f\n' "$(echo "$best_rexx / $best_torve" | bc -l)"
fi

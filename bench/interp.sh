#!/bin/sh
# The macro machine against Regina REXX on the same loop: one million
# iterations that add, compare and concatenate. Prints both times (best of
# 5, the two interleaved) and the ratio Regina / machine (above 1: the machine is faster).
# Uses the release build in build/ (make bench builds it); BUILD_DIR selects
# another build directory, COUNT another iteration count.
set -eu
dir="${BUILD_DIR:-build}"
count="${COUNT:-1000000}"
cmake --build "$dir" --target interp_bench >/dev/null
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

now() { date +%s.%N; }
best_rexx=""
best_vm=""
for round in 1 2 3 4 5; do
  t0=$(now); r1=$(rexx "$work/loop.rexx"); t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best_rexx" ] || [ "$(echo "$t < $best_rexx" | bc -l)" = 1 ]; then best_rexx=$t; fi
  r2=$("$dir/bench/interp_bench" "$count" 2>"$work/vm_time")
  t=$(cat "$work/vm_time")
  if [ -z "$best_vm" ] || [ "$(echo "$t < $best_vm" | bc -l)" = 1 ]; then best_vm=$t; fi
done
[ "$r1" = "$r2" ] || { echo "results differ: rexx '$r1', machine '$r2'"; exit 1; }
printf 'loop of %s iterations, result %s\n' "$count" "$r1"
printf 'regina   %.3f s\n' "$best_rexx"
printf 'machine  %.3f s\n' "$best_vm"
printf 'ratio regina/machine %.2f\n' "$(echo "$best_rexx / $best_vm" | bc -l)"

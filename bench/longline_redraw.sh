#!/bin/sh
# Moving and typing in one long line (LONG_MB megabytes, default 10; a tab
# and a UTF-8 character in every 48 bytes), driven by the shipped keys from
# a pipe (the headless screen draws every row as a terminal would) in a
# UTF-8 locale:
#   - End and Home, ROUNDS times each (default 20);
#   - End, then TYPED characters typed one by one (default 200);
#   - End, then STEPS Left and STEPS Right (default 300): the window
#     scrolls along the line's end;
#   - End, one key, F2: the saved bytes are checked;
#   - opening a file of one line of HUGE_MB megabytes (default 1024, no
#     line end; 0 skips it) and drawing its first screen: time and peak
#     memory.
# Each figure is the best of 3 wall-clock runs, less the start-up on the
# same file (no keys), and per key where it says so.
#   BIN=build/bin sh bench/longline_redraw.sh
set -e
BIN=$(cd "${BIN:-build/bin}" && pwd)
TORVE=$BIN/torve
[ -x "$TORVE" ] && [ -f "$BIN/torve.sta" ] || { echo "longline_redraw.sh: torve or torve.sta not built"; exit 1; }
LONG_MB=${LONG_MB:-10}
ROUNDS=${ROUNDS:-20}
TYPED=${TYPED:-200}
HUGE_MB=${HUGE_MB:-1024}
STEPS=${STEPS:-300}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir home
awk -v n="$((LONG_MB * 1048576))" 'BEGIN {
    s = "the quick brown fox\tjumps over the lazy dog \303\251 ";
    while (length(s) < n) s = s s; print substr(s, 1, n) }' > long.txt
cp long.txt long.orig

repeat() {  # text count
    i=0; out=''
    while [ $i -lt "$2" ]; do out="$out$1"; i=$((i + 1)); done
    printf '%s' "$out"
}
best() {  # keys-file
    b=''
    for r in 1 2 3; do
        cp long.orig work.txt
        s=$(date +%s%N)
        HOME="$dir/home" TORVEBACKUP="$dir/home/" LC_ALL=C.UTF-8 "$TORVE" -q work.txt < "$1" >/dev/null 2>&1 || true
        e=$(date +%s%N)
        t=$(( (e - s) / 1000000 ))
        if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
    done
    echo $b
}
: > none.keys
printf "$(repeat '\033[F\033[H' "$ROUNDS")" > endhome.keys
printf "\033[F$(repeat 'x' "$TYPED")" > typed.keys
printf "\033[F$(repeat '\033[D' "$STEPS")$(repeat '\033[C' "$STEPS")" > steps.keys
printf '\033[Fx\033OQ' > save.keys
base=$(best none.keys)
t=$(best endhome.keys); keys=$((2 * ROUNDS))
echo "End and Home, $keys keys in one ${LONG_MB} MB line: $((t - base)) ms ($(( (t - base) * 1000 / keys )) us a key)"
t=$(best typed.keys); keys=$((TYPED + 1))
echo "End, $TYPED characters typed: $((t - base)) ms ($(( (t - base) * 1000 / keys )) us a key)"
t=$(best steps.keys); keys=$((2 * STEPS + 1))
echo "End, $STEPS Left and $STEPS Right: $((t - base)) ms ($(( (t - base) * 1000 / keys )) us a key)"
t=$(best save.keys)
echo "End, one key, F2: $((t - base)) ms"
{ head -c -1 long.orig; printf 'x\n'; } > want.txt
if cmp -s want.txt work.txt; then echo "saved bytes: as expected"; else echo "saved bytes: DIFFER"; fi
if [ "$HUGE_MB" -gt 0 ]; then
    head -c $((HUGE_MB * 1048576)) /dev/zero | tr '\0' 'q' > huge.txt
    s=$(date +%s%N)
    HOME="$dir/home" TORVEBACKUP="$dir/home/" LC_ALL=C.UTF-8 /usr/bin/time -f '%M' -o rss.txt "$TORVE" -q huge.txt < none.keys > /dev/null 2>&1 || true
    e=$(date +%s%N)
    echo "open one ${HUGE_MB} MB line, first screen: $(( (e - s) / 1000000 )) ms, peak $(( $(tail -n 1 rss.txt) / 1024 )) MB"
    rm -f huge.txt
fi

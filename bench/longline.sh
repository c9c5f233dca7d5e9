#!/bin/sh
# Editing inside one long line, driven by the shipped keys from a pipe (the
# headless screen) in a UTF-8 locale:
#   - Alt-R replacing every match ("All"): REPL matches (default 20000) in
#     one line of REPL bytes;
#   - End, one typed key and F2 (save) in one line of LONG_MB megabytes
#     (default 10).
# Each figure is the best of 3 wall-clock runs, less the start-up on the
# same file (no keys); the saved bytes are checked.
#   BIN=build/bin sh bench/longline.sh
set -e
BIN=$(cd "${BIN:-build/bin}" && pwd)
TORVE=$BIN/torve
[ -x "$TORVE" ] && [ -f "$BIN/torve.sta" ] || { echo "longline.sh: torve or torve.sta not built"; exit 1; }
REPL=${REPL:-20000}
LONG_MB=${LONG_MB:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir home
awk -v n="$REPL" 'BEGIN { s = ""; for (i = 0; i < n; i++) s = s "a"; print s }' > repl.txt
awk -v n="$((LONG_MB * 1048576))" 'BEGIN {
    s = "the quick brown fox jumps over the lazy dog; ";
    while (length(s) < n) s = s s; print substr(s, 1, n) }' > long.txt
cp repl.txt repl.orig; cp long.txt long.orig

best() {  # best of 3 runs of: keys file
    b=''
    for r in 1 2 3; do
        cp "$2" work.txt
        s=$(date +%s%N)
        printf "$1" | HOME="$dir/home" TORVEBACKUP="$dir/home/" LC_ALL=C.UTF-8 "$TORVE" -q work.txt >/dev/null 2>&1 || true
        e=$(date +%s%N)
        t=$(( (e - s) / 1000000 ))
        if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
    done
    echo $b
}
check() {  # expected-file
    if cmp -s "$1" work.txt; then echo "saved bytes: as expected"; else echo "saved bytes: DIFFER"; fi
}
base=$(best '' repl.txt)
rep=$(best '\033ra\rb\ra\033OQ' repl.txt)
echo "Alt-R, All, $REPL matches in one $REPL-byte line: $((rep - base)) ms"
tr a b < repl.orig > want.txt; check want.txt
base=$(best '' long.txt)
end=$(best '\033[Fx\033OQ' long.txt)
echo "End, one key, F2 in one ${LONG_MB} MB line: $((end - base)) ms"
{ head -c -1 long.orig; printf 'x\n'; } > want.txt; check want.txt

#!/bin/sh
# The shipped command set, driven by keys from a pipe (the headless screen):
#   - start-up with the state file on one file, until the first key;
#   - F1: the help list made from every binding and the help file;
#   - Alt-R replacing every match ("All") in a file of LINES lines
#     (default 100000) with a match on each line;
#   - 2000 Shift+Right presses (a selection grown one character at a time
#     on a long line, the on-mark command running for each key);
#   - 500 Ctrl-Right presses over a line of 2500 words (20,000 characters,
#     read in pieces), and Ctrl-] from a "(" to its ")" 20,000 characters on.
# Each figure is the best of 3 wall-clock runs, less the bare start-up.
set -e
BIN=$(cd "${BIN:-build/bin}" && pwd)
TORVE=$BIN/torve
[ -x "$TORVE" ] && [ -f "$BIN/torve.sta" ] || { echo "commands.sh: torve or torve.sta not built"; exit 1; }
LINES=${LINES:-100000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir home
awk -v n="$LINES" 'BEGIN { for (i = 1; i <= n; i++) print "line " i " with a word to change" }' > big.txt
i=0; line=''; while [ $i -lt 250 ]; do line="$line""abcdefgh"; i=$((i + 1)); done; echo "$line" > long.txt

best() {  # best of 3 runs of: keys file
    b=''
    for r in 1 2 3; do
        s=$(date +%s%N)
        printf "$1" | HOME="$dir/home" TORVEBACKUP="$dir/home/" "$TORVE" -q "$2" >/dev/null 2>&1 || true
        e=$(date +%s%N)
        t=$(( (e - s) / 1000000 ))
        if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
    done
    echo $b
}
base=$(best '' big.txt)
echo "start-up on a $LINES-line file: ${base} ms"
f1=$(best '\033OP' big.txt)
echo "F1 help list: $((f1 - base)) ms"
rep=$(best '\033rword\rWORD\ra' big.txt)
echo "Alt-R, All, $LINES matches: $((rep - base)) ms"
keys=''; i=0; while [ $i -lt 2000 ]; do keys="$keys\033[1;2C"; i=$((i + 1)); done
lbase=$(best '' long.txt)
sel=$(best "$keys" long.txt)
echo "2000 Shift+Right: $((sel - lbase)) ms"
awk 'BEGIN { for (i = 0; i < 2500; i++) printf "abcdefg "; print "" }' > words.txt
awk 'BEGIN { printf "("; for (i = 0; i < 20000; i++) printf "x"; print ")" }' > bracket.txt
keys=''; i=0; while [ $i -lt 500 ]; do keys="$keys\033[1;5C"; i=$((i + 1)); done
wbase=$(best '' words.txt)
words=$(best "$keys" words.txt)
echo "500 Ctrl-Right on a 20,000-character line: $((words - wbase)) ms"
bbase=$(best '' bracket.txt)
br=$(best '\035' bracket.txt)
echo "Ctrl-] over 20,000 characters: $((br - bbase)) ms"

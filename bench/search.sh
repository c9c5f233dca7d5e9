#!/bin/sh
# Search speed over a 100 MB file: a plain-text search and a regular
# expression search that find their match on the last line, each timed
# against a run that only walks the file to its end (the reading itself).
# BIN selects the programs' directory (default build/bin); SIZE_MB the file
# size.
set -e
BIN=${BIN:-build/bin}
SIZE_MB=${SIZE_MB:-100}
for p in torve trvc; do
    [ -x "$BIN/$p" ] || { echo "search.sh: $BIN/$p not built"; exit 1; }
done
BIN=$(cd "$BIN" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
# Lines of ordinary text with digits and words; the needle only at the end.
awk -v size=$((SIZE_MB * 1048576)) 'BEGIN {
    s = 0; i = 0
    while (s < size) {
        line = sprintf("%08d the quick brown fox jumps over the lazy dog, value = %d; /* note */", i, (i * 7919) % 100000)
        print line; s += length(line) + 1; i++
    }
    print "the needle-in-the-haystack-end"
}' > big.txt

prog() { # name body
    printf 'defmain\n  load_files '"'"'big.txt'"'"'\n%s\n  say '"'"'= '"'"' || rc || '"'"' '"'"' || .line\n  exit 0\n' "$2" > "$1.e"
    "$BIN/trvc" -q "$1.e" >/dev/null
}
prog walk "  bottom"
prog literal "  search 'needle-in-the'"
prog regex "  search 'ne#dle-{[a-z]#}-the-:w-end', 'R'"
prog icase "  search 'NEEDLE-IN-THE', 'I'"

now() { date +%s%N; }
run() { # name
    t0=$(now)
    out=$(PATH="$BIN:$PATH" "$BIN/torve" -q -x "$1.ex" </dev/null | grep '^= ')
    t1=$(now)
    echo "$1 $(( (t1 - t0) / 1000000 )) $out"
}
size=$(wc -c < big.txt)
echo "file: $size bytes, $(wc -l < big.txt) lines"
base=0
for name in walk literal icase regex; do
    set -- $(run $name)
    ms=$2
    [ "$name" = walk ] && base=$ms
    echo "$name: ${ms} ms (search alone about $((ms - base)) ms; rc ${4}, line ${5})"
done

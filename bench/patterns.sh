#!/bin/sh
# Pattern (R) searches through a file of lines like source text and prose,
# each against grep -c with the same expression: a rare text, the case
# ignored, a text that one line in six holds (the matcher runs on those),
# an anchored one, alternatives (no one text every match holds, one in
# each), and a set then a class (no text at all: the matcher starts at the
# bytes a match can begin with); then a line of 4 MB, searched forward and
# backward. The file is read once before, so both read it from the page
# cache. One run each; the file is deleted at the end.
#   sh bench/patterns.sh           BIN: the programs' directory; SIZES_MB
set -eu
BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
SIZES_MB=${SIZES_MB:-"100 1024"}
for p in torve trvc; do
    [ -x "$BIN/$p" ] || { echo "patterns.sh: $BIN/$p not built"; exit 1; }
done
BIN=$(cd "$BIN" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trvpat.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
export HOME="$work" TORVEBACKUP="$work/backup/"
export TORVE_CACHE_KB=${TORVE_CACHE_KB:-65536}

# name; torve pattern; options; grep's options; grep's pattern
cat > table.txt <<'T'
rare;needle-at-the-e?d;R;-c;needle-at-the-e.d
case;NEEDLE-AT-the-E?D;RI;-ci;needle-at-the-e.d
often;[0-9]#quick;R;-c;[0-9][0-9]*quick
anchored;^needle-at;R;-c;^needle-at
either;needle-at-the-end|zebra;R;-cE;needle-at-the-end|zebra
set;[qz][0-9];R;-c;[qz][0-9]
T

awk 'BEGIN {
    srand(7); s = 0; i = 0
    split("the quick brown fox jumps over the lazy dog;\tif (count > limit) return -1;;int main(int argc, char** argv) {;# value = 42 in a configuration file;}", k, ";")
    while (s < 67108864) {
        line = sprintf("%08d %s %d", i, k[i % 6 + 1], int(rand() * 100000))
        print line; s += length(line) + 1; i++
    }
}' > piece.txt
now() { date +%s.%N; }
for mb in $SIZES_MB; do
    rm -f big.txt
    want=$((mb * 1048576))
    while [ "$(stat -c %s big.txt 2>/dev/null || echo 0)" -lt "$want" ]; do cat piece.txt >> big.txt; done
    truncate -s "$want" big.txt
    printf '\nneedle-at-the-end\n' >> big.txt
    echo "== $(stat -c %s big.txt) bytes"
    cat big.txt > /dev/null
    while IFS=';' read -r name pat opts gopts gpat; do
        printf "defmain\n  load_files 'big.txt'\n  search '%s', '%s'\n  say '= ' || rc || ' ' || .line\n  exit 0\n" \
            "$pat" "$opts" > p.e
        "$BIN/trvc" -q p.e > /dev/null
        t0=$(now); "$BIN/torve" -q -x p.ex > out.txt 2>&1 < /dev/null; t1=$(now)
        a=$(echo "$t1 - $t0" | bc -l)
        t0=$(now); grep "$gopts" "$gpat" big.txt > g.txt || true; t1=$(now)
        b=$(echo "$t1 - $t0" | bc -l)
        printf '%-9s %-24s %9.3f s  grep %-4s %9.3f s  ratio %6.2f  (%s; grep %s)\n' "$name" "$pat" "$a" "$gopts" "$b" \
            "$(echo "$a / ($b + 0.0005)" | bc -l)" "$(grep '^= ' out.txt | tr -d '\n')" "$(cat g.txt)"
    done < table.txt
done
# One line of 4 MB and a pattern of about 50 nodes whose first starts run
# to the line's end: the time and the peak memory (the record of tried
# states is made as the matcher goes and let go behind it).
awk 'BEGIN { r = ""; for (i = 0; i < 500000; i++) r = r "ab"; printf "%sy%sy%sx%s\n", r, r, r, r }' > long.txt
printf "defmain\n  load_files 'long.txt'\n  search '(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p)@x', 'R'\n  say '= ' || rc || ' ' || .col\n  exit 0\n" > l.e
"$BIN/trvc" -q l.e > /dev/null
t0=$(now); /usr/bin/time -f %M -o rss.txt "$BIN/torve" -q -x l.ex > out.txt 2>&1 < /dev/null; t1=$(now)
a=$(echo "$t1 - $t0" | bc -l)
t0=$(now); grep -cE '[a-p]*x' long.txt > g.txt || true; t1=$(now)
b=$(echo "$t1 - $t0" | bc -l)
printf '%-9s %-24s %9.3f s  grep %-4s %9.3f s  ratio %6.2f  (%s; torve %s MB)\n' "long line" "(a|...|p)@x" "$a" "-cE" "$b" \
    "$(echo "$a / ($b + 0.0005)" | bc -l)" "$(grep '^= ' out.txt | tr -d '\n')" "$(( $(tail -n 1 rss.txt) / 1024 ))"
# The same line searched backward from its end: the match found at the x
# is widened to the left over the megabyte run before it (grep's count
# stands beside it as before).
printf "defmain\n  load_files 'long.txt'\n  bottom\n  end_line\n  search '(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p)@x', 'R-'\n  say '= ' || rc || ' ' || .col\n  exit 0\n" > lb.e
"$BIN/trvc" -q lb.e > /dev/null
t0=$(now); /usr/bin/time -f %M -o rss.txt "$BIN/torve" -q -x lb.ex > out.txt 2>&1 < /dev/null; t1=$(now)
a=$(echo "$t1 - $t0" | bc -l)
printf '%-9s %-24s %9.3f s  grep %-4s %9.3f s  ratio %6.2f  (%s; torve %s MB)\n' "long back" "(a|...|p)@x, -" "$a" "-cE" "$b" \
    "$(echo "$a / ($b + 0.0005)" | bc -l)" "$(grep '^= ' out.txt | tr -d '\n')" "$(( $(tail -n 1 rss.txt) / 1024 ))"

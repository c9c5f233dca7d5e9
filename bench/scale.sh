#!/bin/sh
# Files of any size: for each size (MB, default "100 1024 10240") a file of
# ordinary text lines is made, then timed, each row against the tool that
# does the same work outside the editor (its anchor), with the ratio
# (torve / anchor, below 1 is faster):
#   open       load_files and the first screen's lines     head -n 25
#   end        load_files, bottom (the line number)         wc -l
#   search     a text on the last line                      grep -c
#   change     every "fox" to "cat", saved elsewhere        sed, to a file
#   psearch    a pattern (R) on the last line               grep -c (the same expression)
#   pchange    that pattern changed, saved elsewhere        sed, to a file
#   rsearch    search, the file read as records of 80       grep -c
#   xsearch    search, the file read raw (+1)               grep -c
#   xpsearch   psearch, the file read raw                   grep -c
#   save       one line edited, saved elsewhere             cp, and cp + sync of the copy (a
#                                                           save fsyncs what it wrote)
#   ssave      the same saved with +S (blanks stripped)     LC_ALL=C sed 's/ *$//' > file and
#                                                           sync of it; cp + sync
#   sort       trvsort                                      LC_ALL=C sort -s --parallel=1
#   inplace    one line edited, saved to its own name over  cp + sync to the backup, then
#              a hard-linked file (in place, after a        cp + sync over the file
#              complete backup copy)
# One run each. Saves go to new names (no backups; HOME and TORVEBACKUP in
# the work directory), but for inplace, which runs last and edits the file
# itself; every file is deleted at the end. Needs about three times the
# largest size free in TMPDIR (or /tmp).
#   sh bench/scale.sh            BIN: the programs' directory; SIZES_MB;
#                                ROWS: the rows to run (default all)
set -eu
ROWS=${ROWS:-"open end search change psearch pchange rsearch xsearch xpsearch save ssave sort inplace"}
want() { case " $ROWS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
SIZES_MB=${SIZES_MB:-"100 1024 10240"}
for p in torve trvc trvsort; do
    [ -x "$BIN/$p" ] || { echo "scale.sh: $BIN/$p not built"; exit 1; }
done
BIN=$(cd "$BIN" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trvscale.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
export HOME="$work" TORVEBACKUP="$work/backup/"

prog() {  # name, body [, load options]
    printf 'defmain\n  load_files %s\n%s\n  exit 0\n' "'${3:-}big.txt'" "$2" > "$1.e"
    "$BIN/trvc" -q "$1.e" >/dev/null
}
prog open "  i = 1
  while i <= 25 do
    .line = i
    get_line l
    i = i + 1
  endwhile
  say '= ' || .line"
prog end "  bottom
  say '= ' || .line"
prog search "  search 'needle-at-the-end'
  say '= ' || rc || ' ' || .line"
prog change "  search 'fox', '', 'cat', n
  say '= ' || rc || ' ' || n
  write_file 'changed.txt'"
# In a pattern '?' is any character.
prog psearch "  search 'needle-at-the-e?d', 'R'
  say '= ' || rc || ' ' || .line"
prog pchange "  search 'needle-at-the-e?d', 'R', 'found-at-the-end', n
  say '= ' || rc || ' ' || n
  write_file 'changed.txt'"
# Records of 80 bytes, then raw entries: every record or entry a line (the
# needle may run over a record's end: the walk covers the file either way).
prog rsearch "  search 'needle-at-the-end'
  say '= ' || rc || ' ' || .line" "+80 "
prog xsearch "  search 'needle-at-the-end'
  say '= ' || rc || ' ' || .line" "+1 "
prog xpsearch "  search 'needle-at-the-e?d', 'R'
  say '= ' || rc || ' ' || .line" "+1 "
prog save "  bottom
  get_line l
  replace_line l || ' edited'
  write_file 'saved.txt'
  say '= ' || rc"
prog ssave "  bottom
  get_line l
  replace_line l || ' edited  '
  write_file 'saved.txt +S'
  say '= ' || rc"
prog inplace "  bottom
  get_line l
  replace_line l || ' edited'
  write_file
  say '= ' || rc"

now() { date +%s.%N; }
T=0
R=0
timed() {  # command...: sets T to the wall-clock seconds, R to the peak memory (MB) when known
    t0=$(now)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f %M -o rss.txt "$@" > out.txt 2>&1 < /dev/null || { echo "failed: $*"; cat out.txt; exit 1; }
        R=$(( $(tail -n 1 rss.txt) / 1024 ))
    else
        "$@" > out.txt 2>&1 < /dev/null || { echo "failed: $*"; cat out.txt; exit 1; }
    fi
    t1=$(now)
    T=$(echo "$t1 - $t0" | bc -l)
}
row() {  # label, torve seconds, anchor label, anchor seconds (torve's memory in $M)
    printf '%-8s %9.3f s   %-34s %9.3f s   ratio %6.2f   torve %s MB\n' "$1" "$2" "$3" "$4" \
        "$(echo "$2 / ($4 + 0.0005)" | bc -l)" "${M:-?}"
}

# A 64 MB piece of lines like source text and prose; larger files repeat it.
awk 'BEGIN {
    srand(7); s = 0; i = 0
    split("the quick brown fox jumps over the lazy dog;\tif (count > limit) return -1;;int main(int argc, char** argv) {;# value = 42 in a configuration file;}", k, ";")
    while (s < 67108864) {
        line = sprintf("%08d %s %d", i, k[i % 6 + 1], int(rand() * 100000))
        print line; s += length(line) + 1; i++
    }
}' > piece.txt
for mb in $SIZES_MB; do
    rm -f big.txt
    want=$((mb * 1048576))
    while [ "$(stat -c %s big.txt 2>/dev/null || echo 0)" -lt "$want" ]; do cat piece.txt >> big.txt; done
    truncate -s "$want" big.txt
    # The last line is whole and holds the needle.
    printf '\nneedle-at-the-end\n' >> big.txt
    echo "== $(stat -c %s big.txt) bytes, $(wc -l < big.txt) lines, free $(df -h . | awk 'NR==2 {print $4}')"
    if want open; then
        timed "$BIN/torve" -q -x open.ex; a=$T; M=$R
        timed head -n 25 big.txt; row open "$a" "head -n 25" "$T"
    fi
    if want end; then
        timed "$BIN/torve" -q -x end.ex; a=$T; M=$R; grep '^= ' out.txt | sed 's/^= /         line /'
        timed wc -l big.txt; row end "$a" "wc -l" "$T"
    fi
    if want search; then
        timed "$BIN/torve" -q -x search.ex; a=$T; M=$R
        timed grep -c needle-at-the-end big.txt; row search "$a" "grep -c" "$T"
    fi
    if want change; then
        timed "$BIN/torve" -q -x change.ex; a=$T; M=$R; grep '^= ' out.txt | sed 's/^= /         changed /'
        rm -f changed.txt
        timed sh -c 'sed s/fox/cat/g big.txt > changed.txt'; row change "$a" "sed s/fox/cat/g > file" "$T"
        rm -f changed.txt
    fi
    if want psearch; then
        timed "$BIN/torve" -q -x psearch.ex; a=$T; M=$R; grep '^= ' out.txt | sed 's/^= /         rc, line /'
        timed grep -c 'needle-at-the-e.d' big.txt; row psearch "$a" "grep -c" "$T"
    fi
    if want pchange; then
        timed "$BIN/torve" -q -x pchange.ex; a=$T; M=$R; grep '^= ' out.txt | sed 's/^= /         rc, changed /'
        rm -f changed.txt
        timed sh -c 'sed s/needle-at-the-e.d/found-at-the-end/ big.txt > changed.txt'
        row pchange "$a" "sed s/.../ > file" "$T"
        rm -f changed.txt
    fi
    for r in rsearch xsearch xpsearch; do
        if want $r; then
            timed "$BIN/torve" -q -x $r.ex; a=$T; M=$R; grep '^= ' out.txt | sed 's/^= /         rc, line /'
            case $r in xp*) e='needle-at-the-e.d' ;; *) e=needle-at-the-end ;; esac
            timed grep -c "$e" big.txt; row $r "$a" "grep -c" "$T"
        fi
    done
    if want save; then
        timed "$BIN/torve" -q -x save.ex; a=$T; M=$R
        rm -f saved.txt
        timed cp big.txt saved.txt; row save "$a" "cp" "$T"
        rm -f saved.txt
        timed sh -c 'cp big.txt saved.txt && sync saved.txt'; row save "$a" "cp + sync" "$T"
        rm -f saved.txt
    fi
    if want ssave; then
        timed "$BIN/torve" -q -x ssave.ex; a=$T; M=$R
        rm -f saved.txt
        timed sh -c "LC_ALL=C sed 's/ *\$//' big.txt > saved.txt && sync saved.txt"
        row ssave "$a" "LC_ALL=C sed s/ *\$// > file, sync" "$T"
        rm -f saved.txt
        timed sh -c 'cp big.txt saved.txt && sync saved.txt'; row ssave "$a" "cp + sync" "$T"
        rm -f saved.txt
    fi
    if want sort; then
        timed "$BIN/trvsort" big.txt sorted.txt; a=$T; M=$R
        rm -f sorted.txt
        timed env LC_ALL=C sort -s --parallel=1 -T "$work" -o sorted.txt big.txt
        row sort "$a" "LC_ALL=C sort -s --parallel=1" "$T"
        rm -f sorted.txt
    fi
    if want inplace; then
        ln big.txt link.txt
        timed "$BIN/torve" -q -x inplace.ex; a=$T; M=$R
        [ "$(stat -c %h big.txt)" = 2 ] || { echo "inplace: the hard link was broken"; exit 1; }
        rm -rf link.txt backup
        timed sh -c 'cp big.txt copy.txt && sync copy.txt && cp big.txt saved.txt && sync saved.txt'
        row inplace "$a" "cp + sync, twice" "$T"
        rm -f copy.txt saved.txt
    fi
done

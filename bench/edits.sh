#!/bin/sh
# Edits at scale: copy, move and delete of marked lines and blocks,
# sort-mark, a change of every line (search and replace), and undoing and
# redoing the deletion of every line and that change, on files of LINES
# lines each (default "1000000 10000000"; about 55 bytes a line). A row's
# undo costs what it takes beyond the row without it ("undo-delete" beyond
# "delete-lines").
# Every row is one run of the editor on a macro (wall-clock seconds, one
# run) and its peak memory (MB); "touch" is the run that only reads every
# line, the cost that every other row includes. TORVE_CACHE_KB, when set,
# bounds the cache of every run (e.g. 1024 to see what a copy itself holds). Undo is on (300 steps) unless a row says
# otherwise. HOME and TORVEBACKUP point into the work directory; every file
# is deleted at the end.
#   sh bench/edits.sh            BIN: the programs' directory; LINES; ROWS
#   ROWS="delete-lines undo-delete" sh bench/edits.sh   (a subset)
set -eu
BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
LINES=${LINES:-"1000000 10000000"}
for p in torve trvc; do
    [ -x "$BIN/$p" ] || { echo "edits.sh: $BIN/$p not built"; exit 1; }
done
BIN=$(cd "$BIN" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trvedits.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
export HOME="$work" TORVEBACKUP="$work/backup/"

# Marks: all lines (a line mark), or columns 10-29 of all lines (a block).
ALL_LINES="  .line = 1
  mark_line
  bottom
  mark_line"
ALL_BLOCK="  .line = 1
  .col = 10
  mark_block
  bottom
  .col = 29
  mark_block"
ALL_CHARS="  .line = 1
  .col = 5
  mark_char
  .line = .noflines - 1
  .col = 12
  mark_char"
HALF_LINES="  .line = 1
  mark_line
  .line = .noflines / 2
  mark_line"

prog() {  # name, body [, file options]
    printf 'defmain\n  load_files %s\n%s\n  say %s || rc || %s || .noflines\n  exit 0\n' \
        "'${3:-+U:300} big.txt'" "$2" "'= rc '" "' lines '" > "$1.e"
    "$BIN/trvc" -q "$1.e" >/dev/null
}
prog touch "  bottom"
prog copy-lines "$ALL_LINES
  bottom
  copy_mark"
prog move-lines "$HALF_LINES
  bottom
  move_mark"
prog delete-lines "$ALL_LINES
  delete_mark"
prog delete-lines-noundo "$ALL_LINES
  delete_mark" -U
prog copy-block "$ALL_BLOCK
  .line = 1
  .col = 1
  copy_mark"
prog move-block "$ALL_BLOCK
  .line = 1
  .col = 1
  move_mark"
prog delete-block "$ALL_BLOCK
  delete_mark"
prog overlay-block "$ALL_BLOCK
  .line = 1
  .col = 40
  overlay_block_mark"
prog copy-chars "$ALL_CHARS
  bottom
  end_line
  copy_mark"
prog move-chars "$ALL_CHARS
  bottom
  end_line
  move_mark"
prog sort-lines "$ALL_LINES
  sort_mark"
prog sort-block "$ALL_BLOCK
  sort_mark"
prog undo-delete "$ALL_LINES
  delete_mark
  undo 'S'
  undo"
prog redo-delete "$ALL_LINES
  delete_mark
  undo 'S'
  undo
  undo 'R'"
prog change "  search 'fox', '', 'cat', n"
prog undo-change "  search 'fox', '', 'cat', n
  undo 'S'
  undo"
prog redo-change "  search 'fox', '', 'cat', n
  undo 'S'
  undo
  undo 'R'"

now() { date +%s.%N; }
ROWS=${ROWS:-"touch copy-lines move-lines delete-lines delete-lines-noundo copy-block move-block delete-block overlay-block copy-chars move-chars sort-lines sort-block undo-delete redo-delete change undo-change redo-change"}
for n in $LINES; do
    awk -v n="$n" 'BEGIN {
        split("the quick brown fox jumps over the lazy dog;if (count > limit) return -1;int main(int argc, char** argv) {;# value = 42 in a configuration file", k, ";")
        for (i = 0; i < n; i++) printf "%08d %s fox %d\n", (i * 7919) % n, k[i % 4 + 1], i
    }' > big.txt
    echo "== $n lines, $(stat -c %s big.txt) bytes"
    for r in $ROWS; do
        t0=$(now)
        /usr/bin/time -f %M -o rss.txt "$BIN/torve" -q -x "$r.ex" > out.txt 2>&1 < /dev/null ||
            { echo "$r failed"; cat out.txt; exit 1; }
        t1=$(now)
        printf '%-20s %8.2f s %7d MB   %s\n' "$r" "$(echo "$t1 - $t0" | bc -l)" "$(( $(tail -1 rss.txt) / 1024 ))" \
            "$(grep '^= ' out.txt | tail -1)"
    done
done

#!/bin/sh
# Syntax colouring on and off, in the editor itself:
#   - open a large C file (a block comment opened on line 1, never closed)
#     and draw its first screen;
#   - jump to its middle line by line number and draw;
#   - 2000 page-downs there, each drawn;
#   - 1000 characters typed there and taken back with Backspace, each
#     change drawn (2000 drawings);
#   - in a real terminal (tmux), the bytes sent for one typed character
#     that changes no colour, and for one ("/*") that colours every line
#     below it.
# Times are wall-clock per run (best of 3) of a macro module that does the
# work with `refresh` after each step; each step's figure is its run less
# the run of the steps before it. LINES sets the file's size (default
# 2,000,000 lines, about 100 MB; the line storage's block table holds files
# of a few hundred MB, so 8,000,000 lines do not open, coloured or not).
set -e
BIN=$(cd "${BIN:-build/bin}" && pwd)
TORVE=$BIN/torve
TRVC=$BIN/trvc
[ -x "$TORVE" ] && [ -x "$TRVC" ] && [ -f "$BIN/syntax/c.syn" ] || { echo "colour.sh: torve, trvc or the syntax rules not built"; exit 1; }
LINES=${LINES:-2000000}
DIR=$(mktemp -d)
SOCK=trvcolour$$
T="tmux -L $SOCK -f /dev/null"
trap '$T kill-server 2>/dev/null; rm -rf "$DIR"' EXIT
export HOME=$DIR TORVEBACKUP=$DIR/

awk -v n="$LINES" 'BEGIN {
    print "/* a comment opened on line 1 and never closed"
    for (i = 2; i <= n; i++) printf "    int value_%d = %d; x = \"text\"; // more\n", i, i
}' > "$DIR/big.c"
MID=$((LINES / 2))

cat > "$DIR/bench.e" <<EOF
defmain
  parse value arg(1) with what colour file .
  call syntax_color(colour)
  load_files file
  refresh
  if what == 'open' then
    exit 0
  endif
  .line = $MID
  /* A drawing reads at most 32 MB ahead for its start state; the editor
     goes on while it waits for keys, which a batch run never does. Three
     drawings reach the state exactly for files up to 96 MB before the line. */
  refresh
  refresh
  refresh
  i = 0
  if what == 'page' then
    while i < 2000 do
      page_down
      refresh
      i = i + 1
    endwhile
  elseif what == 'type' then
    /* A character typed and taken back, so the line stays short. */
    while i < 1000 do
      keyin 'x'
      refresh
      rubout
      refresh
      i = i + 1
    endwhile
  endif
  exit 0
EOF
"$TRVC" -q "$DIR/bench.e" "$DIR/bench.ex"

now_us() { echo $(($(date +%s%N) / 1000)); }
best_of_3() { # what colour
    best=
    for k in 1 2 3; do
        s=$(now_us)
        (cd "$DIR" && "$TORVE" -q -x bench.ex "$1" "$2" big.c < /dev/null > /dev/null)
        e=$(now_us)
        d=$((e - s))
        if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
    done
    echo "$best"
}

echo "file: $LINES lines, $(wc -c < "$DIR/big.c") bytes"
for colour in off on; do
    open=$(best_of_3 open $colour)
    jump=$(best_of_3 jump $colour)
    page=$(best_of_3 page $colour)
    type=$(best_of_3 type $colour)
    echo "colouring $colour: open $((open / 1000)) ms, jump to line $MID $(((jump - open) / 1000)) ms," \
         "page-down $(((page - jump) / 2000)) us, typed character $(((type - jump) / 2000)) us"
done

# Bytes to the terminal for one typed character, colouring on.
command -v tmux > /dev/null || { echo "colour.sh: tmux missing, no terminal figures"; exit 0; }
i=1; { while [ $i -le 60 ]; do echo "int line_$i = $i; // a note"; i=$((i + 1)); done; } > "$DIR/small.c"
bytes_for() { # keys...
    $T kill-server 2>/dev/null || true
    $T new-session -d -x 80 -y 25 "cd $DIR && $TORVE small.c"
    sleep 0.5
    $T send-keys -t 0 Down Down
    sleep 0.3
    : > "$DIR/out"
    $T pipe-pane -t 0 -o "cat >> $DIR/out"
    sleep 0.2
    $T send-keys -t 0 "$@"
    sleep 0.5
    $T pipe-pane -t 0
    wc -c < "$DIR/out"
    $T send-keys -t 0 C-q
    sleep 0.2
}
echo "terminal: a typed character that changes no colour: $(bytes_for q) bytes;" \
     "\"/*\" at a line's start, colouring the lines below it: $(bytes_for Home / '*') bytes"

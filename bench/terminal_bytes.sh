#!/bin/sh
# Bytes the editor writes to a real terminal (tmux, 80 x 25, a UTF-8
# locale) for one typed character, one page-down and one cursor-down, in
# the middle of a text file. The pane's output is captured by tmux itself
# (pipe-pane), so every byte the terminal receives is counted.
#   BIN=build/bin sh bench/terminal_bytes.sh
set -e
BIN=${BIN:-build/bin}
TORVE=$(cd "$BIN" && pwd)/torve
[ -x "$TORVE" ] || { echo "terminal_bytes.sh: $TORVE not built"; exit 1; }
command -v tmux >/dev/null || { echo "terminal_bytes.sh: tmux missing"; exit 1; }
DIR=$(mktemp -d)
SOCK=trvbytes$$
T="tmux -L $SOCK -f /dev/null"
trap '$T kill-server 2>/dev/null; sleep 0.2; rm -rf "$DIR"' EXIT
mkdir -p "$DIR/home"
# A file like a program's source: lines of varied length, some indented,
# some blank.
i=1
while [ $i -le 400 ]; do
    case $((i % 7)) in
        0) echo "" ;;
        1) echo "static int function_$i(struct state *s, const char *name)" ;;
        2) echo "{" ;;
        3) echo "    if (s->count > $i && name[0] != '\\0')" ;;
        4) echo "        return lookup(s, name, $i);  /* the common case */" ;;
        5) echo "    return -1;" ;;
        6) echo "}" ;;
    esac
    i=$((i + 1))
done > "$DIR/text.c"

size() { wc -c < "$DIR/out" 2>/dev/null || echo 0; }
# Waits until the output has been quiet for a while.
settle() {
    last=-1; same=0
    while [ $same -lt 8 ]; do
        sleep 0.05
        now=$(size)
        if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
        last=$now
    done
}

$T new-session -d -x 80 -y 25 "env HOME=$DIR/home TORVEBACKUP=$DIR/home/ LC_ALL=C.UTF-8 TERM=xterm-256color $TORVE $DIR/text.c"
: > "$DIR/out"
$T pipe-pane -t 0 -o "cat >> $DIR/out"
settle
# Into the middle of the file first, so that the measured keys are typical.
$T send-keys -t 0 PgDn PgDn
settle

measure() { # label key repeats
    total=0; n=0
    while [ $n -lt "$3" ]; do
        before=$(size)
        $T send-keys -t 0 "$2"
        settle
        total=$((total + $(size) - before))
        n=$((n + 1))
    done
    echo "$1: $((total / $3)) bytes (mean of $3)"
}
measure "cursor-down" Down 8
measure "typed character" x 8
measure "page-down" PgDn 4

#!/bin/sh
# Screen output cost, measured in a real terminal (tmux):
#   - bytes written and time for one typed character on an 80 x 25 screen;
#   - bytes and time of one full repaint of a 200 x 60 screen.
# The probe program writes its own counters (-stats); tmux only hosts it.
set -e
BIN=${BIN:-build/bin}
PROBE=$BIN/screen_probe
[ -x "$PROBE" ] || { echo "screen.sh: $PROBE not built"; exit 1; }
command -v tmux >/dev/null || { echo "screen.sh: tmux missing"; exit 1; }
DIR=$(mktemp -d)
SOCK=trvbench$$
T="tmux -L $SOCK -f /dev/null"
trap '$T kill-server 2>/dev/null; rm -rf "$DIR"' EXIT
i=1; while [ $i -le 200 ]; do echo "line $i of a file with some text on it, tabs	and all"; i=$((i+1)); done > "$DIR/text.txt"
# The typing happens on an empty third line, at its end.
{ echo "first"; echo "second"; echo; cat "$DIR/text.txt"; } > "$DIR/type.txt"

wait_lines() { # file count
    n=0
    while [ "$(wc -l 2>/dev/null < "$1" || echo 0)" -lt "$2" ]; do
        n=$((n+1)); [ $n -gt 400 ] && { echo "screen.sh: probe did not answer"; exit 1; }
        sleep 0.025
    done
}

# One typed character, 80 x 25: the bytes between the redraw before the key
# and the redraw after it.
$T new-session -d -x 80 -y 25 "$PROBE -q -stats $DIR/typing.txt $DIR/type.txt"
wait_lines "$DIR/typing.txt" 1
n=1
for k in Down Down x y z; do
    $T send-keys -t 0 $k
    n=$((n + 1))
    wait_lines "$DIR/typing.txt" $n
done
$T send-keys -t 0 F10
awk '{ if (NR > 3) { printf "typed character (80x25): %d bytes, %.0f us\n", $2 - prev, $4 } prev = $2 }' "$DIR/typing.txt"
$T kill-server 2>/dev/null || true

# Full repaint, 200 x 60.
$T new-session -d -x 200 -y 60 "$PROBE -q -repaint 50 -stats $DIR/full.txt $DIR/text.txt"
wait_lines "$DIR/full.txt" 1
$T send-keys -t 0 F10
awk '/^repaint/ { printf "full redraw (200x60): %d bytes, %.0f us\n", $4, $6 }' "$DIR/full.txt"

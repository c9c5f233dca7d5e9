#!/bin/sh
# A bracketed paste of about 1 MB (20 000 lines with tabs and UTF-8) into the
# editor in a real terminal (tmux, UTF-8 locale): the time from the paste
# until the editor shows its last line, and whether the saved file holds
# the pasted bytes exactly.
#   BIN=build/bin sh bench/paste.sh
set -e
BIN=${BIN:-build/bin}
TORVE=$(cd "$BIN" && pwd)/torve
[ -x "$TORVE" ] || { echo "paste.sh: $TORVE not built"; exit 1; }
command -v tmux >/dev/null || { echo "paste.sh: tmux missing"; exit 1; }
DIR=$(mktemp -d)
SOCK=trvpaste$$
T="tmux -L $SOCK -f /dev/null"
trap '$T kill-server 2>/dev/null; [ -n "$KEEP" ] || rm -rf "$DIR"' EXIT
mkdir -p "$DIR/home"
i=1
while [ $i -le 20000 ]; do
    printf 'line %05d\tcaf\303\251 \342\202\254 and some more text to fill it out\n' $i
    i=$((i + 1))
done > "$DIR/paste.txt"
printf 'END-OF-PASTE' >> "$DIR/paste.txt"
# One empty line ending in LF: the buffer's lines end in LF.
printf '\n' > "$DIR/f.txt"
{ cat "$DIR/paste.txt"; printf '\n'; } > "$DIR/want.txt"
$T new-session -d -x 80 -y 25 "env HOME=$DIR/home TORVEBACKUP=$DIR/home/ LC_ALL=C.UTF-8 $TORVE $DIR/f.txt"
sleep 0.5
$T load-buffer -b p "$DIR/paste.txt"
start=$(date +%s%N)
$T paste-buffer -p -r -b p -t 0
n=0
until $T capture-pane -p -t 0 | grep -q END-OF-PASTE; do
    n=$((n + 1)); [ $n -gt 2000 ] && { echo "paste.sh: the paste never arrived"; exit 1; }
    sleep 0.01
done
end=$(date +%s%N)
echo "paste of $(wc -c < "$DIR/paste.txt") bytes: $(( (end - start) / 1000000 )) ms until shown"
$T send-keys -t 0 F2
sleep 1
if cmp -s "$DIR/want.txt" "$DIR/f.txt"; then echo "saved file: byte-exact"; else echo "saved file: DIFFERS ($DIR)"; fi

#!/bin/sh
# Ctrl-] (match_bracket) over files of SIZES_MB (default "10 1024"): each
# file is one "{" on its first line, lines of C-like text with nested
# brackets of every kind, a "}" on its last line and a "[" that nothing
# closes. The keys come from standard input (torve -q); the rows, each with
# the peak memory of its run:
#   open       the file opened and closed           (the anchor of forward, none)
#   end        Ctrl-End, Home                       (the anchor of back)
#   forward    Ctrl-] from the "{" on line 1 to its "}" on the last line
#   back       Ctrl-] from that "}" back to line 1
#   none       Ctrl-] from the "[" on line 2: no match, the whole file walked
# and `wc -l` on the file as the anchor for reading it.
# BIN: the programs' directory (default build/bin). TORVE_CACHE_KB is
# passed on (default 65536). Files are made in TMPDIR (or /tmp) and deleted.
set -eu
BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
SIZES_MB=${SIZES_MB:-"10 1024"}
export TORVE_CACHE_KB=${TORVE_CACHE_KB:-65536}
for p in torve trvc; do
    [ -x "$BIN/$p" ] || { echo "brackets.sh: $BIN/$p not built"; exit 1; }
done
BIN=$(cd "$BIN" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trvbrackets.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
export HOME="$work" TORVEBACKUP="$work/backup/"

# Keys typed at the editor (standard input): each row ends with Ctrl-Q
# (nothing was changed, so it quits at once).
CEND=$(printf '\033[1;5F')
HOME_KEY=$(printf '\033[H')
DOWN=$(printf '\033[B')
CB=$(printf '\035')
QUIT=$(printf '\021')
keys() { # name
    case $1 in
        open) printf '%s' "$QUIT" ;;
        end) printf '%s%s%s' "$CEND" "$HOME_KEY" "$QUIT" ;;
        forward) printf '%s%s' "$CB" "$QUIT" ;;
        back) printf '%s%s%s%s' "$CEND" "$HOME_KEY" "$CB" "$QUIT" ;;
        none) printf '%s%s%s' "$DOWN" "$CB" "$QUIT" ;;
    esac
}

now() { date +%s%N; }
run() { # name: "ms peak_kb"
    keys "$1" > keys.in
    t0=$(now)
    /usr/bin/time -o peak.out -f '%M' "$BIN/torve" -q big.txt < keys.in >/dev/null 2>&1
    peak=$(tail -n 1 peak.out)
    t1=$(now)
    echo "$(( (t1 - t0) / 1000000 )) ${peak:-0}"
}

for mb in $SIZES_MB; do
    awk -v size=$((mb * 1048576)) 'BEGIN {
        print "{"
        print "["
        s = 4; i = 0
        while (s < size) {
            line = sprintf("    if (v[%d] > (w + %d)) { call(a[(i + 1) %% 7], {%d, %d}); }", i, i % 97, i, i * 3)
            print line; s += length(line) + 1; i++
        }
        print "}"
    }' > big.txt
    echo "file: $(wc -c < big.txt) bytes, $(wc -l < big.txt) lines"
    t0=$(now)
    wc -l < big.txt >/dev/null
    t1=$(now)
    echo "  wc -l (reading the file, the anchor): $(( (t1 - t0) / 1000000 )) ms"
    for name in open end forward back none; do
        set -- $(run $name)
        case $name in open) open=$1 ;; end) endt=$1 ;; esac
        case $name in
            forward|none) extra=" (less open: $(( $1 - open )) ms)" ;;
            back) extra=" (less end: $(( $1 - endt )) ms)" ;;
            *) extra="" ;;
        esac
        echo "  $name: $1 ms$extra, peak $(( $2 / 1024 )) MB"
    done
    rm -f big.txt
done

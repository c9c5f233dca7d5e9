#!/bin/sh
# Editing inside one long line through the shipped keys from a pipe (the
# headless screen draws every row as a terminal would), in a UTF-8 locale.
# The file is one line of LONG_MB megabytes (default 10; a tab and a UTF-8
# character in every 48 bytes) and a short last line:
#   - End alone: the time to reach the end, and the peak memory;
#   - End, then TYPED characters (default 200): per key;
#   - End, STEPS Left and STEPS Right (default 300): per key;
#   - End, MIDDLE Left (default 1000), TYPED characters typed there: per key;
#   - End, 20 Left, Enter, Backspace (break the line and join it again);
#   - End, one key, F2: the save, and the saved bytes checked;
#   - End, 100 Left, Ctrl-F "fox", then F3 FINDS times (default 10): per
#     search from a cursor on the line, and the peak memory; the same
#     with Shift-F3 (searching back).
# Times are the best of ROUNDS (default 3) wall-clock runs less the run of
# End alone (or of no key for End itself); memory is the peak resident size
# of the run of typing. BIN names the programs' directory (default
# build/bin); BEFORE, when set, names another build's bin to compare.
# TORVE_CACHE_KB is passed through (unset: the editor's own cache limit).
# ROWS picks rows (default "edit find"; "find" alone skips the editing
# rows, which take minutes on a gigabyte line before the in-place work).
#   LONG_MB=1024 sh bench/longline_edit.sh
set -e
LONG_MB=${LONG_MB:-10}
TYPED=${TYPED:-200}
STEPS=${STEPS:-300}
MIDDLE=${MIDDLE:-1000}
ROUNDS=${ROUNDS:-3}
FINDS=${FINDS:-10}
ROWS=${ROWS:-edit find}
BIN=$(cd "${BIN:-build/bin}" && pwd)
[ -z "$BEFORE" ] || BEFORE=$(cd "$BEFORE" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir home
yes 'the quick brown fox	jumps over the lazy dog é ' | tr -d '\n' | head -c $((LONG_MB * 1048576)) > long.orig
printf '\nlast\n' >> long.orig

repeat() {  # text count
    i=0; out=''
    while [ $i -lt "$2" ]; do out="$out$1"; i=$((i + 1)); done
    printf '%s' "$out"
}
: > none.keys
printf '\033[F' > end.keys
printf "\033[F$(repeat 'x' "$TYPED")" > typed.keys
printf "\033[F$(repeat '\033[D' "$STEPS")$(repeat '\033[C' "$STEPS")" > steps.keys
printf "\033[F$(repeat '\033[D' "$MIDDLE")$(repeat 'x' "$TYPED")" > middle.keys
printf "\033[F$(repeat '\033[D' 20)\r\177" > breakjoin.keys
printf '\033[Fx\033OQ' > save.keys
printf "\033[F$(repeat '\033[D' 100)\006fox\r$(repeat '\033OR' "$FINDS")" > find.keys
printf "\033[F$(repeat '\033[D' 100)\006fox\r$(repeat '\033[1;2R' "$FINDS")" > findback.keys

run() {  # bin keys-file -> "ms kb"
    cp long.orig work.txt
    s=$(date +%s%N)
    HOME="$dir/home" TORVEBACKUP="$dir/home/" LC_ALL=C.UTF-8 /usr/bin/time -f '%M' -o rss.txt \
        "$1/torve" -q work.txt < "$2" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    echo "$(( (e - s) / 1000000 )) $(tail -n 1 rss.txt)"
}
best() {  # bin keys-file -> "ms kb" (the fastest run)
    b=''; m=''
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        set -- "$1" "$2" $(run "$1" "$2")
        if [ -z "$b" ] || [ "$3" -lt "$b" ]; then b=$3; m=$4; fi
        r=$((r + 1))
    done
    echo "$b $m"
}
report() {  # label bin
    bin=$2
    [ -x "$bin/torve" ] && [ -f "$bin/torve.sta" ] || { echo "$1: torve or torve.sta not built in $2"; return; }
    set -- "$1" "$bin" $(best "$bin" none.keys)
    base=$3
    set -- "$1" "$2" $(best "$2" end.keys)
    endt=$3
    echo "$1, one line of ${LONG_MB} MB:"
    echo "  End: $((endt - base)) ms, peak $(( $4 / 1024 )) MB"
    case " $ROWS " in *" edit "*) edit_rows "$@" ;; esac
    case " $ROWS " in *" find "*) find_rows "$@" ;; esac
}
edit_rows() {
    set -- "$1" "$2" $(best "$2" typed.keys)
    echo "  typing at the end: $(( ($3 - endt) * 1000 / TYPED )) us a key, peak $(( $4 / 1024 )) MB"
    set -- "$1" "$2" $(best "$2" steps.keys)
    echo "  Left and Right at the end: $(( ($3 - endt) * 1000 / (2 * STEPS) )) us a key"
    set -- "$1" "$2" $(best "$2" middle.keys)
    echo "  $MIDDLE Left, then typing: $(( ($3 - endt) * 1000 / (MIDDLE + TYPED) )) us a key, peak $(( $4 / 1024 )) MB"
    set -- "$1" "$2" $(best "$2" breakjoin.keys)
    echo "  20 Left, Enter, Backspace: $(( $3 - endt )) ms"
    set -- "$1" "$2" $(best "$2" save.keys)
    echo "  one key and F2: $(( $3 - endt )) ms"
    { head -c $((LONG_MB * 1048576)) long.orig; printf 'x\nlast\n'; } > want.txt
    if cmp -s want.txt work.txt; then echo "  saved bytes: as expected"; else echo "  saved bytes: DIFFER"; fi
}
find_rows() {
    set -- "$1" "$2" $(best "$2" find.keys)
    echo "  100 Left, Ctrl-F, F3 x $FINDS: $(( ($3 - endt) * 1000 / (FINDS + 1) )) us a search, peak $(( $4 / 1024 )) MB"
    set -- "$1" "$2" $(best "$2" findback.keys)
    echo "  100 Left, Ctrl-F, Shift-F3 x $FINDS: $(( ($3 - endt) * 1000 / (FINDS + 1) )) us a search, peak $(( $4 / 1024 )) MB"
}
report "this build" "$BIN"
if [ -n "$BEFORE" ]; then report "before" "$BEFORE"; fi

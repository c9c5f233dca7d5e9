#!/bin/sh
# Start-up time: from exec to the first key read, with the full state file,
# headless (standard input is empty, so the editor stops at its first key
# read with "end of input"). vim --clean -es opening the same small file is
# timed in the same run for comparison, when vim is installed.
#   sh bench/startup.sh [runs]      (TORVE_BIN: the programs' directory)
set -u
BIN=${TORVE_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
RUNS=${1:-200}
[ -x "$BIN/torve" ] || { echo "no $BIN/torve: build first"; exit 1; }
[ -f "$BIN/torve.sta" ] || { echo "no $BIN/torve.sta: build first"; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
i=0
while [ $i -lt 200 ]; do echo "line $i of a small file"; i=$((i + 1)); done > "$TMP/small.txt"

now_ns() { date +%s%N; }

time_runs() {  # label, command...
    label=$1; shift
    "$@" < /dev/null > /dev/null 2>&1   # warm the caches
    start=$(now_ns)
    n=0
    while [ $n -lt "$RUNS" ]; do
        "$@" < /dev/null > /dev/null 2>&1
        n=$((n + 1))
    done
    end=$(now_ns)
    us=$(( (end - start) / RUNS / 1000 ))
    printf '%-28s %4d.%03d ms per start (%d runs)\n' "$label" $((us / 1000)) $((us % 1000)) "$RUNS"
}

cd "$TMP"
time_runs "torve (torve.sta)" "$BIN/torve" -q small.txt
if command -v vim > /dev/null 2>&1; then
    time_runs "vim --clean -es" vim --clean -es small.txt
else
    echo "vim is not installed: torve timed alone"
fi

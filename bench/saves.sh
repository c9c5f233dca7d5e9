#!/bin/sh
# Opening and saving large files: a file below the read-whole limit (64 MB)
# is read whole when opened, a larger one lazily; a save writes a temporary,
# fsyncs it and renames it over the file. Prints the wall time of torve
# headless opening each file, and of opening, changing one line and saving.
#   sh bench/saves.sh      (TORVE_BIN: the programs' directory)
set -u
BIN=${TORVE_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
[ -x "$BIN/torve" ] && [ -x "$BIN/trvc" ] || { echo "no $BIN/torve or trvc: build first"; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
export HOME="$TMP" TORVEBACKUP="$TMP/bk/"
awk 'BEGIN { for (i = 1; i <= 600000; i++) print "line " i " of a big text file for timing the open" }' > f30.txt
cat f30.txt f30.txt > f60.txt
cat f60.txt f60.txt > f120.txt
printf 'defmain\n  parse value arg(1) with name .\n  load_files name\n  exit 0\n' > open.e
printf 'defmain\n  parse value arg(1) with name .\n  load_files name\n  insert_line %s\n  write_file\n  exit rc\n' "'x'" > save.e
"$BIN/trvc" -q open.e && "$BIN/trvc" -q save.e || exit 1
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
for f in f30.txt f60.txt f120.txt; do
    size=$(stat -c %s "$f")
    s=$(now_ms); "$BIN/torve" -q -x open.ex "$f" </dev/null >/dev/null; e=$(now_ms)
    s2=$(now_ms); "$BIN/torve" -q -x save.ex "$f" </dev/null >/dev/null; e2=$(now_ms)
    echo "$f ($size bytes): open $((e - s)) ms, open + change + save (with backup) $((e2 - s2)) ms"
done

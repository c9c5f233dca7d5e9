#!/bin/sh
# File commands: copy-file of a 64 MB file (against cp), and insert-file-list
# of a tree of 5000 files with +T +P (against find -ls), each run by torve
# headless on a compiled macro.
#   sh bench/files.sh      (TORVE_BIN: the programs' directory)
set -u
BIN=${TORVE_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
[ -x "$BIN/torve" ] && [ -x "$BIN/trvc" ] || { echo "no $BIN/torve or trvc: build first"; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
head -c 67108864 /dev/zero | tr '\0' 'x' > big.dat
d=0
while [ $d -lt 50 ]; do
    mkdir -p "tree/d$d/sub"
    f=0
    while [ $f -lt 50 ]; do
        : > "tree/d$d/f$f.txt"
        : > "tree/d$d/sub/g$f.txt"
        f=$((f + 1))
    done
    d=$((d + 1))
done
echo start > start.txt
printf 'defmain\n  copy_file %s, %s\n  exit 0\n' "'big.dat'" "'copy.dat'" > copy.e
printf 'defmain\n  load_files %s\n  insert_file_list %s\n  say .line\n  exit 0\n' "'start.txt'" "'+T +P tree/*.*'" > list.e
"$BIN/trvc" -q copy.e && "$BIN/trvc" -q list.e || exit 1

now_ns() { date +%s%N; }
timed() {  # label, command...
    label=$1; shift
    start=$(now_ns)
    "$@" < /dev/null > out.txt 2>&1 || { echo "$label failed"; cat out.txt; exit 1; }
    end=$(now_ns)
    us=$(( (end - start) / 1000 ))
    printf '%-36s %5d.%03d ms\n' "$label" $((us / 1000)) $((us % 1000))
}
timed "torve copy-file 64 MB" "$BIN/torve" -q -x copy.ex
cmp -s big.dat copy.dat || { echo "copy differs"; exit 1; }
rm -f copy.dat
timed "cp 64 MB" cp big.dat copy.dat
timed "torve insert-file-list +T, 5000 files" "$BIN/torve" -q -x list.ex
grep -q "^5001$" out.txt || { echo "listing: wrong line count"; cat out.txt; exit 1; }
timed "find -ls, 5000 files" find tree -ls

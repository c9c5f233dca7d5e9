#!/bin/sh
# Decimal arithmetic throughput: the integer road against the general form.
# Uses the release build in build/ (make bench builds it first); BUILD_DIR
# selects another build directory.
set -e
dir="${BUILD_DIR:-build}"
cmake --build "$dir" --target decimal_bench >/dev/null
"$dir/bench/decimal_bench"

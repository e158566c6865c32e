#!/usr/bin/env bash
# Sets up, builds for release in build-bench/ and runs the whole-process bench (bench/run_bench.sh;
# its arguments, such as --soak, pass through), then, without arguments, the switch-stall bench.
# Reports figures; it does not judge them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

source scripts/lib.sh

echo "== build build-bench"
build build-bench -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=ON
bench/run_bench.sh "$@" build-bench
if [ $# -eq 0 ]; then
  echo "== switch stall: how long a day switch holds the loop"
  bench/switch_stall.sh build-bench 1000
fi

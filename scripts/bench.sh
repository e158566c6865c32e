#!/usr/bin/env bash
# Sets up, builds for release in build-bench/ and runs the whole-process bench (bench/run_bench.sh;
# its arguments, such as --soak, pass through). Reports figures; it does not judge them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

source scripts/lib.sh

echo "== build build-bench"
build build-bench -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=ON
exec bench/run_bench.sh "$@" build-bench

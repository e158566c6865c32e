#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test: the unit and whole-process tests as built
# for release, with two minutes of the fault soak (scripts/soak.sh); the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and, for the concurrent parts, under ThreadSanitizer;
# the fuzz targets over their saved corpora plus a short fuzzing run; the metrics file served by a
# real node_exporter; the alert rules' tests; the dashboard and the rules against a real Prometheus;
# and the packaging checks, which install and purge the package: on a machine where blade-agent is
# installed, the command refuses at once.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/package_check.sh --preflight
scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-15}
passed=0
failed=0
skipped=0

# Runs ctest in a build directory; the remaining arguments select tests. Says how many passed,
# failed and were skipped (ctest counts a skipped test among those that passed), and which were
# skipped; on a failure, the whole output.
run_ctest() {
  local dir=$1
  shift
  echo "== tests in $dir $*"
  local log ok=yes
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") >"$log" 2>&1 || ok=no
  local total bad skips
  total=$(sed -En 's/^[0-9]+% tests passed, [0-9]+ tests failed out of ([0-9]+)$/\1/p' "$log")
  bad=$(sed -En 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of [0-9]+$/\1/p' "$log")
  # The lines after "The following tests did not run:", up to the first that is not one of them.
  skips=$(awk '/^The following tests did not run:/ { list = 1; next }
               list && /^[[:space:]]+[0-9]+ - / { print; next } { list = 0 }' "$log")
  local nskip=0
  [ -z "$skips" ] || nskip=$(wc -l <<<"$skips")
  if [ "$ok" = no ] || [ -z "$total" ]; then cat "$log"; fi
  if [ -n "$total" ]; then
    echo "ctest: $((total - bad - nskip)) passed, $bad failed, $nskip skipped, of $total tests"
    if [ -n "$skips" ]; then printf 'skipped:\n%s\n' "$skips"; fi
    grep -E '^Total Test time' "$log" || true
    passed=$((passed + total - bad - nskip))
    failed=$((failed + bad))
    skipped=$((skipped + nskip))
  fi
  # A run that failed without a failed test (it ran none, or ctest itself failed) counts once.
  if [ "$ok" = no ] && [ "${bad:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
  rm -f "$log"
}

check() {  # name, command...
  local name=$1
  shift
  echo "== $name"
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}

fuzz_run() {  # fuzzer, corpus directory
  local log
  log=$(mktemp)
  if "$1" -max_total_time="$fuzz_seconds" "$2" >"$log" 2>&1; then
    grep -E '^Done|stat::number_of_executed_units' "$log" || tail -n 1 "$log"
    rm -f "$log"
  else
    tail -n 40 "$log"
    rm -f "$log"
    return 1
  fi
}

# Every C++ file as clang-format lays it out, first: it costs a second.
sources=$(git ls-files '*.cc' '*.h' | wc -l)
check "format: clang-format --dry-run --Werror" \
  bash -c "git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror &&
           echo '$sources files as clang-format lays them out'"
check "compiler rule: no co_await in a switch condition or on a braced temporary" \
  bash -c "scripts/check_co_await.sh && echo 'none in $sources files'"
check "includes point down: between the folders and inside each" \
  bash -c "scripts/check_includes.sh && echo 'none runs back up'"

build build
run_ctest build
# The fault soak on the release build: two minutes in which every kind of fault comes at least once
# (scripts/soak.sh --seed N repeats another seed's run).
check "fault soak: 2 minutes, seed 25" scripts/soak.sh --duration 120 --seed 25 build

build build-asan -DAGENT_SANITIZE=address,undefined -DAGENT_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

build build-tsan -DAGENT_SANITIZE=thread -DAGENT_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest build-tsan -L 'platform_test|logintake_test|whole_process'

CC=clang CXX=clang++ build build-fuzz -DAGENT_BUILD_FUZZ=ON -DAGENT_BUILD_TESTS=OFF \
  -DAGENT_BUILD_BENCH=OFF
run_ctest build-fuzz
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer" _fuzz)
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  check "fuzz $name for ${fuzz_seconds}s" fuzz_run "$fuzzer" "$work"
  rm -rf "$work"
done

check "node_exporter serves the metrics file" tests/consumers/node_exporter_check.sh build/agent
rules=(packaging/prometheus/blade-agent.rules.yml packaging/prometheus/blade-chassis.rules.yml)
for file in "${rules[@]}"; do
  check "alert rules: promtool check rules $(basename "$file")" promtool check rules "$file"
  check "alert rules: promtool test rules $(basename "$file" .yml).test.yml" \
    promtool test rules "${file%.yml}.test.yml"
done
dashboard=packaging/grafana/blade-agent.dashboard.json
check "dashboard: what a Grafana import needs" tests/consumers/dashboard_check.sh "$dashboard"
check "a real Prometheus: the alert rules fire for the right hosts, every dashboard query answers" \
  tests/consumers/prometheus_check.sh build/agent "$dashboard" "${rules[@]}"
if [ -x scripts/package_check.sh ]; then
  check "package: lintian, contents, install, upgrade, remove, purge; cmake --install" \
    scripts/package_check.sh
fi

echo
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

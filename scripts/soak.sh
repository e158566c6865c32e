#!/usr/bin/env bash
# The seeded random fault soak (tests/fault_soak): the agent of BUILD_DIR followed by a proxy that
# writes numbered status records, disturbed by an operator's faults and restarted by a supervisor,
# all drawn from one seed, and checked record by record, line by line and exit by exit.
#
#   scripts/soak.sh [--duration SECONDS] [--seed N] [--journal FILE] [--verbose]
#                   [--kind TEXT]... [BUILD_DIR]
#   scripts/soak.sh --kinds [BUILD_DIR]
#
# BUILD_DIR (default build) holds the agent and tests/fault_soak/fault_soak; they are built there
# when missing (any build with tests or the bench on has the soak). Runs as root: it mounts a small
# tmpfs for the metrics file and runs the agent as nobody. The default duration is 120 s; without
# --seed the seed is random. The seed is printed first, totals at the end. Exits 0 when nothing was
# found, 1 on findings (each printed with the seed and the events before it), 2 when it cannot run.
# --journal writes every event of the run to FILE. --kind draws only the kinds of fault whose names
# hold TEXT (given more than once, any of them). --kinds lists the kinds of fault, each with its
# share of the draws and how it classes the records written around it, and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=120
build=build
args=()
kinds=
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --seed | --journal | --kind) args+=("$1" "$2"); shift 2 ;;
    --verbose) args+=("$1"); shift ;;
    --kinds) kinds=1; shift ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done

if [ ! -x "$build/agent" ] || [ ! -x "$build/tests/fault_soak/fault_soak" ]; then
  cmake --build "$build" --target agent fault_soak >/dev/null
fi
if [ -n "$kinds" ]; then exec "$build/tests/fault_soak/fault_soak" --kinds; fi
exec "$build/tests/fault_soak/fault_soak" --agent "$build/agent" --duration "$duration" "${args[@]}"

#!/usr/bin/env bash
# How long a day switch holds the agent's one thread: the agent runs under strace, which stops it
# only at epoll_wait (seccomp filtering leaves every other call untraced), while the bench's probe
# makes it switch to a new day's file SWITCHES times, one status line each, on tmpfs. Between the
# return of one epoll_wait and the start of the next the loop is busy and nothing else runs: the
# longest such stretch is the longest stall. Prints the longest stretches and one JSON line.
#
#   bench/switch_stall.sh [BUILD_DIR] [SWITCHES]     (defaults: build-bench, 1000)
#
# strace's own stops add a few microseconds to each stretch, so the figures are upper bounds.
# Everything started here is ended here, by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build-bench}
switches=${2:-1000}
agent=$(realpath "$build/agent")
probe=$(realpath "$build/bench/throughput_probe")
for bin in "$agent" "$probe"; do
  [ -x "$bin" ] || { echo "missing $bin: build with scripts/bench.sh" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "switch_stall: strace is not installed" >&2; exit 1; }

base=/dev/shm
[ -d "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/switch-stall.XXXXXX")
pid=
agent_pid=
cleanup() {
  # strace outlives a signal of its own while it traces: the agent is ended, and strace with it.
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/logs" "$work/metrics"
: >"$work/logs/log_$(TZ=UTC date +%F).txt"
TZ=UTC strace --seccomp-bpf -f -ttt -T -e trace=epoll_wait -o "$work/trace" \
  "$agent" -log_directory "$work/logs" -metrics_filename "$work/metrics/agent.prom" \
  2>"$work/agent.stderr" &
pid=$!
wait_for 10 grep -qF "Seeked " "$work/agent.stderr" || { echo "the agent did not start" >&2; exit 1; }
agent_pid=$(cat "/proc/$pid/task/$pid/children")
# A few switches first, so that the stretches measured are the steady state's.
"$probe" soak "$work/logs" "$work/metrics/agent.prom" "$work/agent.stderr" 20 100000 >/dev/null
: >"$work/mark"
lines_before=$(wc -l <"$work/trace")
out=$("$probe" soak "$work/logs" "$work/metrics/agent.prom" "$work/agent.stderr" "$switches" 500000)
kill "$agent_pid"
wait "$pid" 2>/dev/null || true
pid= agent_pid=

# Each line: pid, entry time, the call, " = n <duration>". A stretch runs from one call's return
# to the next call's entry.
tail -n +"$((lines_before + 1))" "$work/trace" | awk '
  $3 ~ /^epoll_wait/ && $NF ~ /^<[0-9.]+>$/ {
    start = $2; took = substr($NF, 2, length($NF) - 2)
    if (end > 0) print (start - end) * 1e6
    end = start + took
  }' | sort -g >"$work/stretches"
n=$(wc -l <"$work/stretches")
pct() { awk -v p="$1" -v n="$n" 'NR == int(n * p / 100 + 0.5) || (NR == n && int(n * p / 100 + 0.5) > n) { printf "%.0f", $1; exit }' "$work/stretches"; }
longest=$(tail -n 1 "$work/stretches" | awk '{printf "%.0f", $1}')
echo "$out"
echo "busy stretches of the loop over $switches switches: $n; p50 $(pct 50) us, p99 $(pct 99) us, longest $longest us (load $(cut -d' ' -f1 /proc/loadavg))"
echo "{\"switch_stall\":{\"switches\":$switches,\"stretches\":$n,\"p50_us\":$(pct 50),\"p99_us\":$(pct 99),\"longest_us\":$longest}}"

#!/usr/bin/env bash
# Whole-process bench: starts the built agent on temporary directories, once on tmpfs (/dev/shm)
# and once on the disk, and measures it against the floor of its own work (the rewrite's system
# calls alone, bench/floor.cc) and against what an operator would run instead (GNU tail, grep),
# side by side in the same run. Prints a table and one final JSON line with every figure. The
# figures are reported, never judged by the exit status; a failure to measure exits non-zero.
#
#   bench/run_bench.sh [--soak] [BUILD_DIR]     (BUILD_DIR defaults to build-bench)
#
# Knobs (environment): BENCH_ROUNDS (3), PAYLOAD_LINES (20000), DISK_PAYLOAD_LINES (4000: a
# rename over an existing file on ext4 waits for the new file's data, about a millisecond each, so
# 20000 records there would take minutes), PLAIN_LINES (2000000), LATENCY_SAMPLES (600),
# LATENCY_SPACING_MS (3), IDLE_SECONDS (10), SOAK_SWITCHES (10000), COUNT_RECORDS (1000: the
# instruction count runs COUNT_RECORDS and three times as many), COUNT_PLAIN_LINES (100000).
# --soak runs only the day-switch soak, then the fault soak (scripts/soak.sh) for FAULT_SOAK_SECONDS
# (1800). Everything started here is ended here, by pid.
# What is measured (the agent, the floors, tail, grep) runs on one CPU (BENCH_CPU, by default the
# last) and the probes that time it on another where there is one: the CPUs of a virtual machine
# can differ by a third in speed, and a floor measured on one CPU and the agent on another would
# compare the CPUs; the probes' own work, on the same CPU, would sit between the agent and its next
# record.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

if [ -z "${BENCH_SUBJECT_CPU:-}" ]; then
  cpus=$(getconf _NPROCESSORS_ONLN)
  export BENCH_SUBJECT_CPU=${BENCH_CPU:-$((cpus - 1))}
  export BENCH_PROBE_CPU=$((cpus > 1 && BENCH_SUBJECT_CPU == 0 ? 1 : 0))
  exec taskset -c "$BENCH_SUBJECT_CPU" "$0" "$@"
fi
on_probe_cpu() { taskset -c "$BENCH_PROBE_CPU" "$@"; }

soak=0
build=build-bench
for arg in "$@"; do
  case "$arg" in
    --soak) soak=1 ;;
    -h | --help)
      sed -n '2,16p' "$0"
      exit 0
      ;;
    *) build=$arg ;;
  esac
done

rounds=${BENCH_ROUNDS:-3}
payload_lines=${PAYLOAD_LINES:-20000}
disk_payload_lines=${DISK_PAYLOAD_LINES:-4000}
plain_lines=${PLAIN_LINES:-2000000}
latency_samples=${LATENCY_SAMPLES:-600}
latency_spacing=${LATENCY_SPACING_MS:-3}
idle_seconds=${IDLE_SECONDS:-10}
soak_switches=${SOAK_SWITCHES:-10000}
count_records=${COUNT_RECORDS:-1000}
count_plain_lines=${COUNT_PLAIN_LINES:-100000}

agent=$(realpath "$build/agent")
floor=$(realpath "$build/bench/metrics_floor")
handoff=$(realpath "$build/bench/handoff_floor")
probe=$(realpath "$build/bench/throughput_probe")
latency=$(realpath "$build/bench/latency_probe")
for bin in "$agent" "$floor" "$handoff" "$probe" "$latency"; do
  [ -x "$bin" ] || { echo "missing $bin: build with scripts/bench.sh" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "missing valgrind: run scripts/setup.sh" >&2; exit 1; }

pids=()
works=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for w in "${works[@]}"; do rm -rf "$w"; done
}
trap cleanup EXIT


kv() {  # "k=v k2=v2 ..." key -> value
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
minimum() { tr ' ' '\n' <<<"$*" | sort -g | head -1; }
maximum() { tr ' ' '\n' <<<"$*" | sort -g | tail -1; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
load() { cut -d' ' -f1 /proc/loadavg; }

# Starts the agent on a fresh work directory under $1; sets work, logs, metrics, log, pid.
start_agent() {
  work=$(mktemp -d "$1/agent-bench.XXXXXX")
  works+=("$work")
  logs=$work/logs
  metrics=$work/metrics/agent.prom
  mkdir -p "$logs" "$work/metrics" "$work/tail"
  log=$logs/log_$(TZ=UTC date +%F).txt
  : >"$log"
  TZ=UTC "$agent" -log_directory "$logs" -metrics_filename "$metrics" 2>"$work/agent.stderr" &
  pid=$!
  pids+=("$pid")
  if ! wait_for 10 grep -qF "Seeked $log - &{Offset:0 Whence:2}" "$work/agent.stderr"; then
    # Started across midnight: follow whatever today is now.
    rotate "started"
  fi
}

# Hands the agent a new day's file named after $1, waits until it follows it (from its start, as a
# file made while the agent runs), and removes the previous file (its follower is gone by then).
rotate() {
  local next=$logs/log_$1.txt old=$log
  : >"$next"
  wait_for 10 grep -qF "Seeked $next - &{Offset:0 Whence:0}" "$work/agent.stderr" ||
    { echo "the agent did not switch to $next" >&2; cat "$work/agent.stderr" >&2; exit 1; }
  log=$next
  rm -f "$old"
}

stop_agent() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

declare -A R  # every figure, keyed "<fs>.<name>"

# Payload throughput against the floor: floor, hand-over floor, agent, floor, ... Each agent round
# is compared with the mean of the floors just before and after it, and with the hand-over floor
# of its round (the same system calls behind the agent's two unbuffered queues).
# Runs a floor program on "$work/metrics" under the observer the agent has while a payload round
# times it (a watch on the renames onto the file, and a read after each); prints its output line.
observed_floor() {  # program, the name of the file it rewrites, records[, its mode]
  local observer out
  taskset -c "$BENCH_PROBE_CPU" "$probe" observe "$work/metrics" "$2" >/dev/null &
  observer=$!
  out=$("$1" "$work/metrics" "$3" ${4:+"$4"})
  kill "$observer" 2>/dev/null || true
  wait "$observer" 2>/dev/null || true
  echo "$out"
}

bench_payload() {  # fs, records per round
  local fs=$1 n=$2 floors=() floor_cpus=() handoffs=() rates=() ratios=() hratios=() aratios=()
  local cpu_ratios=() lratios=() out i least
  R[$fs.payload_lines]=$n
  out=$(observed_floor "$floor" floor.prom "$n")
  floors+=("$(kv "$out" rewrites_per_second)")
  floor_cpus+=("$(kv "$out" cpu_seconds)")
  for ((i = 1; i <= rounds; i++)); do
    out=$(observed_floor "$handoff" handoff_floor.prom "$n")
    handoffs+=("$(kv "$out" rewrites_per_second)")
    out=$(on_probe_cpu "$probe" payload "$log" "$metrics" "$n" $((100000 * i)) "$pid") ||
      { echo "payload round $i failed: $out" >&2; exit 1; }
    rates+=("$(kv "$out" records_per_second)")
    R[$fs.payload_cpu_s_r$i]=$(kv "$out" cpu_seconds)
    if [ "$i" -eq 1 ]; then R[$fs.rss_kib_after_payload_1]=$(status_kb "$pid" VmRSS); fi
    out=$(observed_floor "$floor" floor.prom "$n")
    floors+=("$(kv "$out" rewrites_per_second)")
    floor_cpus+=("$(kv "$out" cpu_seconds)")
    ratios+=("$(calc "${rates[i - 1]} / ((${floors[i - 1]} + ${floors[i]}) / 2)" 3)")
    # The agent's CPU per record against the floor's CPU per rewrite, both over n.
    cpu_ratios+=("$(calc "${R[$fs.payload_cpu_s_r$i]} / ((${floor_cpus[i - 1]} + ${floor_cpus[i]}) / 2)" 3)")
    hratios+=("$(calc "${handoffs[i - 1]} / ((${floors[i - 1]} + ${floors[i]}) / 2)" 3)")
    aratios+=("$(calc "${rates[i - 1]} / ${handoffs[i - 1]}" 3)")
    # The fewest calls a rewrite can have, with nothing else: how far above the floor any agent
    # that writes the file once per record can get.
    out=$(observed_floor "$floor" least.prom "$n" least)
    least=$(kv "$out" rewrites_per_second)
    lratios+=("$(calc "$least / ((${floors[i - 1]} + ${floors[i]}) / 2)" 3)")
  done
  R[$fs.least_rewrite_ratio]=$(median "${lratios[@]}")
  R[$fs.rss_kib_after_payload_$rounds]=$(status_kb "$pid" VmRSS)
  R[$fs.payload_records_per_s]=$(median "${rates[@]}")
  R[$fs.floor_rewrites_per_s]=$(median "${floors[@]}")
  R[$fs.handoff_floor_rewrites_per_s]=$(median "${handoffs[@]}")
  R[$fs.payload_ratio]=$(median "${ratios[@]}")
  R[$fs.payload_ratio_min]=$(minimum "${ratios[@]}")
  R[$fs.payload_ratio_max]=$(maximum "${ratios[@]}")
  R[$fs.handoff_floor_ratio]=$(median "${hratios[@]}")
  R[$fs.handoff_floor_ratio_min]=$(minimum "${hratios[@]}")
  R[$fs.handoff_floor_ratio_max]=$(maximum "${hratios[@]}")
  R[$fs.payload_vs_handoff_ratio]=$(median "${aratios[@]}")
  R[$fs.payload_cpu_ratio]=$(median "${cpu_ratios[@]}")
  R[$fs.payload_cpu_ratio_min]=$(minimum "${cpu_ratios[@]}")
  R[$fs.payload_cpu_ratio_max]=$(maximum "${cpu_ratios[@]}")
  R[$fs.floor_cpu_s]="${floor_cpus[*]}"
  R[$fs.payload_rates]="${rates[*]}"
  R[$fs.floor_rates]="${floors[*]}"
  R[$fs.handoff_floor_rates]="${handoffs[*]}"
}

# Lines without a payload: the agent against tail -F | grep on the same input, alternating, each
# timed live (from the first append) and catching up (stopped while the input is appended).
bench_plain() {  # fs
  local fs=$1 mode i out rates
  declare -A agent_rates tg_rates ratios
  for ((i = 1; i <= 2; i++)); do
    for mode in live catchup; do
      rotate "plain_${mode}_$i"
      out=$(on_probe_cpu "$probe" plain "$log" "$metrics" "$plain_lines" $((700000 + i)) "$pid" "$mode") ||
        { echo "plain $mode round $i failed: $out" >&2; exit 1; }
      agent_rates[$mode]+=" $(kv "$out" lines_per_second)"
      R[$fs.plain_${mode}_cpu_s_per_million_r$i]=$(kv "$out" cpu_seconds_per_million)
      # Live, how long after the last append returned the marker showed: the agent's own backlog.
      [ "$mode" = live ] &&
        R[$fs.plain_live_lag_after_last_write_s_r$i]=$(calc "$(kv "$out" seconds) - $(kv "$out" write_seconds)" 4)
      rm -f "$work/tail/tailed.log"
      out=$(on_probe_cpu "$probe" tailgrep "$work/tail/tailed.log" "$plain_lines" $((700000 + i)) "$mode") ||
        { echo "tail|grep $mode round $i failed: $out" >&2; exit 1; }
      rm -f "$work/tail/tailed.log"
      tg_rates[$mode]+=" $(kv "$out" lines_per_second)"
      R[$fs.tailgrep_${mode}_cpu_s_per_million_r$i]=$(kv "$out" cpu_seconds_per_million)
      rates=(${agent_rates[$mode]})
      ratios[$mode]+=" $(calc "${rates[i - 1]} / $(kv "$out" lines_per_second)" 2)"
    done
  done
  rotate "after_plain"
  for mode in live catchup; do
    R[$fs.plain_${mode}_lines_per_s]=$(median ${agent_rates[$mode]})
    R[$fs.plain_${mode}_mb_per_s]=$(calc "${R[$fs.plain_${mode}_lines_per_s]} * 200 / 1e6" 1)
    R[$fs.tailgrep_${mode}_lines_per_s]=$(median ${tg_rates[$mode]})
    R[$fs.plain_${mode}_ratio]=$(minimum ${ratios[$mode]})
    R[$fs.plain_${mode}_ratio_max]=$(maximum ${ratios[$mode]})
    R[$fs.plain_${mode}_rates]="${agent_rates[$mode]# }"
    R[$fs.tailgrep_${mode}_rates]="${tg_rates[$mode]# }"
  done
  R[$fs.plain_cpu_s_per_million]=$(maximum "${R[$fs.plain_live_cpu_s_per_million_r1]}" \
    "${R[$fs.plain_live_cpu_s_per_million_r2]}" "${R[$fs.plain_catchup_cpu_s_per_million_r1]}" \
    "${R[$fs.plain_catchup_cpu_s_per_million_r2]}")
  R[$fs.tailgrep_cpu_s_per_million]=$(minimum "${R[$fs.tailgrep_live_cpu_s_per_million_r1]}" \
    "${R[$fs.tailgrep_live_cpu_s_per_million_r2]}" "${R[$fs.tailgrep_catchup_cpu_s_per_million_r1]}" \
    "${R[$fs.tailgrep_catchup_cpu_s_per_million_r2]}")
}

# Latency is measured with every CPU allowed to every process, as in production: a wake-up across
# pinned CPUs measures how soon an idle virtual CPU wakes (here up to a timer tick), and a wake-up on
# one shared CPU adds each program's work after its write.
bench_latency() {  # fs
  local fs=$1 out all
  all=0-$(($(getconf _NPROCESSORS_ONLN) - 1))
  taskset -a -p -c "$all" "$pid" >/dev/null
  out=$(BENCH_SUBJECT_CPU='' taskset -c "$all" "$latency" "$log" "$metrics" \
    "$work/tail/latency.log" "$latency_samples" "$latency_spacing" 400000) ||
    { echo "latency probe failed: $out" >&2; exit 1; }
  taskset -a -p -c "$BENCH_SUBJECT_CPU" "$pid" >/dev/null
  for k in agent_samples agent_p50_us agent_p99_us agent_max_us tail_p50_us tail_p99_us \
    tail_max_us; do
    R[$fs.latency_$k]=$(kv "$out" "$k")
  done
  R[$fs.latency_p50_ratio]=$(calc "${R[$fs.latency_agent_p50_us]} / ${R[$fs.latency_tail_p50_us]}")
  R[$fs.latency_p99_ratio]=$(calc "${R[$fs.latency_agent_p99_us]} / ${R[$fs.latency_tail_p99_us]}")
  # The floor under it, timed the same way beside tail: a minimal follower that, at each wake, reads
  # what was appended and rewrites a file as the floor does. Its file holds no fan speed, so the
  # probe's own verdict on the last record does not apply; every sample must still come.
  local flog=$work/floor-follow.log fpid
  : >"$flog"
  BENCH_SUBJECT_CPU='' taskset -c "$all" "$floor" follow "$flog" "$work/metrics/floor.prom" &
  fpid=$!
  pids+=("$fpid")
  out=$(BENCH_SUBJECT_CPU='' taskset -c "$all" "$latency" "$flog" "$work/metrics/floor.prom" \
    "$work/tail/latency-floor.log" "$latency_samples" "$latency_spacing" 500000) || true
  kill "$fpid"
  wait "$fpid" 2>/dev/null || true
  forget_pids "$fpid"
  [ "$(kv "$out" agent_samples)" = "$latency_samples" ] ||
    { echo "latency probe of the floor failed: $out" >&2; exit 1; }
  for k in p50_us p99_us; do
    R[$fs.latency_floor_$k]=$(kv "$out" "agent_$k")
    R[$fs.latency_floor_tail_$k]=$(kv "$out" "tail_$k")
  done
  R[$fs.latency_floor_p50_ratio]=$(calc "${R[$fs.latency_floor_p50_us]} / ${R[$fs.latency_floor_tail_p50_us]}")
  R[$fs.latency_floor_p99_ratio]=$(calc "${R[$fs.latency_floor_p99_us]} / ${R[$fs.latency_floor_tail_p99_us]}")
}

bench_idle() {  # fs
  local fs=$1 before
  before=$(ticks "$pid")
  sleep "$idle_seconds"
  R[$fs.idle_ticks]=$(($(ticks "$pid") - before))
}

memory() {  # fs
  R[$1.vmrss_kib]=$(status_kb "$pid" VmRSS)
  R[$1.vmhwm_kib]=$(status_kb "$pid" VmHWM)
  R[$1.threads]=$(status_kb "$pid" Threads)
}

# Open descriptors, inotify watches, threads and resident memory of the agent, as key=value.
census() {
  local fds watches threads
  fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
  watches=$(cat "/proc/$pid/fdinfo/"* 2>/dev/null | grep -c '^inotify wd:' || true)
  threads=$(status_kb "$pid" Threads)
  echo "fds=$fds inotify_watches=$watches threads=$threads vmrss_kib=$(status_kb "$pid" VmRSS)"
}

# Starts the agent, behind the command given (a counter), on a fresh directory of its own, waits
# until it follows today's file and gives it a warm-up of 300 records (its buffers reach their
# size); sets cwork, clog, cmetrics and cpid.
start_counted_agent() {  # command before the agent...
  cwork=$(mktemp -d /dev/shm/agent-count.XXXXXX)
  works+=("$cwork")
  cmetrics=$cwork/metrics/agent.prom
  mkdir -p "$cwork/logs" "$cwork/metrics"
  clog=$cwork/logs/log_$(TZ=UTC date +%F).txt
  : >"$clog"
  TZ=UTC "$@" "$agent" -log_directory "$cwork/logs" -metrics_filename "$cmetrics" \
    2>"$cwork/agent.stderr" &
  cpid=$!
  pids+=("$cpid")
  wait_for 60 grep -qF "Seeked $clog - " "$cwork/agent.stderr" ||
    { echo "the agent to count did not start" >&2; cat "$cwork/agent.stderr" >&2; exit 1; }
  on_probe_cpu "$probe" payload "$clog" "$cmetrics" 300 100000 "$cpid" >/dev/null ||
    { echo "the counted agent's warm-up failed" >&2; exit 1; }
}

# Forgets the pids given, ended and reaped here: their numbers may go to other processes now.
forget_pids() {
  local kept=() p q
  for p in "${pids[@]}"; do
    for q in "$@"; do [ "$p" = "$q" ] && continue 2; done
    kept+=("$p")
  done
  pids=("${kept[@]}")
}

# User-space instructions of the agent under callgrind, which counts them one by one and so gives
# the same figure on any machine, however fast its system calls: one probe run of `kind` after the
# warm-up; callgrind's total is read once the agent is ended (SIGTERM, on which callgrind writes its
# counts). The difference of a run of n and one of 3n takes start-up and warm-up out: per unit of
# 2n.
callgrind_total() {  # kind (payload|plain), count; prints the total instructions
  local kind=$1 n=$2 out counts=/dev/shm/agent-callgrind.$$.out
  works+=("$counts")
  start_counted_agent valgrind --tool=callgrind --callgrind-out-file="$counts"
  if [ "$kind" = payload ]; then
    out=$(on_probe_cpu "$probe" payload "$clog" "$cmetrics" "$n" 200000 "$cpid")
  else
    out=$(on_probe_cpu "$probe" plain "$clog" "$cmetrics" "$n" 700000 "$cpid" live)
  fi || { echo "callgrind $kind run of $n failed: $out" >&2; exit 1; }
  kill -TERM "$cpid"
  wait "$cpid" 2>/dev/null || true
  forget_pids "$cpid"
  awk '$1 == "summary:" {print $2}' "$counts"
  rm -rf "$cwork" "$counts"
}

bench_instructions() {
  local small large
  small=$(callgrind_total payload "$count_records")
  large=$(callgrind_total payload $((3 * count_records)))
  R[count.payload_instructions_small]=$small
  R[count.payload_instructions_large]=$large
  R[count.instructions_per_record]=$(calc "($large - $small) / (2 * $count_records)" 0)
  small=$(callgrind_total plain "$count_plain_lines")
  large=$(callgrind_total plain $((3 * count_plain_lines)))
  R[count.plain_instructions_small]=$small
  R[count.plain_instructions_large]=$large
  R[count.instructions_per_plain_line]=$(calc "($large - $small) / (2 * $count_plain_lines)" 1)
}

# System calls of the agent, counted by strace attached to it (-c) after the warm-up, over a run of
# `mode` (paced: each record appended once the one before is published, so every record has a wake
# to itself; payload: all records in large writes) of n records; prints "call=count ..." for the
# run.
strace_counts() {  # mode (paced|payload), n
  local mode=$1 n=$2 tpid out
  start_counted_agent
  strace -c -f -p "$cpid" -o "$cwork/strace.out" 2>"$cwork/strace.err" &
  tpid=$!
  pids+=("$tpid")
  wait_for 10 grep -q "attached" "$cwork/strace.err" ||
    { echo "strace did not attach" >&2; cat "$cwork/strace.err" >&2; exit 1; }
  out=$(on_probe_cpu "$probe" "$mode" "$clog" "$cmetrics" "$n" 200000 "$cpid") ||
    { echo "strace $mode run of $n failed: $out" >&2; exit 1; }
  # Detached, strace writes its table.
  kill -INT "$tpid"
  wait "$tpid" 2>/dev/null || true
  kill "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  forget_pids "$cpid" "$tpid"
  # Rows: % time, seconds, usecs/call, calls, [errors,] syscall; the total row has no usecs/call.
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {printf "%s=%s ", $NF, $4}' "$cwork/strace.out"
  rm -rf "$cwork"
}

# Per record: the difference of a run of n and one of 3n, by call, which takes attaching,
# detaching and anything else done once out.
bench_syscalls() {
  local mode small large calls c per total
  for mode in paced payload; do
    small=$(strace_counts "$mode" "$count_records")
    large=$(strace_counts "$mode" $((3 * count_records)))
    calls=$(tr ' ' '\n' <<<"$small $large" | sed -n 's/=.*//p' | sort -u)
    total=0
    R[count.syscalls_${mode}_by_call]=""
    for c in $calls; do
      per=$(calc "($(kv "$large" "$c" | grep . || echo 0) - $(kv "$small" "$c" | grep . || echo 0)) / (2 * $count_records)" 2)
      total=$(calc "$total + $per" 2)
      [ "$per" = "0.00" ] || [ "$per" = "-0.00" ] || R[count.syscalls_${mode}_by_call]+="$c $per, "
    done
    R[count.syscalls_per_record_$mode]=$total
    R[count.syscalls_${mode}_by_call]=${R[count.syscalls_${mode}_by_call]%, }
  done
}

if ((soak)); then
  echo "== soak: $soak_switches day switches on tmpfs, one payload line each (load $(load))"
  start_agent /dev/shm
  # A few switches first, so that "before" already holds what the first records allocate once.
  on_probe_cpu "$probe" soak "$logs" "$metrics" "$work/agent.stderr" 100 200000 >/dev/null ||
    { echo "soak warm-up failed" >&2; exit 1; }
  before=$(census)
  out=$(on_probe_cpu "$probe" soak "$logs" "$metrics" "$work/agent.stderr" "$soak_switches" 300000) ||
    { echo "soak failed: $out" >&2; exit 1; }
  after=$(census)
  stop_agent
  printf '%-18s %10s %10s\n' "" before after
  for k in fds inotify_watches threads vmrss_kib; do
    printf '%-18s %10s %10s\n' "$k" "$(kv "$before" $k)" "$(kv "$after" $k)"
  done
  echo "switches: $(kv "$out" switches) in $(kv "$out" seconds) s ($(kv "$out" switches_per_second)/s)"
  json="{\"soak\":{\"switches\":$(kv "$out" switches),\"seconds\":$(kv "$out" seconds)"
  for k in fds inotify_watches threads vmrss_kib; do
    json+=",\"${k}_before\":$(kv "$before" $k),\"${k}_after\":$(kv "$after" $k)"
  done
  echo "$json}}"
  # Then the fault soak, for half an hour by default, on every CPU: it plays the proxy, the operator
  # and the supervisor around the agent, and any finding fails the bench.
  echo "== fault soak: ${FAULT_SOAK_SECONDS:-1800} s"
  taskset -c "0-$(($(getconf _NPROCESSORS_ONLN) - 1))" \
    scripts/soak.sh --duration "${FAULT_SOAK_SECONDS:-1800}" "$build"
  exit 0
fi

load_before=$(load)
echo "== instructions under callgrind: $count_records and $((3 * count_records)) records, $count_plain_lines and $((3 * count_plain_lines)) lines without a payload"
bench_instructions
echo "== system calls under strace: $count_records and $((3 * count_records)) records, one per wake and all in large writes"
bench_syscalls
disk_base=$(realpath "$build")
for fs in tmpfs disk; do
  base=/dev/shm n=$payload_lines
  [ "$fs" = disk ] && base=$disk_base n=$disk_payload_lines
  echo "== $fs ($base), load $(load)"
  start_agent "$base"
  echo "   payload throughput: $rounds rounds of $n records"
  bench_payload "$fs" "$n"
  echo "   non-payload throughput: 2 rounds of $plain_lines lines, agent and tail|grep, live and catching up"
  bench_plain "$fs"
  if [ "$fs" = tmpfs ]; then
    echo "   latency: $latency_samples samples each, agent and tail"
    bench_latency "$fs"
    echo "   idle: ${idle_seconds} s"
    bench_idle "$fs"
  fi
  memory "$fs"
  stop_agent
  rm -rf "$work"
done
load_after=$(load)

row() {  # label, tmpfs value, disk value, target
  printf '%-44s %14s %14s   %s\n' "$1" "$2" "$3" "$4"
}
verdict() {  # awk condition -> met/MISSED
  awk "BEGIN { exit !($1) }" && echo "met" || echo "MISSED"
}
t=tmpfs d=disk
echo
echo "load average 1 min: $load_before before, $load_after after ($(getconf _NPROCESSORS_ONLN) cores; measured on CPU $BENCH_SUBJECT_CPU, probes on CPU $BENCH_PROBE_CPU)"
row "figure" tmpfs disk "target"
row "user-space instructions per record" "${R[count.instructions_per_record]}" "-" \
  "<= 3000: $(verdict "${R[count.instructions_per_record]} <= 3000")"
row "  per line without a payload" "${R[count.instructions_per_plain_line]}" "-" ""
row "system calls per record, one per wake" "${R[count.syscalls_per_record_paced]}" "-" \
  "<= 7.5: $(verdict "${R[count.syscalls_per_record_paced]} <= 7.5")"
echo "    by call: ${R[count.syscalls_paced_by_call]}"
row "system calls per record, all in one write" "${R[count.syscalls_per_record_payload]}" "-" \
  "<= 4.1: $(verdict "${R[count.syscalls_per_record_payload]} <= 4.1")"
echo "    by call: ${R[count.syscalls_payload_by_call]}"
row "payload records/s (median of $rounds)" "${R[$t.payload_records_per_s]}" "${R[$d.payload_records_per_s]}" ""
row "floor rewrites/s (median)" "${R[$t.floor_rewrites_per_s]}" "${R[$d.floor_rewrites_per_s]}" ""
row "payload / floor (median)" "${R[$t.payload_ratio]}" "${R[$d.payload_ratio]}" \
  ">= 1.5 / 0.97: $(verdict "${R[$t.payload_ratio]} >= 1.5") / $(verdict "${R[$d.payload_ratio]} >= 0.97")"
row "  spread (min..max)" "${R[$t.payload_ratio_min]}..${R[$t.payload_ratio_max]}" \
  "${R[$d.payload_ratio_min]}..${R[$d.payload_ratio_max]}" ""
row "least rewrite / floor (median)" "${R[$t.least_rewrite_ratio]}" "${R[$d.least_rewrite_ratio]}" \
  "(open, one write, close, rename alone)"
row "agent CPU per record / floor's per rewrite" "${R[$t.payload_cpu_ratio]}" "${R[$d.payload_cpu_ratio]}" \
  "<= 1.10: $(verdict "${R[$t.payload_cpu_ratio]} <= 1.10") / $(verdict "${R[$d.payload_cpu_ratio]} <= 1.10")"
row "  spread (min..max)" "${R[$t.payload_cpu_ratio_min]}..${R[$t.payload_cpu_ratio_max]}" \
  "${R[$d.payload_cpu_ratio_min]}..${R[$d.payload_cpu_ratio_max]}" ""
row "hand-over floor rewrites/s (median)" "${R[$t.handoff_floor_rewrites_per_s]}" \
  "${R[$d.handoff_floor_rewrites_per_s]}" ""
row "hand-over floor / floor (median)" "${R[$t.handoff_floor_ratio]}" "${R[$d.handoff_floor_ratio]}" \
  "(what two unbuffered hand-overs leave)"
row "  spread (min..max)" "${R[$t.handoff_floor_ratio_min]}..${R[$t.handoff_floor_ratio_max]}" \
  "${R[$d.handoff_floor_ratio_min]}..${R[$d.handoff_floor_ratio_max]}" ""
row "payload / hand-over floor (median)" "${R[$t.payload_vs_handoff_ratio]}" \
  "${R[$d.payload_vs_handoff_ratio]}" ""
for mode in live catchup; do
  row "non-payload $mode: agent lines/s (median of 2)" "${R[$t.plain_${mode}_lines_per_s]}" \
    "${R[$d.plain_${mode}_lines_per_s]}" ""
  row "non-payload $mode: agent MB/s" "${R[$t.plain_${mode}_mb_per_s]}" "${R[$d.plain_${mode}_mb_per_s]}" ""
  row "non-payload $mode: tail|grep lines/s" "${R[$t.tailgrep_${mode}_lines_per_s]}" \
    "${R[$d.tailgrep_${mode}_lines_per_s]}" ""
  row "non-payload $mode: agent / tail|grep" \
    "${R[$t.plain_${mode}_ratio]}..${R[$t.plain_${mode}_ratio_max]}" \
    "${R[$d.plain_${mode}_ratio]}..${R[$d.plain_${mode}_ratio_max]}" \
    ">= 5 (worst): $(verdict "${R[$t.plain_${mode}_ratio]} >= 5") / $(verdict "${R[$d.plain_${mode}_ratio]} >= 5")"
done
row "non-payload live: agent done after last write s" \
  "${R[$t.plain_live_lag_after_last_write_s_r1]}" "${R[$d.plain_live_lag_after_last_write_s_r1]}" ""
row "agent CPU s per million lines (worst of 4)" "${R[$t.plain_cpu_s_per_million]}" \
  "${R[$d.plain_cpu_s_per_million]}" \
  "<= 0.1: $(verdict "${R[$t.plain_cpu_s_per_million]} <= 0.1") / $(verdict "${R[$d.plain_cpu_s_per_million]} <= 0.1")"
row "tail|grep CPU s per million lines (best of 4)" "${R[$t.tailgrep_cpu_s_per_million]}" \
  "${R[$d.tailgrep_cpu_s_per_million]}" ""
row "latency agent p50/p99/max us" \
  "${R[$t.latency_agent_p50_us]}/${R[$t.latency_agent_p99_us]}/${R[$t.latency_agent_max_us]}" "-" ""
row "latency tail p50/p99/max us" \
  "${R[$t.latency_tail_p50_us]}/${R[$t.latency_tail_p99_us]}/${R[$t.latency_tail_max_us]}" "-" ""
row "latency p50 agent / tail" "${R[$t.latency_p50_ratio]}" "-" \
  "<= 1.5: $(verdict "${R[$t.latency_p50_ratio]} <= 1.5")"
row "latency p99 agent / tail" "${R[$t.latency_p99_ratio]}" "-" \
  "<= 2: $(verdict "${R[$t.latency_p99_ratio]} <= 2")"
row "latency floor p50/p99 us (its tail's)" \
  "${R[$t.latency_floor_p50_us]}/${R[$t.latency_floor_p99_us]} (${R[$t.latency_floor_tail_p50_us]}/${R[$t.latency_floor_tail_p99_us]})" "-" \
  "a rewrite per wake, nothing else"
row "latency floor / tail p50, p99" "${R[$t.latency_floor_p50_ratio]}, ${R[$t.latency_floor_p99_ratio]}" "-" ""
row "threads" "${R[$t.threads]}" "${R[$d.threads]}" \
  "1: $(verdict "${R[$t.threads]} == 1") / $(verdict "${R[$d.threads]} == 1")"
row "VmHWM KiB" "${R[$t.vmhwm_kib]}" "${R[$d.vmhwm_kib]}" \
  "<= 3072: $(verdict "${R[$t.vmhwm_kib]} <= 3072") / $(verdict "${R[$d.vmhwm_kib]} <= 3072")"
row "VmRSS KiB at the end" "${R[$t.vmrss_kib]}" "${R[$d.vmrss_kib]}" ""
row "VmRSS KiB after payload round 1 -> $rounds" \
  "${R[$t.rss_kib_after_payload_1]}->${R[$t.rss_kib_after_payload_$rounds]}" \
  "${R[$d.rss_kib_after_payload_1]}->${R[$d.rss_kib_after_payload_$rounds]}" \
  "no growth: $(verdict "${R[$t.rss_kib_after_payload_$rounds]} <= ${R[$t.rss_kib_after_payload_1]}") / $(verdict "${R[$d.rss_kib_after_payload_$rounds]} <= ${R[$d.rss_kib_after_payload_1]}")"
row "idle CPU ticks over ${idle_seconds} s" "${R[$t.idle_ticks]}" "-" \
  "0: $(verdict "${R[$t.idle_ticks]} == 0")"

json="{\"load_before\":$load_before,\"load_after\":$load_after,\"rounds\":$rounds"
json+=",\"plain_lines\":$plain_lines"
for key in $(printf '%s\n' "${!R[@]}" | sort); do
  value=${R[$key]}
  if [[ $value =~ ^-?[0-9]+(\.[0-9]+)?$ ]]; then
    json+=",\"$key\":$value"
  else
    json+=",\"$key\":\"$value\""
  fi
done
echo "$json}"

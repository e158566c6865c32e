# Shell helpers shared by the project's scripts. Source it; it defines functions only.

# build DIR [CMAKE_OPTION...]: configures DIR (Ninja, warnings as errors) and builds it, quietly:
# a failed build prints its compiler output, not the progress lines, and stops the calling script.
build() {
  local dir=$1 log
  shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja -DAGENT_WERROR=ON "$@" >/dev/null
  log=$(mktemp)
  if ! cmake --build "$dir" -j"$(nproc)" >"$log" 2>&1; then
    grep -v '^\[' "$log" >&2
    rm -f "$log"
    echo "FAILED: build $dir" >&2
    exit 1
  fi
  rm -f "$log"
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds; fails once SECONDS have passed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# start_node_exporter DIR: starts node_exporter with only its textfile collector reading DIR, on a
# free loopback port, and sets exporter_port and exporter_pid. A taken port makes node_exporter
# exit at once, so a few random ports are tried.
start_node_exporter() {
  local dir=$1 candidate pid
  for _ in $(seq 1 20); do
    candidate=$((20000 + RANDOM % 20000))
    prometheus-node-exporter --web.listen-address="127.0.0.1:$candidate" \
      --collector.disable-defaults --collector.textfile \
      --collector.textfile.directory="$dir" 2>/dev/null &
    pid=$!
    if wait_for 10 curl -sf -o /dev/null "http://127.0.0.1:$candidate/metrics"; then
      exporter_port=$candidate
      exporter_pid=$pid
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "node_exporter did not start" >&2
  return 1
}

# use_workdir: makes $work, a fresh temporary directory, and ends every process whose pid the
# script adds to the array pids, then removes $work, when the script exits.
use_workdir() {
  work=$(mktemp -d)
  pids=()
  trap cleanup_workdir EXIT
}
cleanup_workdir() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

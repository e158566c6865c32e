#!/usr/bin/env bash
# The agent at work on a built-in demo: a simulated proxy writes status lines into a temporary log
# directory, the agent turns them into a metrics file, and a node_exporter on loopback serves it.
# Halfway through, the proxy starts the next day's log file and the agent follows it. Runs for about
# 20 seconds, then stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/setup.sh

build build-demo -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF
agent=$(realpath build-demo/agent)

use_workdir

mkdir -p "$work/logs" "$work/textfile"
today="$work/logs/log_$(date +%F).txt"
tomorrow="$work/logs/log_$(date -d tomorrow +%F).txt"
metrics="$work/textfile/blade.prom"
: >"$today"

echo "== starting: $agent -log_directory $work/logs -metrics_filename $metrics"
echo "   (its \"Seeked PATH - &{Offset:0 Whence:2}\" says that it follows PATH from its end, as"
echo "   lseek's SEEK_END = 2: today's file was there before it started, and what it held is not read)"
"$agent" -log_directory "$work/logs" -metrics_filename "$metrics" \
  2> >(tee "$work/agent.log" | sed -u 's/^/   agent | /') &
pids+=($!)

start_node_exporter "$work/textfile"
pids+=("$exporter_pid")
port=$exporter_port
echo "== node_exporter serves http://127.0.0.1:$port/metrics from $work/textfile"
sleep 0.3

status_line() {  # fan1 fan2 temp version colour sequence
  printf '%s INFO [proxy] upstream 10.0.0.7 status {"fan1":"%s","fan2":"%s","temp":"%s","v":"%s","colour":"%s","sequence":"%s"}\n' \
    "$(date '+%Y/%m/%d %H:%M:%S')" "$@"
}

show() {  # what node_exporter serves right now, on one line
  curl -sf "http://127.0.0.1:$port/metrics" | awk '
    /^blade_fan_speed_rpm\{fan="1"\}/ {f1=$2}
    /^blade_fan_speed_rpm\{fan="2"\}/ {f2=$2}
    /^blade_temperature_celcius / {t=$2}
    /^blade_firmware_version\{/ {match($0, /version="[^"]*"/); v=substr($0, RSTART+9, RLENGTH-10)}
    /^blade_colours\{/ {match($0, /colour="[^"]*"/); c=substr($0, RSTART+8, RLENGTH-9);
                       match($0, /sequence="[^"]*"/); s=substr($0, RSTART+10, RLENGTH-11)}
    END {printf "fan1=%-6s fan2=%-6s temp=%-5s version=%-6s leds=%s/%s\n", f1, f2, t, v, c, s}'
}

colours=(red green blue amber)
sequences=(solid blink pulse)
file=$today
echo "== the simulated proxy writes to $(basename "$file"); scraping node_exporter every second"
for step in $(seq 1 16); do
  if [ "$step" -eq 9 ]; then
    file=$tomorrow
    echo "== midnight: the proxy starts $(basename "$file") (firmware upgraded to 2.0.1)"
    echo "   (the agent's \"Whence:0\", SEEK_SET = 0: a file made after it started is read from its start)"
    # Written to at once: the agent reads a file made after it started from its start, so the
    # day's first line is not lost.
    : >"$file"
  fi
  version=1.4.2
  [ "$file" = "$tomorrow" ] && version=2.0.1
  echo "$(date '+%Y/%m/%d %H:%M:%S') INFO [proxy] GET /healthz 200 0.3ms" >>"$file"
  status_line $((1180 + RANDOM % 60)) $((1290 + RANDOM % 40)) "$((40 + step / 2)).$((RANDOM % 10))" \
    "$version" "${colours[step % 4]}" "${sequences[step % 3]}" >>"$file"
  sleep 1
  printf '   scrape | %s\n' "$(show)"
done

echo "== the metrics file now:"
sed 's/^/   /' "$metrics"
echo "== stopping the agent and node_exporter"

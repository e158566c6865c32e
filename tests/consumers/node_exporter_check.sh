#!/usr/bin/env bash
# The metrics file read by its real consumers: promtool's linter, and a node_exporter with only its
# textfile collector, scraped over loopback. Usage: node_exporter_check.sh AGENT_BINARY
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
agent=$(realpath "$1")
use_workdir

mkdir -p "$work/logs" "$work/textfile"
log="$work/logs/log_$(TZ=UTC date +%F).txt"
: >"$log"
TZ=UTC "$agent" -log_directory "$work/logs" -metrics_filename "$work/textfile/blade.prom" \
  2>"$work/agent.err" &
pids+=($!)
wait_for 10 grep -q "Seeked" "$work/agent.err"
echo '2026/12/15 10:00:00 [proxy] status {"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"}' >>"$log"
wait_for 10 test -s "$work/textfile/blade.prom"

# promtool prints nothing for a file it finds no fault in.
lint=$(promtool check metrics <"$work/textfile/blade.prom" 2>&1) ||
  { echo "promtool check metrics: $lint"; exit 1; }
echo "promtool check metrics: ${lint:-no problem found in $(grep -c '^[^#]' "$work/textfile/blade.prom") series of $(grep -c '^# TYPE' "$work/textfile/blade.prom") families}"

start_node_exporter "$work/textfile"
pids+=("$exporter_pid")
port=$exporter_port

curl -sf "http://127.0.0.1:$port/metrics" >"$work/scrape"
status=0
for want in \
  '^blade_fan_speed_rpm\{fan="1"\} 1200(\.0)?$' \
  '^blade_fan_speed_rpm\{fan="2"\} 1300(\.0)?$' \
  '^blade_temperature_celcius 45\.5$' \
  '^blade_firmware_version\{version="1\.2\.3"\} 1(\.0)?$' \
  '^blade_colours\{colour="red",sequence="solid"\} 1(\.0)?$' \
  '^# TYPE blade_fan_speed_rpm gauge$' \
  '^node_textfile_scrape_error 0$'; do
  if grep -Eq "$want" "$work/scrape"; then
    echo "served: $want"
  else
    echo "MISSING from the scrape: $want"
    status=1
  fi
done
if [ "$status" -ne 0 ]; then grep -E '^(blade|node_textfile)' "$work/scrape" || true; fi
exit "$status"

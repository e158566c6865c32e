#!/usr/bin/env bash
# The alert rules and the dashboard's queries against a real Prometheus, scraping real
# node_exporters that serve the files of real agents while a proxy writes. Three hosts, each an
# agent, its log directory and a node_exporter on loopback: a is healthy, b's fan 2 sends a text
# that is not a number (published as 0), c runs hot, with a slow fan 2 and another firmware. The
# shipped rules are loaded with their `for:` durations cut to 0s (promtool's tests cover those): the
# alerts that fire must be exactly the expected ones, naming the right host. Then every query of
# the dashboard, with its variables filled in as Grafana fills them, must return the expected
# series and values. Usage: prometheus_check.sh AGENT_BINARY DASHBOARD RULES...
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
agent=$(realpath "$1")
dashboard=$(realpath "$2")
shift 2
use_workdir
status=0
expect() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

# name fan1 fan2 temp version colour sequence: the status object each host's proxy writes.
hosts=(
  "a 1200 1300 45.5 1.2.3 red solid"
  "b 1250 n/a 44.0 1.2.3 green blink"
  "c 1300 600 80.5 2.0.0 amber pulse"
)
declare -A port logfile
today=log_$(TZ=UTC date +%F).txt
for h in "${hosts[@]}"; do
  read -r name _ <<<"$h"
  mkdir -p "$work/$name/logs" "$work/$name/textfile"
  logfile[$name]=$work/$name/logs/$today
  : >"${logfile[$name]}"
  TZ=UTC "$agent" -log_directory "$work/$name/logs" \
    -metrics_filename "$work/$name/textfile/zel.prom" 2>"$work/$name/agent.err" &
  pids+=($!)
  start_node_exporter "$work/$name/textfile"
  pids+=("$exporter_pid")
  port[$name]=$exporter_port
done
for h in "${hosts[@]}"; do
  read -r name _ <<<"$h"
  wait_for 10 grep -q Seeked "$work/$name/agent.err"
done

# The proxies: each writes its status object, among other lines, twice a second for at most three
# minutes, until the end of the check.
(
  for _ in $(seq 1 360); do
    for h in "${hosts[@]}"; do
      read -r name f1 f2 t v c s <<<"$h"
      printf '%s INFO [proxy] GET /healthz 200\n' "$(date '+%Y/%m/%d %H:%M:%S')" >>"${logfile[$name]}"
      printf '%s INFO [proxy] status {"fan1":"%s","fan2":"%s","temp":"%s","v":"%s","colour":"%s","sequence":"%s"}\n' \
        "$(date '+%Y/%m/%d %H:%M:%S')" "$f1" "$f2" "$t" "$v" "$c" "$s" >>"${logfile[$name]}"
    done
    sleep 0.5
  done
) &
pids+=($!)
for h in "${hosts[@]}"; do
  read -r name _ <<<"$h"
  wait_for 10 test -s "$work/$name/textfile/zel.prom"
done
expect "b's agent says that its fan 2 text did not convert" \
  grep -q 'Got invalid value for Fan2:  n/a' "$work/b/agent.err"

mkdir "$work/rules"
for rules in "$@"; do
  sed -E 's/^( *for:) .*/\1 0s/' "$rules" >"$work/rules/$(basename "$rules")"
done
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $work/rules/*.yml
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:${port[a]}', '127.0.0.1:${port[b]}', '127.0.0.1:${port[c]}']
EOF
promtool check config "$work/prometheus.yml" >/dev/null

# A free loopback port, as for node_exporter: a taken one makes Prometheus exit at once.
ready() { curl -sf -o /dev/null "http://127.0.0.1:$1/-/ready"; }
prom=
for _ in $(seq 1 5); do
  candidate=$((20000 + RANDOM % 20000))
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb.$candidate" \
    --web.listen-address="127.0.0.1:$candidate" 2>"$work/prometheus.err" &
  pid=$!
  pids+=("$pid")
  deadline=$((SECONDS + 30))
  until ready "$candidate" || ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); do
    sleep 0.1
  done
  if ready "$candidate"; then
    prom=http://127.0.0.1:$candidate
    break
  fi
  kill "$pid" 2>/dev/null || true
done
[ -n "$prom" ] || { echo "Prometheus did not start"; tail -n 20 "$work/prometheus.err"; exit 1; }
echo "Prometheus $prom scrapes node_exporters a, b, c on ports ${port[a]}, ${port[b]}, ${port[c]}"

api() {  # path, curl arguments...: the response's data, or nothing on an error
  local path=$1
  shift
  { curl -sfG "$prom/api/v1/$path" "$@" || true; } | jq -c 'select(.status == "success") | .data'
}
query() {  # expression: one line per series, "label=value,... value", labels sorted, no job
  api query --data-urlencode "query=$1" |
    jq -r '.result[] | ([.metric | del(.job, .__name__) | to_entries[] | "\(.key)=\(.value)"] |
             sort | join(",")) + " " + .value[1]' | sort
}
instance() { echo "127.0.0.1:${port[$1]}"; }

expect "every series scraped from all three hosts" \
  wait_for 30 eval '[ "$(query "count(blade_temperature_celcius)")" = " 3" ]'
expect "every rule loaded and evaluated without error" \
  eval '[ "$(api rules | jq "[.groups[].rules[] | select(.health != \"ok\")] | length")" = 0 ] &&
        [ "$(api rules | jq "[.groups[].rules[]] | length")" -gt 0 ]'

# The alerts that must fire, one a line: name and labels, sorted; no other may.
want_alerts=$(sort <<EOF
BladeFanSlow fan=2,instance=$(instance c),severity=warning
BladeFanStopped fan=2,instance=$(instance b),severity=critical
BladeFirmwareMismatch instance=$(instance c),severity=warning,version=2.0.0
BladeTemperatureCritical instance=$(instance c),severity=critical
BladeTemperatureHigh instance=$(instance c),severity=warning
EOF
)
firing() {
  api alerts | jq -r '.alerts[] | select(.state == "firing") |
    .labels.alertname + " " + ([.labels | del(.alertname, .job) | to_entries[] |
    "\(.key)=\(.value)"] | sort | join(","))' | sort
}
if ! wait_for 60 eval '[ "$(firing)" = "$want_alerts" ]'; then
  echo "firing:"
  firing
fi
expect "the chassis alerts fire, each for its host alone, and nothing else fires" \
  eval '[ "$(firing)" = "$want_alerts" ]'

# Grafana's Prometheus data source puts a multi-value variable into a query as the values'
# regular expression: each value with its special characters escaped (a backslash, itself escaped
# for the query's string), several in a group. The instance variable's own query,
# label_values(blade_temperature_celcius, instance), is Prometheus's label values lookup.
escape() { sed 's/[][\\^$.*+?(){}|]/\\\\&/g' <<<"$1"; }
expect "the instance variable lists the three hosts" \
  eval '[ "$(api label/instance/values --data-urlencode "match[]=blade_temperature_celcius" |
             jq -r ".[]" | sort)" = "$(printf "%s\n" "$(instance a)" "$(instance b)" "$(instance c)" | sort)" ]'

# What each panel must show for a host: its series, one a line, as query() prints them. The file's
# age is checked to be under a minute rather than compared.
panel_series() {  # panel title, host name
  local i f1 f2 t v c s
  for h in "${hosts[@]}"; do
    read -r name f1 f2 t v c s <<<"$h"
    [ "$name" = "$2" ] || continue
    i=$(instance "$name")
    [ "$f2" = n/a ] && f2=0
    case $1 in
    "Fan speeds") printf 'fan=1,instance=%s %s\nfan=2,instance=%s %s\n' "$i" "$f1" "$i" "$f2" ;;
    "Temperature") printf 'instance=%s %s\n' "$i" "$(awk -v t="$t" 'BEGIN { print t + 0 }')" ;;
    "Firmware version per host") printf 'instance=%s,version=%s 1\n' "$i" "$v" ;;
    "LED settings") printf 'colour=%s,instance=%s,sequence=%s 1\n' "$c" "$i" "$s" ;;
    "Metrics file age") printf 'file=%s,instance=%s AGE\n' "$work/$name/textfile/zel.prom" "$i" ;;
    *) echo "no expectation for panel $1" ;;
    esac
  done
}
jq -r '.panels[] | .title as $t | .targets[] | [$t, .refId, (.instant | tostring), .expr] | @tsv' \
  "$dashboard" >"$work/queries"
[ -s "$work/queries" ] || { echo "FAILED: no queries in $dashboard"; status=1; }
while IFS=$'\t' read -r title ref instant expr; do
  # @tsv escapes backslashes; the query's text has them single.
  expr=${expr//'\\'/'\'}
  for selection in c "a b c"; do
    value=
    for name in $selection; do value+="${value:+|}$(escape "$(instance "$name")")"; done
    [[ $selection == *" "* ]] && value="($value)"
    filled=${expr//\$instance/"$value"}
    want=$(for name in $selection; do panel_series "$title" "$name"; done | sort)
    got=$(query "$filled")
    got_masked=$(sed -E 's/^(file=.*) ([0-9.e+-]+)$/\1 AGE/' <<<"$got")
    ages_ok=$(awk '/^file=/ { if ($2 < 0 || $2 > 60) bad = 1 } END { print bad ? "no" : "yes" }' <<<"$got")
    if [ "$got_masked" = "$want" ] && [ "$ages_ok" = yes ]; then
      # A time series panel asks for a range: the same series over the last minute. Its last step
      # is this moment, to the nanosecond, after the instant query's: a series first scraped within
      # the last second is in both.
      if [ "$instant" = false ]; then
        now=$(date +%s.%N)
        ranged=$(api query_range --data-urlencode "query=$filled" \
          --data-urlencode "start=$(awk -v t="$now" 'BEGIN { printf "%.9f", t - 60 }')" \
          --data-urlencode "end=$now" --data-urlencode step=5 | jq -r '.result | length')
        [ "$ranged" = "$(wc -l <<<"$want")" ] || { got="range query: $ranged series"; ages_ok=no; }
      fi
    fi
    if [ "$got_masked" = "$want" ] && [ "$ages_ok" = yes ]; then
      echo "ok: panel \"$title\" $ref for hosts $selection: $filled"
    else
      echo "FAILED: panel \"$title\" $ref for hosts $selection: $filled"
      printf '  want: %s\n' "$want"
      printf '  got:  %s\n' "$got"
      status=1
    fi
  done
done <"$work/queries"
exit "$status"

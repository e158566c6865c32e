#!/usr/bin/env bash
# The Grafana dashboard checked for what importing it needs, without a Grafana (none is packaged in
# Debian 12): the dashboard JSON model's required fields and a current schema, the two variables
# that its queries use, and panels that Grafana can lay out and query. Whether its queries return
# the right series is tests/consumers/prometheus_check.sh's part. Usage: dashboard_check.sh FILE
set -euo pipefail
file=$1
status=0
# expect DESCRIPTION JQ_FILTER: the filter's result over the file must be true.
expect() {
  if [ "$(jq -e "$2" "$file" 2>&1)" = true ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    status=1
  fi
}

jq empty "$file" || { echo "FAILED: $file is not JSON"; exit 1; }
expect "a title, and a uid of at most 40 letters, digits, - and _" \
  '(.title | type == "string" and length > 0) and (.uid | test("^[A-Za-z0-9_-]{1,40}$"))'
# Grafana assigns the id on import: one set here would name another dashboard of that Grafana.
expect "no database id (null)" 'has("id") and .id == null'
# 39 is the dashboard JSON model of Grafana 10.4 to 11.2; later versions migrate it when they load
# it, and one older than 36 would still use the pre-10 data source references.
expect "schemaVersion 39" '.schemaVersion == 39'
expect "a time range and a refresh" '(.time.from | type == "string") and (.refresh | type == "string")'
expect "no import inputs to fill in: queries name the data source through a variable" \
  '(has("__inputs") | not) and ([.. | strings | select(test("\\$\\{DS_"))] | length == 0)'

expect "variable datasource: any Prometheus data source" \
  '[.templating.list[] | select(.name == "datasource")] as $v | ($v | length) == 1 and
   $v[0].type == "datasource" and $v[0].query == "prometheus"'
expect "variable instance: the hosts with blade metrics, through \${datasource}, several or all" \
  '[.templating.list[] | select(.name == "instance")] as $v | ($v | length) == 1 and
   $v[0].type == "query" and $v[0].datasource == {"type": "prometheus", "uid": "${datasource}"} and
   $v[0].query.query == "label_values(blade_temperature_celcius, instance)" and
   $v[0].definition == $v[0].query.query and $v[0].multi and $v[0].includeAll'
expect "variable names unique" '[.templating.list[].name] | length == (unique | length)'

expect "panels, each with a unique numeric id and a title" \
  '(.panels | length > 0) and ([.panels[].id | numbers] | length == (unique | length)) and
   ([.panels[].id] | all(type == "number")) and all(.panels[]; .title | length > 0)'
expect "panels of the types Grafana ships (timeseries, table, stat)" \
  'all(.panels[]; .type | IN("timeseries", "table", "stat"))'
expect "each panel on the 24-column grid" \
  'all(.panels[].gridPos; (.x | type == "number") and .x >= 0 and .w >= 1 and .x + .w <= 24 and
                          .y >= 0 and .h >= 1)'
expect "no two panels overlap" \
  '[.panels[].gridPos] as $g | [range(0; $g | length) as $i | range($i + 1; $g | length) as $j |
     $g[$i] as $a | $g[$j] as $b |
     select($a.x < $b.x + $b.w and $b.x < $a.x + $a.w and $a.y < $b.y + $b.h and $b.y < $a.y + $a.h)]
   | length == 0'
expect "each panel and query uses the data source variable" \
  'all(.panels[]; .datasource == {"type": "prometheus", "uid": "${datasource}"} and
                  all(.targets[]; .datasource == {"type": "prometheus", "uid": "${datasource}"}))'
expect "each panel has queries, with refIds unique within it and an expression" \
  'all(.panels[]; (.targets | length > 0) and ([.targets[].refId] | length == (unique | length)) and
                  all(.targets[]; (.refId | length > 0) and (.expr | length > 0)))'
expect "each query selects the hosts of the instance variable" \
  'all(.panels[].targets[]; .expr | contains("instance=~\"$instance\""))'
expect "queries use no variable that the dashboard does not define" \
  '[.templating.list[].name] as $defined |
   [.panels[].targets[].expr | scan("\\$\\{?([A-Za-z_][A-Za-z0-9_]*)") | .[0] |
    select(startswith("__") | not) | select(IN($defined[]) | not)] | length == 0'
expect "a panel for each blade metric and one for the metrics file's age" \
  '[.panels[].targets[].expr] as $e |
   all("blade_fan_speed_rpm", "blade_temperature_celcius", "blade_firmware_version",
       "blade_colours", "node_textfile_mtime_seconds"; . as $m | any($e[]; contains($m)))'
expect "table panels query one instant, as a table" \
  'all(.panels[] | select(.type == "table") | .targets[]; .instant == true and .format == "table")'
exit "$status"

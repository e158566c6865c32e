#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12, as root: the compilers and
# libraries, a Prometheus and a node_exporter to check the metrics file and the alert rules against,
# and the Debian packaging tools. Installs nothing that is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
  clang clang-format libclang-rt-14-dev
  tzdata locales curl procps coreutils grep valgrind strace
  # The metrics file, the alert rules and the dashboard's queries checked against these; jq reads
  # the dashboard and Prometheus's answers.
  prometheus-node-exporter prometheus jq
  # The packaging checks: building and linting the package, its unit, the README's ACL commands.
  dpkg-dev file lintian systemd acl
  # The README's log housekeeping, run beside the agent: a rotation tool's configuration.
  logrotate
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

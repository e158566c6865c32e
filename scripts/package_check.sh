#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator meets it: lintian (no error, no warning),
# its contents and unit (its refusal of empty settings included), the stack dump of its stripped
# binary, its one version (a release's steps rehearsed on a copy of the tree), what its maintainer
# scripts do under a running systemd, then a real install, upgrade over itself, remove and purge on
# this machine. While it is installed, the README's steps for the service's access to a proxy that
# deploys releases (the link being the log directory or above it), for its time zone, for
# node_exporter's settings and for Prometheus's rules run twice each in a sandbox (the time zone's
# also pasted with a zone that does not exist), and the program runs under its packaged name as the
# service's user through a repointed release. Also checks what `cmake --install` puts where, with
# and without --prefix. Runs as root; leaves the machine as it found it, and may be run again after
# being cut short.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

[ "$(id -u)" -eq 0 ] || { echo "package_check: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

metrics_dir=/var/lib/blade-agent
settings=/etc/default/blade-agent
wants=/etc/systemd/system/multi-user.target.wants/blade-agent.service
# Written before the check touches the machine, removed once it has put everything back: while it
# exists, the package and the system user are the check's own.
marker=/var/tmp/blade-agent-package-check

installed() { dpkg-query -W -f='${db:Status-Status}' blade-agent 2>/dev/null | grep -qv '^not-installed$'; }

refuse() {
  echo "package_check: $1; the check installs and purges its own build of the package, so it" \
    "does not run on this machine" >&2
  exit 1
}
# Whether the machine is the check's to use: nothing of an installed blade-agent on it, or only
# what an earlier run that was cut short left.
check_machine() {
  [ -e "$marker" ] && return
  if installed; then refuse "blade-agent is installed"; fi
  for path in "$metrics_dir" "$settings" /usr/bin/blade-agent "$wants"; do
    if [ -e "$path" ] || [ -L "$path" ]; then refuse "$path exists"; fi
  done
}
check_machine
# `package_check.sh --preflight`: only that, so that the test command can refuse at its start.
[ "${1:-}" = --preflight ] && exit 0

if [ -e "$marker" ]; then
  source "$marker"
  echo "package_check: an earlier run was cut short; purging what it left"
  if installed; then apt-get purge -y -qq blade-agent </dev/null >/dev/null 2>&1; fi
else
  user_existed=no
  getent passwd blade-agent >/dev/null && user_existed=yes
  echo "user_existed=$user_existed" >"$marker"
fi

use_workdir
restore_machine() {
  cleanup_workdir
  if installed; then apt-get purge -y -qq blade-agent </dev/null >/dev/null 2>&1 || true; fi
  if [ "$user_existed" = no ] && getent passwd blade-agent >/dev/null; then
    userdel blade-agent
  fi
  if [ "$user_existed" = no ] && getent group blade-agent >/dev/null; then
    groupdel blade-agent
  fi
  rm -f "$marker"
}
trap restore_machine EXIT

# Quiet apt-get: shows only what goes wrong.
apt_get() {
  apt-get -y -qq "$@" </dev/null 2>&1 >/dev/null |
    { grep -v '^debconf: delaying package configuration' >&2 || true; }
}

status=0
expect() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}
owner_mode() { stat -c '%U:%G %a' "$1"; }
# Dangling symbolic links under /etc/systemd/system, one a line.
dangling_links() { find /etc/systemd/system -xtype l | sort; }

echo "== building the package"
build build-package -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF
rm -f build-package/blade-agent_*.deb
cmake --build build-package --target package >/dev/null
deb=$(realpath build-package/blade-agent_*.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $(basename "$deb")"

echo "== lintian"
# As an unprivileged user, as lintian would have it.
expect "lintian finds no error and no warning" \
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent \
  lintian --display-info --fail-on error,warning "$deb"

echo "== contents"
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
unit="$root/usr/lib/systemd/system/blade-agent.service"
program=$root/usr/bin/blade-agent
expect "binary at /usr/bin/blade-agent, nothing at /usr/bin/agent" \
  test -x "$program" -a ! -e "$root/usr/bin/agent"
expect "binary stripped" grep -q ', stripped' <<<"$(file -b "$program")"
expect "binary linked with relro" grep -q GNU_RELRO <<<"$(readelf -lW "$program")"
expect "binary linked with bind-now" grep -q BIND_NOW <<<"$(readelf -dW "$program")"
expect "settings file is the only file in /etc, and a conffile" \
  [ "$(cat "$root/DEBIAN/conffiles")" = "$settings" -a \
  "$(cd "$root" && find etc -type f)" = etc/default/blade-agent ]
for doc in man/man1/blade-agent.1.gz doc/blade-agent/copyright doc/blade-agent/changelog.gz \
  doc/blade-agent/README.md blade-agent/blade-agent.rules.yml blade-agent/blade-chassis.rules.yml \
  blade-agent/blade-agent.dashboard.json; do
  expect "/usr/share/$doc installed" test -f "$root/usr/share/$doc"
done
expect "changelog's latest entry is the package's version" \
  [ "$(zcat "$root/usr/share/doc/blade-agent/changelog.gz" | head -1)" = \
  "blade-agent ($version) unstable; urgency=medium" ]
trailer_date=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' <<<"$(zcat "$root/usr/share/doc/blade-agent/changelog.gz")")
expect "manual page's footer: the package's version, the month of the changelog's latest entry" \
  [ "$(zcat "$root/usr/share/man/man1/blade-agent.1.gz" | sed -n 's/^\.TH //p')" = \
  "BLADE-AGENT 1 \"$(LC_ALL=C date -d "$trailer_date" '+%B %Y')\" \"blade-agent $version\" \"User Commands\"" ]
expect "packaged alert rules pass promtool check rules" \
  promtool check rules "$root/usr/share/blade-agent/blade-agent.rules.yml" \
  "$root/usr/share/blade-agent/blade-chassis.rules.yml"
expect "packaged dashboard passes the checks of what a Grafana import needs" \
  eval 'tests/consumers/dashboard_check.sh "$root/usr/share/blade-agent/blade-agent.dashboard.json" \
        >"$work/dashboard.out" || { cat "$work/dashboard.out"; false; }'
expect "settings name the package's metrics directory" \
  grep -qx "METRICS_FILENAME=$metrics_dir/zel.prom" "$root$settings"
for setting in "EnvironmentFile=-$settings" \
  'ExecStart=/usr/bin/blade-agent -log_directory ${LOG_DIRECTORY} -metrics_filename ${METRICS_FILENAME}' \
  User=blade-agent Group=blade-agent Restart=on-failure NoNewPrivileges=yes \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateNetwork=yes \
  "ReadWritePaths=-$metrics_dir -/opt/node_exporter/textfile_collector"; do
  expect "unit sets $setting" grep -qxF "$setting" "$unit"
done
expect "depends on adduser and the C library" \
  grep -Eq '^adduser, libc6 ' <<<"$(dpkg-deb -f "$deb" Depends)"
# What systemd runs before the agent with a settings file: the unit's ExecStartPre, with systemd's
# substitutions made ("$$" a "$", "${NAME}" the setting's value as one word), as the shell runs it.
# Fails with 2 should the line hold anything else that systemd would substitute.
start_pre() {  # settings file
  local line
  line=$(sed -n 's/^ExecStartPre=//p' "$unit")
  [ -z "$(sed -e 's/\$\$//g' -e 's/"\${LOG_DIRECTORY}"//; s/"\${METRICS_FILENAME}"//' <<<"$line" |
    tr -cd '$%')" ] || return 2
  (
    set +u
    unset LOG_DIRECTORY METRICS_FILENAME
    source "$1"
    eval "${line//\$\$/\$}"
  )
}
# Each edit of the packaged settings, and the setting the unit then says is empty.
while IFS='|' read -r edit name; do
  sed "$edit" "$root$settings" >"$work/settings"
  if [ -z "$name" ]; then
    expect "unit: the packaged settings start the agent" \
      eval 'out=$(start_pre "$work/settings" 2>&1) && [ -z "$out" ]'
  else
    expect "unit: settings edited with '$edit' refuse the start, naming $name" \
      eval '! start_pre "$work/settings" 2>"$work/start_pre.err" && [ "$(cat "$work/start_pre.err")" = \
            "The setting $name is empty or missing in $settings: the agent does not start" ]'
  fi
done <<'EOF2'
s/^$//|
s/^LOG_DIRECTORY=.*/LOG_DIRECTORY=/|LOG_DIRECTORY
s/^METRICS_FILENAME=.*/METRICS_FILENAME=""/|METRICS_FILENAME
/^LOG_DIRECTORY=/d|LOG_DIRECTORY
d|LOG_DIRECTORY
EOF2
# As installed, but with the unpacked binary in ExecStart. Verifying also looks up the manual page
# that the unit's Documentation= names.
mkdir "$work/verify"
sed "s|=/usr/bin/blade-agent |=$program |" "$unit" >"$work/verify/blade-agent.service"
expect "systemd-analyze verify accepts the unit" \
  env MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/blade-agent.service"
# The threshold counts tenths: the unit's exposure stays at 1.0 or below, and is the README's.
expect "systemd-analyze security rates the unit's exposure 1.0 or below" \
  systemd-analyze security --offline=true --threshold=10 "$work/verify/blade-agent.service" \
  >/dev/null
exposure=$(systemd-analyze security --offline=true "$work/verify/blade-agent.service" 2>&1 |
  sed -n 's/.*Overall exposure level for blade-agent.service: \([0-9.]*\) .*/\1/p')
expect "the README gives the exposure systemd-analyze security rates, $exposure" \
  grep -qF "rates its exposure $exposure)" <<<"$(tr '\n' ' ' <README.md)"

echo "== the packaged binary's stack dump"
# A fatal failure to stat the followed file: today's log is a link to a file whose directory is
# then replaced by a plain file, so that the follower's look at the file's next change of
# attributes meets "not a directory". The stripped binary still names the follower's function,
# demangled.
dump=$work/dump
mkdir -p "$dump/logs" "$dump/sub"
: >"$dump/sub/f"
ln -s "$dump/sub/f" "$dump/logs/log_$(TZ=UTC date +%F).txt"
TZ=UTC "$program" -log_directory "$dump/logs" -metrics_filename "$dump/zel.prom" 2>"$dump/err" &
dump_pid=$!
pids+=("$dump_pid")
wait_for 10 grep -q Seeked "$dump/err" || cat "$dump/err"
mv "$dump/sub" "$dump/sub2"
: >"$dump/sub"
chmod 600 "$dump/sub2/f"
set +e
wait "$dump_pid"
code=$?
set -e
expect "stat failure: status 1, the FATAL line, then frames naming the follower's function" \
  eval '[ "$code" -eq 1 ] &&
        grep -q " FATAL -- Failed to stat file $dump/logs/log_.*: not a directory$" "$dump/err" &&
        grep -qx "#[0-9]* logintake::FileFollower::locateItsFile(logintake::Judged)+0x[0-9a-f]* ($program+0x[0-9a-f]*)" \
          "$dump/err" || { cat "$dump/err"; false; }'

echo "== a release: one version"
# The README's release steps on a copy of the source tree: a new version alone stops the build;
# with its changelog entry, the package and its manual page carry it.
src=$work/release-src
mkdir "$src"
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -C "$src" -xf -
next=$(awk -F. '{ print $1 "." $2 "." $3 + 1 }' <<<"$version")
sed -i "s/^project(blade_agent VERSION $version /project(blade_agent VERSION $next /" \
  "$src/CMakeLists.txt"
release_configure() {
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF \
    -DAGENT_BUILD_BENCH=OFF >"$work/configure.out" 2>&1
}
expect "a new version without its changelog entry stops the build" \
  eval '! release_configure && grep -q "add an entry for $next" "$work/configure.out"'
maintainer=$(sed -n '/^ -- /{s/^ -- \(.*>\)  .*/\1/p;q}' "$src/packaging/debian/changelog")
{
  printf 'blade-agent (%s) unstable; urgency=medium\n\n  * A release.\n\n -- %s  %s\n\n' \
    "$next" "$maintainer" "$(LC_ALL=C date -R -d '2027-03-02 12:00 UTC')"
  cat "$src/packaging/debian/changelog"
} >"$work/changelog"
mv "$work/changelog" "$src/packaging/debian/changelog"
expect "with its entry, the package's version is the new one" \
  eval 'release_configure &&
        grep -qxF "set(CPACK_PACKAGE_VERSION \"$next\")" "$src/build/CPackConfig.cmake"'
cmake --build "$src/build" --target packaging_docs >/dev/null
expect "and the manual page names the new version and the entry's month" \
  [ "$(sed -n 's/^\.TH //p' "$src/build/packaging/blade-agent.1")" = \
  "BLADE-AGENT 1 \"March 2027\" \"blade-agent $next\" \"User Commands\"" ]

echo "== install"
links_before=$(dangling_links)
apt_get install "$deb"
expect "dpkg records the settings file as a conffile" \
  grep -q "^ $settings " <<<"$(dpkg-query -W -f='${Conffiles}' blade-agent)"
expect "system user blade-agent without a login shell, and its group" \
  [ "$(getent passwd blade-agent | cut -d: -f7)" = /usr/sbin/nologin -a \
  "$(id -u blade-agent)" -lt 1000 -a "$(id -gn blade-agent)" = blade-agent ]
expect "metrics directory root:blade-agent, setgid and group-writable (2775)" \
  [ "$(owner_mode $metrics_dir)" = "root:blade-agent 2775" ]
expect "service not enabled (nor, therefore, started)" test ! -L "$wants"
set +e
(cd / && blade-agent -h 2>"$work/help.txt")
code=$?
set -e
expect "blade-agent -h from PATH names itself in the usage listing and exits with status 2" \
  [ "$code" -eq 2 -a "$(head -1 "$work/help.txt")" = "Usage of blade-agent:" ]

echo "== the README's steps, each run twice, for a proxy that deploys releases"
# The README's shell blocks marked `<!-- package_check: NAME -->`, run as an operator pastes them,
# but with the paths below /etc and /opt/zel taken into a sandbox, the operator's choice of group
# filled in, and stand-ins for systemctl and apt-get: systemd need not be PID 1 where this check
# runs, and setup.sh has installed the packages already.
sandbox=$work/sandbox
log_group=adm # a group that exists everywhere and that the service's user is not in
stubs=$work/readme-stubs
mkdir "$stubs"
cat >"$stubs/systemctl" <<EOF
#!/bin/bash
# Logs its arguments; answers \`show -P SupplementaryGroups|Environment blade-agent.service\`
# from the sandbox's drop-ins, as systemd would after a daemon-reload.
echo "systemctl \$*" >>"$work/readme-calls"
if [ "\$1" = show ]; then
  [ "\$2 \$4" = "-P blade-agent.service" ] || exit 1
  case \$3 in SupplementaryGroups | Environment) ;; *) exit 1 ;; esac
  cat "$sandbox"/etc/systemd/system/blade-agent.service.d/*.conf 2>/dev/null |
    sed -n "s/^\$3=//p" | xargs
fi
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/bash
# `apt-get install -y PACKAGE...` when each package is installed already.
[ "$1" = install ] && [ "$2" = -y ] || exit 1
for p in "${@:3}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "apt-get stand-in: $p is not installed" >&2; exit 1; }
done
EOF
chmod +x "$stubs"/*

readme_block() {  # name: the lines of the README's block of that name
  awk -v mark="<!-- package_check: $1 -->" '
    $0 == mark { marked = 1; next }
    marked && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' README.md
}
# run_readme NAME [pasted]: runs the block under `bash -e`, or line by line as pasted into a shell,
# where a failing command stops nothing; its output goes to $work/readme.out and .err.
run_readme() {
  local block
  block=$(readme_block "$1")
  [ -n "$block" ] || { echo "README.md has no block $1" >&2; return 1; }
  sed -e "s|/etc/|$sandbox/etc/|g" -e "s|/opt/zel/|$sandbox/opt/zel/|g" \
    -e "s|^group=proxy |group=$log_group |" -e "s|^\(logdir=[^ ]*\)|\1$logsub|" \
    -e "s|^zone=Europe/Berlin |zone=$zone |" <<<"$block" >"$work/readme.sh"
  if [ "${2:-}" = pasted ]; then
    PATH="$stubs:$PATH" bash <"$work/readme.sh" >"$work/readme.out" 2>"$work/readme.err"
  else
    PATH="$stubs:$PATH" bash -e "$work/readme.sh" >"$work/readme.out" 2>"$work/readme.err"
  fi
}
# The sandbox's owners, modes, ACLs and file contents.
sandbox_state() {
  (cd "$sandbox" && getfacl -R -p . 2>/dev/null && find . -type f -print0 | sort -z |
    xargs -0 -r sha256sum)
}
# run_twice NAME: runs the block twice; fails unless both runs succeed, say the same and the
# second changes nothing.
run_twice() {
  local state out
  run_readme "$1" || { cat "$work/readme.err" >&2; return 1; }
  state=$(sandbox_state)
  out=$(cat "$work/readme.out" "$work/readme.err")
  run_readme "$1" || { cat "$work/readme.err" >&2; return 1; }
  [ "$(sandbox_state)" = "$state" ] || { echo "$1: the second run changed the sandbox" >&2; return 1; }
  [ "$(cat "$work/readme.out" "$work/readme.err")" = "$out" ] ||
    { echo "$1: the second run said something else" >&2; return 1; }
}
readable_as_service() {  # the README's check says readable
  run_readme access-check && [ "$(tail -n1 "$work/readme.out")" = readable ]
}

# A proxy in /opt/zel/network_proxy with its releases in releases/ and the link current naming one,
# made by a deployment that runs with umask 027: directories 0750, log files 0640, none of them
# open to the service's user. The logs are in each release itself, or in its subdirectory $logsub
# ("/logs": LOG_DIRECTORY is current/logs, with the link above it). Each route starts from a new
# sandbox.
logsub=
zone=Europe/Berlin
np=$sandbox/opt/zel/network_proxy
releases=$np/releases
link=$np/current
today_name=log_$(TZ=UTC date +%F).txt
tomorrow_name=log_$(TZ=UTC date -d tomorrow +%F).txt
new_sandbox() {  # group of the proxy's directories
  rm -rf "$sandbox"
  mkdir -p "$sandbox/opt/zel" "$sandbox/etc/systemd/system"
  chmod 755 "$work" "$sandbox" "$sandbox/opt" "$sandbox/opt/zel"
  # setgid: what is made inside takes the directory's group.
  install -d -m 2750 -g "$1" "$np" "$releases"
  make_release 1
  ln -s releases/1 "$link"
}
make_release() {  # name
  (umask 027 && mkdir -p "$releases/$1$logsub" && : >"$releases/$1$logsub/$today_name")
}
repoint() {  # release
  ln -sfn "releases/$1" "$np/current.new"
  mv -T "$np/current.new" "$link"
}
status_line() {  # temperature
  printf '2026/12/15 10:00:00 [proxy] status {"fan1":"1200","fan2":"1300","temp":"%s","v":"1.2.3","colour":"red","sequence":"solid"}\n' "$1"
}
published() {  # temperature
  wait_for 10 grep -qx "blade_temperature_celcius $1" "$metrics_dir/zel.prom"
}
# The installed program, run as the unit runs it: the service's user, its group and the groups of
# its drop-ins, the time zone of its drop-ins (else UTC), the packaged settings.
start_agent() {
  local groups tz
  groups=$("$stubs/systemctl" show -P SupplementaryGroups blade-agent.service | tr ' ' ,)
  tz=$("$stubs/systemctl" show -P Environment blade-agent.service | tr ' ' '\n' | sed -n 's/^TZ=//p')
  # Emptied here, not by the background shell, which may get to it only after the caller has
  # looked for this agent's first line and found the last agent's.
  : >"$work/agent.err"
  (
    set -a
    source "$settings"
    exec env TZ="${tz:-UTC}" setpriv --reuid=blade-agent --regid=blade-agent \
      --groups="blade-agent${groups:+,$groups}" \
      /usr/bin/blade-agent -log_directory "$LOG_DIRECTORY" -metrics_filename "$METRICS_FILENAME"
  ) 2>>"$work/agent.err" &
  agent_pid=$!
  pids+=("$agent_pid")
}
stop_agent() {
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}
# route NAME BLOCK GROUP FIRST SECOND THIRD: the access steps of BLOCK, then the agent reads release
# 1 (temperature FIRST), is restarted after current names release 2 and reads it (SECOND) and a log
# file made there the next day (THIRD).
route() {
  local name=$1 block=$2 group=$3 code logs=$link$logsub
  sed -i "s|^LOG_DIRECTORY=.*|LOG_DIRECTORY=$logs|" "$settings"
  new_sandbox "$group"
  expect "$name: before the steps, the README's check says the logs are not readable" \
    eval '! readable_as_service'
  expect "$name: the README's steps run twice, the second time changing nothing" run_twice "$block"
  expect "$name: the README's check says readable" readable_as_service
  start_agent
  wait_for 10 grep -qF "Seeked $logs/$today_name" "$work/agent.err" || cat "$work/agent.err"
  status_line "$4" >>"$releases/1$logsub/$today_name"
  expect "$name: the agent publishes release 1's status object" published "$4"
  make_release 2
  repoint 2
  if [ -z "$logsub" ]; then
    wait_for 10 grep -qF "Log directory $link was replaced" "$work/agent.err" ||
      cat "$work/agent.err"
    set +e
    wait "$agent_pid"
    code=$?
    set -e
    expect "$name: current repointed, the agent exits with status 1" [ "$code" -eq 1 ]
  else
    # What is checked here is the access to the new release; whether the agent notices a link
    # above its log directory is the directory guard's part. It is started again, as after a
    # deploy that ended it.
    stop_agent
  fi
  start_agent # as the unit's Restart= does
  wait_for 10 grep -qF "Seeked $logs/$today_name" "$work/agent.err" || cat "$work/agent.err"
  status_line "$5" >>"$releases/2$logsub/$today_name"
  expect "$name: restarted, the agent reads the new release's log" published "$5"
  (umask 027 && : >"$releases/2$logsub/$tomorrow_name")
  wait_for 10 grep -qF "Seeked $logs/$tomorrow_name" "$work/agent.err" || cat "$work/agent.err"
  status_line "$6" >>"$releases/2$logsub/$tomorrow_name"
  expect "$name: and a log file made in the new release later" published "$6"
  stop_agent
}

route "group" access-group "$log_group" 41.5 42.5 43.5
expect "group: the drop-in names the group, and systemd is reloaded" \
  [ "$(cat "$sandbox/etc/systemd/system/blade-agent.service.d/log-access.conf")" = \
  "$(printf '[Service]\nSupplementaryGroups=%s' "$log_group")" -a \
  "$(grep -c '^systemctl daemon-reload$' "$work/readme-calls")" -ge 2 ]
expect "metrics file written as blade-agent, mode 0644" \
  [ "$(owner_mode $metrics_dir/zel.prom)" = "blade-agent:blade-agent 644" ]
expect "node_exporter's user reads the metrics file" \
  setpriv --reuid=prometheus --regid=prometheus --init-groups \
  grep -q '^blade_temperature_celcius 43.5$' "$metrics_dir/zel.prom"

route "ACLs" access-acl root 45.5 46.5 47.5
# A release unpacked elsewhere and moved in inherits nothing, as the README says, until its
# setfacl lines run again.
mkdir "$sandbox/staging"
(umask 027 && mkdir "$sandbox/staging/3" && : >"$sandbox/staging/3/$today_name")
mv "$sandbox/staging/3" "$releases/3"
repoint 3
expect "ACLs: a release moved in with mv is not readable" eval '! readable_as_service'
run_readme access-acl
expect "ACLs: until the README's ACL steps run again" readable_as_service
# A log directory that is no link: the steps open it and list its parent, and nothing beside it.
new_sandbox root
rm "$link"
(umask 027 && mkdir "$link" && : >"$link/$today_name")
expect "ACLs, a plain log directory: the README's steps run twice" run_twice access-acl
expect "ACLs, a plain log directory: readable, and what lies beside it is not opened" \
  eval 'readable_as_service && ! grep -q blade-agent <<<"$(getfacl -p "$releases/1")"'
# The logs in a subdirectory of each release, LOG_DIRECTORY current/logs: the steps find the link
# above it and set the default entries where the releases are made, so that the next release is
# readable too, not only the one that the path names today.
logsub=/logs
route "ACLs, logs below the link" access-acl root 48.5 49.5 50.5
expect "ACLs, logs below the link: the steps say which link and which releases they found" \
  eval 'run_readme access-acl && grep -qxF "link: $link, releases: $releases" "$work/readme.out" &&
        grep -qxF "default:user:blade-agent:r-x" "$work/readme.out"'
logsub=

echo "== the README's time zone drop-in, run twice"
# A zone whose date differs from UTC's right now (one of these two always does), so that the file
# the agent follows shows which zone it took.
zone=Etc/GMT-14
[ "$(TZ=$zone date +%F)" != "$(TZ=UTC date +%F)" ] || zone=Etc/GMT+12
zone_day=log_$(TZ=$zone date +%F).txt
sed -i "s|^LOG_DIRECTORY=.*|LOG_DIRECTORY=$link|" "$settings"
new_sandbox root
run_readme access-acl
: >"$work/readme-calls"
expect "time zone: the README's steps run twice, the second time changing nothing" \
  run_twice time-zone
expect "time zone: the drop-in sets TZ; systemd is reloaded, a running service restarted" \
  [ "$(cat "$sandbox/etc/systemd/system/blade-agent.service.d/time-zone.conf")" = \
  "$(printf '[Service]\nEnvironment=TZ=%s' "$zone")" -a \
  "$(grep -c '^systemctl try-restart blade-agent$' "$work/readme-calls")" -eq 2 ]
(umask 027 && : >"$releases/1/$zone_day")
start_agent
expect "time zone: the agent follows the log file of the zone's date, $zone_day" \
  wait_for 10 grep -qF "Seeked $link/$zone_day" "$work/agent.err"
stop_agent
# Pasted, a failing command does not stop the next lines: the block itself must write nothing for
# a name that is no zone.
for zone in Europe/Berln Europe; do
  rm -f "$sandbox/etc/systemd/system/blade-agent.service.d/time-zone.conf"
  : >"$work/readme-calls"
  expect "time zone: the README's block pasted with the zone $zone writes nothing and says so" \
    eval 'run_readme time-zone pasted &&
          [ ! -e "$sandbox/etc/systemd/system/blade-agent.service.d/time-zone.conf" ] &&
          [ ! -s "$work/readme-calls" ] &&
          [ "$(cat "$work/readme.err")" = "no time zone $zone in /usr/share/zoneinfo: nothing written" ]'
done
zone=Europe/Berlin

echo "== the README's node_exporter settings, run twice"
ne_settings=$sandbox/etc/default/prometheus-node-exporter
flag=--collector.textfile.directory=/var/lib/blade-agent
: >"$work/readme-calls"
# ARGS before, ARGS after, whether the steps say that they cannot add the flag.
while IFS='|' read -r before after says; do
  mkdir -p "$(dirname "$ne_settings")"
  sed "s|^ARGS=.*|$before|" /etc/default/prometheus-node-exporter >"$ne_settings"
  expect "node_exporter: $before becomes $after" \
    eval 'run_twice node-exporter-args && grep -qxF "$after" "$ne_settings" &&
          [ "$(grep -c "^ARGS=" "$ne_settings")" -le 1 ] &&
          [ "$(grep -c "names another textfile directory" "$work/readme.err")" = "$says" ]'
  expect "node_exporter: the README's undo after a purge gives back $before" \
    eval 'run_readme node-exporter-undo && grep -qxF "$before" "$ne_settings" &&
          [ "$(grep -c "^ARGS=" "$ne_settings")" -le 1 ]'
done <<EOF
ARGS=""|ARGS="$flag"|0
ARGS="--collector.systemd.enable-restarts-metrics"|ARGS="$flag --collector.systemd.enable-restarts-metrics"|0
ARGS="--collector.textfile.directory=/srv/metrics"|ARGS="--collector.textfile.directory=/srv/metrics"|1
# ARGS=""|# ARGS=""|1
EOF
expect "node_exporter: restarted" grep -qx 'systemctl restart prometheus-node-exporter' "$work/readme-calls"
# The settings as the steps leave them, given to a node_exporter as its unit gives them, reading
# the agent's file as node_exporter's user.
sed "s|^ARGS=.*|ARGS=\"\"|" /etc/default/prometheus-node-exporter >"$ne_settings"
run_readme node-exporter-args
serve_with_settings() {
  local port
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 20000))
    (
      source "$ne_settings"
      # $ARGS unquoted: split into words, as systemd splits it
      exec setpriv --reuid=prometheus --regid=prometheus --init-groups prometheus-node-exporter \
        $ARGS --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
        --collector.textfile 2>/dev/null
    ) &
    pids+=($!)
    if wait_for 10 curl -sf -o "$work/served" "http://127.0.0.1:$port/metrics"; then return 0; fi
  done
  return 1
}
expect "node_exporter with these settings serves the agent's file" \
  eval 'serve_with_settings &&
        grep -qxF "$(grep "^blade_temperature_celcius " "$metrics_dir/zel.prom")" "$work/served"'
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

echo "== the README's Prometheus rules, run twice"
config=$sandbox/etc/prometheus/prometheus.yml
rules_dir=$sandbox/etc/prometheus/rules
names=(blade-agent.rules.yml blade-chassis.rules.yml)
: >"$work/readme-calls"
# Both copies named once under rule_files, and loaded; the package's files named nowhere.
loads_both() {
  promtool check config "$config" >"$work/promtool.out" || return 1
  ! grep -q /usr/share/blade-agent "$config" || return 1
  for name in "${names[@]}"; do
    [ "$(grep -cxF "  - $rules_dir/$name" "$config")" = 1 ] || return 1
    grep -qF "Checking $rules_dir/$name" "$work/promtool.out" || return 1
  done
}
copies_are_the_packages() {
  for name in "${names[@]}"; do
    cmp -s "$rules_dir/$name" "/usr/share/blade-agent/$name" || return 1
  done
}
# Debian's prometheus.yml; the same with the line that an earlier README added; one whose
# rule_files the steps do not know how to extend; one with a copy of the chassis rules that the
# operator has tuned.
for start in debian earlier unknown tuned; do
  rm -rf "$sandbox/etc/prometheus"
  mkdir -p "$sandbox/etc/prometheus"
  case $start in
  debian) cp /etc/prometheus/prometheus.yml "$config" ;;
  earlier)
    sed 's|^rule_files:$|&\n  - /usr/share/blade-agent/blade-agent.rules.yml|' \
      /etc/prometheus/prometheus.yml >"$config"
    ;;
  unknown) sed 's|^rule_files:$|rule_files: []|' /etc/prometheus/prometheus.yml >"$config" ;;
  tuned)
    cp /etc/prometheus/prometheus.yml "$config"
    mkdir "$rules_dir"
    sed 's/blade_temperature_celcius > 60$/blade_temperature_celcius > 55/' \
      /usr/share/blade-agent/blade-chassis.rules.yml >"$rules_dir/blade-chassis.rules.yml"
    ;;
  esac
  case $start in
  unknown)
    expect "Prometheus, $start rule_files: the steps say that they could not add the rules" \
      eval 'run_twice prometheus-rules &&
            [ "$(grep -c "does not load $rules_dir/blade-.*rules.yml" "$work/readme.err")" = 2 ] &&
            ! grep -qF "$rules_dir" "$config"'
    ;;
  tuned)
    expect "Prometheus, a tuned copy: kept, said so, and loaded" \
      eval 'run_twice prometheus-rules && loads_both &&
            [ "$(cat "$work/readme.err")" = "$rules_dir/blade-chassis.rules.yml differs from /usr/share/blade-agent/blade-chassis.rules.yml: kept" ] &&
            grep -q "blade_temperature_celcius > 55$" "$rules_dir/blade-chassis.rules.yml" &&
            cmp -s "$rules_dir/blade-agent.rules.yml" /usr/share/blade-agent/blade-agent.rules.yml'
    ;;
  *)
    expect "Prometheus, $start rule_files: both copies named once, and only the copies" \
      eval 'run_twice prometheus-rules && [ ! -s "$work/readme.err" ] && loads_both &&
            copies_are_the_packages'
    ;;
  esac
done
expect "Prometheus: reloaded" grep -qx 'systemctl reload prometheus' "$work/readme-calls"

echo "== maintainer scripts under a running systemd"
# In a private mount namespace /run/systemd/system exists and the systemd helpers are stand-ins
# that log their arguments, so the scripts take their systemd paths without touching anything.
mkdir "$work/stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done
run_script() {  # script, arguments...: the calls it made, one a line
  : >"$work/calls"
  unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
                         PATH="$0:$PATH" exec "$@"' "$work/stubs" "$root/DEBIAN/$@" >/dev/null
  grep -E '^(systemctl|deb-systemd-invoke) ' "$work/calls" || true
}
expect "first install: daemon-reload only, nothing started" \
  [ "$(run_script postinst configure)" = "systemctl --system daemon-reload" ]
expect "upgrade: a running service is restarted" \
  [ "$(run_script postinst configure 0.0.1 | tr '\n' ';')" = \
  "systemctl --system daemon-reload;deb-systemd-invoke try-restart blade-agent.service;" ]
expect "upgrade: prerm leaves the service running" [ -z "$(run_script prerm upgrade "$version")" ]
expect "remove: the service is stopped" \
  [ "$(run_script prerm remove)" = "deb-systemd-invoke stop blade-agent.service" ]

echo "== enable, then upgrade over itself"
echo "# edited by the operator" >>"$settings"
systemctl enable blade-agent.service 2>/dev/null
expect "systemctl enable made the link" test -L "$wants"
apt_get install --reinstall "$deb"
expect "upgrade keeps the edited settings" grep -qx "# edited by the operator" "$settings"
expect "upgrade keeps the service enabled" test -e "$wants"
expect "upgrade keeps the metrics file and its directory's owner and mode" \
  [ -s $metrics_dir/zel.prom -a "$(owner_mode $metrics_dir)" = "root:blade-agent 2775" ]

echo "== remove"
apt_get remove blade-agent
expect "remove deletes the program and the unit" \
  test ! -e /usr/bin/blade-agent -a ! -e /usr/lib/systemd/system/blade-agent.service
expect "remove keeps the edited settings" grep -qx "# edited by the operator" "$settings"

echo "== purge"
apt_get purge blade-agent
expect "purge deletes the settings" test ! -e "$settings"
expect "purge deletes the metrics file and its directory" test ! -e "$metrics_dir"
expect "purge removes the enable link and leaves no dangling link" \
  [ ! -L "$wants" -a "$(dangling_links)" = "$links_before" ]
expect "purge leaves no unit state behind" \
  [ -z "$(find /var/lib/systemd/deb-systemd-helper-enabled -name 'blade-agent*' 2>/dev/null)" ]
expect "purge keeps the system user and group" \
  [ "$(id -un blade-agent 2>/dev/null)" = blade-agent -a "$(id -gn blade-agent 2>/dev/null)" = blade-agent ]

echo "== cmake --install"
# Each prefix: the program under its own name, the unit naming it and the settings below the
# prefix, and nothing outside the prefix.
for prefix in /usr/local /opt/blade-agent; do
  dest=$work/dest$prefix
  DESTDIR=$dest cmake --install build-package --prefix "$prefix" >/dev/null
  expect "cmake --install --prefix $prefix: nothing outside $prefix" \
    [ -z "$(cd "$dest" && find . -type f ! -path ".$prefix/*")" ]
  expect "cmake --install --prefix $prefix: $prefix/bin/blade-agent, no $prefix/bin/agent" \
    test -x "$dest$prefix/bin/blade-agent" -a ! -e "$dest$prefix/bin/agent"
  installed_unit=$dest$prefix/lib/systemd/system/blade-agent.service
  expect "cmake --install --prefix $prefix: the unit runs $prefix/bin/blade-agent" \
    grep -q "^ExecStart=$prefix/bin/blade-agent " "$installed_unit"
  expect "cmake --install --prefix $prefix: the unit reads $prefix/etc/default/blade-agent" \
    grep -qx "EnvironmentFile=-$prefix/etc/default/blade-agent" "$installed_unit"
  expect "cmake --install --prefix $prefix: settings in $prefix/etc/default" \
    test -f "$dest$prefix/etc/default/blade-agent"
done
echo "# edited by the operator" >>"$dest$prefix/etc/default/blade-agent"
DESTDIR=$dest cmake --install build-package --prefix "$prefix" >/dev/null
expect "a second cmake --install keeps edited settings" \
  grep -qx "# edited by the operator" "$dest$prefix/etc/default/blade-agent"

exit "$status"

#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator meets it: lintian (no error, no warning),
# its contents and unit, its one version (a release's steps rehearsed on a copy of the tree), what
# its maintainer scripts do under a running systemd, then a real install, upgrade over itself,
# remove and purge on this machine, with the program run under its packaged name as the service's
# user. Also checks what `cmake --install` puts where, with and without --prefix. Runs as root;
# leaves the machine as it found it, and may be run again after being cut short.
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
if [ -e "$marker" ]; then
  source "$marker"
  echo "package_check: an earlier run was cut short; purging what it left"
  if installed; then apt-get purge -y -qq blade-agent </dev/null >/dev/null 2>&1; fi
else
  if installed; then refuse "blade-agent is installed"; fi
  for path in "$metrics_dir" "$settings" /usr/bin/blade-agent "$wants"; do
    if [ -e "$path" ] || [ -L "$path" ]; then refuse "$path exists"; fi
  done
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
  doc/blade-agent/README.md blade-agent/blade-agent.rules.yml; do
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
  promtool check rules "$root/usr/share/blade-agent/blade-agent.rules.yml"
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
# As installed, but with the unpacked binary in ExecStart. Verifying also looks up the manual page
# that the unit's Documentation= names.
mkdir "$work/verify"
sed "s|=/usr/bin/blade-agent |=$program |" "$unit" >"$work/verify/blade-agent.service"
expect "systemd-analyze verify accepts the unit" \
  env MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/blade-agent.service"
# The threshold counts tenths: the unit's exposure stays at 1.0 or below.
expect "systemd-analyze security rates the unit's exposure 1.0 or below" \
  systemd-analyze security --offline=true --threshold=10 "$work/verify/blade-agent.service" \
  >/dev/null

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

echo "== the service's user runs the packaged binary with the packaged settings"
# A proxy's log directory as the README describes it: files 0640 in a directory 0750 that the
# service's user does not belong to, opened to it with the README's ACL commands.
logs=$work/proxy/current
mkdir -p "$logs"
chmod 755 "$work" "$work/proxy"
chmod 750 "$logs"
today="$logs/log_$(TZ=UTC date +%F).txt"
(umask 027 && : >"$today")
setfacl -m u:blade-agent:rx "$logs"
setfacl -d -m u:blade-agent:r "$logs"
setfacl -m u:blade-agent:r "$logs"/log_*.txt
sed -i "s|^LOG_DIRECTORY=.*|LOG_DIRECTORY=$logs|" "$settings"
(
  set -a
  source "$settings"
  exec env TZ=UTC setpriv --reuid=blade-agent --regid=blade-agent --init-groups \
    blade-agent -log_directory "$LOG_DIRECTORY" -metrics_filename "$METRICS_FILENAME"
) 2>"$work/agent.err" &
pids+=($!)
wait_for 10 grep -qF "Seeked $today" "$work/agent.err" || cat "$work/agent.err"
echo '2026/12/15 10:00:00 [proxy] status {"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"}' >>"$today"
wait_for 10 test -s "$metrics_dir/zel.prom" || cat "$work/agent.err"
expect "metrics file written as blade-agent, mode 0644" \
  [ "$(owner_mode $metrics_dir/zel.prom)" = "blade-agent:blade-agent 644" ]
expect "node_exporter's user reads the metrics file" \
  setpriv --reuid=prometheus --regid=prometheus --init-groups \
  grep -q '^blade_temperature_celcius 45.5$' "$metrics_dir/zel.prom"
# A file the proxy starts later gets its read access from the directory's default ACL.
tomorrow="$logs/log_$(TZ=UTC date -d tomorrow +%F).txt"
(umask 027 && : >"$tomorrow")
wait_for 10 grep -qF "Seeked $tomorrow" "$work/agent.err" || cat "$work/agent.err"
echo '2026/12/16 00:00:01 [proxy] status {"fan1":"1200","fan2":"1300","temp":"46.5","v":"1.2.3","colour":"red","sequence":"solid"}' >>"$tomorrow"
expect "a log file made later is readable through the default ACL" \
  wait_for 10 grep -q '^blade_temperature_celcius 46.5$' "$metrics_dir/zel.prom"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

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

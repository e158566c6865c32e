#!/usr/bin/env bash
# Builds the Debian package and checks what installing it gives: the binary, the systemd unit
# (verified by systemd-analyze where it is available), the settings file and the maintainer scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF \
  -DAGENT_BUILD_BENCH=OFF >/dev/null
cmake --build build-package | grep -v '^\[' || true
rm -f build-package/blade-agent_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/blade-agent_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
echo "package: $(basename "$deb")"

status=0
expect() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

unit="$root/usr/lib/systemd/system/blade-agent.service"
expect "binary at /usr/bin/agent" test -x "$root/usr/bin/agent"
expect "systemd unit installed" test -f "$unit"
expect "settings file at /etc/default/blade-agent" test -f "$root/etc/default/blade-agent"
expect "README in the package's documentation" test -f "$root/usr/share/doc/blade-agent/README.md"
expect "unit starts the packaged binary" grep -q '^ExecStart=/usr/bin/agent -log_directory ${LOG_DIRECTORY} -metrics_filename ${METRICS_FILENAME}$' "$unit"
for setting in User=blade-agent Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes PrivateNetwork=yes \
  ReadWritePaths=-/opt/node_exporter/textfile_collector; do
  expect "unit sets $setting" grep -qx "$setting" "$unit"
done
expect "postinst creates the service user" grep -q 'adduser --system' "$root/DEBIAN/postinst"
expect "postinst does not enable or start the service" \
  bash -c "! grep -Eq 'systemctl (enable|start)' '$root/DEBIAN/postinst'"
expect "depends on adduser and the C library" \
  bash -c "grep -E '^Depends:.*adduser' '$root/DEBIAN/control' | grep -q libc6"
set +e
"$root/usr/bin/agent" -h 2>"$root/help.txt"
code=$?
set -e
expect "packaged binary answers -h with the usage listing and status 2" \
  bash -c "[ $code -eq 2 ] && head -1 '$root/help.txt' | grep -q '^Usage of '"

if command -v systemd-analyze >/dev/null; then
  # Verified as installed, but with the binary of the unpacked package in its ExecStart.
  mkdir "$root/verify"
  sed "s|=/usr/bin/agent |=$root/usr/bin/agent |" "$unit" >"$root/verify/blade-agent.service"
  expect "systemd-analyze verify accepts the unit" \
    systemd-analyze verify "$root/verify/blade-agent.service"
else
  echo "skipped: systemd-analyze is not available"
fi
exit "$status"

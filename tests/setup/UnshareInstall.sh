#!/bin/bash
# K7Setup on this system's own places, in a private mount, network and pid namespace: /etc is
# a copy, /opt, /var/lib, /usr/local and /run are empty, systemctl is a stand-in (no service
# manager runs in the namespace). The installer creates the account, the data folder and the
# unit; the server runs from the installed tree as the unit would run it (account k7tool,
# /run/k7tool), a /BACKUP of a simulated controller goes through it, and K7Remove /Q ends the
# server and leaves only the data. Exit 77 (skipped) when namespaces or a tool are missing.
#   UnshareInstall.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)

if [ "${K7_IN_NAMESPACE:-}" != 1 ]; then
  for tool in unshare setpriv socat ip unzip getent; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit 77; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for the namespaces"; exit 77; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  unshare --mount --net --pid --fork --mount-proc true 2>/dev/null || { echo "SKIP: unshare not permitted here"; exit 77; }
  K7_IN_NAMESPACE=1 K7_WORK="$work" unshare --mount --net --pid --fork --mount-proc "$0" "$build"
  exit $?
fi

W=$K7_WORK
fail() { echo "FAIL: $*"; [ -f "$W/server.out" ] && sed 's/^/server: /' "$W/server.out"; exit 1; }

mount --make-rprivate /
ip link set lo up
mkdir -p "$W/etc" "$W/dbus" "$W/bin" "$W/client"
# Other tests may add accounts meanwhile: their short-lived lock and backup files (group.1234,
# passwd+ ...) can vanish between listing and copying; only those errors are forgiven.
if ! cp -a /etc/. "$W/etc/" 2>"$W/cp.err"; then
  grep -v "No such file or directory" "$W/cp.err" && fail "copy of /etc"
fi
mount --bind "$W/etc" /etc
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /usr/local; mkdir -p /usr/local/share
cp -a /usr/share/dbus-1/. "$W/dbus/" 2>/dev/null || true; mount --bind "$W/dbus" /usr/share/dbus-1
mount -t tmpfs tmpfs /run
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/calls.txt"\n' "$W" > "$W/bin/systemctl"; chmod +x "$W/bin/systemctl"
export PATH="$W/bin:$PATH"
chmod 755 "$W"

"$build/K7Setup" /Q || fail "K7Setup /Q"
getent passwd k7tool >/dev/null || fail "no account k7tool"
[ "$(stat -c '%U:%G %a' /var/lib/k7tool)" = "k7tool:k7tool 750" ] || fail "data folder: $(stat -c '%U:%G %a' /var/lib/k7tool)"
[ "$(stat -c '%U %a' /opt/k7tool/bin/K7Tool)" = "root 755" ] || fail "program: $(stat -c '%U %a' /opt/k7tool/bin/K7Tool)"
grep -qx 'ExecStart=/opt/k7tool/bin/K7Tool /SERVICE' /etc/systemd/system/k7tool-server.service || fail "unit ExecStart"
[ "$(cat "$W/calls.txt")" = $'daemon-reload\nenable k7tool-server.service\nrestart k7tool-server.service' ] || fail "systemctl calls: $(cat "$W/calls.txt")"
# The account goes only with everything else ("remove all"), through the log's removal programs.
# (unzip warns about the program bytes in front of the archive and ends with 1.)
log=$(unzip -p /opt/k7tool/bin/K7Remove K7Setup.LOG 2>/dev/null || true)
grep -qa '^\[RUN_PROGRAM\] ".*/userdel" k7tool'$'\r''$' <<< "$log" || fail "no userdel line in the log"

# A simulated controller on COM5 behind a pty pair, and the server as the unit starts it.
socat "pty,raw,echo=0,link=$W/sim-a,mode=666" "pty,raw,echo=0,link=$W/com5,mode=666" &
for _ in $(seq 1 100); do [ -e "$W/com5" ] && [ -e "$W/sim-a" ] && break; sleep 0.1; done
"$build/tools/k7sim/k7sim" --kind 5 "$W/sim-a" > "$W/sim.out" 2>&1 &
printf '[ComPorts]\nCOM5=%s\nAdapterPorts=COM5\n[Network]\nPort=5551\n' "$W/com5" > /var/lib/k7tool/SYSTEM.ini
chown k7tool:k7tool /var/lib/k7tool/SYSTEM.ini
install -d -o k7tool -g k7tool -m 0750 /run/k7tool
setpriv --reuid k7tool --regid k7tool --init-groups /opt/k7tool/bin/K7Tool /SERVICE > "$W/server.out" 2>&1 &
server=$!
for _ in $(seq 1 300); do grep -q "K7Tool server ready" "$W/server.out" && break; kill -0 $server || break; sleep 0.1; done
grep -q "K7Tool server ready" "$W/server.out" || fail "server not ready"

K7TOOL_DATA="$W/client" timeout 120 /opt/k7tool/bin/K7Tool /BACKUP 127.0.0.1:5551.5 "$W/backup.k7b" || fail "/BACKUP"
unzip -l "$W/backup.k7b" > /dev/null || fail "backup is no archive"

echo data > /var/lib/k7tool/user-data.txt
/opt/k7tool/bin/K7Remove /Q || fail "K7Remove /Q"
wait $server || true
kill -0 $server 2>/dev/null && fail "server still runs"
getent passwd k7tool >/dev/null || fail "the quiet removal took the account that owns the kept data"
left=$(find /opt /var/lib /usr/local /etc/systemd/system /etc/pam.d /etc/udev /etc/xdg/autostart /usr/share/dbus-1 \
         -path "*k7*" 2>/dev/null | sort | tr "\n" " " || true)
[ "$left" = "/var/lib/k7tool /var/lib/k7tool/.SYSTEM.ini.lock /var/lib/k7tool/SYSTEM.ini /var/lib/k7tool/user-data.txt " ] || fail "left behind: $left"
[ -z "$(ls -A /opt)" ] || fail "/opt not empty"
echo "PASS"

#!/bin/sh
# Runs the Windows build's tests under Wine: a private WINEPREFIX in the build directory, one
# persistent wineserver and a warm-up run first (otherwise Wine's background processes hold
# ctest's output pipes and every test waits for them), and the server stopped at the end.
# Arguments: the Windows build directory, then extra ctest arguments.
#
# The whole run happens in a private network namespace (Wine's sockets belong to its server, so
# the server must start inside it): the loopback carries the test addresses of 192.168.77.0/24
# (QUORVAN_WINE_ADDRESSES), and the Linux daemons and tools that network tests talk to run there
# too; nothing leaves the machine. The tests learn the daemons' addresses from QUORVAN_WINE_*
# variables. Linux tools come from the Linux build named by QUORVAN_WINE_LINUX_BUILD (default:
# build beside the Windows build).
set -eu
BUILD=$(cd "$1" && pwd)
shift
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
AGENT=192.168.77.10

if [ -z "${QUORVAN_WINE_NETWORK:-}" ]; then
  if [ "$(id -u)" = 0 ]; then unshare_args=-n; else unshare_args=-rn; fi
  exec unshare $unshare_args env QUORVAN_WINE_NETWORK=private "$0" "$BUILD" "$@"
fi
ip link set lo up
export QUORVAN_WINE_ADDRESSES="$AGENT/24 192.168.77.11/24 192.168.77.40/24"
for address in $QUORVAN_WINE_ADDRESSES; do ip addr add "$address" dev lo; done
export QUORVAN_WINE_LINUX_BUILD=$(cd "${QUORVAN_WINE_LINUX_BUILD:-$BUILD/../build}" 2>/dev/null && pwd || true)

export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

# SNMP: Debian's snmpd with fixed objects (the SNMP client tests).
DAEMONS="$BUILD/wine-daemons"
rm -rf "$DAEMONS"
mkdir -p "$DAEMONS"
cat >"$DAEMONS/snmpd.conf" <<CONF
rocommunity public
sysDescr Quorvan Wine test agent
override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 345
override .1.3.6.1.2.1.43.10.2.1.4.1.2 integer 77
CONF
/usr/sbin/snmpd -f -C -c "$DAEMONS/snmpd.conf" -Lf "$DAEMONS/snmpd.log" -p "$DAEMONS/snmpd.pid" \
  "udp:$AGENT:161" </dev/null >/dev/null 2>&1 &
snmpd_pid=$!
export QUORVAN_WINE_SNMPD="$AGENT"

# A server already running for this prefix would own sockets outside this namespace.
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -p
# Wine's service manager gives a starting service little time to reach its dispatcher; a loaded machine
# needs longer. It reads the limit when it starts, so the server starts again after the change.
"$WINE" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 60000 /f \
  >/dev/null 2>&1 </dev/null || true
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w 2>/dev/null || true
"$WINESERVER" -p
trap '"$WINESERVER" -k 2>/dev/null || true; kill $snmpd_pid 2>/dev/null || true' EXIT INT TERM
started=$(date +%s)
"$WINE" "$BUILD/quorvan-ai-deskwright.exe" --version >/dev/null 2>&1 </dev/null || true
echo "Wine prefix ready in $(( $(date +%s) - started )) s"

cd "$BUILD"
ctest --output-on-failure --timeout 600 "$@"

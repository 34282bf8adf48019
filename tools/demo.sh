#!/usr/bin/env bash
# The demo: the product installed and running inside private namespaces, against the reference
# machine center and a simulated Ricoh printer. As root a real systemd is booted there on a
# throwaway copy of this computer's root (tools/booted-systemd.sh): the built package is installed
# with dpkg -i, its postinst starts the sandboxed unit, and the regular user signs in through
# logind as on a real computer. Without root (or where systemd cannot boot) the service runs in its
# daemon form in plain private namespaces. Nothing leaves the namespaces; when the demo ends (or
# fails) everything it started ends with them.
# With Xvfb installed the regular user's desktop part runs on a virtual display: the tray, and the
# setup window driven through one setup by a script, then the support tools' counter tab, with
# screenshots in QUORVAN_DEMO_SCREENSHOT_DIR (default <build>/demo-screenshots).
# QUORVAN_DEMO_WINDOW_PLATFORM=offscreen renders those windows offscreen; QUORVAN_DEMO_HEADLESS=1 runs without a display at all.
set -euo pipefail

build=$(realpath "${1:-build}")
tools_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exe="$build/quorvan-ai-deskwright"
CODE=123456
MC_ADDRESS=192.168.77.10
PRINTER_ADDRESS=192.168.77.20
MACHINE_CODE=MC-DEMO-1
# The simulated Ricoh keeps its factory administrator password (empty), as the setup window expects.
WIM_PASSWORD=

say() { printf '\n== %s\n' "$*"; }

if [ -z "${QUORVAN_DEMO_INSIDE:-}" ]; then
  echo "== Quorvan AI Deskwright $("$exe" --version)"
  for built in package/postinst lib/libquorvan-windows.so tools/libquorvan-demo-client.so; do
    [ -e "$build/$built" ] || { echo "demo: $build/$built is missing (build first)" >&2; exit 1; }
  done
  if [ "$(id -u)" = 0 ] && [ "${QUORVAN_DEMO_SYSTEMD:-1}" != 0 ] && [ -x /lib/systemd/systemd ]; then
    # The package as `make package` builds it, then a booted systemd to install it into.
    say "Building the package (cpack) and booting systemd in private namespaces"
    package_dir=$(mktemp -d /tmp/quorvan-demo-package.XXXXXX)
    screenshot_dir=${QUORVAN_DEMO_SCREENSHOT_DIR:-$build/demo-screenshots}
    mkdir -p "$screenshot_dir"
    guest=
    cleanup() {
      [ -n "$guest" ] && "$tools_dir/booted-systemd.sh" stop "$guest" || true
      rm -rf "$package_dir"
    }
    trap cleanup EXIT
    # QUORVAN_DEMO_PACKAGE names a package built beforehand.
    if [ -n "${QUORVAN_DEMO_PACKAGE:-}" ]; then
      cp "$QUORVAN_DEMO_PACKAGE" "$package_dir/"
    fi
    if [ -n "${QUORVAN_DEMO_PACKAGE:-}" ] ||
      (cd "$package_dir" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$package_dir" >cpack.log 2>&1); then
      package=$(ls "$package_dir"/*.deb | head -1)
      echo "package: $(basename "$package")"
      source_root=$(cd "$tools_dir/.." && pwd)
      guest=$(QUORVAN_GUEST_BIND="$source_root $build $package_dir" QUORVAN_GUEST_BIND_WRITABLE="$screenshot_dir" \
        QUORVAN_GUEST_ADDRESSES="$MC_ADDRESS/24 $PRINTER_ADDRESS/24" "$tools_dir/booted-systemd.sh" start) || guest=
    else
      cat "$package_dir/cpack.log"
    fi
    if [ -n "$guest" ]; then
      echo "systemd runs as PID 1 of the demo's namespaces (host pid $guest)"
      status=0
      "$tools_dir/booted-systemd.sh" run "$guest" env QUORVAN_DEMO_INSIDE=guest QUORVAN_DEMO_PACKAGE="$package" \
        QUORVAN_DEMO_HEADLESS="${QUORVAN_DEMO_HEADLESS:-}" QUORVAN_DEMO_WINDOW_PLATFORM="${QUORVAN_DEMO_WINDOW_PLATFORM:-}" \
        QUORVAN_DEMO_SCREENSHOT_DIR="$screenshot_dir" /bin/bash "$tools_dir/demo.sh" "$build" || status=$?
      exit $status
    fi
    echo "(systemd could not be booted here: the service runs in its daemon form instead)"
    trap - EXIT
    cleanup
  fi
  # A private PID namespace: when the demo's shell ends, every daemon it started ends with it.
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net --mount --pid --fork --mount-proc env QUORVAN_DEMO_INSIDE=root "$0" "$build"
  fi
  echo "== Not root: running in a user namespace (steps that need a second account are skipped)"
  exec unshare --user --map-root-user --net --mount --pid --fork --mount-proc \
    env QUORVAN_DEMO_INSIDE=user "$0" "$build"
fi

# ---------------------------------------------------------------- inside the namespaces
# This shell is the first process of the demo's PID namespace: when it ends, on success or on any
# failure, the kernel ends every daemon it started, and the namespaces go with them.
trap 'echo "demo: failed at line $LINENO; stopping everything it started" >&2' ERR
missing=()
summary=()
mode=$QUORVAN_DEMO_INSIDE
# In the booted systemd: root with a second account, and the system's own services.
in_guest=no
if [ "$mode" = guest ]; then
  in_guest=yes
  mode=root
fi

if [ "$in_guest" = yes ]; then
  say "Booted systemd: $(systemctl is-system-running) on a throwaway copy of the root; loopback holds the machine center at $MC_ADDRESS and the printer at $PRINTER_ADDRESS"
else
  say "Private network: loopback with the machine center at $MC_ADDRESS and the printer at $PRINTER_ADDRESS"
  ip link set lo up
  ip addr add "$MC_ADDRESS/24" dev lo
  ip addr add "$PRINTER_ADDRESS/24" dev lo

  say "Private file system: a copy of /etc; empty /run, /opt, /srv, /home, /var/lib and /var/log"
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 tmpfs /mnt
  cp -a /etc /mnt/etc 2>/dev/null || true
  mount --bind /mnt/etc /etc
  for directory in /run /opt /srv /home /var/lib /var/log /usr/share/cups/model; do
    mount -t tmpfs -o mode=0755 tmpfs "$directory"
  done
  mkdir -p /var/log/samba
fi
work=/mnt/demo
mkdir -p "$work"
chmod 0755 "$work"

say "Reference machine center: setup code $CODE for machine $MACHINE_CODE, whose printer is $PRINTER_ADDRESS"
cat >"$work/seed.json" <<EOF
{"machines": [{"code": "$CODE", "machine_code": "$MACHINE_CODE", "machine_name": "Demo office printer",
  "customer_name": "Demo Customer", "machine_model": "IM C3000", "serial_number": "DEMO0001",
  "vendor": "Ricoh", "location": "Front office", "ip_address": "$PRINTER_ADDRESS", "printer_id": 1001,
  "metadata": {"site": "demo"},
  "address_book": {"filename": "address_book.csv", "content": "name,email\nReception,reception@example.test\n"}}]}
EOF
"$build/tools/machine-center" --listen "$MC_ADDRESS:443" --state-dir "$work/machine-center" \
  --seed "$work/seed.json" >"$work/machine-center.out" 2>&1 &
for _ in $(seq 100); do grep -q '^ready ' "$work/machine-center.out" && break; sleep 0.1; done
grep -q '^ready ' "$work/machine-center.out" || { cat "$work/machine-center.out"; exit 1; }
MC_URL=$(awk '/^ready /{print $2}' "$work/machine-center.out")
echo "listening at $MC_URL"

say "Simulated Ricoh: Web Image Monitor on $PRINTER_ADDRESS:80, raw printing port 9100, SNMP agent with its counters"
"$build/tools/ricoh-wim-simulator" --host "$PRINTER_ADDRESS" --port 80 --admin-password "$WIM_PASSWORD" \
  >"$work/ricoh.out" 2>&1 &
# Its raw printing port: the repairs' printer check connects there first.
"$build/tools/raw-print-port" "$PRINTER_ADDRESS" 9100 >"$work/raw-print-port.out" 2>&1 &
cat >"$work/snmpd.conf" <<EOF
agentaddress udp:$PRINTER_ADDRESS:161
rocommunity public
sysDescr RICOH IM C3000 1.02 / RICOH Network Printer C model
override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 12345
override .1.3.6.1.4.1.367.3.2.1.2.19.5.1.5.1 octet_str "Total"
override .1.3.6.1.4.1.367.3.2.1.2.19.5.1.9.1 integer 12345
EOF
/usr/sbin/snmpd -f -C -c "$work/snmpd.conf" -Lf "$work/snmpd.log" -p "$work/snmpd.pid" &
for _ in $(seq 50); do
  snmpget -v2c -c public -t 0.2 -r 0 "$PRINTER_ADDRESS" 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && break
  sleep 0.2
done
snmpget -v2c -c public -t 1 "$PRINTER_ADDRESS" 1.3.6.1.2.1.1.1.0 || echo "(the SNMP agent did not answer)"

if [ "$in_guest" = yes ]; then
say "The system's print server (cups.service) and file server (smbd.service)"
# The print model Debian's driver package would install (a generic PCL 6 description), so the
# queue is created without downloading a driver.
install -D -m 0644 "$tools_dir/../tests/pipeline/data/generic-pcl6.ppd" /usr/share/cups/model/quorvan-demo.ppd
systemctl start cups.service smbd.service
for _ in $(seq 75); do lpstat -r 2>/dev/null | grep -q 'is running' && break; sleep 0.2; done
lpstat -r || true
systemctl is-active smbd.service >/dev/null && echo "smbd.service is active" || echo "(smbd.service did not start)"
samba_config=/etc/samba/smb.conf
else
say "Private print server (cupsd) and file server (smbd)"
cups=$work/cups
mkdir -p "$cups"/{conf,spool/tmp,cache,state,log,run}
chmod 0755 "$cups" "$cups/spool"
chmod 01777 "$cups/spool/tmp"
cat >"$cups/conf/cupsd.conf" <<EOF
Listen $cups/run/cups.sock
LogLevel warn
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$cups/conf/cups-files.conf" <<EOF
ServerRoot $cups/conf
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
FileDevice No
User lp
Group lp
SystemGroup root
EOF
# The print model Debian's driver package would install (a generic PCL 6 description), so the
# queue is created without downloading a driver.
cp "$tools_dir/../tests/pipeline/data/generic-pcl6.ppd" /usr/share/cups/model/quorvan-demo.ppd
/usr/sbin/cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" </dev/null &
export CUPS_SERVER=$cups/run/cups.sock
for _ in $(seq 75); do lpstat -r 2>/dev/null | grep -q 'is running' && break; sleep 0.2; done
lpstat -r || true
samba=$work/samba
mkdir -p "$samba"/{private,lock,state,cache,run,ncalrpc,log}
cat >"$samba/smb.conf" <<EOF
[global]
   netbios name = QUORVANDEMO
   workgroup = WORKGROUP
   server role = standalone server
   interfaces = lo
   bind interfaces only = yes
   smb ports = 445
   disable netbios = yes
   map to guest = never
   load printers = no
   printcap name = /dev/null
   disable spoolss = yes
   private dir = $samba/private
   lock directory = $samba/lock
   state directory = $samba/state
   cache directory = $samba/cache
   pid directory = $samba/run
   ncalrpc dir = $samba/ncalrpc
   log file = $samba/log/log.%m
   passdb backend = tdbsam:$samba/private/passdb.tdb
EOF
export QUORVAN_SAMBA_CONFIG=$samba/smb.conf
# smbd in the foreground ends when its standard input closes: keep a pipe open.
sleep infinity | /usr/sbin/smbd --foreground --no-process-group --configfile="$samba/smb.conf" &
for _ in $(seq 75); do (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break; sleep 0.2; done
(exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && echo "smbd is listening on 445" || echo "(smbd did not come up)"
samba_config=$samba/smb.conf
fi

install_root="/opt/Quorvan AI Deskwright"
if [ "$in_guest" = yes ]; then
  say "The installation's settings and the service's printer job, then the package with dpkg -i"
else
  say "Installing the product as the package does: the install root, then the package's postinst"
  mkdir -p "$install_root"
  cp "$exe" "$install_root/quorvan-ai-deskwright"
  # The windows, which the window modes (setup window, support tools, tray) load from lib/.
  mkdir -p "$install_root/lib"
  cp "$build/lib/libquorvan-windows.so" "$install_root/lib/libquorvan-windows.so"
  cp -r "$tools_dir/../resources" "$install_root/resources"
  chmod -R u=rwX,go=rX "$install_root"
fi
mkdir -p /etc/quorvan-ai-deskwright
chmod 0755 /etc/quorvan-ai-deskwright
# The installation's settings: the private machine center and the CA that signed its certificate.
cp "$work/machine-center/tls/ca.pem" /etc/quorvan-ai-deskwright/machine-center-ca.pem
printf '{"machine_center_origin": "%s", "machine_center_ca_bundle": "%s"}\n' \
  "$MC_URL" /etc/quorvan-ai-deskwright/machine-center-ca.pem >/etc/quorvan-ai-deskwright/settings.json
chmod 0644 /etc/quorvan-ai-deskwright/settings.json /etc/quorvan-ai-deskwright/machine-center-ca.pem
# The service's printer job for the simulated Ricoh. It stays disabled until the machine profile is
# synchronised: its setup result and counter reports are sent with the profile's device token.
state="/var/lib/Quorvan AI Deskwright"
config="$state/Service/service_config.json"
mkdir -p "$state/Service"
chmod 0700 "$state/Service"
jq -n --arg printer "$PRINTER_ADDRESS" --arg admin "$WIM_PASSWORD" --arg origin "$MC_URL" \
  --arg machine "$MACHINE_CODE" '{
  enabled: false, run_on_start: true, repeat_interval_seconds: 0,
  jobs: [{printer_ip: $printer, provision_mode: "vendor_tcpip", address_book_name: "ScanFolder",
          vendor: "Ricoh", scan_password: "", probe_timeout: 4.0,
          ricoh_admin_username: "admin", ricoh_admin_password: $admin,
          replace_duplicate: false, force_add_duplicate: false,
          canon_admin_username: "admin", canon_admin_password: "", canon_address_type: "SMB",
          canon_address_list: "", canon_backup: true,
          machine_center_base_url: $origin, machine_center_password: "", machine_center_api_key: "",
          machine_code: $machine, report_counters: true, snmp_community: "public"}]}' \
  >"$config"
chmod 0600 "$config"
if [ "$in_guest" = yes ]; then
  DEBIAN_FRONTEND=noninteractive dpkg -i "$QUORVAN_DEMO_PACKAGE"
  unit=quorvan-ai-deskwright.service
  echo "$unit: $(systemctl is-enabled $unit), $(systemctl is-active $unit), main process $(systemctl show -p MainPID --value $unit)"
  echo "its sandbox: $(systemd-analyze security $unit 2>/dev/null | tail -1)"
  if systemctl is-active --quiet $unit; then
    summary+=("sandboxed unit started by the package's postinst (dpkg -i in a booted systemd): yes")
  else
    summary+=("sandboxed unit started by the package's postinst (dpkg -i in a booted systemd): NO")
    journalctl -q -u $unit -o cat | tail -20
  fi
else
  "$build/package/postinst" configure
  "$install_root/quorvan-ai-deskwright" service start >/dev/null 2>&1 || true
  echo "service state: $(cat /run/quorvan-ai-deskwright/service.pid 2>/dev/null | awk '{print $2}')"
  summary+=("service started by the package's postinst (daemon form): yes")
fi

# The regular user of this computer, with a private runtime directory as a login would give it.
user_runtime=
if [ "$mode" = root ]; then
  useradd --create-home --shell /bin/bash demo-user >/dev/null
  user_runtime=/run/user/$(id -u demo-user)
  if [ "$in_guest" = yes ]; then
    # logind keeps the user's runtime directory and manager between the demo's sign-ins.
    loginctl enable-linger demo-user
    for _ in $(seq 100); do [ -d "$user_runtime" ] && break; sleep 0.1; done
  else
    install -d -m 0700 -o demo-user -g demo-user /run/user "$user_runtime"
    chmod 0755 /run/user
  fi
fi
# A regular user's command line with a clean environment, in USER_COMMAND: in the booted systemd
# the user signs in through PAM and logind (runuser -l), so the call comes from an active session.
user_command() {
  local command=(env -i PATH=/usr/bin:/bin HOME=/home/demo-user XDG_RUNTIME_DIR="$user_runtime" "$@")
  if [ "$in_guest" = yes ]; then
    USER_COMMAND=(runuser -l demo-user -c "$(printf '%q ' "${command[@]}")")
  else
    USER_COMMAND=(runuser -u demo-user -- "${command[@]}")
  fi
}
as_user() {
  user_command "$@"
  "${USER_COMMAND[@]}"
}
# The demo client: the installed executable with the demo's client library preloaded, so the call
# reaches the service from the one program the service answers.
client_library=$work/libquorvan-demo-client.so
demo_client() {
  as_user LD_PRELOAD="$client_library" "$install_root/quorvan-ai-deskwright" "$@"
}
# Whether the user's tray holds its single-instance lock (read from /proc/locks, never taken here).
tray_lock_held() {
  local lock="$user_runtime/quorvan_ai_deskwright_tray_$(id -u demo-user).lock" inode
  [ -e "$lock" ] || return 1
  inode=$(stat -c %i "$lock")
  grep -q ":$inode " /proc/locks
}

tray_pid=
display_up=no
if [ "$mode" = root ] && [ "${QUORVAN_DEMO_HEADLESS:-}" != 1 ] && command -v Xvfb >/dev/null; then
  say "Installation health for the regular user before the tray runs (service-check without a code)"
  as_user "$install_root/quorvan-ai-deskwright" service-check || true
  before_tray=$(jq -r '.installation.message // .error // "no answer"' \
    "/home/demo-user/.local/share/Quorvan AI Deskwright/Logs/service-check.json" 2>/dev/null || echo "no report")
  echo "$before_tray"
  summary+=("installation health before the tray runs: $before_tray")

  say "A virtual display (Xvfb) and the regular user's tray"
  # The display's socket directory is private; no lock file is left in the shared /tmp.
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  Xvfb :77 -nolock -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -S /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
  if ! kill -0 "$xvfb_pid" 2>/dev/null || [ ! -S /tmp/.X11-unix/X77 ]; then
    echo "(the virtual display did not start; the rest runs headless:)"
    cat "$work/xvfb.log"
  else
    display_up=yes
    as_user DISPLAY=:77 "$install_root/quorvan-ai-deskwright" tray >"$work/tray.out" 2>&1 &
    tray_pid=$!
    for _ in $(seq 100); do
      tray_lock_held && break
      kill -0 "$tray_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if tray_lock_held; then
    echo "the tray runs as demo-user on the virtual display"
    summary+=("the regular user's tray runs on a virtual display: yes")
  else
    echo "(the tray did not come up:)"
    cat "$work/tray.out" 2>/dev/null || true
    tray_pid=
    summary+=("the regular user's tray runs on a virtual display: no")
  fi
else
  [ "$mode" = root ] && echo "(headless run: the tray needs a display, so it does not run)"
fi

profile_synchronised=no
say "service-check $CODE as a regular user, through the local protocol"
if [ "$mode" = root ]; then
  install -m 0644 "$build/tools/libquorvan-demo-client.so" "$client_library"
  check_exit=0
  as_user "$install_root/quorvan-ai-deskwright" service-check "$CODE" || check_exit=$?
  report="/home/demo-user/.local/share/Quorvan AI Deskwright/Logs/service-check.json"
  echo "service-check exit code: $check_exit"
  jq . "$report"
  if jq -e '.health.service_state == "running"' "$report" >/dev/null; then
    summary+=("regular user reached the service through the protocol: yes")
  else
    summary+=("regular user reached the service through the protocol: NO")
  fi
  if jq -e '.installation.ready == true' "$report" >/dev/null; then
    summary+=("installation health ready for the regular user: yes")
  else
    summary+=("installation health ready for the regular user: no ($(jq -r '.installation.message // .error // "see the report"' "$report"))")
  fi
  if jq -e '.profile_loaded == true' "$report" >/dev/null; then
    profile_synchronised=yes
    summary+=("machine profile synchronised by service-check: yes")
  else
    echo "service-check did not synchronise the profile: $(jq -r '.installation.message // .error // "see the report"' "$report")"
    echo "(it synchronises only a ready installation, and ready needs the user's tray running)"

    say "Synchronising the machine profile with setup code $CODE as the regular user, through the local protocol"
    echo "(the demo client: the installed executable with the demo's client library preloaded)"
    if demo_client sync-profile "$CODE" >"$work/profile.json"; then
      echo "the service's public answer (the device token stays with the service):"
      jq . "$work/profile.json"
      profile_synchronised=yes
      summary+=("machine profile synchronised by the regular user through the protocol: yes (demo client)")
    else
      summary+=("machine profile synchronised by the regular user through the protocol: NO")
      missing+=("the machine profile (the synchronisation failed; see above)")
    fi
  fi
else
  echo "(skipped: a regular account beside root needs real root; this run is rootless)"
  missing+=("service-check and the profile synchronisation as a regular user (rootless run)")
fi

log="$state/Service/service.log"
window_setup=no
window_driver=$work/libquorvan-demo-window-driver.so
if [ -n "$tray_pid" ] && [ "$profile_synchronised" = yes ]; then
  say "The setup window on the virtual display sets the printer up, as the regular user (scripted, up to 5 min)"
  echo "(the window is the installed executable's own; the demo's script types and clicks in it)"
  shots=/home/demo-user/demo-screenshots
  install -d -o demo-user -g demo-user "$shots"
  install -m 0644 "$build/tools/libquorvan-demo-window-driver.so" "$window_driver"
  window_platform=()
  [ -n "${QUORVAN_DEMO_WINDOW_PLATFORM:-}" ] && window_platform=(QT_QPA_PLATFORM="$QUORVAN_DEMO_WINDOW_PLATFORM")
  user_command DISPLAY=:77 "${window_platform[@]}" \
    QUORVAN_DEMO_SETUP_CODE="$CODE" QUORVAN_DEMO_SCREENSHOTS="$shots" \
    LD_LIBRARY_PATH="$install_root/lib" LD_PRELOAD="$window_driver" \
    "$install_root/quorvan-ai-deskwright"
  timeout 300 "${USER_COMMAND[@]}" 2>"$work/setup-window.err" | tee "$work/setup-window.out" || true
  if grep -q '^setup window: complete$' "$work/setup-window.out"; then
    window_setup=yes
    summary+=("printer set up through the setup window on the virtual display: yes")
  else
    echo "-- the window's standard error"
    tail -20 "$work/setup-window.err"
    if [ "$in_guest" = yes ]; then
      echo "-- the service's journal"
      journalctl -u quorvan-ai-deskwright.service --no-pager -n 40 2>/dev/null || true
    fi
    summary+=("printer set up through the setup window on the virtual display: no ($(tail -1 "$work/setup-window.out" 2>/dev/null))")
  fi
  screenshot_dir=${QUORVAN_DEMO_SCREENSHOT_DIR:-$build/demo-screenshots}
  mkdir -p "$screenshot_dir"
  cp "$shots"/*.png "$screenshot_dir/" 2>/dev/null && echo "screenshots of the window's steps: $screenshot_dir/"
fi

if [ "$window_setup" = yes ]; then
  echo "(the service's own printer job stays disabled: the window has set the printer up)"
elif [ "$profile_synchronised" = yes ] || [ "$mode" = user ]; then
  [ "$mode" = user ] && echo "(rootless: the job runs without a synchronised profile, so it can report nothing)"
  say "Enabling the service's printer job and restarting the service: its first pass runs the job (up to 120 s)"
  jq '.enabled = true' "$config" >"$config.demo" && chmod 0600 "$config.demo" && mv "$config.demo" "$config"
  job_lines='Job 1 (result|skipped)'
  results_before=$(grep -Ec "$job_lines" "$log" 2>/dev/null || true)
  "$install_root/quorvan-ai-deskwright" service restart
  for _ in $(seq 240); do
    [ "$(grep -Ec "$job_lines" "$log" 2>/dev/null || true)" -gt "${results_before:-0}" ] && break
    sleep 0.5
  done
else
  echo "(the printer job stays disabled: without the synchronised profile it could report nothing)"
  missing+=("the printer job (it runs after the profile synchronisation)")
fi
echo "-- service.log"
cat "$log" 2>/dev/null || true

say "The device's address book, read through its Web Image Monitor"
wim="http://$PRINTER_ADDRESS"
jar=$work/wim.cookies
token() { grep -o 'name="wimToken" value="[^"]*"' | tail -1 | sed 's/.*value="//; s/"$//'; }
login_token=$(curl -s --max-time 5 -c "$jar" "$wim/web/guest/en/websys/webArch/authForm.cgi" | token)
curl -s --max-time 5 -b "$jar" -c "$jar" -o /dev/null \
  --data-urlencode "wimToken=$login_token" --data-urlencode "userid=$(printf admin | base64)" \
  --data-urlencode "password=$(printf '%s' "$WIM_PASSWORD" | base64)" "$wim/web/guest/en/websys/webArch/login.cgi"
list_token=$(curl -s --max-time 5 -b "$jar" "$wim/web/entry/en/address/adrsList.cgi" | token)
entries=$(curl -s --max-time 5 -b "$jar" "$wim/web/entry/en/address/adrsListLoadEntry.cgi?wimToken=$list_token" |
  grep -v '^/\*')
echo "${entries:-(no answer)}"
if [ -n "$entries" ] && [ "$entries" != "[]" ]; then
  summary+=("scan destination written into the device's address book: yes")
else
  summary+=("scan destination written into the device's address book: no")
fi
echo "-- print queues in the private CUPS"
lpstat -v 2>&1 || true
echo "-- shares in the private Samba"
testparm -s "$samba_config" 2>/dev/null | grep -A3 '^\[ScanFolder\]' || true

if [ "$mode" = root ]; then
  say "The \"scan\" repair of the new print queue, as the regular user through the local protocol"
  echo "(default settings: the job carries no scan password, so the account, the device entry and the check"
  echo " all use the service's own stored one)"
  queue=$(lpstat -v 2>/dev/null | grep -F "$PRINTER_ADDRESS" | head -n 1 | sed -n 's/^device for \([^:]*\):.*/\1/p')
  if [ -z "$queue" ]; then
    summary+=("scan repair by the regular user after setup: no (no print queue for $PRINTER_ADDRESS)")
    missing+=("the scan repair (setup created no print queue)")
  elif demo_client repair-printer "$queue" scan >"$work/scan-repair.json"; then
    jq . "$work/scan-repair.json"
    summary+=("scan repair by the regular user after setup: yes ($(jq -r .message "$work/scan-repair.json"))")
  else
    cat "$work/scan-repair.json" 2>/dev/null
    summary+=("scan repair by the regular user after setup: NO ($(jq -r '.message // empty' "$work/scan-repair.json" 2>/dev/null))")
    missing+=("a passing scan repair after setup (see above)")
  fi
fi

say "Setup result and counter report recorded at the machine center"
mc_state=$work/machine-center/state.json
recorded() { jq -e "$1 | length > 0" "$mc_state" >/dev/null 2>&1; }
if [ "$profile_synchronised" = yes ] && [ "$mode" = root ] && ! recorded .counter_reports; then
  echo "(no counter report yet: asking the service for one now, as the regular user through the protocol)"
  demo_client report-counters || true
fi
jq '{setup_results: [.setup_results[]? | {machine_code, status, message}],
     counter_reports: [.counter_reports[]? | .payload]}' "$mc_state" || true
if recorded .setup_results; then
  summary+=("setup result at the machine center: yes")
else
  summary+=("setup result at the machine center: no")
  missing+=("the setup result (see service.log above)")
fi
if recorded .counter_reports; then
  summary+=("counter report at the machine center: yes")
else
  summary+=("counter report at the machine center: no")
  missing+=("the counter report (see service.log above)")
fi

if [ "$display_up" = yes ] && [ "$profile_synchronised" = yes ]; then
  say "The support tools' counter tab on the virtual display, as the regular user (scripted, up to 2 min)"
  echo "(support-tools counter: the installed executable's own window; the demo's script waits for the service's status)"
  shots=/home/demo-user/demo-screenshots
  install -d -o demo-user -g demo-user "$shots"
  install -m 0644 "$build/tools/libquorvan-demo-window-driver.so" "$window_driver"
  window_platform=()
  [ -n "${QUORVAN_DEMO_WINDOW_PLATFORM:-}" ] && window_platform=(QT_QPA_PLATFORM="$QUORVAN_DEMO_WINDOW_PLATFORM")
  # CUPS_SERVER: the print queues a desktop session sees are the private cupsd's (in the booted
  # systemd, the system's own).
  cups_server=()
  [ -n "${CUPS_SERVER:-}" ] && cups_server=(CUPS_SERVER="$CUPS_SERVER")
  user_command DISPLAY=:77 "${window_platform[@]}" "${cups_server[@]}" \
    QUORVAN_DEMO_COUNTER_PRINTER="$PRINTER_ADDRESS" QUORVAN_DEMO_SCREENSHOTS="$shots" \
    LD_LIBRARY_PATH="$install_root/lib" LD_PRELOAD="$window_driver" \
    "$install_root/quorvan-ai-deskwright" support-tools counter
  timeout 120 "${USER_COMMAND[@]}" 2>"$work/support-counter.err" | tee "$work/support-counter.out" || true
  if grep -q '^counter tab: shown$' "$work/support-counter.out"; then
    summary+=("counter tab of the support tools shows the service's status: yes")
  else
    echo "-- the window's standard error"
    tail -20 "$work/support-counter.err"
    summary+=("counter tab of the support tools shows the service's status: no ($(tail -1 "$work/support-counter.out" 2>/dev/null))")
  fi
  screenshot_dir=${QUORVAN_DEMO_SCREENSHOT_DIR:-$build/demo-screenshots}
  mkdir -p "$screenshot_dir"
  cp "$shots"/support-counter*.png "$screenshot_dir/" 2>/dev/null || true
  [ -e "$screenshot_dir/support-counter.png" ] && echo "screenshot of the counter tab: $screenshot_dir/support-counter.png"
elif [ "$display_up" != yes ]; then
  echo "(headless run: the support tools' counter tab needs a display, so it does not open)"
else
  echo "(the support tools' counter tab does not open: without the synchronised profile there is nothing to show)"
fi

if [ -n "$tray_pid" ]; then
  say "Stopping the tray through its control port"
  answer=$({ exec 3<>/dev/tcp/127.0.0.1/48734 && printf 'SHUTDOWN\n' >&3 && timeout 2 head -n 1 <&3; } 2>/dev/null || true)
  for _ in $(seq 50); do tray_lock_held || break; sleep 0.2; done
  if tray_lock_held; then
    echo "(the tray did not stop; it ends with the demo's namespaces)"
    summary+=("tray stopped by its shutdown request: no")
  else
    echo "the tray (process ${answer:-?} in the demo's namespace) has stopped"
    summary+=("tray stopped by its shutdown request: yes")
  fi
fi

say "Stopping the service"
"$install_root/quorvan-ai-deskwright" service stop && summary+=("service stopped: yes")

if [ "$mode" = user ]; then
  missing+=("the printer job's machine-center settings (rootless: / is not root's here, so the service refuses the settings file, as it must)")
fi

say "Summary"
for line in "${summary[@]}"; do echo "  - $line"; done
if [ ${#missing[@]} -gt 0 ]; then
  echo "  Missing from this run:"
  for line in "${missing[@]}"; do echo "  - $line"; done
fi
echo "  Everything else ends with the demo's namespaces."

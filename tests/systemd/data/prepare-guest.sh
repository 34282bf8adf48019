#!/bin/bash
# Runs as root inside a booted guest (tools/booted-systemd.sh): the office this product is
# installed into. A regular user, the system's own print and file servers, a simulated Ricoh (web
# interface and SNMP agent) and the reference machine center as units of their own, the printer
# job and settings, then the built package through dpkg -i, whose postinst starts the service.
#   prepare-guest.sh PAYLOAD USER
# PAYLOAD holds the .deb, the simulators, the print model and nothing else.
set -euo pipefail
payload=$1 user=$2
MC=192.168.77.10 PRINTER=192.168.77.20 CODE=123456 MACHINE=MC-GUEST-1

useradd --create-home --shell /bin/bash "$user"

# The print model a driver package would install (no download), then the system's servers.
install -D -m 0644 "$payload/generic-pcl6.ppd" /usr/share/cups/model/quorvan-guest.ppd
systemctl start cups.service smbd.service

cat >/root/seed.json <<SEED
{"machines": [{"code": "$CODE", "machine_code": "$MACHINE", "machine_name": "Guest office printer",
  "customer_name": "Guest Customer", "machine_model": "IM C3000", "serial_number": "GUEST0001",
  "vendor": "Ricoh", "location": "Front office", "ip_address": "$PRINTER", "printer_id": 1001,
  "metadata": {"site": "guest"},
  "address_book": {"filename": "address_book.csv", "content": "name,email\nReception,reception@example.test\n"}}]}
SEED
systemd-run --quiet --unit=machine-center "$payload/machine-center" --listen "$MC:443" \
  --state-dir /var/lib/machine-center --seed /root/seed.json
systemd-run --quiet --unit=ricoh-simulator "$payload/ricoh-wim-simulator" --host "$PRINTER" --port 80 --admin-password ""
cat >/root/snmpd.conf <<SNMP
agentaddress udp:$PRINTER:161
rocommunity public
sysDescr RICOH IM C3000 1.02 / RICOH Network Printer C model
SNMP
systemd-run --quiet --unit=printer-snmp-agent /usr/sbin/snmpd -f -C -c /root/snmpd.conf -Lo
for _ in $(seq 200); do
  journalctl -q -u machine-center -o cat | grep -q '^ready ' && break
  sleep 0.1
done
origin=$(journalctl -q -u machine-center -o cat | awk '/^ready /{print $2; exit}')
[ -n "$origin" ] || { echo "the machine center did not start"; journalctl -q -u machine-center -o cat; exit 1; }

# The installation's settings and the service's printer job, as an administrator leaves them.
install -d -m 0755 /etc/quorvan-ai-deskwright
install -m 0644 /var/lib/machine-center/tls/ca.pem /etc/quorvan-ai-deskwright/machine-center-ca.pem
printf '{"machine_center_origin": "%s", "machine_center_ca_bundle": "%s"}\n' \
  "$origin" /etc/quorvan-ai-deskwright/machine-center-ca.pem >/etc/quorvan-ai-deskwright/settings.json
state="/var/lib/Quorvan AI Deskwright"
install -d -m 0755 "$state"
install -d -m 0700 "$state/Service"
jq -n --arg printer "$PRINTER" --arg origin "$origin" --arg machine "$MACHINE" '{
  enabled: true, run_on_start: true, repeat_interval_seconds: 0,
  jobs: [{printer_ip: $printer, provision_mode: "vendor_tcpip", address_book_name: "ScanFolder",
          vendor: "Ricoh", scan_password: "Guest scan 1!", probe_timeout: 4.0,
          ricoh_admin_username: "admin", ricoh_admin_password: "",
          replace_duplicate: false, force_add_duplicate: false,
          canon_admin_username: "admin", canon_admin_password: "", canon_address_type: "SMB",
          canon_address_list: "", canon_backup: true,
          machine_center_base_url: $origin, machine_center_password: "", machine_center_api_key: "",
          machine_code: $machine, report_counters: false, snmp_community: "public"}]}' \
  >"$state/Service/service_config.json"
chmod 0600 "$state/Service/service_config.json"

DEBIAN_FRONTEND=noninteractive dpkg -i "$payload"/*.deb

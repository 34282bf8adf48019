#!/usr/bin/bash
# Lets the printer reach this computer's SMB share. Reads one JSON request on standard input and
# answers one JSON result on standard output. Uses firewalld or ufw when one of them is active;
# with neither there is nothing to change.
set -u
set -o pipefail

respond() {  # success result_code
  jq -cn --argjson success "$1" --arg code "$2" '{success: $success, result_code: $code, payload: {}}'
  exit 0
}

is_private_ipv4() {
  local octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])'
  [[ "$1" =~ ^$octet\.$octet\.$octet\.$octet$ ]] || return 1
  local a b
  IFS=. read -r a b _ _ <<<"$1"
  (( a == 10 )) || (( a == 172 && b >= 16 && b <= 31 )) || (( a == 192 && b == 168 ))
}

firewalld_active() { command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; }
# firewalld's own default zone, in which a network nobody has classified lands.
DISTRIBUTION_DEFAULT_ZONE="public"

ufw_active() { command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; }

# The interface through which the printer is reached.
interface_to() { ip -o route get "$1" 2>/dev/null | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1; }

# What changed, for the administrator: a line in the system log (nothing when there is none).
report() { command -v logger >/dev/null 2>&1 && logger -t quorvan-ai-deskwright -- "$1" >/dev/null 2>&1; return 0; }

# The zone of an interface: the one it is bound to, else the default zone.
zone_of() {
  local zone
  zone=$(firewall-cmd --get-zone-of-interface="$1" 2>/dev/null) || zone=""
  [[ -n "$zone" ]] || zone=$(firewall-cmd --get-default-zone 2>/dev/null)
  [[ "$zone" =~ ^[A-Za-z0-9_-]{1,64}$ ]] || return 1
  printf '%s' "$zone"
}

# An interface left in the distribution's default zone, which stands for a public network, moves
# to the home zone. A zone anybody chose (drop, block, work, a zone of their own...) is kept.
ensure_private_zone() {
  local interface zone
  interface=$(interface_to "$1")
  [[ "$interface" =~ ^[A-Za-z0-9_.:@-]{1,64}$ ]] || respond false os_error
  zone=$(zone_of "$interface") || respond false os_error
  if [[ "$zone" != "$DISTRIBUTION_DEFAULT_ZONE" ]]; then
    report "Scan network: interface $interface stays in firewall zone $zone."
    respond true ok
  fi
  firewall-cmd --zone=home --change-interface="$interface" >/dev/null 2>&1 || respond false os_error
  firewall-cmd --permanent --zone=home --change-interface="$interface" >/dev/null 2>&1 || respond false os_error
  [[ "$(firewall-cmd --get-zone-of-interface="$interface" 2>/dev/null)" == home ]] || respond false os_error
  report "Scan network: interface $interface moved from firewall zone $zone to home."
  respond true ok
}

# Only the printer may open SMB connections to this computer, in the zone the interface is in.
ensure_firewall_firewalld() {
  local interface zone rule
  interface=$(interface_to "$1")
  [[ "$interface" =~ ^[A-Za-z0-9_.:@-]{1,64}$ ]] || respond false os_error
  zone=$(zone_of "$interface") || respond false os_error
  rule="rule family=\"ipv4\" source address=\"$1\" service name=\"samba\" accept"
  if ! firewall-cmd --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1; then
    firewall-cmd --zone="$zone" --add-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
    firewall-cmd --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
    report "Scan network: Samba from $1 allowed in firewall zone $zone."
  fi
  if ! firewall-cmd --permanent --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1; then
    firewall-cmd --permanent --zone="$zone" --add-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
    firewall-cmd --permanent --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
  fi
  respond true ok
}

ensure_firewall_ufw() {
  ufw allow proto tcp from "$1" to any port 445 comment 'Quorvan AI Deskwright scan to folder' >/dev/null 2>&1 ||
    respond false os_error
  ufw status 2>/dev/null | grep -qE "^445/tcp +ALLOW( IN)? +${1//./\\.}( |\$)" || respond false os_error
  report "Scan network: SMB from $1 allowed in ufw."
  respond true ok
}

request=$(cat) || respond false os_error
operation=$(printf '%s' "$request" | jq -er '.operation | strings') || respond false invalid_request
host=$(printf '%s' "$request" | jq -er '.printer_host | strings') || respond false invalid_request
is_private_ipv4 "$host" || respond false invalid_request

case "$operation" in
  EnsureScanNetworkProfile)
    # ufw has no network profiles; only firewalld zones can stand for one.
    if firewalld_active; then ensure_private_zone "$host"; fi
    respond true ok
    ;;
  EnsureScanFirewall)
    if firewalld_active; then ensure_firewall_firewalld "$host"; fi
    if ufw_active; then ensure_firewall_ufw "$host"; fi
    respond true ok
    ;;
  *)
    respond false invalid_request
    ;;
esac

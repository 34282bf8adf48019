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
ufw_active() { command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; }

# The interface through which the printer is reached.
interface_to() { ip -o route get "$1" 2>/dev/null | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1; }

# firewalld zones that refuse incoming connections by default stand for a public network.
ensure_private_zone() {
  local interface zone
  interface=$(interface_to "$1")
  [[ -n "$interface" ]] || respond false os_error
  zone=$(firewall-cmd --get-zone-of-interface="$interface" 2>/dev/null) || zone=$(firewall-cmd --get-default-zone) ||
    respond false os_error
  case "$zone" in
    home | work | internal | trusted) respond true ok ;;
  esac
  firewall-cmd --zone=home --change-interface="$interface" >/dev/null 2>&1 || respond false os_error
  firewall-cmd --permanent --zone=home --change-interface="$interface" >/dev/null 2>&1 || respond false os_error
  respond true ok
}

# Only the printer may open SMB connections to this computer.
ensure_firewall_firewalld() {
  local interface zone rule
  interface=$(interface_to "$1")
  zone=""
  [[ -n "$interface" ]] && zone=$(firewall-cmd --get-zone-of-interface="$interface" 2>/dev/null)
  [[ -n "$zone" ]] || zone=$(firewall-cmd --get-default-zone) || respond false os_error
  rule="rule family=\"ipv4\" source address=\"$1\" service name=\"samba\" accept"
  if ! firewall-cmd --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1; then
    firewall-cmd --zone="$zone" --add-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
  fi
  if ! firewall-cmd --permanent --zone="$zone" --query-rich-rule="$rule" >/dev/null 2>&1; then
    firewall-cmd --permanent --zone="$zone" --add-rich-rule="$rule" >/dev/null 2>&1 || respond false os_error
  fi
  respond true ok
}

ensure_firewall_ufw() {
  ufw allow proto tcp from "$1" to any port 445 comment 'Quorvan AI Deskwright scan to folder' >/dev/null 2>&1 ||
    respond false os_error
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

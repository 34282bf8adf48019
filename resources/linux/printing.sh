#!/usr/bin/bash
# Print queues through CUPS. Reads one JSON request on standard input and answers one JSON
# result on standard output. Honours CUPS_SERVER so a private scheduler can be driven.
set -u
set -o pipefail

MARKER="Quorvan AI Deskwright"

# Driver names and the CUPS model each stands for: a make-and-model text, or the model name
# "everywhere" for driverless IPP Everywhere queues.
DRIVER_MODELS=(
"Microsoft IPP Class Driver|everywhere"
"RICOH PCL6 UniversalDriver|Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
"Ricoh PCL6 Universal|Generic PCL 6/PCL XL Printer Foomatic/pxlmono"
"Canon Generic PCL6 Driver|Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
"Canon Generic Plus PS3|Generic PostScript Printer Foomatic/Postscript (recommended)"
"Pantum CM230ADN Series|Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
"Pantum CM230DN Series|Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
"Pantum CM230ADW Series|Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
)

respond() {  # success result_code payload-json
  jq -cn --argjson success "$1" --arg code "$2" --argjson payload "$3" \
    '{success: $success, result_code: $code, payload: $payload}'
  exit 0
}
fail() { respond false "$1" '{}'; }

field() { printf '%s' "$request" | jq -er --arg key "$1" '.[$key] | strings'; }

is_private_ipv4() {
  local octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])'
  [[ "$1" =~ ^$octet\.$octet\.$octet\.$octet$ ]] || return 1
  local a b
  IFS=. read -r a b _ _ <<<"$1"
  (( a == 10 )) || (( a == 172 && b >= 16 && b <= 31 )) || (( a == 192 && b == 168 ))
}

# The CUPS model of a driver name (empty when the name has no row).
model_of() {
  local row
  for row in "${DRIVER_MODELS[@]}"; do
    if [[ "${row%%|*}" == "$1" ]]; then printf '%s' "${row#*|}"; return 0; fi
  done
  return 1
}

# "ppd-name<TAB>make-and-model" for every model the scheduler offers.
installed_models() {
  lpinfo -m 2>/dev/null | sed -e 's/ /\t/'
}

# The ppd-name to pass to lpadmin for a model, from the installed list on standard input.
ppd_name_of() {
  local model="$1" name text
  while IFS=$'\t' read -r name text; do
    if [[ "$model" == "everywhere" && "$name" == "everywhere" ]] || [[ "$text" == "$model" ]]; then
      printf '%s' "$name"
      return 0
    fi
  done
  return 1
}

# CUPS refuses spaces, slashes, quotes, '?', '#', control and non-ASCII characters in a queue
# name and keeps at most 127 bytes; each refused character becomes an underscore.
cups_queue_name() {
  local name
  name=$(printf '%s' "$1" | LC_ALL=C sed -e 's/[^!-~]/_/g' -e "s#[/\\\\'\"?\#]#_#g")
  printf '%s' "${name:0:127}"
}

list_drivers() {
  local models row driver ppd drivers=()
  models=$(installed_models) || fail os_error
  [[ -n "$models" ]] || fail os_error
  for row in "${DRIVER_MODELS[@]}"; do
    driver="${row%%|*}"
    if ppd=$(ppd_name_of "${row#*|}" <<<"$models"); then drivers+=("$driver"); fi
  done
  respond true ok "$(jq -cn '{drivers: $ARGS.positional}' --args "${drivers[@]}")"
}

# Whether a queue of that exact name exists; fails when the scheduler cannot be asked.
queue_exists() {
  local names
  names=$(lpstat -e 2>/dev/null) || return 2
  grep -qxF -- "$1" <<<"$names"
}

# The queue's attributes as `lpoptions -p` lists them, space-separated on one line.
queue_attributes() { printf ' %s ' "$(lpoptions -p "$1" 2>/dev/null)"; }

# Whether the queue carries the description only this program gives its own queues.
queue_is_ours() { [[ "$(queue_attributes "$1")" == *" printer-info='$MARKER' "* ]]; }

# The queue prints to the URI, carries the marker, accepts jobs and is not stopped.
queue_is_ready() {  # queue device-uri
  local attributes
  attributes=$(queue_attributes "$1")
  [[ "$attributes" == *" device-uri=$2 "* && "$attributes" == *" printer-info='$MARKER' "* &&
     "$attributes" == *" printer-is-accepting-jobs=true "* && "$attributes" != *" printer-state=5 "* ]]
}

# A queue this run created is removed again when it cannot be finished.
abandon() {  # queue existed code
  [[ "$2" == yes ]] || lpadmin -x "$1" >/dev/null 2>&1
  fail "$3"
}

ensure_queue() {  # display-name device-uri driver-name
  local model models ppd queue existed
  model=$(model_of "$3") || fail invalid_request
  queue=$(cups_queue_name "$1")
  # A name that begins with "-" would be read as an option by the scheduler's tools, which do
  # not accept "--".
  [[ -n "$queue" && "$queue" != -* ]] || fail invalid_request
  models=$(installed_models) || fail os_error
  ppd=$(ppd_name_of "$model" <<<"$models") || fail os_error
  existed=no
  queue_exists "$queue"
  case $? in
    0) existed=yes ;;
    1) ;;
    *) fail os_error ;;
  esac
  # Another queue of that name is somebody else's: it is never modified or re-pointed.
  if [[ "$existed" == yes ]] && ! queue_is_ours "$queue"; then
    echo "Printer queue $queue exists and is not managed by Quorvan AI Deskwright." >&2
    fail queue_not_managed
  fi
  lpadmin -p "$queue" -E -v "$2" -m "$ppd" -D "$MARKER" -o printer-is-shared=false >/dev/null 2>&1 ||
    abandon "$queue" "$existed" os_error
  # The scheduler builds a driverless model from the device in the background and leaves a raw
  # queue, which cannot print, when the device does not answer: wait for the model, at most 10 s.
  if [[ "$model" == "everywhere" ]]; then
    local tries=0
    while [[ "$(queue_attributes "$queue")" == *" printer-make-and-model='Local Raw Printer' "* ]]; do
      (( ++tries > 20 )) && abandon "$queue" "$existed" os_error
      sleep 0.5
    done
  fi
  cupsenable "$queue" >/dev/null 2>&1 || abandon "$queue" "$existed" os_error
  cupsaccept "$queue" >/dev/null 2>&1 || abandon "$queue" "$existed" os_error
  # The tools' exit status alone does not prove the change: read the queue back.
  queue_is_ready "$queue" "$2" || abandon "$queue" "$existed" os_error
  respond true ok '{}'
}

request=$(cat) || fail os_error
operation=$(field operation) || fail invalid_request
printer_name=""
if printf '%s' "$request" | jq -e 'has("printer_name")' >/dev/null 2>&1; then
  printer_name=$(field printer_name) || fail invalid_request
  [[ -n "$printer_name" ]] || fail invalid_request
fi

case "$operation" in
  ListDrivers)
    list_drivers
    ;;
  EnsureVendorTcpIpPrinter)
    host=$(field printer_host) || fail invalid_request
    driver=$(field driver_name) || fail invalid_request
    is_private_ipv4 "$host" || fail invalid_request
    [[ "$driver" != "Microsoft IPP Class Driver" ]] || fail invalid_request
    ensure_queue "${printer_name:-Quorvan Printer $host}" "socket://$host:9100" "$driver"
    ;;
  EnsureIppPrinter)
    uri=$(field ipp_uri) || fail invalid_request
    driver=$(field driver_name) || fail invalid_request
    [[ "$driver" == "Microsoft IPP Class Driver" ]] || fail invalid_request
    [[ "$uri" =~ ^ipp://([0-9.]+):631/ipp/print$ ]] || fail invalid_request
    host="${BASH_REMATCH[1]}"
    is_private_ipv4 "$host" || fail invalid_request
    ensure_queue "${printer_name:-Quorvan IPP Printer $host}" "$uri" "$driver"
    ;;
  *)
    fail invalid_request
    ;;
esac

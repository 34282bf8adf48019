#!/usr/bin/bash
# Installs the Debian driver packages behind the Ricoh driver names. Reads one JSON request on
# standard input and answers one JSON result on standard output. apt verifies every package
# against the signed archive index before anything is installed.
set -u
# A package installed here gets the system's usual modes whatever the caller's file mask.
umask 022
set -o pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(foomatic-db-compressed-ppds cups-filters ghostscript)

respond() { jq -cn --argjson success "$1" --arg code "$2" '{success: $success, result_code: $code, payload: {}}'; exit 0; }

request=$(cat) || respond false os_error
operation=$(printf '%s' "$request" | jq -er '.operation | strings') || respond false invalid_request
[[ "$operation" == "InstallRicohUniversalDriver" ]] || respond false invalid_request

log=$(mktemp) || respond false os_error
trap 'rm -f -- "$log"' EXIT
if ! apt-get -q -y --no-install-recommends --download-only install "${PACKAGES[@]}" >"$log" 2>&1; then
  if ! apt-get -q update >>"$log" 2>&1 ||
    ! apt-get -q -y --no-install-recommends --download-only install "${PACKAGES[@]}" >>"$log" 2>&1; then
    if grep -qiE 'hash sum mismatch|signature|NO_PUBKEY|not signed|BADSIG' "$log"; then
      respond false driver_integrity_failed
    fi
    respond false driver_download_failed
  fi
fi
apt-get -q -y --no-install-recommends install "${PACKAGES[@]}" >>"$log" 2>&1 || respond false driver_install_failed
respond true ok

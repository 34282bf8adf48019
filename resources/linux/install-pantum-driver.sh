#!/usr/bin/bash
# Installs the Debian driver packages behind the Pantum CM230 driver names. Reads one JSON
# request on standard input and answers one JSON result on standard output.
set -u
# A package installed here gets the system's usual modes whatever the caller's file mask.
umask 022
set -o pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(foomatic-db-compressed-ppds cups-filters ghostscript)

respond() { jq -cn --argjson success "$1" --arg code "$2" '{success: $success, result_code: $code, payload: {}}'; exit 0; }

request=$(cat) || respond false os_error
operation=$(printf '%s' "$request" | jq -er '.operation | strings') || respond false invalid_request
[[ "$operation" == "InstallPantumCM230Driver" ]] || respond false invalid_request

if ! apt-get -q -y --no-install-recommends install "${PACKAGES[@]}" >/dev/null 2>&1; then
  apt-get -q update >/dev/null 2>&1 || respond false os_error
  apt-get -q -y --no-install-recommends install "${PACKAGES[@]}" >/dev/null 2>&1 || respond false os_error
fi
respond true ok

#!/usr/bin/env bash
# The demo: what this build can do on its embedded defaults.
set -euo pipefail
build=${1:-build}
exe="$build/quorvan-ai-deskwright"
echo "== Quorvan AI Deskwright $("$exe" --version)"
echo
"$exe" --help
echo
echo "== Installer product code of this version"
"$build/tools/product-code" --product-code

echo
echo "== Reference machine center: a seeded setup code answered over HTTPS with its own test CA"
mc_dir=$(mktemp -d)
"$build/tools/machine-center" --listen 127.0.0.1:0 --state-dir "$mc_dir/state" --seed-code 123456 >"$mc_dir/out" &
mc_pid=$!
trap 'kill "$mc_pid" 2>/dev/null || true; rm -rf "$mc_dir"' EXIT
for _ in $(seq 50); do grep -q '^ready ' "$mc_dir/out" && break; sleep 0.1; done
mc_url=$(awk '/^ready /{print $2}' "$mc_dir/out")
curl -sS --fail --cacert "$mc_dir/state/tls/ca.pem" "$mc_url/api/v1/deskwright/bootstrap/123456" |
  jq '{machine_code, customer_name, machine_model, vendor, address_book: .address_book.original_filename}'

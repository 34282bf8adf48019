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

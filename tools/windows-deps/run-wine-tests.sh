#!/bin/sh
# Runs the Windows build's tests under Wine: a private WINEPREFIX in the build directory, one
# persistent wineserver and a warm-up run first (otherwise Wine's background processes hold
# ctest's output pipes and every test waits for them), and the server stopped at the end.
# Arguments: the Windows build directory, then extra ctest arguments.
set -eu
BUILD=$(cd "$1" && pwd)
shift
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

"$WINESERVER" -p
trap '"$WINESERVER" -k 2>/dev/null || true' EXIT INT TERM
started=$(date +%s)
"$WINE" "$BUILD/quorvan-ai-deskwright.exe" --version >/dev/null 2>&1 </dev/null || true
echo "Wine prefix ready in $(( $(date +%s) - started )) s"

cd "$BUILD"
ctest --output-on-failure --timeout 600 "$@"

#!/usr/bin/env bash
# Builds the app and installs it for the current user: the bundle, the one folder an update
# replaces, as ~/.local/opt/tovrane-os-desktop/, and the launcher entry and icons under
# ~/.local/share. Running it again installs the current build over the previous one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
prefix="$HOME/.local/opt"

bash "$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bundle >&2
cmake --install "$build" --prefix "$prefix"
echo "installed: $prefix/tovrane-os-desktop/tovrane-os-desktop"

#!/usr/bin/env bash
# Redraws the bundle icons under icons/ from the mark: bash tools/make_icons.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
draw=${1:-$root/build}/tools/draw_mark
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
png() {  # size, output
  "$draw" rgba "$1" "$tmp/$1.raw"
  convert -size "$1x$1" -depth 8 "rgba:$tmp/$1.raw" -strip -define png:compression-level=9 "PNG32:$2"
}
mkdir -p "$root/icons"
png 32 "$root/icons/32x32.png"
png 128 "$root/icons/128x128.png"
png 256 "$root/icons/128x128@2x.png"
png 16 "$tmp/16.png"
png 48 "$tmp/48.png"
convert "$tmp/16.png" "$root/icons/32x32.png" "$tmp/48.png" "$root/icons/128x128@2x.png" \
  "$root/icons/icon.ico"
# ICNS: a header and PNG entries, 'ic07' 128 px and 'ic08' 256 px.
python3 - "$root/icons" <<'PY'
import struct, sys
folder = sys.argv[1]
entries = b''
for kind, name in ((b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png')):
    data = open(f'{folder}/{name}', 'rb').read()
    entries += kind + struct.pack('>I', len(data) + 8) + data
open(f'{folder}/icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(entries) + 8) + entries)
PY

#!/usr/bin/env bash
# Builds a release and writes what an update server publishes, into $OUT_DIR (default release/):
#   tovrane-os-desktop-<version>-linux-<arch>.tar.gz          the bundle folder, as one top-level folder
#   tovrane-os-desktop-<version>-linux-<arch>.tar.gz.minisig  its signature, bound to the version
#   latest.json                                               the feed, naming <base url>/<archive>
#
#   bash scripts/release.sh <minisign secret key> <base url>
#
# The app is built with the public key of the given secret key, so the release accepts updates
# signed like itself. Environment:
#   BUILD_DIR           the release build folder (default build-release/); set your
#                       DEFAULT_SERVER_HOST and TOVRANE_SERVER_DIR there once with cmake -D...
#   TOVRANE_VERSION     builds this version instead of the project's (a test's later release)
#   OUT_DIR             where the three files go (default release/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 <minisign secret key> <base url>" >&2
  exit 2
fi
key=$1
base=${2%/}
# The app downloads over https only; a feed naming anything else could never be installed.
case $base in
  https://?*) ;;
  *) echo "the base url must be an https address: $2" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$root/build-release}
out=${OUT_DIR:-$root/release}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -R -s "$key" -p "$work/key.pub" >&2
pubkey=$(base64 -w0 "$work/key.pub")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  -DUPDATER_PUBKEY="$pubkey" -DTOVRANE_VERSION="${TOVRANE_VERSION:-}" >&2
cmake --build "$build" --target bundle >&2
version=$(sed -n 's/^APP_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
name="tovrane-os-desktop-$version-linux-$(uname -m).tar.gz"

cmake --install "$build" --prefix "$work/stage" --component bundle >&2
# The archive's modes are the bundle's own, whatever the umask and the server folder's modes:
# folders 0755, files 0755 when their owner may run them, else 0644; and root owns everything.
bundle="$work/stage/tovrane-os-desktop"
find "$bundle" -type d -exec chmod 0755 {} +
find "$bundle" -type f -perm -u=x -exec chmod 0755 {} +
find "$bundle" -type f ! -perm -u=x -exec chmod 0644 {} +
mkdir -p "$out"
tar -C "$work/stage" --owner=0 --group=0 --numeric-owner --sort=name \
  -czf "$out/$name" tovrane-os-desktop
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "version:$version" >&2

python3 - "$out" "$name" "$version" "$base/$name" "$(uname -m)" <<'PY'
import base64, datetime, json, sys
out, name, version, url, arch = sys.argv[1:]
with open(f'{out}/{name}.minisig', 'rb') as f:
    signature = base64.b64encode(f.read()).decode()
feed = {
    'version': version,
    'pub_date': datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'),
    'platforms': {f'linux-{arch}-app': {'url': url, 'signature': signature}},
}
with open(f'{out}/latest.json', 'w') as f:
    json.dump(feed, f, indent=2)
    f.write('\n')
PY
echo "$out/$name"

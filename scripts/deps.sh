#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing
# (through sudo unless run as root). For a test run (TOVRANE_TEST_SETUP=1, as scripts/test.sh
# sets it) also the start page tests' Node modules and the privileged install test's set-up;
# building and running the app need neither, nor the npm registry.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbusmenu-gtk3-dev
  libnotify-dev
  libbrotli-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libidn2-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 at-spi2-core desktop-file-utils
  metacity weston mutter
  python3 python3-dbus python3-gi gir1.2-glib-2.0 gir1.2-atspi-2.0
  gir1.2-ayatanaappindicator3-0.1 gir1.2-gtk-3.0 libglib2.0-bin libnotify-bin
  minisign openssl ca-certificates nodejs npm procps sudo
  pkexec
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine image may bring its own Node.js; only the Debian one is installed when none runs.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  # Wait for another install that holds the package lock rather than fail at once.
  $sudo apt-get -o DPkg::Lock::Timeout=900 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y "${missing[@]}"
fi

[ "${TOVRANE_TEST_SETUP:-}" = 1 ] || exit 0
root=$(cd "$(dirname "$0")/.." && pwd)

# The start page tests' Node modules, at the versions of their lock file.
if [ ! -d "$root/tests/startpage/node_modules" ]; then
  (cd "$root/tests/startpage" && npm ci --no-audit --no-fund)
fi

# The privileged install's test runs a helper as root through sudo; its set-up acts only as root.
bash "$root/tests/privileged/setup.sh"

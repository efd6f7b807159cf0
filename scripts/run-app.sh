#!/usr/bin/env bash
# Builds the app and starts it on a fresh data folder, with the stand-in as its server program.
# With a display it runs until you quit it from the tray menu. Without one it starts a private
# Xvfb and session bus, waits until the window shows the server's page, saves a screenshot of
# it as <build>/run-app-screenshot.png, prints that path and stops the app.
# The run's folder, /tmp/tovrane-run.XXXXXX (the data folder and, without a display, the app's
# home), is removed when the app has ended; TOVRANE_KEEP_RUN=1 keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ "${RUN_APP_INSIDE:-}" = 1 ]; then
  # Inside the private session: a home of its own, so nothing of the user's settings is touched.
  run=$RUN_APP_FOLDER
  export TOVRANE_DATA="$run/data"
  export HOME="$run/home" XDG_CONFIG_HOME="$run/home/.config" XDG_DATA_HOME="$run/home/.local/share"
  export XDG_STATE_HOME="$run/home/.local/state" XDG_CACHE_HOME="$run/home/.cache"
  mkdir -p "$HOME"
  "$build/tovrane-os-desktop" 2>"$run/app.err" &
  app=$!
  trap 'kill -TERM $app 2>/dev/null || true; wait $app 2>/dev/null || true' EXIT

  # The stand-in's page records its own load once the window shows it.
  record="$TOVRANE_DATA/stand-in-record.jsonl"
  for _ in $(seq 1 600); do
    if grep -q '"event":"load"' "$record" 2>/dev/null &&
      xdotool search --onlyvisible --name '^Tovrane OS$' >/dev/null 2>&1; then
      break
    fi
    kill -0 $app 2>/dev/null || { cat "$run/app.err" >&2; exit 1; }
    sleep 0.1
  done
  if ! grep -q '"event":"load"' "$record" 2>/dev/null; then
    echo "the window did not show the server within a minute" >&2
    exit 1
  fi
  # The load is recorded as the page's script starts: take pictures until two in a row agree and
  # show more than one colour, so the saved one shows the paint that followed.
  window=$(xdotool search --onlyvisible --name '^Tovrane OS$' | head -n 1)
  import -window "$window" "$run/screenshot.png"
  for _ in $(seq 1 40); do
    sleep 0.5
    import -window "$window" "$run/next.png"
    if cmp -s "$run/screenshot.png" "$run/next.png" &&
      [ "$(identify -format %k "$run/next.png")" -gt 1 ]; then
      break
    fi
    mv "$run/next.png" "$run/screenshot.png"
  done
  mv "$run/screenshot.png" "$build/run-app-screenshot.png"
  echo "$build/run-app-screenshot.png"
  exit 0
fi

bash "$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja >/dev/null
# The build tree is laid out as the bundle: the server program at
# <build>/tovrane-server/tovrane-server, the tray's icon theme at <build>/icons.
cmake --build "$build" --target bundle >&2

run=$(mktemp -d "${TMPDIR:-/tmp}/tovrane-run.XXXXXX")
child=""
finish() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ "${TOVRANE_KEEP_RUN:-}" = 1 ]; then
    echo "kept: $run" >&2
    return
  fi
  # A server whose app was killed ends on its own a moment later; until then it may still write.
  for _ in $(seq 1 100); do
    rm -rf -- "$run" 2>/dev/null && return
    sleep 0.1
  done
  echo "could not remove $run" >&2
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  export TOVRANE_DATA="$run/data"
  echo "data folder: $TOVRANE_DATA" >&2
  "$build/tovrane-os-desktop" &
else
  # A private display and session bus; this script runs again inside them.
  RUN_APP_INSIDE=1 RUN_APP_FOLDER="$run" BUILD_DIR="$build" /usr/bin/python3 \
    "$root/tests/gui/tools/gui_support.py" bash "$0" "$@" &
fi
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"

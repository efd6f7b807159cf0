#!/usr/bin/env bash
# The app for the current user: the bundle, the one folder an update replaces, as
# ~/.local/opt/tovrane-os-desktop/, and the launcher entry and icons under ~/.local/share.
#   install-app.sh                    builds the app and installs it (again, over an older one)
#   install-app.sh --remove           removes the bundle, the launcher entry, the icons and the
#                                     app's own autostart entry; keeps settings, data and log
#   install-app.sh --remove --purge   removes the app's settings, default data folder, log and
#                                     caches as well; a data folder chosen elsewhere is kept
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
prefix="$HOME/.local/opt"
share="$HOME/.local/share"
app_id=os.tovrane.app
program_name=tovrane-os-desktop
bundle="$prefix/$program_name"

install_app() {
  bash "$root/scripts/deps.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target bundle >&2
  cmake --install "$build" --prefix "$prefix"
  echo "installed: $bundle/$program_name"
}

# An XDG base folder as GLib finds it: the variable when it holds an absolute path, else the
# default under the home folder.
xdg_folder() {
  local value=$1 fallback=$2
  if [[ $value == /* ]]; then printf '%s' "$value"; else printf '%s' "$fallback"; fi
}

remove_path() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  if ! rm -rf -- "$1"; then
    echo "could not remove $1" >&2
    exit 1
  fi
  echo "removed: $1"
}

# The Exec value the app writes into its autostart entry for a program: the path in double
# quotes with the characters the format reserves escaped, "%" doubled, then escaped as a value.
# Removal must work without a build, so this mirrors the app's own quoting rather than calling it.
exec_value() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s="\"$s\""
  s=${s//%/%%}
  s=${s//\\/\\\\}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  printf '%s' "$s"
}

# The Exec value of the entry's [Desktop Entry] group; nothing for a link or an oversized file,
# which the app never writes.
entry_exec() {
  local file=$1 line group="" key value
  [ -f "$file" ] && [ ! -L "$file" ] && [ "$(stat -c %s -- "$file")" -le 65536 ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [[ $line == \[* ]]; then
      group=$line
    elif [ "$group" = "[Desktop Entry]" ] && [[ $line == *=* ]]; then
      key=${line%%=*}
      value=${line#*=}
      key=${key#"${key%%[![:space:]]*}"}
      key=${key%"${key##*[![:space:]]}"}
      value=${value#"${value%%[![:space:]]*}"}
      value=${value%"${value##*[![:space:]]}"}
      if [ "$key" = Exec ]; then
        printf '%s' "$value"
        return 0
      fi
    fi
  done <"$file"
}

# Whether a process runs the bundle's program.
running() {
  { readlink /proc/[0-9]*/exe 2>/dev/null || true; } | grep -Fxq -e "$1" -e "$1 (deleted)"
}

# The data folder named in the settings file, when it names one by an absolute path.
chosen_data_folder() {
  [ -f "$1" ] && [ ! -L "$1" ] && command -v python3 >/dev/null || return 0
  python3 - "$1" 2>/dev/null <<'EOF' || true
import json, sys
with open(sys.argv[1], 'rb') as f:
    settings = json.loads(f.read(1 << 20))
folder = settings.get('data_dir') if isinstance(settings, dict) else (
    settings[0] if isinstance(settings, list) and settings else None)
if isinstance(folder, str) and folder.startswith('/'):
    sys.stdout.write(folder)
EOF
}

remove_app() {
  local purge=$1
  local program="$bundle/$program_name"
  # The app names itself by its canonical path, so a home reached through a link is seen too.
  local canonical
  canonical=$(realpath -m -- "$program")
  if running "$canonical"; then
    echo "Tovrane OS is running from $bundle: quit it first" >&2
    exit 1
  fi
  local config_home data_home state_home cache_home
  config_home=$(xdg_folder "${XDG_CONFIG_HOME:-}" "$HOME/.config")
  data_home=$(xdg_folder "${XDG_DATA_HOME:-}" "$HOME/.local/share")
  state_home=$(xdg_folder "${XDG_STATE_HOME:-}" "$HOME/.local/state")
  cache_home=$(xdg_folder "${XDG_CACHE_HOME:-}" "$HOME/.cache")

  # The login item is the app's own only when it starts this bundle's program: another copy's
  # entry, or one the user wrote, stays.
  local autostart="$config_home/autostart/$app_id.desktop"
  if [ -e "$autostart" ] || [ -L "$autostart" ]; then
    local exec
    exec=$(entry_exec "$autostart")
    if [ -n "$exec" ] && { [ "$exec" = "$(exec_value "$program")" ] ||
      [ "$exec" = "$(exec_value "$canonical")" ]; }; then
      remove_path "$autostart"
    else
      echo "kept: $autostart (it does not start $program)"
    fi
  fi
  remove_path "$bundle"
  # An interrupted update's folders beside the bundle hold copies of it.
  local leftover
  for leftover in "$prefix"/.tovrane-update-*; do remove_path "$leftover"; done
  remove_path "$share/applications/$app_id.desktop"
  local size
  for size in 32 128 256; do
    remove_path "$share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  done

  local app_folders=("$config_home/$app_id" "$data_home/$app_id" "$state_home/$app_id")
  if [ "$purge" != 1 ]; then
    for leftover in "${app_folders[@]}"; do
      [ -e "$leftover" ] && echo "kept: $leftover"
    done
    echo "(settings, data and log stay; --remove --purge removes them too)"
    return 0
  fi
  local chosen
  chosen=$(chosen_data_folder "$config_home/$app_id/settings.json")
  app_folders+=("$cache_home/$app_id" "$data_home/$program_name" "$cache_home/$program_name")
  for leftover in "${app_folders[@]}"; do remove_path "$leftover"; done
  # The tray's image written at run time, when the session did not end since; an update's
  # temporary folders left in the cache or temporary folder.
  local runtime
  runtime=$(xdg_folder "${XDG_RUNTIME_DIR:-}" "$cache_home")
  for leftover in "$runtime/$app_id"-* "$cache_home"/.tovrane-update-* \
    "${TMPDIR:-/tmp}"/.tovrane-update-*; do
    [ -O "$leftover" ] && remove_path "$leftover"
  done
  if [ -n "$chosen" ] && [ -e "$chosen" ]; then
    echo "kept: $chosen (the data folder you chose, with your data in it; remove it yourself" \
      "when you no longer need it)"
  fi
  return 0
}

case "$*" in
  "") install_app ;;
  --remove) remove_app 0 ;;
  "--remove --purge" | "--purge --remove") remove_app 1 ;;
  *)
    echo "usage: bash scripts/install-app.sh [--remove [--purge]]" >&2
    exit 2
    ;;
esac

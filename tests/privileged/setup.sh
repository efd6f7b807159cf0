#!/usr/bin/env bash
# Test scaffolding for the privileged install's test, run by scripts/deps.sh: a locked system user
# without a login, a folder that only root may write to, and a sudo rule that lets that user run
# as root nothing but an updater helper inside that folder, with --privileged. Idempotent, and it
# does nothing unless run as root for a test run (scripts/test.sh) or in CI.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exit 0
[ "${TOVRANE_TEST_SETUP:-}" = 1 ] || [ -n "${CI:-}" ] || exit 0

user=tovrane-test
folder=/var/lib/tovrane-pkexec-test
rules=/etc/sudoers.d/tovrane-test

id -u "$user" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
install -d -o root -g root -m 0755 "$folder"
want="Defaults:$user !use_pty
$user ALL=(root) NOPASSWD: $folder/*/tovrane-os-desktop/tovrane-updater --privileged"
if [ "$(cat "$rules" 2>/dev/null)" != "$want" ]; then
  printf '%s\n' "$want" >"$rules.tmp"
  chmod 0440 "$rules.tmp"
  visudo -cqf "$rules.tmp"
  mv "$rules.tmp" "$rules"
fi

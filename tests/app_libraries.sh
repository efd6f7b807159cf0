#!/bin/sh
# The app's process loads none of the updater's libraries: ldd on the app lists no libcurl,
# libsodium or libarchive, while its updater helper lists all three (so the names are right).
set -eu
app=$1
helper=$2
found=$(ldd "$app" | grep -E 'lib(curl|sodium|archive)\.so' || true)
if [ -n "$found" ]; then
  printf 'the app links the updater'"'"'s libraries:\n%s\n' "$found"
  exit 1
fi
for lib in libcurl libsodium libarchive; do
  if ! ldd "$helper" | grep -q "$lib\.so"; then
    echo "the updater helper does not link $lib"
    exit 1
  fi
done

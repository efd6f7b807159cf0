#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of
# its own, and runs the unit and process tests there. Undefined behaviour ends the process that
# meets it, with the report on its standard error. A bad access or a leak in any process the
# tests start (the stand-in server and the updater helper too, whose output the tests may not
# show) is reported to a file of its own, and the run fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-asan}

TOVRANE_TEST_SETUP=1 bash "$root/scripts/deps.sh"
# Debug: no link-time optimisation, and the reports name lines.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" --parallel "$(nproc)"

reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
asan=(log_path="$reports/asan" detect_leaks=1 detect_stack_use_after_return=1
  strict_string_checks=1 check_initialization_order=1)
ASAN_OPTIONS=$(IFS=:; echo "${asan[*]}")
export ASAN_OPTIONS
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd "$build"
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L 'unit|process' "$@" || status=$?
shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "== $report"
    cat "$report"
  done
  echo "sanitizer reports: ${#found[@]} (above)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

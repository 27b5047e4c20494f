#!/usr/bin/env bash
# Builds mscut and runs every check, each suite with its own CMake presets:
#   default   the Linux suite, with the kill and full-disk tests
#   windows   the Windows suite, cross-built with mingw-w64, run under wine
#   aarch64   the Linux suite but the kill test, on 64-bit ARM (the NEON
#             scan), cross-built, run under qemu-aarch64
#   s390x     the same on IBM Z, big-endian (the plain loop), under qemu-s390x
#   sanitize  the whole Linux suite under AddressSanitizer and
#             UndefinedBehaviorSanitizer, with the fuzzers
#   tsan      the lines and console tests under ThreadSanitizer
# then clang-tidy and clang-format, and the install, .deb and .zip checks.
# At the end: the time of each stage, and every skipped test with its reason.
# MSCUT_JOBS sets how many jobs build, test, lint and package at once
# (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${MSCUT_JOBS:-$(nproc 2>/dev/null || echo 2)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: MSCUT_JOBS wants a positive number, not '$jobs'" >&2; exit 2; }
# The lint and the package check read it too.
export MSCUT_JOBS=$jobs
suites=(default windows aarch64 s390x sanitize tsan)
summary=$(mktemp -d)

# Wine's server for the tests' prefix would linger a few seconds after the
# last test: it is stopped, pass or fail, so that nothing of the run outlives it.
stop_wine() {
  if [ -d build-windows/wineprefix ]; then
    WINEPREFIX="$PWD/build-windows/wineprefix" TMPDIR="$PWD/build-windows/wine-tmp" \
      wineserver -k 2>/dev/null || true
  fi
}

report() {
  local status=$?
  stop_wine
  echo
  echo "== time per stage"
  cat "$summary/times" 2>/dev/null || true
  echo "total: $SECONDS s"
  if [ -s "$summary/skipped" ]; then
    echo "== skipped tests"
    cat "$summary/skipped"
  fi
  rm -rf "$summary"
  exit "$status"
}
trap report EXIT

# Runs a stage and notes how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  printf '%-16s %5d s\n' "$name" $((SECONDS - start)) >>"$summary/times"
}

# The skipped tests of the last CTest run in a build tree, with their reasons:
# GoogleTest's GTEST_SKIP message, or the line the build's own skip prints.
skipped() {
  local suite=$1 log=$2/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  tr -d '\r' <"$log" | awk -v suite="$suite" '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; next }
    take { reason = $0; take = 0 }
    /: Skipped$/ { take = 1 }
    /^Skipped: / { reason = substr($0, 10) }
    /^Skip regular expression found in output/ { printf "%-9s %s: %s\n", suite, name, reason }
  ' >>"$summary/skipped"
}

suite() {
  local preset=$1 build
  cmake --preset "$preset" >"$summary/configure.log" || { cat "$summary/configure.log"; return 1; }
  build=$(sed -n 's/^-- Build files have been written to: //p' "$summary/configure.log")
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  skipped "$preset" "$build"
}

stage deps bash scripts/deps.sh all
for preset in "${suites[@]}"; do
  stage "$preset" suite "$preset"
done
stage lint bash scripts/lint.sh build-sanitize
stage packages bash scripts/check-package.sh build build-windows build-aarch64

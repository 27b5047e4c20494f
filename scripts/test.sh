#!/usr/bin/env bash
# Builds mscut and runs every check: the Linux suite (with the kill and
# full-disk tests), the Windows one (cross-built, run under wine) where the
# Windows build is part of the tree, the whole Linux suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer with the fuzzers, clang-tidy
# and clang-format, and the install, .deb and .zip checks.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
suites=(default)
[ -f cmake/mingw-w64.cmake ] && suites+=(windows)

# Wine's server for the tests' prefix would linger a few seconds after the
# last test: it is stopped, pass or fail, so that nothing of the run outlives it.
stop_wine() {
  if [ -d build-windows/wineprefix ]; then
    WINEPREFIX="$PWD/build-windows/wineprefix" wineserver -k 2>/dev/null || true
  fi
}
trap stop_wine EXIT

bash scripts/deps.sh "$([ ${#suites[@]} -gt 1 ] && echo all || echo linux)" checks

for preset in "${suites[@]}" sanitize; do
  echo "== ${preset}: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done

bash scripts/lint.sh build-sanitize

windows_build=
if [[ " ${suites[*]} " == *" windows "* ]]; then
  windows_build=$(cmake --preset windows 2>/dev/null | sed -n 's/^-- Build files have been written to: //p')
fi
bash scripts/check-package.sh build $windows_build

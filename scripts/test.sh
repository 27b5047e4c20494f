#!/usr/bin/env bash
# Builds mscut and runs every test suite: the Linux one, and the Windows one
# (cross-built, run under wine) where the Windows build is part of the tree.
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

bash scripts/deps.sh "$([ ${#suites[@]} -gt 1 ] && echo all || echo linux)"

for preset in "${suites[@]}"; do
  echo "== ${preset}: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
done


#!/usr/bin/env bash
# Checks the C++ sources: clang-format must leave them as they are, and
# clang-tidy (.clang-tidy) must find nothing. Needs a build tree configured by
# clang with compile commands, as the sanitize preset makes.
# Usage: scripts/lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

echo "== clang-tidy"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
# The product with every check; the tests without the static analyzer, whose
# path search through GoogleTest's macros costs most of the time.
tidy() {
  # Only the findings: not the command lines and counts of warnings in system
  # headers that clang-tidy prints for every file.
  run-clang-tidy-14 -p "$build" -quiet -j "$jobs" "$@" 2>&1 |
    { grep -v -E '^(clang-tidy-14 .*|[0-9]+ warnings? generated\.)$' || true; }
  return "${PIPESTATUS[0]}"
}
tidy "$PWD/src/"
tidy -checks='-clang-analyzer-*' "$PWD/tests/"
echo "clang-tidy: no findings"

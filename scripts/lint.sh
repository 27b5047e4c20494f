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
run-clang-tidy-14 -p "$build" -quiet -j "$jobs" "$PWD/src/"
run-clang-tidy-14 -p "$build" -quiet -j "$jobs" -checks='-clang-analyzer-*' "$PWD/tests/"

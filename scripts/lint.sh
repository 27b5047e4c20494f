#!/usr/bin/env bash
# Checks the sources: clang-format must leave the C++ as it is, and
# clang-tidy (.clang-tidy) must find nothing in it, nor shellcheck in the
# shell scripts, nor pyflakes in the Python. clang-tidy needs a build tree
# configured by clang with compile commands and the bench's helpers
# (MSCUT_BENCH), as the sanitize preset makes.
# Usage: scripts/lint.sh [build-dir]
# MSCUT_JOBS sets how many files clang-tidy reads at once (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=${MSCUT_JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

echo "== shellcheck"
git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck

echo "== pyflakes"
git ls-files -z '*.py' | xargs -0 pyflakes3

echo "== clang-tidy"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
# A tree without the bench's helpers would pass over them without a word.
grep -q '/bench/gen\.cpp"' "$build/compile_commands.json" ||
  { echo "$build has no bench helpers: configure it with -DMSCUT_BENCH=ON, as the sanitize preset does" >&2; exit 1; }
# The product and the bench's helpers with every check; the tests without
# the static analyzer, whose path search through GoogleTest's macros costs
# most of the time.
tidy() {
  # Only the findings: not the command lines and counts of warnings in system
  # headers that clang-tidy prints for every file.
  run-clang-tidy-14 -p "$build" -quiet -j "$jobs" "$@" 2>&1 |
    { grep -v -E '^(clang-tidy-14 .*|[0-9]+ warnings? generated\.)$' || true; }
  return "${PIPESTATUS[0]}"
}
tidy "$PWD/src/" "$PWD/bench/"
tidy -checks='-clang-analyzer-*' "$PWD/tests/"
echo "clang-tidy: no findings"

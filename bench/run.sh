#!/usr/bin/env bash
# mscut benchmark: time and peak memory of mscut next to the tools a user
# would otherwise reach for, on generated logs from 1 KiB to 1 GiB.
#
#   bash bench/run.sh                 # full series, 1 KiB .. 1 GiB, 5 runs each
#   bash bench/run.sh --quick         # same as --max-size 16M --runs 3
#   bash bench/run.sh --max-size 64M --runs 3
#
# Writes bench/RESULTS.md, bench/plot.png and bench/results.csv (or into
# --out DIR). Generated logs, work copies and raw hyperfine JSON live in
# $BENCH_DIR (default /tmp/mscut-bench), never in the repository; logs are
# reused across runs as long as size, seed and generator are unchanged.
#
# Environment:
#   MSCUT      mscut binary (default build/mscut, relative to the repo root;
#              built with the default CMake preset when missing)
#   BENCH_DIR  scratch directory (default /tmp/mscut-bench)
#   PYTHON     interpreter for the python3 competitor (default /usr/bin/python3)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC="$REPO/bench"

MAX_SIZE=1G
RUNS=5
SEED=42
OUT_DIR="$BENCH_SRC"

usage() {
    sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    cat <<'EOF'
Options:
  --max-size SIZE  largest log to measure: 1M 4M 16M 64M 256M 1G (default 1G)
  --runs N         timed runs per tool and size, after one warm-up (default 5)
  --seed N         generator seed (default 42)
  --quick          --max-size 16M --runs 3
  --out DIR        where RESULTS.md, plot.png, results.csv go (default bench/)
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --max-size) MAX_SIZE=${2:?}; shift 2 ;;
    --max-size=*) MAX_SIZE=${1#*=}; shift ;;
    --runs) RUNS=${2:?}; shift 2 ;;
    --runs=*) RUNS=${1#*=}; shift ;;
    --seed) SEED=${2:?}; shift 2 ;;
    --seed=*) SEED=${1#*=}; shift ;;
    --quick) MAX_SIZE=16M; RUNS=3; shift ;;
    --out) OUT_DIR=${2:?}; shift 2 ;;
    --out=*) OUT_DIR=${1#*=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
    esac
done

to_bytes() {
    local s=${1^^}
    case "$s" in
    *K) echo $((${s%K} * 1024)) ;;
    *M) echo $((${s%M} * 1024 * 1024)) ;;
    *G) echo $((${s%G} * 1024 * 1024 * 1024)) ;;
    *[0-9]) echo "$s" ;;
    *) echo "run.sh: bad size: $1" >&2; exit 2 ;;
    esac
}
MAX_BYTES=$(to_bytes "$MAX_SIZE")
[[ "$RUNS" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs wants a positive number" >&2; exit 2; }

# Byte semantics for every tool, and no locale-dependent slow paths in grep
# or sed: mscut works on bytes, so the others should too.
export LC_ALL=C

log() { printf '[bench] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- tools
APT_UPDATED=0
need() { # need COMMAND DEBIAN_PACKAGE
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        log "installing $2 (for $1)"
        if [ $APT_UPDATED = 0 ]; then apt-get update -qq >&2; APT_UPDATED=1; fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >&2
    fi
    command -v "$1" >/dev/null 2>&1 || { echo "run.sh: $1 is missing (Debian package $2)" >&2; exit 1; }
}
need hyperfine hyperfine
need gnuplot gnuplot-nox
need g++ g++
need python3 python3
need awk mawk
[ -x /usr/bin/time ] || need /usr/bin/time time

# The python3 competitor: the system interpreter when there is one. A
# version-manager shim on PATH would add its own start-up (a bash script)
# to every run and make python look slower than it is.
if [ -z "${PYTHON:-}" ]; then
    if [ -x /usr/bin/python3 ]; then
        PYTHON=/usr/bin/python3
    elif command -v pyenv >/dev/null && pyenv which python3 >/dev/null 2>&1; then
        PYTHON=$(pyenv which python3)
    else
        PYTHON=$(command -v python3)
    fi
fi

MSCUT=${MSCUT:-build/mscut}
case "$MSCUT" in /*) ;; *) MSCUT="$REPO/$MSCUT" ;; esac
if [ ! -x "$MSCUT" ]; then
    if [ "$MSCUT" = "$REPO/build/mscut" ]; then
        log "build/mscut missing: building it with the default preset"
        (cd "$REPO" && cmake --preset default >&2 && cmake --build --preset default >&2)
    fi
    [ -x "$MSCUT" ] || { echo "run.sh: mscut binary not found: $MSCUT" >&2; exit 1; }
fi

# ---------------------------------------------------------------- scratch
BENCH_DIR=${BENCH_DIR:-/tmp/mscut-bench}
DATA="$BENCH_DIR/data"
WORKD="$BENCH_DIR/work"
RAW="$BENCH_DIR/results"
mkdir -p "$BENCH_DIR/bin" "$DATA" "$WORKD" "$RAW" "$OUT_DIR"
rm -f "$RAW"/*
WORK="$WORKD/input.log"

# The generator's own hash is part of each log's name, so editing gen.cpp
# regenerates the data instead of silently reusing logs of another shape.
GEN_HASH=$(sha1sum "$BENCH_SRC/gen.cpp" | cut -c1-10)
GEN="$BENCH_DIR/bin/gen-$GEN_HASH"
if [ ! -x "$GEN" ]; then
    log "compiling the log generator"
    g++ -O2 -std=c++17 -o "$GEN.tmp" "$BENCH_SRC/gen.cpp"
    mv "$GEN.tmp" "$GEN"
fi

ALL_SIZES=(1024 1048576 4194304 16777216 67108864 268435456 1073741824)
SIZES=()
for s in "${ALL_SIZES[@]}"; do
    if [ "$s" = 1024 ] || [ "$s" -le "$MAX_BYTES" ]; then SIZES+=("$s"); fi
done

logfile() { echo "$DATA/log-g$GEN_HASH-s$SEED-$1.log"; }
for s in "${SIZES[@]}"; do
    f=$(logfile "$s")
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != "$s" ]; then
        log "generating $f"
        "$GEN" "$s" "$SEED" "$f.part"
        mv "$f.part" "$f"
    fi
done

# ---------------------------------------------------------------- sanity
# A benchmark of a tool that does the wrong job is meaningless: compare
# mscut's output on the 1 MiB log (1 KiB in a start-up-only run) with the
# python3 stand-in, which does exactly the same job. A mismatch is reported,
# not fatal, so the script can be tried with a stand-in binary.
CHECK_SIZE=1024
for s in "${SIZES[@]}"; do [ "$s" = 1048576 ] && CHECK_SIZE=$s; done
cp -f "$(logfile $CHECK_SIZE)" "$WORKD/check-ref.log"
"$PYTHON" "$BENCH_SRC/cut.py" "$WORKD/check-ref.log"
cp -f "$(logfile $CHECK_SIZE)" "$WORKD/check-mscut.log"
"$MSCUT" "$WORKD/check-mscut.log" </dev/null >/dev/null
if cmp -s "$WORKD/check-ref.log" "$WORKD/check-mscut.log"; then
    echo "yes" >"$RAW/output-check"
else
    echo "no" >"$RAW/output-check"
    log "WARNING: mscut output differs from the python3 reference on the $CHECK_SIZE-byte log"
fi
echo "$CHECK_SIZE" >>"$RAW/output-check"
rm -f "$WORKD"/check-*.log

# ---------------------------------------------------------------- commands
# Each competitor does as much of mscut's job as it reasonably can: keep
# lines with "ms", cut before the first space, write back through a
# temporary file and a rename. Commands are in shell-word form: hyperfine
# runs them without a shell (-N) and the memory pass runs them with eval.
q() { printf '%q' "$1"; }
W=$(q "$WORK")
TOOLS=(mscut "wc -l" replace "grep|cut" awk sed python3)
declare -A CMD=(
    [mscut]="$(q "$MSCUT") $W"
    ["wc -l"]="wc -l $W"
    # The floor of any rewrite: an empty file renamed over the log, which
    # costs what the file system spends on releasing the old log's blocks.
    [replace]="sh -c ': >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
    ["grep|cut"]="sh -c 'grep -a ms \"\$1\" | cut -d\" \" -f1 >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
    [awk]="sh -c 'awk -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.awk") $W"
    [sed]="sh -c 'sed -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.sed") $W"
    ["sed -i"]="sed -i -f $(q "$BENCH_SRC/cut.sed") $W"
    [python3]="$(q "$PYTHON") $(q "$BENCH_SRC/cut.py") $W"
)

{
    echo "runs=$RUNS"
    echo "seed=$SEED"
    echo "max_size=$MAX_BYTES"
    # Named relative to the repository, so that the report names no machine's folders.
    echo "mscut=${MSCUT#"$REPO"/}"
    echo "mscut_commit=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo none)"
    echo "hyperfine=$(hyperfine --version)"
    echo "python=$PYTHON ($("$PYTHON" --version 2>&1))"
    echo "gen_hash=$GEN_HASH"
    echo "command=bash bench/run.sh --max-size $MAX_SIZE --runs $RUNS --seed $SEED"
} >"$RAW/meta"

# ---------------------------------------------------------------- measure
for s in "${SIZES[@]}"; do
    src=$(logfile "$s")
    tools=("${TOOLS[@]}")
    runs=$RUNS
    if [ "$s" = 1024 ]; then
        # Start-up is a few milliseconds: many more runs for a stable median,
        # and sed -i, the one-liner mscut is compared with for start-up.
        tools+=("sed -i")
        runs=$((RUNS * 10 < 50 ? 50 : RUNS * 10))
    fi
    args=()
    for t in "${tools[@]}"; do args+=(-n "$t" "${CMD[$t]}"); done

    log "timing ${tools[*]} on $s bytes ($runs runs)"
    # The prepare step gives every run a fresh copy of the log and flushes
    # it to disk, so no run pays for the previous copy's write-back. The
    # warm-up run leaves the log hot in the page cache.
    hyperfine -N --style basic --warmup 1 --runs "$runs" \
        --prepare "sh -c 'cp -f \"\$1\" \"\$2\" && sync \"\$2\"' sh $(q "$src") $W" \
        --export-json "$RAW/time-$s.json" "${args[@]}" </dev/null >"$RAW/hyperfine-$s.txt" 2>&1 ||
        { cat "$RAW/hyperfine-$s.txt" >&2; echo "run.sh: hyperfine failed on the $s-byte log" >&2; exit 1; }

    # Peak RSS, one separate run per tool. For a pipeline this is the
    # largest single process of it.
    for t in "${tools[@]}"; do
        cp -f "$src" "$WORK" && sync "$WORK"
        eval "/usr/bin/time -f %M -o $(q "$RAW/mem.tmp") ${CMD[$t]}" </dev/null >/dev/null
        printf '%s\t%s\t%s\n' "$s" "$t" "$(tail -n 1 "$RAW/mem.tmp")" >>"$RAW/mem.tsv"
    done
done
rm -f "$WORK" "$WORK.tmp" "$RAW/mem.tmp"

# ---------------------------------------------------------------- report
python3 "$BENCH_SRC/report.py" "$RAW" "$OUT_DIR"
log "wrote $OUT_DIR/RESULTS.md, $OUT_DIR/plot.png, $OUT_DIR/results.csv"

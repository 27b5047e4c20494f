#!/usr/bin/env bash
# mscut benchmark: time and memory of mscut next to its floor (the same
# rename road with no line work) and the tools a user would otherwise reach
# for, on generated logs from 1 KiB to 1 GiB.
#
#   bash bench/run.sh                 # full series, 1 KiB .. 1 GiB, 5 runs each
#   bash bench/run.sh --update        # the same, and rewrite the results in bench/
#   bash bench/run.sh --quick         # same as --max-size 16M --runs 3
#   bash bench/run.sh --min-size 1G --tools mscut,floor --runs 3
#
# Writes RESULTS.md, plot.png and results.csv into $BENCH_DIR/results, or
# with --update into bench/ (--out DIR for any other folder). Generated logs,
# work copies and raw hyperfine JSON live in $BENCH_DIR, never in the
# repository; logs are reused across runs as long as size, seed and
# generator are unchanged.
#
# Environment:
#   MSCUT      mscut binary (default build/mscut, relative to the repo root;
#              built with the default CMake preset when missing)
#   BENCH_DIR  scratch directory (default /tmp/mscut-bench)
#   PYTHON     interpreter for the python3 competitor (default /usr/bin/python3)
set -euo pipefail
START_TIME=$(date +%s)

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_SRC="$REPO/bench"

MAX_SIZE=1G
MIN_SIZE=1K
RUNS=5
SEED=42
OUT_DIR=
UPDATE=0
ONLY=

usage() {
    sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    cat <<'EOF2'
Options:
  --max-size SIZE  largest log to measure: 1M 4M 16M 64M 256M 1G (default 1G)
  --min-size SIZE  smallest log to measure (default 1K)
  --runs N         timed runs per tool and size, after one warm-up (default 5)
  --seed N         generator seed (default 42)
  --quick          --max-size 16M --runs 3
  --tools LIST     only these tools, comma-separated (e.g. mscut,floor,wc -l);
                   a tool brings its "(2 cores)" row along
  --update         write RESULTS.md, plot.png, results.csv into bench/
  --out DIR        write them into DIR
EOF2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --max-size) MAX_SIZE=${2:?}; shift 2 ;;
    --max-size=*) MAX_SIZE=${1#*=}; shift ;;
    --min-size) MIN_SIZE=${2:?}; shift 2 ;;
    --min-size=*) MIN_SIZE=${1#*=}; shift ;;
    --runs) RUNS=${2:?}; shift 2 ;;
    --runs=*) RUNS=${1#*=}; shift ;;
    --seed) SEED=${2:?}; shift 2 ;;
    --seed=*) SEED=${1#*=}; shift ;;
    --quick) MAX_SIZE=16M; RUNS=3; shift ;;
    --tools) ONLY=${2:?}; shift 2 ;;
    --tools=*) ONLY=${1#*=}; shift ;;
    --update) UPDATE=1; shift ;;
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
MIN_BYTES=$(to_bytes "$MIN_SIZE")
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
need mawk mawk
need perl perl
need taskset util-linux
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
        (cd "$REPO" && cmake --preset default >&2 && cmake --build --preset default -j8 --target mscut >&2)
    fi
    [ -x "$MSCUT" ] || { echo "run.sh: mscut binary not found: $MSCUT" >&2; exit 1; }
fi

# ---------------------------------------------------------------- scratch
BENCH_DIR=${BENCH_DIR:-/tmp/mscut-bench}
DATA="$BENCH_DIR/data"
WORKD="$BENCH_DIR/work"
RAW="$BENCH_DIR/raw"
if [ -z "$OUT_DIR" ]; then
    if [ $UPDATE = 1 ]; then OUT_DIR="$BENCH_SRC"; else OUT_DIR="$BENCH_DIR/results"; fi
fi
mkdir -p "$BENCH_DIR/bin" "$DATA" "$WORKD" "$RAW" "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
rm -f "$RAW"/*
WORK="$WORKD/input.log"
log "results go to $OUT_DIR$([ "$OUT_DIR" = "$BENCH_SRC" ] || echo ' (--update writes them into bench/)')"

# Helper programs are named by their source's hash, so editing one rebuilds
# it, and editing gen.cpp regenerates the data instead of silently reusing
# logs of another shape.
helper() { # helper NAME [FLAG]...: compile bench/NAME.cpp once, print the binary's path
    local name=$1 hash bin
    shift
    hash=$({ cat "$BENCH_SRC/$name.cpp"; [ $# = 0 ] || echo "$*"; } | sha1sum | cut -c1-10)
    bin="$BENCH_DIR/bin/$name-$hash"
    if [ ! -x "$bin" ]; then
        log "compiling bench/$name.cpp"
        g++ -O2 -std=c++17 "$@" -o "$bin.tmp" "$BENCH_SRC/$name.cpp"
        mv "$bin.tmp" "$bin"
    fi
    echo "$bin"
}
GEN=$(helper gen)
GEN_HASH=${GEN##*-}
# Linked as mscut is, so that neither pays for loading shared libraries.
FLOOR=$(helper floor -static-pie)
MEMWATCH=$(helper memwatch)

ALL_SIZES=(1024 1048576 4194304 16777216 67108864 268435456 1073741824)
SIZES=()
for s in "${ALL_SIZES[@]}"; do
    if [ "$s" -ge "$MIN_BYTES" ] && { [ "$s" = 1024 ] || [ "$s" -le "$MAX_BYTES" ]; }; then SIZES+=("$s"); fi
done
[ ${#SIZES[@]} -gt 0 ] || { echo "run.sh: no log size between --min-size and --max-size" >&2; exit 2; }
# The 2-core rows, on the large logs only: there the line work is long
# enough to be spread over cores at all.
TWO_CORE_MIN=67108864
CHECK_SIZE=1048576

logfile() { echo "$DATA/log-g$GEN_HASH-s$SEED-$1.log"; }
for s in "${SIZES[@]}" $CHECK_SIZE; do
    f=$(logfile "$s")
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != "$s" ]; then
        log "generating $f"
        "$GEN" "$s" "$SEED" "$f.part"
        mv "$f.part" "$f"
    fi
done

# The size of the true result of each log, for the floor to write as many
# bytes. Made once per log by the awk script, which does the exact job and
# is checked against the python3 reference below.
AWK_HASH=$(sha1sum "$BENCH_SRC/cut.awk" | cut -c1-10)
result_size() {
    local f
    f="$(logfile "$1").result-$AWK_HASH"
    if [ ! -s "$f" ]; then
        log "computing the result size of the $1-byte log"
        mawk -f "$BENCH_SRC/cut.awk" "$(logfile "$1")" | wc -c >"$f.part"
        mv "$f.part" "$f"
    fi
    cat "$f"
}

# ---------------------------------------------------------------- sanity
# A benchmark of a tool that does the wrong job is meaningless: compare the
# output of mscut and of the other exact tools (perl, awk) on the 1 MiB log
# with the python3 stand-in, which does exactly the same job. A mismatch is
# reported, not fatal, so the script can be tried with a stand-in binary.
check_log=$(logfile $CHECK_SIZE)
C="$WORKD/check"
cp -f "$check_log" "$C-ref.log"
"$PYTHON" "$BENCH_SRC/cut.py" "$C-ref.log"
cp -f "$check_log" "$C-mscut.log"
"$MSCUT" "$C-mscut.log" </dev/null >/dev/null
cp -f "$check_log" "$C-perl.log"
perl -0777 -i -n "$BENCH_SRC/cut.pl" "$C-perl.log"
mawk -f "$BENCH_SRC/cut.awk" "$check_log" >"$C-awk.log"
printf 'size\t%s\n' "$CHECK_SIZE" >"$RAW/output-check"
for t in mscut perl awk; do
    if cmp -s "$C-ref.log" "$C-$t.log"; then
        printf '%s\tyes\n' "$t" >>"$RAW/output-check"
    else
        printf '%s\tno\n' "$t" >>"$RAW/output-check"
        log "WARNING: $t output differs from the python3 reference on the $CHECK_SIZE-byte log"
    fi
done
rm -f "$C"-*.log

# ---------------------------------------------------------------- commands
# Each competitor does as much of mscut's job as it reasonably can: keep
# lines with "ms", cut before the first space, write back through a
# temporary file and a rename. Commands are in shell-word form: hyperfine
# runs them without a shell (-N) and the memory pass runs them with eval.
q() { printf '%q' "$1"; }
W=$(q "$WORK")
TOOLS=(mscut floor "wc -l" replace "grep|cut" awk sed perl python3)
declare -A CMD=(
    [mscut]="$(q "$MSCUT") $W"
    # [floor] depends on the log: set per size below.
    ["wc -l"]="wc -l $W"
    # An empty file renamed over the log: what the file system spends on
    # releasing the old log's blocks, which every rewrite pays.
    [replace]="sh -c ': >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
    ["grep|cut"]="sh -c 'grep -a ms \"\$1\" | cut -d\" \" -f1 >\"\$1.tmp\" && mv \"\$1.tmp\" \"\$1\"' sh $W"
    [awk]="sh -c 'awk -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.awk") $W"
    [sed]="sh -c 'sed -f \"\$1\" \"\$2\" >\"\$2.tmp\" && mv \"\$2.tmp\" \"\$2\"' sh $(q "$BENCH_SRC/cut.sed") $W"
    ["sed -i"]="sed -i -f $(q "$BENCH_SRC/cut.sed") $W"
    [perl]="perl -0777 -i -n $(q "$BENCH_SRC/cut.pl") $W"
    [python3]="$(q "$PYTHON") $(q "$BENCH_SRC/cut.py") $W"
)
TWO_CORES=(mscut floor)

# --tools: a tool is measured when it is named; a "(2 cores)" row goes with
# its tool.
selected() {
    [ -z "$ONLY" ] && return 0
    local IFS=, t
    for t in $ONLY; do [ "$t" = "$1" ] && return 0; done
    return 1
}

repro="bash bench/run.sh"
[ $UPDATE = 0 ] || repro+=" --update"
repro+=" --max-size $MAX_SIZE --runs $RUNS --seed $SEED"
[ "$MIN_BYTES" = 1024 ] || repro+=" --min-size $MIN_SIZE"
[ -z "$ONLY" ] || repro+=" --tools '$ONLY'"
{
    echo "runs=$RUNS"
    echo "seed=$SEED"
    echo "max_size=$MAX_BYTES"
    echo "min_size=$MIN_BYTES"
    # Named relative to the repository, so that the report names no machine's folders.
    echo "mscut=${MSCUT#"$REPO"/}"
    echo "mscut_commit=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo none)"
    echo "hyperfine=$(hyperfine --version)"
    echo "python=$PYTHON ($("$PYTHON" --version 2>&1))"
    echo "perl=$(perl -e 'printf "perl %vd", $^V')"
    echo "gen_hash=$GEN_HASH"
    echo "command=$repro"
} >"$RAW/meta"

# ---------------------------------------------------------------- measure
fresh_copy() { cp -f "$1" "$WORK" && sync "$WORK"; }

for s in "${SIZES[@]}"; do
    src=$(logfile "$s")
    CMD[floor]="$(q "$FLOOR") $W $(result_size "$s")"
    tools=()
    for t in "${TOOLS[@]}"; do selected "$t" && tools+=("$t"); done
    runs=$RUNS
    if [ "$s" = 1024 ]; then
        # Start-up is a few milliseconds: many more runs for a stable median,
        # and sed -i, the one-liner mscut is compared with for start-up.
        selected "sed -i" && tools+=("sed -i")
        runs=$((RUNS * 10 < 50 ? 50 : RUNS * 10))
    fi
    if [ "$s" -ge $TWO_CORE_MIN ]; then
        for t in "${TWO_CORES[@]}"; do
            if selected "$t"; then
                CMD["$t (2 cores)"]="taskset -c 0,1 ${CMD[$t]}"
                tools+=("$t (2 cores)")
            fi
        done
    fi
    [ ${#tools[@]} -gt 0 ] || continue
    args=()
    for t in "${tools[@]}"; do args+=(-n "$t" "${CMD[$t]}"); done

    log "timing ${tools[*]} on $s bytes ($runs runs)"
    # The prepare step gives every run a fresh copy of the log and flushes
    # it to disk, so no run pays for the previous copy's write-back. The
    # copy is hot in the page cache: cp has just written it there.
    hyperfine -N --style basic --warmup 1 --runs "$runs" \
        --prepare "sh -c 'cp -f \"\$1\" \"\$2\" && sync \"\$2\"' sh $(q "$src") $W" \
        --export-json "$RAW/time-$s.json" "${args[@]}" </dev/null >"$RAW/hyperfine-$s.txt" 2>&1 ||
        { cat "$RAW/hyperfine-$s.txt" >&2; echo "run.sh: hyperfine failed on the $s-byte log" >&2; exit 1; }

    # Peak RSS, one separate run per tool. For a pipeline this is the
    # largest single process of it.
    for t in "${tools[@]}"; do
        fresh_copy "$src"
        eval "/usr/bin/time -f %M -o $(q "$RAW/mem.tmp") ${CMD[$t]}" </dev/null >/dev/null
        printf '%s\t%s\t%s\n' "$s" "$t" "$(tail -n 1 "$RAW/mem.tmp")" >>"$RAW/mem.tsv"
    done
    # Memory of its own (RssAnon, sampled while it runs) against the file's
    # pages it maps (RssFile), for mscut and the floor.
    for t in mscut floor; do
        selected "$t" || continue
        fresh_copy "$src"
        read -r anon file peak samples < <(eval "$(q "$MEMWATCH") ${CMD[$t]}" | tr -s '= ' ' ' | cut -d' ' -f2,4,6,8) || true
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$t" "$anon" "$file" "$peak" "$samples" >>"$RAW/own.tsv"
    done
done
rm -f "$WORK" "$WORK.tmp" "$RAW/mem.tmp"

# ---------------------------------------------------------------- report
python3 "$BENCH_SRC/report.py" "$RAW" "$OUT_DIR"
log "wrote $OUT_DIR/RESULTS.md, $OUT_DIR/plot.png, $OUT_DIR/results.csv"
log "took $(($(date +%s) - START_TIME)) s"

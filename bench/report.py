"""Turn the raw benchmark output of run.sh into the table, RESULTS.md,
results.csv and plot.png.

    python3 bench/report.py RAW_DIR OUT_DIR

RAW_DIR holds time-<bytes>.json (hyperfine --export-json), mem.tsv
(bytes, tool, peak RSS in KiB), meta and output-check, as run.sh leaves them.
"""

import csv
import datetime
import glob
import json
import os
import platform
import subprocess
import sys

MiB = 1024 * 1024
GiB = 1024 * MiB

# Order of rows in the table and of lines in the plot.
TOOL_ORDER = ["mscut", "wc -l", "replace", "grep|cut", "awk", "sed", "sed -i", "python3"]

# What mscut is held to.
WC_LIMIT = 4.0  # 1 GiB hot: mscut time / wc -l time
MEM_LIMIT = 1.5  # peak RSS / file size
LINEAR_LIMIT = 1.5  # slowest / fastest time per MB, 1 MiB .. 1 GiB
STARTUP_LIMIT = 1.5  # 1 KiB: mscut time / sed -i time


def size_label(n):
    if n >= GiB and n % GiB == 0:
        return f"{n // GiB} GiB"
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    if n % 1024 == 0:
        return f"{n // 1024} KiB"
    return f"{n} B"


def fmt_time(s):
    if s < 1e-3:
        return f"{s * 1e6:.0f} µs"
    if s < 1:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.3f} s"


def fmt_mem(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(value, limit):
    """'met, 22% under the limit' / 'missed by 35%'."""
    if value <= limit:
        return f"met ({(limit - value) / limit * 100:.0f}% under the limit)"
    return f"missed by {(value - limit) / limit * 100:.0f}%"


def read_meta(raw):
    meta = {}
    with open(os.path.join(raw, "meta")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    return meta


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
                break
    return {
        "cores (nproc)": subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(),
        "CPU": cpu,
        "memory": mem,
        "kernel": f"{platform.system()} {platform.release()} {platform.machine()}",
    }


def tool_version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout or ""
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "?"


def load(raw):
    """{(size, tool): {'median': s, 'runs': n, 'rss': KiB}}"""
    rows = {}
    for path in glob.glob(os.path.join(raw, "time-*.json")):
        size = int(os.path.basename(path)[5:-5])
        with open(path) as f:
            for r in json.load(f)["results"]:
                rows[(size, r["command"])] = {
                    "median": r["median"],
                    "runs": len(r["times"]),
                    "rss": None,
                }
    mem_path = os.path.join(raw, "mem.tsv")
    if os.path.exists(mem_path):
        with open(mem_path) as f:
            for line in f:
                size, tool, kib = line.rstrip("\n").split("\t")
                key = (int(size), tool)
                if key in rows and kib.strip().isdigit():
                    rows[key]["rss"] = int(kib)
    return rows


def build_table(rows):
    sizes = sorted({s for s, _ in rows})
    table = []
    for s in sizes:
        wc = rows.get((s, "wc -l"))
        for tool in TOOL_ORDER:
            r = rows.get((s, tool))
            if not r:
                continue
            table.append(
                {
                    "tool": tool,
                    "size": s,
                    "median": r["median"],
                    "ratio_wc": r["median"] / wc["median"] if wc and wc["median"] > 0 else None,
                    "rss": r["rss"],
                    "mbps": s / MiB / r["median"] if r["median"] > 0 else None,
                    "runs": r["runs"],
                }
            )
    return sizes, table


def table_lines(table, markdown):
    head = ["tool", "size", "median time", "vs wc -l", "peak RSS", "MB/s"]
    body = []
    for t in table:
        body.append(
            [
                t["tool"],
                size_label(t["size"]),
                fmt_time(t["median"]),
                f"{t['ratio_wc']:.2f}x" if t["ratio_wc"] is not None else "-",
                fmt_mem(t["rss"]) if t["rss"] is not None else "-",
                f"{t['mbps']:.1f}" if t["mbps"] is not None else "-",
            ]
        )
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * 4) + "|"]
        for row, t in zip(body, table):
            cells = [c.replace("|", "\\|") for c in row]
            if t["tool"] == "mscut":
                cells[0] = "**mscut**"
            out.append("| " + " | ".join(cells) + " |")
        return out
    widths = [max(len(h), *(len(r[i]) for r in body)) for i, h in enumerate(head)]
    out = ["  ".join(h.ljust(w) if i < 2 else h.rjust(w) for i, (h, w) in enumerate(zip(head, widths)))]
    prev = None
    for row, t in zip(body, table):
        if prev is not None and t["size"] != prev:
            out.append("")
        out.append("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
        prev = t["size"]
    return out


def targets(rows, sizes):
    """List of (target, measured, limit, verdict) for the mscut targets."""
    res = []
    big = [s for s in sizes if s >= MiB]
    largest = max(big) if big else None

    # 1. 1 GiB, hot: mscut vs wc -l.
    name = "1 GiB log, hot in page cache: mscut time vs `wc -l`"
    if (GiB, "mscut") in rows and (GiB, "wc -l") in rows:
        v = rows[(GiB, "mscut")]["median"] / rows[(GiB, "wc -l")]["median"]
        res.append((name, f"{v:.2f}x", f"≤ {WC_LIMIT:g}x", verdict(v, WC_LIMIT)))
    elif largest and (largest, "mscut") in rows and (largest, "wc -l") in rows:
        v = rows[(largest, "mscut")]["median"] / rows[(largest, "wc -l")]["median"]
        res.append(
            (
                name,
                f"{v:.2f}x at {size_label(largest)}",
                f"≤ {WC_LIMIT:g}x",
                f"not measured (no 1 GiB run); at {size_label(largest)}: {verdict(v, WC_LIMIT)}",
            )
        )
    else:
        res.append((name, "-", f"≤ {WC_LIMIT:g}x", "not measured"))

    # 2. Peak memory, judged on the largest log (where it matters; on small
    #    logs a process's fixed start-up footprint dominates).
    name = "peak memory vs file size (largest log of the run)"
    if largest and (largest, "mscut") in rows and rows[(largest, "mscut")]["rss"] is not None:
        v = rows[(largest, "mscut")]["rss"] * 1024 / largest
        per_size = ", ".join(
            f"{size_label(s)}: {rows[(s, 'mscut')]['rss'] * 1024 / s:.2f}x"
            for s in big
            if (s, "mscut") in rows and rows[(s, "mscut")]["rss"] is not None
        )
        note = "" if largest == GiB else " (no 1 GiB run)"
        res.append(
            (
                name,
                f"{v:.2f}x at {size_label(largest)}{note}; per size: {per_size}",
                f"≤ {MEM_LIMIT:g}x",
                verdict(v, MEM_LIMIT),
            )
        )
    else:
        res.append((name, "-", f"≤ {MEM_LIMIT:g}x", "not measured"))

    # 3. Linear: time per MB across 1 MiB .. 1 GiB.
    name = "linear: mscut time per MB, slowest vs fastest size, 1 MiB to 1 GiB"
    per_mb = {s: rows[(s, "mscut")]["median"] / (s / MiB) for s in big if (s, "mscut") in rows}
    if len(per_mb) >= 2:
        v = max(per_mb.values()) / min(per_mb.values())
        detail = ", ".join(f"{size_label(s)}: {fmt_time(t)}/MB" for s, t in sorted(per_mb.items()))
        note = "" if GiB in per_mb else f" (only up to {size_label(max(per_mb))})"
        res.append(
            (name, f"{v:.2f}x{note}; {detail}", f"≤ {LINEAR_LIMIT:g}x", verdict(v, LINEAR_LIMIT))
        )
    else:
        res.append((name, "-", f"≤ {LINEAR_LIMIT:g}x", "not measured (needs two sizes)"))

    # 4. Start-up on 1 KiB: mscut vs sed -i.
    name = "start-up, 1 KiB log: mscut time vs `sed -i`"
    if (1024, "mscut") in rows and (1024, "sed -i") in rows:
        a, b = rows[(1024, "mscut")]["median"], rows[(1024, "sed -i")]["median"]
        v = a / b
        res.append(
            (
                name,
                f"{v:.2f}x ({fmt_time(a)} vs {fmt_time(b)})",
                f"≤ {STARTUP_LIMIT:g}x",
                verdict(v, STARTUP_LIMIT),
            )
        )
    else:
        res.append((name, "-", f"≤ {STARTUP_LIMIT:g}x", "not measured"))
    return res


def write_csv(path, table):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["tool", "size_bytes", "median_s", "ratio_to_wc", "peak_rss_kib", "mb_per_s", "runs"])
        for t in table:
            w.writerow(
                [
                    t["tool"],
                    t["size"],
                    f"{t['median']:.6f}",
                    f"{t['ratio_wc']:.4f}" if t["ratio_wc"] is not None else "",
                    t["rss"] if t["rss"] is not None else "",
                    f"{t['mbps']:.2f}" if t["mbps"] is not None else "",
                    t["runs"],
                ]
            )


def write_plot(path, raw, table, sizes):
    tools = [t for t in TOOL_ORDER if any(r["tool"] == t for r in table)]
    plots = []
    for i, tool in enumerate(tools):
        dat = os.path.join(raw, f"plot-{i}.dat")
        with open(dat, "w") as f:
            for t in table:
                if t["tool"] == tool:
                    f.write(f"{t['size'] / MiB} {t['median']}\n")
        style = "linespoints lw 3 pt 7 ps 1.2" if tool == "mscut" else "linespoints lw 1.5 pt 7 ps 0.8"
        plots.append(f"'{dat}' using 1:2 with {style} title '{tool}'")
    tics = ", ".join(f"'{size_label(s).replace(' ', '')}' {s / MiB}" for s in sizes)
    script = f"""
set terminal pngcairo size 1000,700 font 'sans,11'
set output '{path}'
set title 'mscut and common tools: median wall time vs log size (hot page cache)'
set logscale xy
set xlabel 'log size'
set ylabel 'median wall time (s)'
set xtics ({tics})
set format y '10^{{%L}}'
set grid xtics ytics mytics
set key top left
plot {", ".join(plots)}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    raw, out = sys.argv[1], sys.argv[2]
    meta = read_meta(raw)
    rows = load(raw)
    if not rows:
        sys.exit("report.py: no results in " + raw)
    sizes, table = build_table(rows)
    checks = targets(rows, sizes)

    with open(os.path.join(raw, "output-check")) as f:
        same, check_size = (f.read().split() + ["?", "?"])[:2]

    print("\n".join(table_lines(table, markdown=False)))
    print()
    for name, measured, limit, v in checks:
        print(f"- {name}: {measured} (limit {limit}): {v}")
    if same != "yes":
        print(f"\nWARNING: mscut output did not match the python3 reference ({check_size}-byte log)")

    write_csv(os.path.join(out, "results.csv"), table)
    write_plot(os.path.join(out, "plot.png"), raw, table, sizes)

    m = machine()
    full = meta.get("max_size") == str(GiB)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md = []
    md.append("# mscut benchmark results")
    md.append("")
    md.append(
        f"Generated by `bash bench/run.sh` on {now}"
        + ("" if full else f" — **reduced run**, largest log {size_label(int(meta['max_size']))}")
        + f". Re-run with `{meta.get('command', 'bash bench/run.sh')}`."
    )
    md.append("")
    md.append("## Machine")
    md.append("")
    for k, v in m.items():
        md.append(f"- {k}: {v}")
    md.append(f"- mscut: `{meta.get('mscut')}` (repo HEAD {meta.get('mscut_commit')} at the time of the run)")
    md.append(
        "- tools: "
        + "; ".join(
            [
                meta.get("hyperfine", "?"),
                tool_version(["wc", "--version"]),
                tool_version(["grep", "--version"]),
                tool_version(["sed", "--version"]),
                "mawk " + (tool_version(["awk", "-W", "version"]).split()[1:2] or ["?"])[0],
                meta.get("python", "python3 ?"),
            ]
        )
    )
    md.append("")
    md.append("## Method")
    md.append("")
    md.append(
        f"- Logs made by `bench/gen.cpp` with seed {meta.get('seed')}: lines of 10 to 80 bytes, "
        "about 55% LF, 30% CR LF and 15% lone CR line ends, a third of the lines holding `ms` "
        "(`took 12ms`, `rtt=3 ms`, `latency_ms=45`...), some indented or tab-separated, some "
        "kept lines with no space at all."
    )
    md.append(
        f"- Time: hyperfine, no shell (`-N`), 1 warm-up run then {meta.get('runs')} timed runs per "
        "tool and size (10x as many, at least 50, on the 1 KiB log); the median is reported. Before every run "
        "a fresh copy of the log is made and flushed to disk (not counted), so each tool rewrites an "
        "untouched file that is hot in the page cache. Times include writing the result into the "
        "page cache, not its write-back to disk."
    )
    md.append(
        "- Peak RSS: one separate run per tool and size under `/usr/bin/time`; for a pipeline "
        "it is the largest single process in it."
    )
    md.append("- All tools run with `LC_ALL=C`.")
    md.append("- Competitors, each rewriting the file through a temporary file and a rename:")
    md.append("  - `wc -l FILE`: the floor, reading the file once and counting LFs;")
    md.append(
        "  - `replace`: an empty file renamed over the log, doing no work on it: what every "
        "rewrite pays the file system for releasing the old log's blocks, which `wc -l` does not;"
    )
    md.append(
        "  - `grep|cut`: `grep -a ms FILE | cut -d' ' -f1`; it splits on LF only and keeps LF "
        "ends, and a kept line with no space stays whole;"
    )
    md.append("  - `awk`: `bench/cut.awk` (mawk), the exact job: splits on CR LF, LF and lone CR and writes CR LF;")
    md.append(
        "  - `sed`: `sed -f bench/cut.sed`, splits on LF only, so lone-CR lines are not separated;"
    )
    md.append("  - `sed -i`: the same script in place, on the 1 KiB log only, for start-up;")
    md.append("  - `python3`: `bench/cut.py`, the exact job too; it reads the whole log into memory.")
    md.append(
        f"- Output check: mscut's result on the {size_label(int(check_size)) if check_size.isdigit() else check_size} "
        f"log {'matches' if same == 'yes' else '**does not match**'} the python3 reference."
    )
    md.append("")
    md.append("## Results")
    md.append("")
    md.extend(table_lines(table, markdown=True))
    md.append("")
    md.append("`vs wc -l`: median time divided by that of `wc -l` on the same log. MB = 2^20 bytes.")
    md.append("")
    md.append("![median time vs log size](plot.png)")
    md.append("")
    md.append("## Targets for mscut")
    md.append("")
    md.append("| target | measured | limit | verdict |")
    md.append("|---|---|---|---|")
    for name, measured, limit, v in checks:
        md.append("| " + " | ".join(c.replace("|", "\\|") for c in (name, measured, limit, v)) + " |")
    md.append("")
    floor = [s for s in sizes if (s, "replace") in rows and (s, "wc -l") in rows and (s, "mscut") in rows]
    if floor:
        s = max(floor)
        wc, rep, ms = (rows[(s, t)]["median"] for t in ("wc -l", "replace", "mscut"))
        md.append("### Where the time goes")
        md.append("")
        md.append(
            f"On the {size_label(s)} log, merely renaming an empty file over the log (`replace`) takes "
            f"{fmt_time(rep)}, {rep / wc:.2f}x the time of `wc -l`: that is the file system releasing "
            "the old log's blocks, which every rewrite pays and `wc -l` does not. mscut also flushes "
            "the new content to disk before it takes the log's place, so that a crash cannot leave a "
            "half-written file. What mscut spends beyond the replace is "
            f"{fmt_time(ms - rep)}, {(ms - rep) / wc:.2f}x `wc -l`: reading, splitting, filtering "
            "and writing the result, and that flush."
        )
        md.append("")
        md.append(
            "Small logs are ruled by fixed costs that do not shrink with the log: starting the "
            "process and flushing the file and its folder to disk; `replace` alone takes longer "
            "than mscut does on the 1 MiB log. That is why time per MB falls as logs grow."
        )
        md.append("")
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()

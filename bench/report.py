"""Turn the raw benchmark output of run.sh into the table, RESULTS.md,
results.csv and plot.png.

    python3 bench/report.py RAW_DIR OUT_DIR

RAW_DIR holds time-<bytes>.json (hyperfine --export-json), mem.tsv
(bytes, tool, peak RSS in KiB), own.tsv (bytes, tool, largest RssAnon,
largest RssFile, peak RSS in KiB, samples), meta and output-check, as run.sh
leaves them.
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
TOOL_ORDER = [
    "mscut",
    "mscut (2 cores)",
    "floor",
    "floor (2 cores)",
    "wc -l",
    "replace",
    "grep|cut",
    "awk",
    "sed",
    "sed -i",
    "perl",
    "python3",
]
TWO = " (2 cores)"

# What mscut is held to.
FLOOR_LIMIT = 1.25  # 1 GiB hot: mscut time / floor time, all cores
FLOOR2_LIMIT = 1.6  # the same, both on two cores (taskset -c 0,1)
STARTUP_LIMIT = 1.0  # 1 KiB: mscut time / sed -i time
MEM_LIMIT = 1.5  # peak RSS / file size, 1 GiB
OWN_LIMIT = 0.5  # largest RssAnon / file size, 1 GiB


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
    """{(size, tool): {'median': s, 'runs': n, 'rss': KiB, 'own': KiB, 'mapped': KiB}}"""
    rows = {}
    for path in glob.glob(os.path.join(raw, "time-*.json")):
        size = int(os.path.basename(path)[5:-5])
        with open(path) as f:
            for r in json.load(f)["results"]:
                rows[(size, r["command"])] = {
                    "median": r["median"],
                    "runs": len(r["times"]),
                    "rss": None,
                    "own": None,
                    "mapped": None,
                }
    mem_path = os.path.join(raw, "mem.tsv")
    if os.path.exists(mem_path):
        with open(mem_path) as f:
            for line in f:
                size, tool, kib = line.rstrip("\n").split("\t")
                key = (int(size), tool)
                if key in rows and kib.strip().isdigit():
                    rows[key]["rss"] = int(kib)
    own_path = os.path.join(raw, "own.tsv")
    if os.path.exists(own_path):
        with open(own_path) as f:
            for line in f:
                size, tool, anon, mapped, _peak, samples = line.rstrip("\n").split("\t")
                key = (int(size), tool)
                # No sample at all: the run was over before the first reading.
                if key in rows and anon.isdigit() and samples.isdigit() and int(samples) > 0:
                    rows[key]["own"] = int(anon)
                    rows[key]["mapped"] = int(mapped)
    return rows


def floor_of(rows, size, tool):
    """The floor row a tool's time is held against: the 2-core floor for a
    2-core row, the floor on all cores otherwise."""
    if tool.endswith(TWO) and (size, "floor" + TWO) in rows:
        return rows[(size, "floor" + TWO)]
    return rows.get((size, "floor"))


def ratio(r, base):
    return r["median"] / base["median"] if base and base["median"] > 0 else None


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
                    "ratio_floor": ratio(r, floor_of(rows, s, tool)),
                    "ratio_wc": ratio(r, wc),
                    "rss": r["rss"],
                    "own": r["own"],
                    "mbps": s / MiB / r["median"] if r["median"] > 0 else None,
                    "runs": r["runs"],
                }
            )
    return sizes, table


def table_lines(table, markdown):
    head = ["tool", "size", "median time", "vs floor", "vs wc -l", "peak RSS", "own memory", "MB/s"]
    body = []
    for t in table:
        body.append(
            [
                t["tool"],
                size_label(t["size"]),
                fmt_time(t["median"]),
                f"{t['ratio_floor']:.2f}x" if t["ratio_floor"] is not None else "-",
                f"{t['ratio_wc']:.2f}x" if t["ratio_wc"] is not None else "-",
                fmt_mem(t["rss"]) if t["rss"] is not None else "-",
                fmt_mem(t["own"]) if t["own"] is not None else "-",
                f"{t['mbps']:.1f}" if t["mbps"] is not None else "-",
            ]
        )
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * 6) + "|"]
        for row, t in zip(body, table):
            cells = [c.replace("|", "\\|") for c in row]
            if t["tool"].startswith("mscut"):
                cells[0] = f"**{cells[0]}**"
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


def at_gib(rows, sizes, measure, limit, fmt):
    """Judge a 1 GiB target. measure(size) gives (value, detail) or None.
    Without a 1 GiB run, the largest log that has the figure stands in, and
    the target counts as not measured."""
    lim = f"≤ {limit:g}x"
    got = measure(GiB) if GiB in sizes else None
    if got is not None:
        v, detail = got
        return fmt(v) + detail, lim, verdict(v, limit)
    for s in sorted((s for s in sizes if s >= MiB), reverse=True):
        got = measure(s)
        if got is not None:
            v, detail = got
            return (
                f"{fmt(v)} at {size_label(s)}{detail}",
                lim,
                f"not measured (no 1 GiB run); at {size_label(s)}: {verdict(v, limit)}",
            )
    return "-", lim, "not measured"


def targets(rows, sizes):
    """List of (target, measured, limit, verdict) for the mscut targets."""
    res = []

    def times(s, a, b):
        if (s, a) not in rows or (s, b) not in rows:
            return None
        ta, tb = rows[(s, a)]["median"], rows[(s, b)]["median"]
        return ta / tb, f" ({fmt_time(ta)} vs {fmt_time(tb)})"

    def per_file(s, key):
        kib = rows[(s, "mscut")][key] if (s, "mscut") in rows else None
        return None if kib is None else (kib * 1024 / s, f" ({fmt_mem(kib)})")

    def x(v):
        return f"{v:.2f}x"

    res.append(
        ("1 GiB log, hot and flushed: mscut wall time vs the floor, all cores",)
        + at_gib(rows, sizes, lambda s: times(s, "mscut", "floor"), FLOOR_LIMIT, x)
    )
    res.append(
        ("1 GiB log, two cores (`taskset -c 0,1`): mscut vs the floor, both on those two cores",)
        + at_gib(rows, sizes, lambda s: times(s, "mscut" + TWO, "floor" + TWO), FLOOR2_LIMIT, x)
    )
    name = "start-up, 1 KiB log: mscut time vs `sed -i`"
    got = times(1024, "mscut", "sed -i")
    if got:
        res.append((name, x(got[0]) + got[1], f"≤ {STARTUP_LIMIT:g}x", verdict(got[0], STARTUP_LIMIT)))
    else:
        res.append((name, "-", f"≤ {STARTUP_LIMIT:g}x", "not measured"))
    res.append(
        ("1 GiB log: mscut peak RSS vs file size",)
        + at_gib(rows, sizes, lambda s: per_file(s, "rss"), MEM_LIMIT, x)
    )
    res.append(
        ("1 GiB log: mscut memory of its own (largest RssAnon) vs file size",)
        + at_gib(rows, sizes, lambda s: per_file(s, "own"), OWN_LIMIT, x)
    )
    return res


def write_csv(path, table):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(
            [
                "tool",
                "size_bytes",
                "median_s",
                "ratio_to_floor",
                "ratio_to_wc",
                "peak_rss_kib",
                "own_kib",
                "mb_per_s",
                "runs",
            ]
        )
        for t in table:
            w.writerow(
                [
                    t["tool"],
                    t["size"],
                    f"{t['median']:.6f}",
                    f"{t['ratio_floor']:.4f}" if t["ratio_floor"] is not None else "",
                    f"{t['ratio_wc']:.4f}" if t["ratio_wc"] is not None else "",
                    t["rss"] if t["rss"] is not None else "",
                    t["own"] if t["own"] is not None else "",
                    f"{t['mbps']:.2f}" if t["mbps"] is not None else "",
                    t["runs"],
                ]
            )


# mscut in red, its floor in black, a 2-core row dashed in its tool's
# colour; every other tool a colour of its own.
THIN = "lw 1.5 pt 7 ps 0.8 lc rgb "
STYLES = {
    "mscut": "lw 3 pt 7 ps 1.2 lc rgb '#d62728'",
    "mscut" + TWO: "lw 2 pt 6 ps 1.2 dt 2 lc rgb '#d62728'",
    "floor": "lw 2.5 pt 5 ps 1 lc rgb '#000000'",
    "floor" + TWO: "lw 1.5 pt 4 ps 1 dt 2 lc rgb '#000000'",
    "wc -l": THIN + "'#7f7f7f'",
    "replace": THIN + "'#17becf'",
    "grep|cut": THIN + "'#1f77b4'",
    "awk": THIN + "'#2ca02c'",
    "sed": THIN + "'#9467bd'",
    "sed -i": "pt 9 ps 1.2 lc rgb '#9467bd'",
    "perl": THIN + "'#8c564b'",
    "python3": THIN + "'#ff7f0e'",
}


def write_plot(path, raw, table, sizes):
    tools = [t for t in TOOL_ORDER if any(r["tool"] == t for r in table)]
    plots = []
    for i, tool in enumerate(tools):
        dat = os.path.join(raw, f"plot-{i}.dat")
        with open(dat, "w") as f:
            for t in table:
                if t["tool"] == tool:
                    f.write(f"{t['size'] / MiB} {t['median']}\n")
        style = STYLES.get(tool, "lw 1.5 pt 7 ps 0.8")
        plots.append(f"'{dat}' using 1:2 with linespoints {style} title '{tool}'")
    tics = ", ".join(f"'{size_label(s).replace(' ', '')}' {s / MiB}" for s in sizes)
    script = f"""
set terminal pngcairo size 1000,700 font 'sans,11'
set output '{path}'
set title 'mscut, its floor and common tools: median wall time vs log size (hot page cache)'
set logscale xy
set xlabel 'log size'
set ylabel 'median wall time (s)'
set xrange [{sizes[0] / MiB / 2}:{sizes[-1] / MiB * 2}]
set xtics ({tics})
set format y '10^{{%L}}'
set grid xtics ytics mytics
set key top left
plot {", ".join(plots)}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def read_checks(raw):
    """({tool: True/False}, size) from output-check."""
    checks, size = {}, "?"
    with open(os.path.join(raw, "output-check")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("\t")
            if k == "size":
                size = v
            else:
                checks[k] = v == "yes"
    return checks, size


def main():
    raw, out = sys.argv[1], sys.argv[2]
    meta = read_meta(raw)
    rows = load(raw)
    if not rows:
        sys.exit("report.py: no results in " + raw)
    sizes, table = build_table(rows)
    checks = targets(rows, sizes)
    matches, check_size = read_checks(raw)
    check_label = size_label(int(check_size)) if check_size.isdigit() else check_size

    print("\n".join(table_lines(table, markdown=False)))
    print()
    for name, measured, limit, v in checks:
        print(f"- {name}: {measured} (limit {limit}): {v}")
    for tool, ok in matches.items():
        if not ok:
            print(f"\nWARNING: {tool} output did not match the python3 reference ({check_label} log)")

    write_csv(os.path.join(out, "results.csv"), table)
    write_plot(os.path.join(out, "plot.png"), raw, table, sizes)

    m = machine()
    full = meta.get("max_size") == str(GiB) and meta.get("min_size", "1024") == "1024"
    reduced = []
    if meta.get("max_size") != str(GiB):
        reduced.append(f"largest log {size_label(int(meta['max_size']))}")
    if meta.get("min_size", "1024") != "1024":
        reduced.append(f"smallest log {size_label(int(meta['min_size']))}")
    if "--tools" in meta.get("command", ""):
        reduced.append("some tools only")
        full = False
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md = []
    md.append("# mscut benchmark results")
    md.append("")
    md.append(
        f"Generated by `bash bench/run.sh` on {now}"
        + ("" if full else " — **reduced run**, " + ", ".join(reduced))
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
                meta.get("perl", "perl ?"),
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
        "tool and size (10x as many, at least 50, on the 1 KiB log); the median is reported. Before "
        "every run a fresh copy of the log is made and flushed to disk with `sync` (not counted), so "
        "each tool rewrites an untouched file that is on disk and hot in the page cache. Times "
        "include writing the result into the page cache; mscut and the floor also flush it to disk, "
        "the other tools do not."
    )
    md.append(
        "- Two cores: mscut and the floor also run under `taskset -c 0,1` on the logs of 64 MiB "
        "and more, as the rows `mscut (2 cores)` and `floor (2 cores)`. The floor uses one core "
        "in any case: its 2-core row shows only what `taskset` adds and the noise."
    )
    md.append(
        "- Peak RSS: one separate run per tool and size under `/usr/bin/time`; for a pipeline "
        "it is the largest single process in it. It counts the pages of a mapped file, which belong "
        "to the page cache and are there whether the tool runs or not."
    )
    md.append(
        "- Own memory: mscut and the floor run once more under `bench/memwatch.cpp`, which reads "
        "`/proc/PID/status` about every millisecond while the run lasts and keeps the largest "
        "`RssAnon`: memory of the process's own (heap, stacks, and the pages of its private file "
        "mapping that it wrote to), not the file's pages it merely mapped (`RssFile`). A peak "
        "shorter than a millisecond can slip between two readings, and a run shorter than one "
        "may have no reading at all (shown as -). Peak RSS minus own memory is, roughly, the log's pages, "
        "which a tool that reads the file through a mapping holds without costing memory."
    )
    md.append("- All tools run with `LC_ALL=C`.")
    md.append("- The tools, each rewriting the file through a temporary file and a rename:")
    md.append(
        "  - `floor` (`bench/floor.cpp`): mscut's rename road with no line work. It maps the log "
        "as mscut does and faults every page of it in (one load per page), writes as many bytes "
        "as mscut's real result has (a prefix of the log) into an unnamed file beside it "
        "(`O_TMPFILE`), flushes it (`fsync`), names it (`linkat` of `/proc/self/fd/N`), renames "
        "it over the log and flushes the folder: the same system calls in the same order. The "
        "result size comes from the awk script, once per log. What mscut takes beyond the floor "
        "is its reading, splitting and filtering of lines;"
    )
    md.append("  - `wc -l FILE`: reads the file once and counts LFs; no writing at all;")
    md.append(
        "  - `replace`: an empty file renamed over the log, doing no work on it: what every "
        "rewrite pays the file system for releasing the old log's blocks;"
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
    md.append(
        "  - `perl`: `perl -0777 -i -n bench/cut.pl`, in place, the exact job: the whole file "
        "as one record, walked line by line on CR LF, LF and lone CR;"
    )
    md.append("  - `python3`: `bench/cut.py`, the exact job too; it reads the whole log into memory.")
    if matches:
        md.append(
            f"- Output check, on the {check_label} log, against the python3 reference: "
            + "; ".join(f"{t} {'matches' if ok else '**does not match**'}" for t, ok in matches.items())
            + "."
        )
    md.append("")
    md.append("## Results")
    md.append("")
    md.extend(table_lines(table, markdown=True))
    md.append("")
    md.append(
        "`vs floor`: median time divided by that of the floor on the same log (a 2-core row by "
        "the 2-core floor's). `vs wc -l`: the same against `wc -l`. `own memory`: largest "
        "`RssAnon`, for mscut and the floor. MB = 2^20 bytes."
    )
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
    md.extend(where_the_time_goes(rows, sizes))
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write("\n".join(md))


def where_the_time_goes(rows, sizes):
    both = [s for s in sizes if (s, "floor") in rows and (s, "mscut") in rows]
    if not both:
        return []
    s = max(both)
    ms, fl = rows[(s, "mscut")]["median"], rows[(s, "floor")]["median"]
    md = ["### Where the time goes", ""]
    text = (
        f"On the {size_label(s)} log the floor takes {fmt_time(fl)}: mapping the log and faulting "
        "its pages in, writing the result's bytes and flushing them to disk, the rename, and the "
        "file system releasing the old log's blocks"
    )
    if (s, "replace") in rows:
        text += f" (renaming an empty file over the log alone, `replace`, takes {fmt_time(rows[(s, 'replace')]['median'])})"
    text += (
        f". mscut takes {fmt_time(ms)}, {fmt_time(ms - fl)} beyond the floor: that is its line "
        "work, reading every byte, splitting and filtering the lines and building the result."
    )
    if (s, "mscut" + TWO) in rows and (s, "floor" + TWO) in rows:
        ms2, fl2 = rows[(s, "mscut" + TWO)]["median"], rows[(s, "floor" + TWO)]["median"]
        text += f" On two cores mscut takes {fmt_time(ms2)} and the floor {fmt_time(fl2)}."
    md += [text, ""]
    md.append(
        "Small logs are ruled by fixed costs that do not shrink with the log: starting the "
        "process and flushing the file and its folder to disk. That is why time per MB falls "
        "as logs grow."
    )
    md.append("")
    return md


if __name__ == "__main__":
    main()

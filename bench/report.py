"""Turn the raw benchmark output of run.sh into the table, RESULTS.md,
results.csv, plot.png and memory.png.

    python3 bench/report.py RAW_DIR OUT_DIR

RAW_DIR holds, as run.sh leaves them: time-<bytes>[-limited].json
(hyperfine --export-json); own.tsv (bytes, tool, then from bench/memwatch:
largest RssAnon summed over the command's processes, largest RssAnon of one
process, largest RssFile, peak RSS, all in KiB; user, system and wall
seconds; samples; exit status); result-check.tsv (bytes, mscut row, whether
its result was the true one); limited.tsv (bytes, exit status, same bytes,
error kind, log left as it was, error message); perf.tsv (bytes, tool,
instructions, cycles) when perf could count; meta and output-check.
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

ONE = " (1 core)"
TWO = " (2 cores)"
VARIANTS = ["", ONE, TWO]

# Order of rows in the table and of lines in the plots; the address-space
# limited row of mscut, named after its limit, comes right after mscut's.
TOOL_ORDER = [
    "mscut" + ONE,
    "mscut" + TWO,
    "mscut",
    "LIMITED",
    "mscut (in place)",
    "mscut (base)" + ONE,
    "mscut (base)" + TWO,
    "mscut (base)",
    "floor" + ONE,
    "floor" + TWO,
    "floor",
    "wc -l",
    "replace",
    "grep|cut",
    "awk",
    "sed",
    "sed -i",
    "perl",
    "python3",
]

# The goals mscut is held to.
ONE_LIMIT = 1.6  # one core: mscut time / floor time, both on the same CPU
TWO_LIMIT = 1.25  # two cores, both on the same two CPUs
ALL_LIMIT = 1.10  # all cores
STARTUP_LIMIT = 1.0  # 1 KiB: mscut time / sed -i time
OWN_LIMIT_MIB = 160  # memory of its own on the 1 GiB and 4 GiB logs
FLAT_SLACK = 0.10  # "flat": 4 GiB own memory at most this much above 1 GiB's...
FLAT_SLACK_MIB = 8  # ...or this many MiB, whichever is more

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


def load(raw, limited):
    """{(size, tool): {...}}: median time and runs from hyperfine, memory,
    CPU times and exit status from the memwatch run."""
    rows = {}
    for path in glob.glob(os.path.join(raw, "time-*.json")):
        size = int(os.path.basename(path)[5:-5].split("-")[0])
        with open(path) as f:
            for r in json.load(f)["results"]:
                codes = [c for c in r.get("exit_codes", []) if c is not None]
                rows[(size, r["command"])] = {
                    "median": r["median"],
                    "runs": len(r["times"]),
                    "failed_runs": sum(1 for c in codes if c != 0),
                    "rss": None,
                    "own": None,
                    "own_max": None,
                    "mapped": None,
                    "user": None,
                    "sys": None,
                    "wall": None,
                    "rc": None,
                    "result_ok": None,
                }
    for fields in read_tsv(raw, "own.tsv"):
        size, tool, anon, anon_max, mapped, peak, user, sys_, wall, samples, rc = (fields + [""] * 11)[:11]
        r = rows.get((int(size), tool))
        if r is None:
            continue
        if peak.isdigit():
            r["rss"] = int(peak)
        # No sample at all: the run was over before the first reading.
        if anon.isdigit() and samples.isdigit() and int(samples) > 0:
            r["own"] = int(anon)
            r["own_max"] = int(anon_max)
            r["mapped"] = int(mapped)
        r["user"] = float(user) if user else None
        r["sys"] = float(sys_) if sys_ else None
        r["wall"] = float(wall) if wall else None
        r["rc"] = int(rc) if rc.isdigit() else None
    for size, tool, ok in read_tsv(raw, "result-check.tsv"):
        if (int(size), tool) in rows:
            rows[(int(size), tool)]["result_ok"] = ok == "yes"
    return rows


def read_tsv(raw, name):
    path = os.path.join(raw, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def read_limited(raw):
    """{size: {'rc', 'same', 'kind', 'intact', 'message'}}"""
    out = {}
    for fields in read_tsv(raw, "limited.tsv"):
        size, rc, same, kind, intact, message = (fields + [""] * 6)[:6]
        out[int(size)] = {"rc": rc, "same": same == "yes", "kind": kind, "intact": intact, "message": message}
    return out


def read_perf(raw):
    out = {}
    for fields in read_tsv(raw, "perf.tsv"):
        size, tool, ins, cyc = (fields + [""] * 4)[:4]
        out[(int(size), tool)] = (int(ins) if ins.isdigit() else None, int(cyc) if cyc.isdigit() else None)
    return out


def variant_of(tool):
    for v in (ONE, TWO):
        if tool.endswith(v):
            return v
    return ""


def floor_of(rows, size, tool):
    """The floor row a tool's time is held against: the floor under the same
    taskset for a pinned row, the floor on all cores otherwise."""
    return rows.get((size, "floor" + variant_of(tool)))


def ratio(r, base):
    return r["median"] / base["median"] if base and base["median"] > 0 else None


def failed(r):
    return r["failed_runs"] > 0 and r["failed_runs"] >= r["runs"]


def order(limited):
    return [limited if t == "LIMITED" else t for t in TOOL_ORDER]


def build_table(rows, limited):
    sizes = sorted({s for s, _ in rows})
    table = []
    for s in sizes:
        wc = rows.get((s, "wc -l"))
        for tool in order(limited):
            r = rows.get((s, tool))
            if not r:
                continue
            table.append(
                dict(
                    r,
                    tool=tool,
                    size=s,
                    # A row whose every run failed did not do the job: no rate.
                    ratio_floor=None if failed(r) else ratio(r, floor_of(rows, s, tool)),
                    ratio_wc=None if failed(r) else ratio(r, wc),
                    mbps=s / MiB / r["median"] if r["median"] > 0 and not failed(r) else None,
                )
            )
    return sizes, table


def fmt_cpu(v):
    return "-" if v is None else f"{v:.2f} s" if v >= 0.1 else f"{v * 1e3:.0f} ms"


def table_lines(table, markdown, limited):
    head = ["tool", "size", "median time", "vs floor", "vs wc -l", "own memory", "peak RSS", "user", "system", "MB/s"]
    body = []
    for t in table:
        median = fmt_time(t["median"])
        if t["failed_runs"]:
            median += " (failed)"
        body.append(
            [
                t["tool"],
                size_label(t["size"]),
                median,
                f"{t['ratio_floor']:.2f}x" if t["ratio_floor"] is not None else "-",
                f"{t['ratio_wc']:.2f}x" if t["ratio_wc"] is not None else "-",
                fmt_mem(t["own"]) if t["own"] is not None else "-",
                fmt_mem(t["rss"]) if t["rss"] is not None else "-",
                fmt_cpu(t["user"]),
                fmt_cpu(t["sys"]),
                f"{t['mbps']:.1f}" if t["mbps"] is not None else "-",
            ]
        )
    if markdown:
        out = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|"]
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


def big_sizes(sizes):
    """The logs the goals are judged on: 1 GiB and 4 GiB, those that were run."""
    return [s for s in (GiB, 4 * GiB) if s in sizes]


def goals(rows, sizes, limited, limits):
    """[(goal, measured, limit, verdict, met)]: met is True, False or None
    (not measured)."""
    res = []
    big = big_sizes(sizes)

    def time_goal(name, variant, limit):
        parts, worst = [], None
        for s in big:
            m, f = rows.get((s, "mscut" + variant)), rows.get((s, "floor" + variant))
            if not m or not f:
                continue
            v = m["median"] / f["median"]
            parts.append(f"{v:.2f}x at {size_label(s)} ({fmt_time(m['median'])} vs {fmt_time(f['median'])})")
            worst = v if worst is None else max(worst, v)
        lim = f"≤ {limit:g}x"
        if worst is None:
            # No 1 GiB run: the largest log that has both rows stands in.
            for s in sorted(sizes, reverse=True):
                m, f = rows.get((s, "mscut" + variant)), rows.get((s, "floor" + variant))
                if m and f:
                    v = m["median"] / f["median"]
                    return (name, f"{v:.2f}x at {size_label(s)}", lim,
                            f"not measured (no 1 GiB run); at {size_label(s)}: {verdict(v, limit)}", None)
            return (name, "-", lim, "not measured", None)
        return (name, "; ".join(parts), lim, verdict(worst, limit), worst <= limit)

    res.append(time_goal("one core: mscut vs the floor", ONE, ONE_LIMIT))
    res.append(time_goal("two cores", TWO, TWO_LIMIT))
    res.append(time_goal("all cores", "", ALL_LIMIT))

    # Memory of its own: the largest of mscut's rows (all cores, one, two)
    # on each log, so that no core count hides a larger figure.
    name = "memory of its own, 1 GiB and 4 GiB logs"
    lim = f"≤ {OWN_LIMIT_MIB} MiB for both, flat"
    own = {}
    for s in big:
        vals = [rows[(s, "mscut" + v)]["own"] for v in VARIANTS if (s, "mscut" + v) in rows and rows[(s, "mscut" + v)]["own"] is not None]
        if vals:
            own[s] = max(vals)
    if not own:
        res.append((name, "-", lim, "not measured", None))
    else:
        measured = "; ".join(f"{fmt_mem(k)} at {size_label(s)}" for s, k in own.items())
        worst = max(own.values()) / 1024
        notes, met = [], worst <= OWN_LIMIT_MIB
        notes.append(verdict(worst, OWN_LIMIT_MIB) + " on the larger")
        if GiB in own and 4 * GiB in own:
            a, b = own[GiB] / 1024, own[4 * GiB] / 1024
            slack = max(a * FLAT_SLACK, FLAT_SLACK_MIB)
            flat = b <= a + slack
            notes.append(
                f"flat: {'yes' if flat else 'no'} (4 GiB is {b / a:.2f}x the 1 GiB figure)"
                if a > 0 else f"flat: {'yes' if flat else 'no'}"
            )
            met = met and flat
        else:
            notes.append("flat: not measured (needs both logs)")
            met = None if met else False
        res.append((name, measured, lim, "; ".join(notes), met))

    # The address-space limit.
    name = f"4 GiB log under a {limits.get('label', '1 GiB')} address-space limit"
    lim = "rewritten, the same bytes"
    lr = limits.get("rows", {})
    s = 4 * GiB if 4 * GiB in lr else (max(lr) if lr else None)
    if s is None:
        res.append((name, "-", lim, "not measured", None))
    else:
        r = lr[s]
        t = rows.get((s, limited))
        took = (f" after {fmt_time(t['median'])}" if failed(t) else f" in {fmt_time(t['median'])}") if t else ""
        at = "" if s == 4 * GiB else f" (at {size_label(s)}: no 4 GiB run)"
        if r["rc"] == "0" and r["same"]:
            res.append((name, f"rewritten{took}, the same bytes{at}", lim, "met" if s == 4 * GiB else "not measured", True if s == 4 * GiB else None))
        else:
            what = f"failed: {r['kind']}" if r["kind"] not in ("", "-") else f"exit status {r['rc']}"
            if r["rc"] == "0":
                what = "rewritten, but **not the same bytes**"
            left = {"yes": "; the log was left as it was", "no": "; **the log was changed**"}.get(r["intact"], "")
            res.append((name, f"{what}{took}{left}{at}", lim, "missed", False))

    name = "1 KiB log start-up vs `sed -i`"
    m, sd = rows.get((1024, "mscut")), rows.get((1024, "sed -i"))
    lim = f"≤ {STARTUP_LIMIT:g}x"
    if m and sd:
        v = m["median"] / sd["median"]
        res.append((name, f"{v:.2f}x ({fmt_time(m['median'])} vs {fmt_time(sd['median'])})", lim, verdict(v, STARTUP_LIMIT), v <= STARTUP_LIMIT))
    else:
        res.append((name, "-", lim, "not measured", None))
    return res


def where_the_time_goes(rows, sizes, goal_list, limits, perf):
    """A paragraph for each missed goal."""
    md = []
    # Without a 1 GiB run the largest log stands in.
    big = big_sizes(sizes) or [max(sizes)]

    def cpu(r):
        return f"{fmt_cpu(r['user'])} user + {fmt_cpu(r['sys'])} system"

    def time_miss(variant, label):
        for s in big:
            m, f = rows.get((s, "mscut" + variant)), rows.get((s, "floor" + variant))
            if not m or not f or m["user"] is None or f["user"] is None:
                continue
            du, ds = m["user"] - f["user"], m["sys"] - f["sys"]
            text = (
                f"- {label}, {size_label(s)} log: mscut {fmt_time(m['median'])} wall, {cpu(m)}; "
                f"the floor {fmt_time(f['median'])} wall, {cpu(f)}. mscut spends {fmt_cpu(abs(du))} "
                f"{'more' if du >= 0 else 'less'} user time (its line work) and {fmt_cpu(abs(ds))} "
                f"{'more' if ds >= 0 else 'less'} system time"
            )
            # Busy cores from the memory run alone: its CPU times over its own
            # wall time, which may differ from the timed runs' median.
            if m["wall"] and f["wall"]:
                text += (
                    f"; in that run ({fmt_time(m['wall'])} and {fmt_time(f['wall'])} wall) mscut kept "
                    f"{(m['user'] + m['sys']) / m['wall']:.2f} cores busy on average, the floor "
                    f"{(f['user'] + f['sys']) / f['wall']:.2f}"
                )
            pm, pf = perf.get((s, "mscut" + variant)), perf.get((s, "floor" + variant))
            if pm and pf and pm[0] and pf[0]:
                text += f"; perf: {pm[0] / 1e9:.2f} G instructions against the floor's {pf[0] / 1e9:.2f} G"
            md.append(text + ".")

    for name, _measured, _lim, v, met in goal_list:
        if met is not False and "missed" not in v:
            continue
        if name.startswith("one core"):
            time_miss(ONE, "One core")
        elif name.startswith("two cores"):
            time_miss(TWO, "Two cores")
        elif name.startswith("all cores"):
            time_miss("", "All cores")
        elif name.startswith("memory"):
            series = [(s, rows[(s, "mscut")]["own"]) for s in sizes if (s, "mscut") in rows and rows[(s, "mscut")]["own"] is not None]
            if series:
                parts = ", ".join(f"{fmt_mem(k)} at {size_label(s)}" for s, k in series)
                s, k = series[-1]
                md.append(
                    f"- Memory: mscut's own memory grows with the log ({parts}): "
                    f"{k * 1024 / s:.2f}x the log's size on the {size_label(s)} log, where the floor needs "
                    f"{fmt_mem(rows[(s, 'floor')]['own']) if (s, 'floor') in rows and rows[(s, 'floor')]['own'] is not None else '-'}."
                )
        elif name.startswith("4 GiB log under"):
            for s, r in sorted(limits.get("rows", {}).items()):
                msg = f": `{r['message']}`" if r["message"] else ""
                md.append(f"- Address-space limit, {size_label(s)} log: exit status {r['rc']}{msg}")
        elif name.startswith("1 KiB"):
            m, sd = rows.get((1024, "mscut")), rows.get((1024, "sed -i"))
            if m and sd and m["user"] is not None and sd["user"] is not None:
                md.append(f"- Start-up: mscut {cpu(m)}; `sed -i` {cpu(sd)}.")
    if not md:
        return []
    how = (
        "perf stat (instructions), and user and system time of the memory run"
        if perf
        else "user and system time of the memory run (perf cannot count instructions on this machine)"
    )
    note = (
        f"From {how}. That run is not one of the timed ones and can take longer (it is "
        "sampled every millisecond, and runs alone once): read its user and system times as "
        "shares, and its wall time beside the median."
    )
    return ["### Where the time goes, for each missed goal", "", note, ""] + md + [""]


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
                "own_kib",
                "own_largest_process_kib",
                "peak_rss_kib",
                "user_s",
                "sys_s",
                "memory_run_wall_s",
                "mb_per_s",
                "runs",
                "failed_runs",
                "result_ok",
            ]
        )

        def opt(v, fmt="{}"):
            return "" if v is None else fmt.format(v)

        for t in table:
            w.writerow(
                [
                    t["tool"],
                    t["size"],
                    f"{t['median']:.6f}",
                    opt(t["ratio_floor"], "{:.4f}"),
                    opt(t["ratio_wc"], "{:.4f}"),
                    opt(t["own"]),
                    opt(t["own_max"]),
                    opt(t["rss"]),
                    opt(t["user"], "{:.3f}"),
                    opt(t["sys"], "{:.3f}"),
                    opt(t["wall"], "{:.3f}"),
                    opt(t["mbps"], "{:.2f}"),
                    t["runs"],
                    t["failed_runs"],
                    "" if t["result_ok"] is None else ("yes" if t["result_ok"] else "no"),
                ]
            )


# mscut in red, its floor in black, a two-core row dashed and a one-core row
# dotted in its tool's colour; every other tool a colour of its own.
THIN = "lw 1.5 pt 7 ps 0.8 lc rgb "


def styles(limited):
    return {
        "mscut": "lw 3 pt 7 ps 1.2 lc rgb '#d62728'",
        "mscut" + TWO: "lw 2 pt 6 ps 1.2 dt 2 lc rgb '#d62728'",
        "mscut" + ONE: "lw 2 pt 8 ps 1.2 dt 3 lc rgb '#d62728'",
        limited: "lw 2 pt 13 ps 1.4 lc rgb '#e377c2'",
        "floor": "lw 2.5 pt 5 ps 1 lc rgb '#000000'",
        "floor" + TWO: "lw 1.5 pt 4 ps 1 dt 2 lc rgb '#000000'",
        "floor" + ONE: "lw 1.5 pt 10 ps 1 dt 3 lc rgb '#000000'",
        "wc -l": THIN + "'#7f7f7f'",
        "replace": THIN + "'#17becf'",
        "grep|cut": THIN + "'#1f77b4'",
        "awk": THIN + "'#2ca02c'",
        "sed": THIN + "'#9467bd'",
        "sed -i": "pt 9 ps 1.2 lc rgb '#9467bd'",
        "perl": THIN + "'#8c564b'",
        "python3": THIN + "'#ff7f0e'",
    }


def gp_title(tool):
    return tool.replace("'", "''").replace("_", "\\\\_")


def write_plot(path, raw, table, sizes, limited, key, name, ylabel, title, extra="set key top left"):
    """A log-log plot of table[key] (seconds, or KiB shown as MiB) against
    the log size, one line per tool."""
    st = styles(limited)
    plots = []
    for i, tool in enumerate(order(limited)):
        # A failed row is left out: its time and memory are those of giving up.
        pts = [t for t in table if t["tool"] == tool and t[key] is not None and t[key] > 0 and not failed(t)]
        if not pts:
            continue
        dat = os.path.join(raw, f"{name}-{i}.dat")
        with open(dat, "w") as f:
            for t in pts:
                v = t[key] / 1024 if key == "own" else t[key]
                f.write(f"{t['size'] / MiB} {v}\n")
        plots.append(f"'{dat}' using 1:2 with linespoints {st.get(tool, THIN + chr(39) + '#444444' + chr(39))} title '{gp_title(tool)}'")
    if not plots:
        return False
    tics = ", ".join(f"'{size_label(s).replace(' ', '')}' {s / MiB}" for s in sizes)
    script = f"""
set terminal pngcairo size 1000,700 font 'sans,11'
set output '{path}'
set title '{title}'
set logscale xy
set xlabel 'log size'
set ylabel '{ylabel}'
set xrange [{sizes[0] / MiB / 2}:{sizes[-1] / MiB * 2}]
set xtics ({tics})
set format y '10^{{%L}}'
set grid xtics ytics mytics
{extra}
plot {", ".join(plots)}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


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
    limited = meta.get("limited", "mscut (1 GiB address space)")
    rows = load(raw, limited)
    if not rows:
        sys.exit("report.py: no results in " + raw)
    sizes, table = build_table(rows, limited)
    as_kib = int(meta.get("as_limit", "1048576"))
    limits = {"label": size_label(as_kib * 1024), "rows": read_limited(raw)}
    perf = read_perf(raw)
    goal_list = goals(rows, sizes, limited, limits)
    matches, check_size = read_checks(raw)
    check_label = size_label(int(check_size)) if check_size.isdigit() else check_size
    bad_results = [(s, t) for (s, t), r in sorted(rows.items()) if r["result_ok"] is False and t != limited]

    print("\n".join(table_lines(table, markdown=False, limited=limited)))
    print()
    for name, measured, limit, v, _met in goal_list:
        print(f"- {name}: {measured} (goal {limit}): {v}")
    for tool, ok in matches.items():
        if not ok:
            print(f"\nWARNING: {tool} output did not match the python3 reference ({check_label} log)")
    for s, t in bad_results:
        print(f"WARNING: {t} did not give the true result on the {size_label(s)} log")

    write_csv(os.path.join(out, "results.csv"), table)
    write_plot(
        os.path.join(out, "plot.png"), raw, table, sizes, limited, "median", "plot", "median wall time (s)",
        f"mscut, its floor and common tools: median wall time vs log size ({meta.get('work_fs', '?')}, hot)",
    )
    has_memory_plot = write_plot(
        os.path.join(out, "memory.png"), raw, table, sizes, limited, "own", "memory",
        "memory of its own: largest RssAnon (MiB)",
        "memory of its own (RssAnon, summed over the processes of a command) vs log size",
        extra="set key outside right top\n"
        f"set arrow from graph 0, first {OWN_LIMIT_MIB} to graph 1, first {OWN_LIMIT_MIB} nohead dt 4 lc rgb '#d62728'\n"
        f"set label 'goal: {OWN_LIMIT_MIB} MiB' at graph 0.01, first {OWN_LIMIT_MIB * 1.15} tc rgb '#d62728'",
    )

    m = machine()
    full = meta.get("max_size") == str(4 * GiB) and meta.get("min_size", "1024") == "1024"
    reduced = []
    if meta.get("max_size") != str(4 * GiB):
        reduced.append(f"largest log {size_label(int(meta['max_size']))}")
    if meta.get("min_size", "1024") != "1024":
        reduced.append(f"smallest log {size_label(int(meta['min_size']))}")
    if "--tools" in meta.get("command", ""):
        reduced.append("some tools only")
        full = False
    cores = meta.get("cores", "0,1")
    one_cpu = cores.split(",")[0]
    big_tools = meta.get("big_tools", "")
    work_fs = meta.get("work_fs", "?")
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    elapsed = meta.get("elapsed")
    md = []
    md.append("# mscut benchmark results")
    md.append("")
    md.append(
        f"Generated by `bash bench/run.sh` on {now}"
        + ("" if full else " — **reduced run**, " + ", ".join(reduced))
        + f". Re-run with `{meta.get('command', 'bash bench/run.sh')}`"
        + (f"; this run took {int(elapsed) // 60} min {int(elapsed) % 60} s." if elapsed and elapsed.isdigit() else ".")
    )
    md.append("")
    md.append("## Goals")
    md.append("")
    md.append("| goal | measured | limit | verdict |")
    md.append("|---|---|---|---|")
    for name, measured, limit, v, _met in goal_list:
        md.append("| " + " | ".join(c.replace("|", "\\|") for c in (name, measured, limit, v)) + " |")
    md.append("")
    md.append(
        f"Time goals are judged on the 1 GiB and the 4 GiB logs (the worse of the two decides), each "
        f"mscut row against the floor under the same `taskset`: one core is CPU {one_cpu}, two cores "
        f"are CPUs {cores}. Memory: the largest own memory of mscut's rows (all, one and two cores) on "
        f"each log; flat means the 4 GiB figure is at most {FLAT_SLACK * 100:.0f}% (or {FLAT_SLACK_MIB} MiB) "
        "above the 1 GiB one."
    )
    md.append("")
    md.extend(where_the_time_goes(rows, sizes, goal_list, limits, perf))
    md.append("## Machine")
    md.append("")
    for k, v in m.items():
        md.append(f"- {k}: {v}")
    md.append(f"- mscut: `{meta.get('mscut')}` (repo HEAD {meta.get('mscut_commit')} at the time of the run)")
    if meta.get("mscut_base"):
        md.append(f"- mscut (base): `{meta.get('mscut_base')}`, measured beside it in the same run")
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
    md.append(
        "- The machine is shared with other work (builds and tests of other people run beside the "
        "benchmark): timings are noisy, by some percent from run to run. The pinned rows use CPUs "
        f"{cores} (`--cores`), chosen to keep them apart from the other work as far as it can be."
    )
    md.append("")
    md.append("## Method")
    md.append("")
    md.append(
        f"- Logs made by `bench/gen.cpp` with seed {meta.get('seed')}: lines of 10 to 80 bytes, "
        "about 55% LF, 30% CR LF and 15% lone CR line ends, a third of the lines holding `ms` "
        "(`took 12ms`, `rtt=3 ms`, `latency_ms=45`...), some indented or tab-separated, some "
        f"kept lines with no space at all. Logs of {size_label(sizes[0])} to {size_label(sizes[-1])}."
    )
    md.append(
        f"- Where: the generated logs stay on disk; each timed run rewrites a fresh copy of the log "
        f"made in a folder on {'tmpfs (`/dev/shm`)' if work_fs == 'tmpfs' else '`' + work_fs + '`'}"
        + (
            ", since the disk is shared and noisy. On tmpfs a flush (`fsync`) costs nothing, so no "
            "time here includes writing to a disk: it is the tools' own work and the file system's "
            "in memory."
            if work_fs == "tmpfs"
            else "."
        )
        + " At most one log copy and its result are there at a time (a 4 GiB log and its copy "
        "take 4 GiB of memory each); they are removed at the end."
    )
    md.append(
        f"- Time: hyperfine, no shell (`-N`), 1 warm-up run then {meta.get('runs')} timed runs per "
        "tool and size (10x as many, at least 50, on the 1 KiB log); the median is reported. Before "
        "every run a fresh copy of the log is made (not counted), so each tool rewrites an "
        "untouched file that is hot in memory."
    )
    md.append(
        f"- Cores: on the logs of 64 MiB and more, mscut and the floor also run under "
        f"`taskset -c {one_cpu}` (rows `(1 core)`) and `taskset -c {cores}` (rows `(2 cores)`); "
        "their plain rows have all the machine's cores. Each `vs floor` is against the floor "
        "under the same `taskset`. The floor does its work on one core in any case: its pinned "
        "rows show what `taskset` and the CPU's place add."
    )
    md.append(
        f"- Logs above 1 GiB (4 GiB): only {', '.join('`' + t + '`' for t in big_tools.split(',')) if big_tools != 'all' else 'every tool'}"
        + (
            " run there, since the other tools take minutes on it (awk, sed and grep|cut 4x "
            "their 1 GiB times, perl and python3 hold the whole log in memory, python3 about five "
            "times over: some 20 GiB). `--big-tools all` runs them too."
            if big_tools != "all"
            else "."
        )
    )
    md.append(
        f"- Address-space limit: on the logs of 1 GiB and more, mscut also runs under `ulimit -v "
        f"{meta.get('as_limit', '1048576')}` (`sh -c 'ulimit -v N && exec mscut LOG'`), as the row "
        f"`{limited}`. A failed run is timed too (marked failed). After a separate run, the "
        "result is compared (size and SHA-1) with the true one, and after a failure the log with "
        "the original."
    )
    md.append(
        "- Memory: one more run per tool and size under `bench/memwatch.cpp`, which reads "
        "`/proc/PID/status` of the command and of every process it starts about every "
        "millisecond. `own memory` is the largest sum of `RssAnon` over those processes at one "
        "reading: memory of their own (heap, stacks, written private pages), not the file "
        "pages of the page cache they map or read (`RssFile`). For `grep|cut`, awk and sed it is "
        "the sum of the shell and every stage of the pipeline; the largest single process is in "
        "results.csv (`own_largest_process_kib`). A peak shorter than a millisecond can slip "
        "between two readings, and a run shorter than one may have no reading at all (shown as -). "
        "`peak RSS` is the largest `VmHWM` of one process (`ru_maxrss`), file pages included. "
        "`user` and `system` are the CPU times of that same run, all processes together."
    )
    md.append(
        "- Results: every mscut row's result is compared (size and SHA-1) with the true result, "
        "made once per log by the awk script."
        + (" All were the true result." if not bad_results else " **Not the true result**: " + ", ".join(f"{t} at {size_label(s)}" for s, t in bad_results) + ".")
    )
    md.append("- All tools run with `LC_ALL=C`.")
    md.append("- The tools, each rewriting the file through a temporary file and a rename:")
    md.append(
        "  - `floor` (`bench/floor.cpp`): the project's own floor: read the log, write the "
        "result's bytes beside it, flush, rename; no line work. It reads the log with `read()` "
        "into one reused buffer of 4 MiB, as mscut reads, so it never holds the whole log in "
        "memory (its own memory is that buffer, whatever the log's size). After each block it "
        "writes that block's share of the result's size, bytes of the block itself, into an "
        "unnamed file beside the log (`O_TMPFILE`), then flushes it (`fsync`), names it "
        "(`linkat` of `/proc/self/fd/N`), renames it over the log and flushes the folder. It "
        "writes as many bytes as mscut's true result has (known from the awk script). What mscut "
        "takes beyond the floor is its splitting and filtering of lines;"
    )
    md.append("  - `wc -l FILE`: reads the file once and counts LFs; no writing at all;")
    md.append(
        "  - `replace`: an empty file renamed over the log, doing no work on it: what every "
        "rewrite pays the file system for releasing the old log;"
    )
    md.append(
        "  - `grep|cut`: `grep -a ms FILE | cut -d' ' -f1`; it splits on LF only and keeps LF "
        "ends, and a kept line with no space stays whole;"
    )
    md.append("  - `awk`: `bench/cut.awk` (mawk), the exact job: splits on CR LF, LF and lone CR and writes CR LF;")
    md.append("  - `sed`: `sed -f bench/cut.sed`, splits on LF only, so lone-CR lines are not separated;")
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
    md.extend(table_lines(table, markdown=True, limited=limited))
    md.append("")
    md.append(
        "`vs floor`: median time divided by that of the floor on the same log under the same "
        "`taskset`. `vs wc -l`: the same against `wc -l`. `own memory`: largest `RssAnon`, summed "
        "over the command's processes. MB = 2^20 bytes."
    )
    md.append("")
    md.append("![median time vs log size](plot.png)")
    md.append("")
    if has_memory_plot:
        md.append("![memory of its own vs log size](memory.png)")
        md.append("")
    md.append(
        "Small logs are ruled by fixed costs that do not shrink with the log: starting the "
        "process, opening and renaming. That is why time per MB falls as logs grow."
    )
    md.append("")
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()

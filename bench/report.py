#!/usr/bin/env python3
"""Turns the benchmarks' results into one table of ratios and a plot.

    report.py RESULTS_FOLDER

Reads the JSON results that bench/run left in the folder (the medians of their
repetitions), prints the table, writes it as table.md, and draws the scaling
series into scaling.png with gnuplot.
"""
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = ("tempname", "request", "copy", "resident")


def load(folder):
    """name -> the median run of that benchmark (or its one run), and the context."""
    runs, context = {}, {}
    for name in RESULTS:
        path = os.path.join(folder, name + ".json")
        if not os.path.exists(path):
            continue
        with open(path) as results:
            data = json.load(results)
        context.update(data["context"])
        for run in data["benchmarks"]:
            if run.get("error_occurred"):
                continue
            single = run.get("run_type") == "iteration"
            if single or run.get("aggregate_name") == "median":
                runs[clean(run["run_name"])] = run
    return runs, context


def clean(name):
    """The benchmark's own name, without what Google Benchmark adds to it."""
    for suffix in ("/manual_time", "/real_time"):
        name = name.replace(suffix, "")
    return name.split("/iterations:")[0]


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def value(self, name, field):
        run = self.runs.get(name)
        if run is None or field not in run:
            return None
        return run[field]

    def seconds(self, name):
        time = self.value(name, "real_time")
        if time is None:
            return None
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[self.runs[name]["time_unit"]]
        return time * scale

    def add(self, what, ours, reference, ratio, target, met, unit):
        self.rows.append((what, show(ours, unit), show(reference, unit), ratio, target, met))

    def ratio(self, what, ours, reference, unit, most=None, least=None, field=None):
        """One row: ours / reference, with its target where it has one."""
        get = (lambda n: self.value(n, field)) if field else self.seconds
        a, b = get(ours), get(reference)
        if a is None or b is None or b == 0:
            return
        ratio = a / b
        if most is not None:
            target, met = f"<= {most:g}x", ratio <= most
        elif least is not None:
            target, met = f">= {least:g}x", ratio >= least
        else:
            target, met = "", None
        self.add(what, a, b, f"{ratio:.2f}x", target, verdict(met), unit)

    def paired(self, what, name, first, other, most):
        """One row from a side-by-side benchmark: the median of its round-by-round ratios."""
        a, b = self.value(name, first + "_ms"), self.value(name, other + "_ms")
        ratio = self.value(name, "ratio_vs_" + other)
        if a is None or b is None or ratio is None:
            return
        self.add(what, a / 1e3, b / 1e3, f"{ratio:.2f}x", f"<= {most:g}x", verdict(ratio <= most),
                 "time")

    def bound(self, what, name, field, most, unit):
        """One row: a value against an absolute ceiling."""
        a = self.value(name, field)
        if a is None:
            return
        self.add(what, a, None, "", f"<= {most:g} {unit}", verdict(a <= most), unit)

    def markdown(self):
        lines = ["| measure | ours | reference | ratio | target | met |", "|---|---:|---:|---:|---|---|"]
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def verdict(met):
    return "" if met is None else ("yes" if met else "**no**")


def show(value, unit):
    if value is None:
        return ""
    if unit == "time":
        for scale, name in ((1, "s"), (1e-3, "ms"), (1e-6, "us"), (1e-9, "ns")):
            if value >= scale:
                return f"{value / scale:.3g} {name}"
        return f"{value * 1e9:.3g} ns"
    if unit == "rate":
        return f"{value / 1000:.1f} k/s"
    return f"{value:.3g} {unit}"


def build_table(runs):
    t = Table(runs)
    for place in ("disk", "tmpfs"):
        name = f"copy_1GiB/{place}"
        t.paired(f"1 GiB copy on {place}: request vs bare copy_file_range loop", name, "request",
                 "bare_copy_file_range", 1.05)
        t.paired(f"1 GiB copy on {place}: request vs cp", name, "request", "cp", 1.0)
    t.paired("1 GiB copy disk to tmpfs (read/write loop): request vs cp", "copy_1GiB/disk_to_tmpfs",
             "request", "cp", 1.0)
    name = "copy_1GiB_uncached/disk"
    t.paired("1 GiB copy on disk, source not cached: request vs bare copy_file_range loop", name,
             "request", "bare_copy_file_range", 1.05)
    t.paired("1 GiB copy on disk, source not cached: request vs cp", name, "request", "cp", 1.0)
    t.paired("1 GiB copy disk to tmpfs, source not cached: request vs cp",
             "copy_1GiB_uncached/disk_to_tmpfs", "request", "cp", 1.0)
    t.paired("1 GiB clone vs 1 MiB clone, both by request", "clone", "request_1GiB",
             "request_1MiB", 2.0)
    t.paired("1 GiB clone: request vs cp --reflink=always", "clone", "request_1GiB",
             "cp_reflink_1GiB", 1.0)
    for place in ("disk", "tmpfs"):
        base = f"request_4KiB/{place}"
        t.ratio(f"4 KiB request on {place}: in-process vs bare system calls", f"{base}/request",
                f"{base}/bare_calls", "time", most=1.5)
        t.ratio(f"4 KiB request on {place}: in-process vs spawning cp", f"{base}/request",
                f"{base}/cp", "time")
    for place in ("disk", "tmpfs"):
        counts = sorted(int(n.rsplit(":", 1)[1]) for n in runs
                        if n.startswith(f"tempname/{place}/files:"))
        if len(counts) < 2:
            continue
        least, most = counts[0], counts[-1]
        for count in counts[1:]:
            t.ratio(f"temp name on {place}: {count:,} files vs {least:,}",
                    f"tempname/{place}/files:{count}", f"tempname/{place}/files:{least}", "time",
                    most=1.5 if count == most else None)
        t.ratio(f"bare exclusive create on {place}: {most:,} files vs {least:,}",
                f"exclusive_create/{place}/files:{most}", f"exclusive_create/{place}/files:{least}",
                "time")
        t.ratio(f"temp name vs bare exclusive create on {place}, {most:,} files",
                f"tempname/{place}/files:{most}", f"exclusive_create/{place}/files:{most}", "time")
    for place in ("disk", "tmpfs"):
        for folders in ("own", "shared"):
            base = f"throughput/{place}/{folders}"
            label = "a folder each" if folders == "own" else "one folder"
            t.ratio(f"4 KiB requests/s, 8 threads on {place}, {label}: request vs bare calls",
                    f"{base}/request/threads:8", f"{base}/bare_calls/threads:8", "rate",
                    least=0.9, field="items_per_second")
            for way in ("request", "bare_calls"):
                t.ratio(f"4 KiB requests/s on {place}, {label}, {way}: 8 threads vs 1",
                        f"{base}/{way}/threads:8", f"{base}/{way}/threads:1", "rate",
                        field="items_per_second")
    sparse_rows(t)
    for name, what in (("resident/4GiB/disk", "in the kernel"),
                       ("resident/4GiB/disk_to_tmpfs", "through the buffer")):
        t.bound(f"peak resident set of tavres copying 4 GiB {what}", name, "peak_resident_MiB",
                16, "MiB")
    t.bound("peak resident set of tavres copying 4 KiB (the program itself)", "resident/4KiB/disk",
            "peak_resident_MiB", 16, "MiB")
    for module, most in (("driver", 0), ("layer", 0), ("tavcommon", None), ("libc", None)):
        name, field = "request_4KiB/heap_allocations", "heap_" + module
        if most is None:
            value = t.value(name, field)
            if value is not None:
                t.add(f"heap allocations per request by {module}", value, None, "", "", "", "")
        else:
            t.bound(f"heap allocations per request by the {module}", name, field, most, "")
    return t


def sparse_rows(t):
    name = "sparse_8GiB/disk"
    ours, cp = t.value(name, "request_disk_MiB"), t.value(name, "cp_disk_MiB")
    source = t.value(name, "source_disk_MiB")
    if ours is None or not source:
        return
    ratio = ours / source
    t.add("sparse 8 GiB image (1 MiB data): disk use of the copy vs the source's", ours, source,
          f"{ratio:.2f}x", "<= 2x", verdict(ratio <= 2), "MiB")
    if cp:
        t.add("sparse 8 GiB image: disk use of the copy, request vs cp", ours, cp,
              f"{ours / cp:.2f}x", "", "", "MiB")
    t.paired("sparse 8 GiB image: time, request vs cp", name, "request", "cp", 1.0)


def write_plot_data(runs, folder):
    """The scaling series as gnuplot reads them; NaN where one was not measured."""
    def get(name, field):
        run = runs.get(name)
        return run[field] if run and field in run else float("nan")

    files = sorted({int(n.rsplit(":", 1)[1]) for n in runs if n.startswith("tempname/")})
    with open(os.path.join(folder, "tempname.dat"), "w") as out:
        out.write("# files: temp name on disk, tmpfs; bare exclusive create on disk, tmpfs (us)\n")
        for count in files:
            row = [get(f"{w}/{p}/files:{count}", "real_time")
                   for w in ("tempname", "exclusive_create") for p in ("disk", "tmpfs")]
            out.write(f"{count} " + " ".join(str(v) for v in row) + "\n")
    columns = [f"{p}/{f}/{w}" for p in ("disk", "tmpfs") for f in ("own", "shared")
               for w in ("request", "bare_calls")]
    with open(os.path.join(folder, "throughput.dat"), "w") as out:
        out.write("# threads " + " ".join(columns) + " (requests/s)\n")
        for threads in (1, 2, 4, 8):
            row = [get(f"throughput/{c}/threads:{threads}", "items_per_second") for c in columns]
            out.write(f"{threads} " + " ".join(str(v) for v in row) + "\n")


def header(context, repetitions):
    kinds = ", ".join(f"{k[len('filesystem_'):]} = {v}" for k, v in sorted(context.items())
                      if k.startswith("filesystem_"))
    return (f"Measured {context.get('date', '')[:16]} on {context.get('num_cpus', '?')} cores, "
            f"Linux {platform.release()}; {kinds}; medians of {repetitions} repetitions "
            f"run in random order, each ratio from one program's run.")


def main():
    folder = sys.argv[1]
    runs, context = load(folder)
    if not runs:
        sys.exit("report.py: no results in " + folder)
    repetitions = max((r.get("repetitions", 1) for r in runs.values()), default=1)
    text = header(context, repetitions) + "\n\n" + build_table(runs).markdown() + "\n"
    print(text)
    with open(os.path.join(folder, "table.md"), "w") as out:
        out.write(text)
    write_plot_data(runs, folder)
    subprocess.run(["gnuplot", "-e", f"folder='{folder}'", os.path.join(HERE, "scaling.gp")],
                   check=True)


if __name__ == "__main__":
    main()

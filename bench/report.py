#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmarks' results into one table of ratios and a plot.

    report.py RESULTS_FOLDER [--page MARKDOWN_FILE]

Reads the JSON results that bench/run left in the folder (the medians of each
benchmark's repetitions), prints the table, writes it as table.md, and draws
the scaling series into scaling.png with gnuplot. Each ratio comes from one
benchmark that ran both sides of it round by round; a target is judged on
the ratio as the table shows it, to two decimals.

With --page, the table also replaces what stands between the page's two
marker lines, and the plot is copied to images/scaling.png beside the page,
so that the published numbers are always those of the last run.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE_BEGINS = "<!-- bench/run writes the table below; edits between these markers are lost -->"
TABLE_ENDS = "<!-- end of the table that bench/run writes -->"
RESULTS = ("tempname", "request", "copy", "resident", "wine")
THREADS = (1, 2, 4, 8)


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
            if run.get("run_type") == "iteration" or run.get("aggregate_name") == "median":
                runs[clean(run["run_name"])] = run
    return runs, context


def clean(name):
    """The benchmark's own name, without what Google Benchmark adds to it."""
    for suffix in ("/manual_time", "/real_time"):
        name = name.replace(suffix, "")
    return name.split("/iterations:")[0]


def show(value, unit):
    if value is None:
        return ""
    if unit == "time":
        for scale, name in ((1, "s"), (1e-3, "ms"), (1e-6, "us")):
            if value >= scale:
                return f"{value / scale:.3g} {name}"
        return f"{value * 1e9:.3g} ns"
    if unit == "rate":
        return f"{value / 1000:.1f} k/s"
    if unit == "x":
        return f"{value:.2f}x"
    return f"{value:.3g} {unit}".strip()


class Table:
    def __init__(self, runs):
        self.runs = runs
        self.rows = []

    def get(self, name, field):
        run = self.runs.get(name)
        return None if run is None else run.get(field)

    def seconds(self, name):
        time = self.get(name, "real_time")
        if time is None:
            return None
        return time * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[self.runs[name]["time_unit"]]

    def row(self, what, ours, reference, ratio, unit, most=None, least=None):
        """A row; ratio None leaves the ratio column empty, most/least give its target."""
        if ours is None or (reference is None and ratio is not None):
            return
        shown, target, met = "", "", ""
        if ratio is not None:
            shown = f"{ratio:.2f}x"
            ratio = round(ratio, 2)
        if most is not None and ratio is not None:
            target, met = f"<= {most:g}x", verdict(ratio <= most)
        elif least is not None:
            target, met = f">= {least:g}x", verdict(ratio >= least)
        self.rows.append((what, show(ours, unit), show(reference, unit), shown, target, met))

    def ceiling(self, what, value, most, unit):
        if value is not None:
            self.rows.append((what, show(value, unit), "", "", f"<= {most:g} {unit}".strip(),
                              verdict(value <= most)))

    def copies(self, what, name, ours, other, most):
        """A side-by-side copy: each way's median time and the round-by-round ratio."""
        a, b = self.get(name, ours + "_ms"), self.get(name, other + "_ms")
        self.row(what, a and a / 1e3, b and b / 1e3, self.get(name, "ratio_vs_" + other), "time",
                 most=most)

    def markdown(self):
        lines = ["| measure | ours | reference | ratio | target | met |",
                 "|---|---:|---:|---:|---|---|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def verdict(met):
    return "yes" if met else "**no**"


def per_request(rate):
    return None if not rate else 1 / rate


def copy_rows(t):
    for place in ("disk", "tmpfs"):
        name = f"copy_1GiB/{place}"
        t.copies(f"1 GiB copy on {place}: request vs bare copy_file_range loop", name, "request",
                 "bare_copy_file_range", 1.05)
        t.copies(f"1 GiB copy on {place}: request vs cp", name, "request", "cp", 1.0)
    t.copies("1 GiB copy disk to tmpfs (read/write loop): request vs cp",
             "copy_1GiB/disk_to_tmpfs", "request", "cp", 1.0)
    # Reads of a shared virtual disk vary by a third from round to round: shown, not judged.
    name = "copy_1GiB_uncached/disk"
    t.copies("1 GiB copy on disk, source not cached: request vs bare copy_file_range loop", name,
             "request", "bare_copy_file_range", None)
    t.copies("1 GiB copy on disk, source not cached: request vs cp", name, "request", "cp", None)
    t.copies("1 GiB copy disk to tmpfs, source not cached: request vs cp",
             "copy_1GiB_uncached/disk_to_tmpfs", "request", "cp", None)
    t.copies("1 GiB clone vs 1 MiB clone, both by request", "clone", "request_1GiB",
             "request_1MiB", 2.0)
    t.copies("1 GiB clone: request vs cp --reflink=always", "clone", "request_1GiB",
             "cp_reflink_1GiB", 1.0)


SMALL_REFERENCES = (
    # way, as the table names it, target: the bare calls are shown without one, since a
    # request must make the calls that its checks and the Windows functions need
    ("bare_calls", "the bare system calls", None),
    ("win32_calls", "its Win32 call sequence made bare", 1.1),
    ("cp", "spawning cp", None),
)


def small_request_rows(t):
    for place in ("disk", "tmpfs"):
        name = f"request_4KiB/{place}"
        ours = per_request(t.get(name, "request_per_s"))
        for other, label, most in SMALL_REFERENCES:
            t.row(f"4 KiB request on {place}: in-process vs {label}", ours,
                  per_request(t.get(name, other + "_per_s")),
                  t.get(name, "time_ratio_vs_" + other), "time", most=most)
        # What the Windows call sequence itself costs beside the least work that does the job.
        t.row(f"4 KiB request on {place}: Win32 call sequence made bare vs the bare system calls",
              per_request(t.get(name, "win32_calls_per_s")),
              per_request(t.get(name, "bare_calls_per_s")),
              t.get(name, "win32_calls_time_ratio_vs_bare_calls"), "time")


def indirection_rows(t):
    """What the layer's system-call table costs: a request's calls, and one call."""
    for place in ("disk", "tmpfs"):
        name = f"table_4KiB/{place}"
        t.row(f"4 KiB request's system calls on {place}: through the layer's table vs direct",
              per_request(t.get(name, "table_calls_per_s")),
              per_request(t.get(name, "bare_calls_per_s")),
              t.get(name, "time_ratio_vs_bare_calls"), "time", most=1.02)
    name = "table_one_call/fstat"
    direct, table = t.get(name, "direct_ns"), t.get(name, "table_ns")
    t.row("one fstat: through the layer's table vs direct", table and table * 1e-9,
          direct and direct * 1e-9, t.get(name, "time_ratio_vs_direct"), "time")


def temp_name_rows(t):
    for place in ("disk", "tmpfs"):
        prefix = f"tempname/{place}/files:"
        counts = sorted(int(n[len(prefix):]) for n in t.runs if n.startswith(prefix))
        if len(counts) < 2:
            continue
        least, most = counts[0], counts[-1]
        zero = t.seconds(prefix + str(least))
        for count in counts[1:]:
            value = t.seconds(prefix + str(count))
            t.row(f"temp name on {place}: {count:,} files vs {least:,}", value, zero,
                  value / zero, "time")
        bare = f"exclusive_create/{place}/files:"
        a, b = t.seconds(bare + str(most)), t.seconds(bare + str(least))
        if a and b:
            t.row(f"bare exclusive create on {place}: {most:,} files vs {least:,}", a, b, a / b,
                  "time")
            # What a name costs as the folder fills is the file system's: the layer is
            # judged against the bare create in the same full folder.
            ours = t.seconds(prefix + str(most))
            t.row(f"temp name vs bare exclusive create on {place}, {most:,} files", ours, a,
                  ours / a, "time", most=1.1)


def throughput_rows(t, cores):
    for place in ("disk", "tmpfs"):
        for folders, label in (("own", "a folder each"), ("shared", "one folder")):
            base = f"throughput/{place}/{folders}/threads:"
            name = base + "8"
            t.row(f"4 KiB requests/s, 8 threads on {place}, {label}: request vs bare calls "
                  f"({cores} cores)", t.get(name, "request_per_s"), t.get(name, "bare_calls_per_s"),
                  t.get(name, "ratio_vs_bare_calls"), "rate")
            scaling = {}
            for way in ("request", "bare_calls"):
                a, b = t.get(name, way + "_per_s"), t.get(base + "1", way + "_per_s")
                if a and b:
                    scaling[way] = a / b
                    t.row(f"4 KiB requests/s on {place}, {label}, {way}: 8 threads vs 1", a, b,
                          a / b, "rate")
            # Judged by how it scales: the request's 8-thread/1-thread ratio against the bare
            # calls'. Each thread count's round-by-round ratio to the bare calls cancels the
            # machine's load, so the judged ratio is the quotient of those two.
            at8, at1 = t.get(name, "ratio_vs_bare_calls"), t.get(base + "1", "ratio_vs_bare_calls")
            if len(scaling) == 2 and at8 and at1:
                t.row(f"4 KiB requests/s on {place}, {label}: 8-thread/1-thread scaling, "
                      f"request vs bare calls", scaling["request"], scaling["bare_calls"],
                      at8 / at1, "x", least=0.9)


def sparse_rows(t):
    name = "sparse_8GiB/disk"
    ours, cp = t.get(name, "request_disk_MiB"), t.get(name, "cp_disk_MiB")
    source = t.get(name, "source_disk_MiB")
    if ours is not None and source:
        t.row("sparse 8 GiB image (1 MiB data): disk use of the copy vs the source's", ours,
              source, ours / source, "MiB", most=2.0)
    if ours is not None and cp:
        t.row("sparse 8 GiB image: disk use of the copy, request vs cp", ours, cp, ours / cp,
              "MiB")
    t.copies("sparse 8 GiB image: time, request vs cp", name, "request", "cp", 1.0)


def wine_rows(t, folder):
    """The Windows build under Wine: its copy against Wine's CopyFileA, and one request's calls."""
    for size, shown in (("4KiB", "4 KiB"), ("256MiB", "256 MiB")):
        t.copies(f"{shown} copy under Wine: Windows copy by handles vs Wine's CopyFileA",
                 f"wine_copy/{size}", "copy_by_handles", "copyfile", None)
    path = os.path.join(folder, "wine-calls-4KiB.json")
    if os.path.exists(path):
        with open(path) as counted:
            calls = json.load(counted)
        t.row("Win32 calls by the driver in one 4 KiB request under Wine (tavres.exe)",
              calls["win32"], None, None, "")
        t.row("C runtime calls by the driver in the same request", calls["crt"], None, None, "")


def memory_rows(t):
    for name, what in (("resident/4GiB/disk", "copying 4 GiB in the kernel"),
                       ("resident/4GiB/disk_to_tmpfs", "copying 4 GiB through the buffer"),
                       ("resident/4KiB/disk", "copying 4 KiB (the program itself)")):
        t.ceiling(f"peak resident set of tavres {what}", t.get(name, "peak_resident_MiB"), 16,
                  "MiB")
    name = "request_4KiB/heap_allocations"
    for module in ("driver", "layer"):
        t.ceiling(f"heap allocations per request by the {module}", t.get(name, "heap_" + module),
                  0, "")
    for module in ("tavcommon", "libc"):
        t.row(f"heap allocations per request by {module}", t.get(name, "heap_" + module), None,
              None, "")


def write_plot_data(t, folder):
    """The scaling series as gnuplot reads them; nan where one was not measured."""
    def value(number):
        return "nan" if number is None else str(number)

    counts = sorted({int(n.rsplit(":", 1)[1]) for n in t.runs if n.startswith("tempname/")})
    with open(os.path.join(folder, "tempname.dat"), "w") as out:
        out.write("# files: temp name on disk, tmpfs; bare exclusive create on disk, tmpfs (us)\n")
        for count in counts:
            row = [t.seconds(f"{way}/{place}/files:{count}")
                   for way in ("tempname", "exclusive_create") for place in ("disk", "tmpfs")]
            out.write(f"{count} " + " ".join(value(s and s * 1e6) for s in row) + "\n")
    columns = [(f"throughput/{place}/{folders}/threads:", way + "_per_s")
               for place in ("disk", "tmpfs") for folders in ("own", "shared")
               for way in ("request", "bare_calls")]
    with open(os.path.join(folder, "throughput.dat"), "w") as out:
        out.write("# threads, then requests/s: disk own request, bare; disk one folder request, "
                  "bare; the same on tmpfs\n")
        for threads in THREADS:
            row = [t.get(base + str(threads), field) for base, field in columns]
            out.write(f"{threads} " + " ".join(value(v) for v in row) + "\n")


def machine(folder):
    """The processor, and the load averages that bench/run read before and after the run."""
    model = ""
    if os.path.exists("/proc/cpuinfo"):
        with open("/proc/cpuinfo") as cpus:
            model = next((line.split(":", 1)[1].strip() for line in cpus
                          if line.startswith("model name")), "")
    loads = []
    for when in ("start", "end"):
        path = os.path.join(folder, f"load-{when}.txt")
        if os.path.exists(path):
            with open(path) as load:
                loads.append(f"{', '.join(load.read().split())} at the {when}")
    text = f" ({model})" if model else ""
    if loads:
        text += f"; load average over 1, 5 and 15 minutes {' and '.join(loads)}"
    return text


def header(context, repetitions, folder):
    kinds = ", ".join(f"{key[len('filesystem_'):]} = {kind}"
                      for key, kind in sorted(context.items()) if key.startswith("filesystem_"))
    return (f"Measured {context.get('date', '')[:16]} on {context.get('num_cpus', '?')} cores"
            f"{machine(folder)}, Linux {platform.release()}; {kinds}. Medians of {repetitions} "
            f"repetitions run in random order; each ratio is the median of round-by-round ratios "
            f"of one benchmark that ran both sides in turn.")


def update_page(page, text, folder):
    """Puts the table between the page's markers and the plot into images/ beside it."""
    with open(page) as source:
        lines = source.read().split("\n")
    try:
        begins, ends = lines.index(TABLE_BEGINS), lines.index(TABLE_ENDS)
    except ValueError:
        sys.exit(f"report.py: {page} lacks the marker lines {TABLE_BEGINS!r} and {TABLE_ENDS!r}")
    if ends < begins:
        sys.exit(f"report.py: in {page} the table's end marker comes before its start")
    lines[begins + 1:ends] = ["", text.strip(), ""]
    with open(page, "w") as out:
        out.write("\n".join(lines))
    images = os.path.join(os.path.dirname(os.path.abspath(page)), "images")
    os.makedirs(images, exist_ok=True)
    shutil.copyfile(os.path.join(folder, "scaling.png"), os.path.join(images, "scaling.png"))


def main():
    parser = argparse.ArgumentParser(description="The benchmarks' table of ratios and plot.")
    parser.add_argument("folder", help="the results that bench/run left")
    parser.add_argument("--page", help="a Markdown page whose table to rewrite")
    arguments = parser.parse_args()
    folder = arguments.folder
    runs, context = load(folder)
    if not runs:
        sys.exit("report.py: no results in " + folder)
    t = Table(runs)
    copy_rows(t)
    small_request_rows(t)
    indirection_rows(t)
    temp_name_rows(t)
    throughput_rows(t, context.get("num_cpus", "?"))
    sparse_rows(t)
    wine_rows(t, folder)
    memory_rows(t)
    repetitions = max(run.get("repetitions", 1) for run in runs.values())
    text = header(context, repetitions, folder) + "\n\n" + t.markdown() + "\n"
    print(text)
    with open(os.path.join(folder, "table.md"), "w") as out:
        out.write(text)
    write_plot_data(t, folder)
    subprocess.run(["gnuplot", "-e", f"folder='{folder}'", os.path.join(HERE, "scaling.gp")],
                   check=True)
    if arguments.page:
        update_page(arguments.page, text, folder)


if __name__ == "__main__":
    main()

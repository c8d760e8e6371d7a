#!/usr/bin/env python3
"""Builds the benchmarks in the release preset, runs every program once, and prints one table:
for each case the figure through the module, the raw figure from the same run, their ratio, the
target and whether it is met. Arguments go to every benchmark program, for example
--benchmark_filter=readDataOfLength."""

import json
import pathlib
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent
PROGRAMS = SOURCE / "build" / "release" / "bench"
NAMES = ("module_io_bench", "host_call_bench", "wrapper_lookup_bench")
# Nine repetitions in a shuffled order, so that a burst of load elsewhere on the machine falls
# on both sides of a pair; the table shows the medians.
RUN_FLAGS = (
    "--benchmark_format=json",
    "--benchmark_repetitions=9",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
)

# What each case compares and its target:
#   rate    bytes per second; met when module / raw is at least the target
#   time    time per operation; met when module / raw is at most the target
#   growth  resident memory gained over the module's run, in MiB; met when at most the target
CASES = {
    "file_readDataOfLength_64KiB": ("rate", 0.9),
    "file_readDataToEndOfFile": ("rate", 0.9),
    "file_writeData_64KiB": ("rate", 0.9),
    "pipe_readDataOfLength_64KiB": ("rate", 0.9),
    "pipe_writeData_64KiB": ("rate", 0.9),
    "file_readDataOfLength_16B": ("time", 1.5),
    "file_offsetInFile": ("time", 1.5),
    "host_call_by_declaration": ("time", 0.25),
    "wrapper_lookup_among_100000": ("time", 1.0),
    "wrapper_lookup_among_100000_locking": ("time", 1.0),
    "null_device_writeData_1KiB": ("growth", 10.0),
}


def build():
    for command in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release", "--target", "benchmarks"]):
        subprocess.run(command, cwd=SOURCE, check=True, stdout=sys.stderr)


def medians(name, flags):
    """{(case, side): median entry} of one program's run."""
    output = subprocess.run([str(PROGRAMS / name), *RUN_FLAGS, *flags], check=True, stdout=subprocess.PIPE, text=True).stdout
    found = {}
    if not output:  # a filter that matches none of the program's cases
        return found
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            case, side = entry["run_name"].split("/")[:2]
            found[(case, side)] = entry
    return found


def figure(kind, entry):
    """The figure as a number and as text."""
    if kind == "rate":
        value = entry["bytes_per_second"]
        return value, f"{value / 1e9:.2f} GB/s"
    if kind == "time":
        value = entry["real_time"]
        return value, f"{value:.1f} {entry['time_unit']}"
    value = entry["growth_MiB"]
    return value, f"{value:.1f} MiB"


def row(case, kind, target, module, raw):
    ours, ours_text = figure(kind, module)
    theirs, theirs_text = figure(kind, raw)
    if kind == "growth":
        return [case, ours_text, theirs_text, "-", f"<= {target:g} MiB", "yes" if ours <= target else "NO"]
    ratio = ours / theirs
    met = ratio >= target if kind == "rate" else ratio <= target
    return [case, ours_text, theirs_text, f"{ratio:.2f}", (">= " if kind == "rate" else "<= ") + f"{target:g}", "yes" if met else "NO"]


def main(flags):
    build()
    results = {}
    for name in NAMES:
        results.update(medians(name, flags))
    rows = [["case", "module", "raw", "ratio", "target", "met"]]
    for case, (kind, target) in CASES.items():
        if (case, "module") in results and (case, "raw") in results:
            rows.append(row(case, kind, target, results[(case, "module")], results[(case, "raw")]))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(width) if i == 0 else cell.rjust(width) for i, (cell, width) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main(sys.argv[1:])

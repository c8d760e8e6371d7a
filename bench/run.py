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
NAMES = ("module_io_bench", "host_call_bench", "wrapper_lookup_bench", "background_io_bench")
# Nine repetitions in a shuffled order, so that a burst of load elsewhere on the machine falls
# on both sides of a pair; the table shows the medians.
RUN_FLAGS = (
    "--benchmark_format=json",
    "--benchmark_repetitions=9",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
)

# What each case compares and its target, and the benchmark it reads when that is another's:
#   rate     bytes per second; met when module / raw is at least the target
#   time     time per operation; met when module / raw is at most the target
#   growth   resident memory gained over the module's run, in MiB; met when at most the target
#   threads  threads besides the program's own while operations are pending; met when at most
#   bytes    resident memory gained per pending operation; met when at most the target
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
    "background_read_round_trip": ("time", 1.5),
    "background_reads_8000_arm": ("time", 2.0),
    "background_reads_8000_complete": ("time", 2.0),
    "background_reads_8000_threads": ("threads", 4, "background_reads_8000_arm"),
    "background_reads_8000_memory": ("bytes", 1024, "background_reads_8000_arm"),
    "background_readToEndOfFile_pipe_256MiB": ("rate", 0.9),
}

# The kinds whose target bounds the module's figure alone: its counter, the digits shown after
# the point, its unit.
ABSOLUTE = {"growth": ("growth_MiB", 1, " MiB"), "threads": ("threads", 0, ""), "bytes": ("bytes_per_operation", 0, " B")}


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
    counter, digits, unit = ABSOLUTE[kind]
    value = entry[counter]
    return value, f"{value:.{digits}f}{unit}"


def row(case, kind, target, module, raw):
    ours, ours_text = figure(kind, module)
    theirs, theirs_text = figure(kind, raw)
    if kind in ABSOLUTE:
        unit = ABSOLUTE[kind][2]
        return [case, ours_text, theirs_text, "-", f"<= {target:g}{unit}", "yes" if ours <= target else "NO"]
    ratio = ours / theirs
    met = ratio >= target if kind == "rate" else ratio <= target
    return [case, ours_text, theirs_text, f"{ratio:.2f}", (">= " if kind == "rate" else "<= ") + f"{target:g}", "yes" if met else "NO"]


def main(flags):
    build()
    results = {}
    for name in NAMES:
        results.update(medians(name, flags))
    rows = [["case", "module", "raw", "ratio", "target", "met"]]
    for case, (kind, target, *source) in CASES.items():
        measured = source[0] if source else case
        if (measured, "module") in results and (measured, "raw") in results:
            rows.append(row(case, kind, target, results[(measured, "module")], results[(measured, "raw")]))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(width) if i == 0 else cell.rjust(width) for i, (cell, width) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main(sys.argv[1:])

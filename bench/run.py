#!/usr/bin/env python3
"""Builds the benchmarks in the release preset, runs every program once, and prints one table:
for each case the figure through the module, the raw figure from the same run, their ratio, the
target and whether it is met.

--instructions runs the cases of INSTRUCTIONS under callgrind instead (valgrind must be
installed) and prints the instructions per call of both sides, which hold from machine to
machine where times move with the load and the cost of a system call. --build-dir DIR builds in
DIR instead of the preset's build/release. Every other argument goes to every benchmark program,
for example --benchmark_filter=readDataOfLength."""

import json
import pathlib
import re
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
NAMES = ("module_io_bench", "host_call_bench", "wrapper_lookup_bench", "background_io_bench")
# Nine repetitions in a shuffled order, so that a burst of load elsewhere on the machine falls
# on both sides of a pair; the table shows the medians.
RUN_FLAGS = (
    "--benchmark_format=json",
    "--benchmark_repetitions=9",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
)

# What each case compares and its target (None: shown without one), and the benchmark it reads
# when that is another's:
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
    "file_readDataOfLength_16B": ("time", 1.25),
    "file_offsetInFile": ("time", 1.2),
    "host_call_by_declaration": ("time", 0.2),
    "host_call_resolved": ("time", None),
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


# The cases counted by --instructions and their targets on the module's instructions per call:
#   at most     met when the module's count is at most the target
#   above raw   met when the module's count exceeds the raw side's by at most the target
# None: counted and shown without a target.
INSTRUCTIONS = {
    "host_call_by_declaration": ("at most", 150),
    "host_call_resolved": ("at most", 40),
    "file_offsetInFile": ("above raw", 150),
    "file_readDataOfLength_16B": ("at most", 500),
    "wrapper_lookup_among_100000": ("at most", 60),
    "wrapper_lookup_among_100000_locking": None,
    "background_read_round_trip": None,
}
# Long enough under callgrind for a few growing runs of each side; their counts give the slope.
COUNT_FLAGS = ("--benchmark_min_time=0.02", "--benchmark_repetitions=1")


def build(directory):
    configure = ["cmake", "--preset", "release"] + ([] if directory is None else ["-B", str(directory)])
    for command in (configure, ["cmake", "--build", str(directory or SOURCE / "build" / "release"), "--target", "benchmarks"]):
        subprocess.run(command, cwd=SOURCE, check=True, stdout=sys.stderr)


def medians(program, flags):
    """{(case, side): median entry} of one program's run."""
    output = subprocess.run([str(program), *RUN_FLAGS, *flags], check=True, stdout=subprocess.PIPE, text=True).stdout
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
    if target is None:
        return [case, ours_text, theirs_text, f"{ratio:.2f}", "-", "-"]
    met = ratio >= target if kind == "rate" else ratio <= target
    return [case, ours_text, theirs_text, f"{ratio:.2f}", (">= " if kind == "rate" else "<= ") + f"{target:g}", "yes" if met else "NO"]


def instructions(program, flags):
    """{(case, side): instructions per iteration} of one program's run under callgrind. Each run of
    a side is dumped apart with its iteration count; the slope between a side's two longest runs
    leaves out what the side does once around its iterations."""
    runs = {}
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + folder + "/out", str(program), *COUNT_FLAGS, *flags],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for dump in pathlib.Path(folder).glob("out.*"):
            text = dump.read_text()
            trigger = re.search(r"^desc: Trigger: Client Request: (\S+)/(\S+) (\d+)$", text, re.M)
            if trigger:
                case, side, iterations = trigger.groups()
                total = int(re.search(r"^totals: (\d+)", text, re.M).group(1))
                runs.setdefault((case, side), {})[int(iterations)] = total
    found = {}
    for key, counts in runs.items():
        if len(counts) >= 2:
            (fewer, less), (more, most) = sorted(counts.items())[-2:]
            found[key] = (most - less) / (more - fewer)
    return found


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(width) if i == 0 else cell.rjust(width) for i, (cell, width) in enumerate(zip(r, widths))))


def instruction_row(case, target, ours, theirs):
    if target is None:
        return [case, f"{ours:.0f}", f"{theirs:.0f}", "-", "-"]
    kind, bound = target
    measured = ours if kind == "at most" else ours - theirs
    return [case, f"{ours:.0f}", f"{theirs:.0f}", f"{kind} {bound}", "yes" if measured <= bound else "NO"]


def main(arguments):
    directory = None
    if "--build-dir" in arguments:
        at = arguments.index("--build-dir")
        directory = pathlib.Path(arguments[at + 1]).resolve()
        del arguments[at:at + 2]
    counting = "--instructions" in arguments
    flags = [a for a in arguments if a != "--instructions"]
    build(directory)
    programs = (directory or SOURCE / "build" / "release") / "bench"
    results = {}
    if counting:
        if not any(f.startswith("--benchmark_filter=") for f in flags):
            flags.append("--benchmark_filter=^(" + "|".join(INSTRUCTIONS) + ")/")
        for name in NAMES:
            results.update(instructions(programs / name, flags))
        rows = [["case", "module", "raw", "target", "met"]]
        for case, target in INSTRUCTIONS.items():
            if (case, "module") in results and (case, "raw") in results:
                rows.append(instruction_row(case, target, results[(case, "module")], results[(case, "raw")]))
        print("instructions per call")
        print_table(rows)
        return
    for name in NAMES:
        results.update(medians(programs / name, flags))
    rows = [["case", "module", "raw", "ratio", "target", "met"]]
    for case, (kind, target, *source) in CASES.items():
        measured = source[0] if source else case
        if (measured, "module") in results and (measured, "raw") in results:
            rows.append(row(case, kind, target, results[(measured, "module")], results[(measured, "raw")]))
    print_table(rows)


if __name__ == "__main__":
    main(sys.argv[1:])

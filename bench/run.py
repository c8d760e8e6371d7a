#!/usr/bin/env python3
"""Builds the benchmarks in the release preset, runs every program once (the background cases'
five times), and prints one table: for each case the figure through the module, the raw figure
from the same run, their ratio, the target and whether it is met. A figure of several runs is
their median, shown with their range, and the ratio is that of the medians. Beside them, the
script cases: `dare` running a script of bench/scripts at two sizes, the figure per pass (or
byte) the slope between the two, so that the start-up of the program cancels; the newline count
is set beside the same count in Lua 5.4, and skipped when lua5.4 is not installed. Last, the load
test (echo_load): clients on CPUs of their own against the script echo server and the raw one,
five repetitions of each.

--instructions runs the cases of INSTRUCTIONS under callgrind instead (valgrind must be
installed) and prints the instructions per call of both sides, which hold from machine to
machine where times move with the load and the cost of a system call. --build-dir DIR builds in
DIR instead of the preset's build/release. Every other argument goes to every benchmark program,
for example --benchmark_filter=readDataOfLength; a filter also chooses the script cases whose
names it finds (--benchmark_filter=script_), and the load test when it finds echo_load."""

import json
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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
# The programs run more than once, and how often: the background cases move more from one run
# to the next than within a run, so each of their figures is the median of five runs' medians.
RUNS = {"background_io_bench": 5}
# The load test, run once: it reports each of its five repetitions of both servers.
LOAD_TEST = "echo_load"


def table(text):
    """{case: (kind, target, benchmark read when it is another's)} of the rows of a table, one a
    line, its columns apart by spaces; a target of - is none."""
    rows = {}
    for line in text.strip().splitlines():
        case, kind, target, *source = line.split()
        rows[case] = (kind, None if target == "-" else float(target), *source)
    return rows


# What each case compares, its target (-: shown without one), and the benchmark it reads when
# that is another's. Each kind is met when module / raw is at least the target (higher is
# better) or at most the target (lower), or, absolute, when the module's figure is at most it.
CASES = table("""
file_readDataOfLength_64KiB               rate     0.9
file_readDataToEndOfFile                  rate     0.9
file_writeData_64KiB                      rate     0.9
pipe_readDataOfLength_64KiB               rate     0.9
pipe_writeData_64KiB                      rate     0.9
file_readDataOfLength_16B                 time     1.25
file_offsetInFile                         time     1.2
host_call_by_declaration                  time     0.2
host_call_resolved                        time     -
wrapper_lookup_among_100000               time     1.0
wrapper_lookup_among_100000_locking       time     1.0
null_device_writeData_1KiB                growth   10
background_read_round_trip                time     1.5
background_read_round_trip_single_thread  time     3.0
background_reads_8000_arm                 time     2.0
background_reads_8000_complete            time     1.5
background_reads_8000_threads             threads  4       background_reads_8000_arm
background_reads_8000_memory              bytes    1024    background_reads_8000_arm
background_readToEndOfFile_pipe_256MiB    rate     0.9
script_empty_loop_pass                    time     -
script_offsetInFile                       time     -
script_count_newlines_per_byte            time     1.5
echo_load_round_trips                     trips    0.3     echo_load
echo_load_latency_p99                     latency  -       echo_load
echo_load_client_cpu                      clients  -       echo_load
echo_load_server_cpu                      server   -       echo_load
""")

# Each kind: the counter it reads, the scale and digits it is shown with, its unit (None: a time
# in the entry's unit, shown in the largest of TIME_UNITS that it reaches), and which way is
# better.
KINDS = {
    "rate": ("bytes_per_second", 1e-9, 2, " GB/s", "higher"),
    "trips": ("round_trips_per_second", 1e-3, 1, "k/s", "higher"),
    "time": ("real_time", None, 1, None, "lower"),  # per operation
    "latency": ("p99_latency_us", 1, 0, " µs", "lower"),  # the 99th percentile of a round trip
    "clients": ("client_cpu", 1, 2, " CPU", "lower"),  # the clients' CPU time over wall time
    "server": ("server_cpu", 1, 2, " CPU", "lower"),  # the server's CPU time over its life
    "growth": ("growth_MiB", 1, 1, " MiB", "absolute"),  # resident memory gained over the run
    "threads": ("threads", 1, 0, "", "absolute"),  # besides the program's own, while reads are pending
    "bytes": ("bytes_per_operation", 1, 0, " B", "absolute"),  # resident memory per pending read
}
NANOSECONDS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
TIME_UNITS = ((" s", 1e9), (" ms", 1e6), (" µs", 1e3), (" ns", 1))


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
    "background_read_round_trip_single_thread": None,
    "script_empty_loop_pass": ("at most", 60),
    "script_offsetInFile": ("above raw", 250),
    "script_count_newlines_per_byte": None,
}
# Long enough under callgrind for a few growing runs of each side; their counts give the slope.
COUNT_FLAGS = ("--benchmark_min_time=0.02", "--benchmark_repetitions=1")

SCRIPTS = SOURCE / "bench" / "scripts"
# The programs of the script cases: the command before its argument, what its size is (the passes
# of its loop, given as the argument, or the bytes of a file of lines of 64 bytes, whose path is the
# argument), and its two sizes when timed. Each prints the passes or the newlines, which are checked.
PROGRAMS = {
    "empty_loop": (("dare", "run", SCRIPTS / "empty_loop.dare"), "passes", (10_000_000, 100_000_000)),
    "offset_in_file": (("dare", "run", SCRIPTS / "offset_in_file.dare"), "passes", (200_000, 2_000_000)),
    "count_newlines": (("dare", "run", SCRIPTS / "count_newlines.dare"), "bytes", (1 << 20, 8 << 20)),
    "count_newlines_lua": (("lua5.4", SCRIPTS / "count_newlines.lua"), "bytes", (1 << 20, 8 << 20)),
}
# Each script case: the program on the module's side and the one on the raw side (None: none).
SCRIPT_CASES = {
    "script_empty_loop_pass": ("empty_loop", None),
    "script_offsetInFile": ("offset_in_file", "empty_loop"),
    "script_count_newlines_per_byte": ("count_newlines", "count_newlines_lua"),
}
# Callgrind's counts hold from run to run: a hundredth of the timed sizes gives their slope.
COUNT_DIVISOR = 100
LINE = b"x" * 63 + b"\n"


def build(directory):
    configure = ["cmake", "--preset", "release"] + ([] if directory is None else ["-B", str(directory)])
    for command in (configure, ["cmake", "--build", str(directory or SOURCE / "build" / "release"), "--target", "benchmarks", "dare"]):
        subprocess.run(command, cwd=SOURCE, check=True, stdout=sys.stderr)


def reported(command):
    """[((case, side), entry)] of a program's run: the medians of a benchmark program's
    repetitions, or every entry of the load test, which reports each repetition."""
    output = subprocess.run([str(part) for part in command], check=True, stdout=subprocess.PIPE, text=True).stdout
    if not output:  # a filter that matches none of the program's cases
        return []
    return [(tuple(entry["run_name"].split("/")[:2]), entry)
            for entry in json.loads(output)["benchmarks"] if entry.get("aggregate_name", "median") == "median"]


def figure(kind, entries):
    """The median of a side's figures, one an entry, as a number and as text, with their range
    when there are several."""
    counter, scale, digits, unit, _ = KINDS[kind]
    if unit is None:  # a time: compared in nanoseconds, shown in the largest unit it reaches
        values = [entry[counter] * NANOSECONDS[entry["time_unit"]] for entry in entries]
        unit, scale = next((unit, 1 / size) for unit, size in TIME_UNITS if statistics.median(values) >= size or size == 1)
    else:
        values = [entry[counter] for entry in entries]
    middle = statistics.median(values)
    shown = [f"{value * scale:.{digits}f}" for value in (middle, min(values), max(values))]
    return middle, shown[0] + unit + (f" ({shown[1]}–{shown[2]})" if len(values) > 1 else "")


def row(case, kind, target, module, raw):
    ours, ours_text = figure(kind, module)
    if raw is None:
        return [case, ours_text, "-", "-", "-", "-"]
    theirs, theirs_text = figure(kind, raw)
    better = KINDS[kind][4]
    if better == "absolute":
        return [case, ours_text, theirs_text, "-", f"<= {target:g}{KINDS[kind][3]}", "yes" if ours <= target else "NO"]
    ratio = ours / theirs
    if target is None:
        return [case, ours_text, theirs_text, f"{ratio:.2f}", "-", "-"]
    met = ratio >= target if better == "higher" else ratio <= target
    return [case, ours_text, theirs_text, f"{ratio:.2f}", (">= " if better == "higher" else "<= ") + f"{target:g}", "yes" if met else "NO"]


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
                runs.setdefault((case, side), {})[int(iterations)] = callgrind_total(text)
    return {key: slope(counts) for key, counts in runs.items() if len(counts) >= 2}


def callgrind_total(text):
    """The instructions counted in a callgrind dump."""
    return int(re.search(r"^totals: (\d+)", text, re.M).group(1))


def slope(figures):
    """What one more iteration adds, from {iterations: figure of a run}: the slope between the two
    longest runs."""
    (fewer, less), (more, most) = sorted(figures.items())[-2:]
    return (most - less) / (more - fewer)


def script_cases(directory, pattern, counting):
    """{(case, side): figure per pass or byte} of the script cases whose names the filter finds
    (time entries, or instructions when counting; None for a raw side that a case has not), and a
    note for each case skipped."""
    chosen = {case: sides for case, sides in SCRIPT_CASES.items() if pattern is None or re.search(pattern, case + "/")}
    notes = []
    for case, sides in list(chosen.items()):
        peers = {PROGRAMS[name][0][0] for name in sides if name} - {"dare"}
        for missing in sorted(peer for peer in peers if shutil.which(peer) is None):
            notes.append(f"{case}: skipped, {missing} is not installed (apt-get install {missing})")
            chosen.pop(case, None)
    names = {name for sides in chosen.values() for name in sides if name}
    with tempfile.TemporaryDirectory() as folder:
        runs = [(name, size // (COUNT_DIVISOR if counting else 1)) for name in sorted(names) for size in PROGRAMS[name][2]]
        # Timed, nine runs of each in a shuffled order, as the benchmark programs' repetitions;
        # counted, one.
        order = runs * (1 if counting else 9)
        random.shuffle(order)
        samples = {}
        for name, size in order:
            samples.setdefault(name, {}).setdefault(size, []).append(run_script(directory, folder, name, size, counting))
    per_pass = {name: slope({size: statistics.median(values) for size, values in sizes.items()}) for name, sizes in samples.items()}
    if not counting:
        per_pass = {name: {"real_time": value, "time_unit": "ns"} for name, value in per_pass.items()}
    return {(case, side): per_pass.get(name) for case, sides in chosen.items() for side, name in zip(("module", "raw"), sides)}, notes


def run_script(directory, folder, name, size, counting):
    """One run of a script case's program at a size, its output checked: its time in nanoseconds, or
    its instructions under callgrind when counting."""
    command, kind, _ = PROGRAMS[name]
    command = [str(directory / "tools" / "dare" / "dare") if part == "dare" else str(part) for part in command]
    if kind == "passes":
        argument, expected = str(size), size
    else:
        argument, expected = f"{folder}/lines_{size}", size // len(LINE)
        if not pathlib.Path(argument).exists():
            pathlib.Path(argument).write_bytes((LINE * (size // len(LINE) + 1))[:size])
    command.append(argument)
    if counting:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={folder}/callgrind"] + command
    start = time.perf_counter_ns()
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL if counting else None, text=True).stdout
    elapsed = time.perf_counter_ns() - start
    if output != f"{expected}\n":
        sys.exit(f"{' '.join(command)} printed {output!r}, not {expected}")
    if counting:
        return callgrind_total(pathlib.Path(f"{folder}/callgrind").read_text())
    return elapsed


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(width) if i == 0 else cell.rjust(width) for i, (cell, width) in enumerate(zip(r, widths))))


def instruction_row(case, target, ours, theirs):
    theirs_text = "-" if theirs is None else f"{theirs:.0f}"
    if target is None:
        return [case, f"{ours:.0f}", theirs_text, "-", "-"]
    kind, bound = target
    measured = ours if kind == "at most" else ours - theirs
    return [case, f"{ours:.0f}", theirs_text, f"{kind} {bound}", "yes" if measured <= bound else "NO"]


def main(arguments):
    directory = None
    if "--build-dir" in arguments:
        at = arguments.index("--build-dir")
        directory = pathlib.Path(arguments[at + 1]).resolve()
        del arguments[at:at + 2]
    counting = "--instructions" in arguments
    flags = [a for a in arguments if a != "--instructions"]
    build(directory)
    directory = directory or SOURCE / "build" / "release"
    if counting and not any(f.startswith("--benchmark_filter=") for f in flags):
        flags.append("--benchmark_filter=^(" + "|".join(INSTRUCTIONS) + ")/")
    pattern = next((f.split("=", 1)[1] for f in flags if f.startswith("--benchmark_filter=")), None)
    results = {}
    scripts, notes = script_cases(directory, pattern, counting)
    if counting:
        for name in NAMES:
            results.update(instructions(directory / "bench" / name, flags))
        results.update(scripts)
        rows = [["case", "module", "raw", "target", "met"]]
        for case, target in INSTRUCTIONS.items():
            if (case, "module") in results and (case, "raw") in results:
                rows.append(instruction_row(case, target, results[(case, "module")], results[(case, "raw")]))
        print("instructions per call")
    else:
        commands = [[directory / "bench" / name, *RUN_FLAGS, *flags] for name in NAMES for _ in range(RUNS.get(name, 1))]
        if pattern is None or re.search(pattern, LOAD_TEST + "/"):
            commands.append([directory / "bench" / LOAD_TEST])
        for command in commands:
            for key, entry in reported(command):
                results.setdefault(key, []).append(entry)
        results.update((key, None if entry is None else [entry]) for key, entry in scripts.items())
        rows = [["case", "module", "raw", "ratio", "target", "met"]]
        for case, (kind, target, *source) in CASES.items():
            measured = source[0] if source else case
            if (measured, "module") in results and (measured, "raw") in results:
                rows.append(row(case, kind, target, results[(measured, "module")], results[(measured, "raw")]))
    print_table(rows)
    for note in notes:
        print(note)


if __name__ == "__main__":
    main(sys.argv[1:])

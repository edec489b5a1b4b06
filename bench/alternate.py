#!/usr/bin/env python3
"""Time commands in alternating rounds, and the ratios of their times.

usage: alternate.py run [options] --out FILE COMMAND...
       alternate.py ratio FILE I J
       alternate.py disk FILE I

run: every round runs each COMMAND once, in the given order in even rounds
and in the reverse order in odd ones, so that of any two commands each goes
first as often as the other, and the two runs of a pair see about the same
load on the machine. Each run's wall time goes to FILE (JSON).

  --rounds N      timed rounds (default 10)
  --warmup N      untimed rounds before them (default 3)
  --drop-caches   sync and drop the page cache before every timed run, and
                  no warm-up rounds
  --before CMD    run CMD with bash -c, untimed, before every timed run, and
                  no warm-up rounds; a CMD that fails stops the run
  --cgroup DIR    move into the cgroup DIR (its cgroup.procs) before any
                  run, so that every command runs inside it
  --disk PATH     read the counters of the block device that holds PATH
                  (/sys/dev/block/MAJOR:MINOR/stat) just before and after
                  every timed run, and keep what changed meanwhile in FILE;
                  the device is found again for every run, after --before,
                  since a file system mounted again may be on another one
  --shell         run each COMMAND with bash -c; otherwise it is split like a
                  shell word list and run directly, sparing the shell's start
  --log FILE      where the commands' standard error goes (default /dev/null)

Standard output of every command goes to /dev/null. A command that fails
stops the run with status 1.

ratio: prints the median times of commands I and J of FILE in seconds, then
the median, first and third quartile of the ratio I/J over the rounds, each
ratio taken within one round.

disk: prints, over the timed runs of command I of FILE (run with --disk), the
median of the reads the device completed during a run, the median of the
mean number of reads in flight (the device's read ticks over the wall time),
and the median share of the wall time the device was busy.
"""

import json
import os
import shlex
import statistics
import sys
import time


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def block_device(path):
    dev = os.stat(path).st_dev
    return f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"


def disk_counters(dev):
    """The block device's reads completed, milliseconds spent on reads, milliseconds busy
    and weighted milliseconds in queue (fields 1, 4, 10 and 11 of its stat file,
    Documentation/block/stat.rst).

    The read milliseconds add up the time every read spent from submission to completion, so
    over a wall time they give the mean number of reads in flight; the time in queue is
    the same over reads and writes together (the queue depth), which on a shared machine
    also counts other processes' writes."""
    f = open(f"{dev}/stat").read().split()
    return [int(f[0]), int(f[3]), int(f[9]), int(f[10])]


def run_once(argv, log, disk=None, counters=None):
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644),
    ]
    if disk:
        dev = block_device(disk)
        d0 = disk_counters(dev)
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    t1 = time.perf_counter()
    if disk:
        counters.append([b - a for a, b in zip(d0, disk_counters(dev))])
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"alternate.py: {shlex.join(argv)} failed (exit {code}), see {log}")
    return t1 - t0


def run(args):
    rounds, warmup, drop, shell, log, out = 10, 3, False, False, "/dev/null", None
    before = cgroup = disk = None
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--rounds":
            rounds = int(args.pop(0))
        elif opt == "--warmup":
            warmup = int(args.pop(0))
        elif opt == "--drop-caches":
            drop = True
        elif opt == "--before":
            before = ["bash", "-c", args.pop(0)]
        elif opt == "--cgroup":
            cgroup = args.pop(0)
        elif opt == "--disk":
            disk = args.pop(0)
        elif opt == "--shell":
            shell = True
        elif opt == "--log":
            log = args.pop(0)
        elif opt == "--out":
            out = args.pop(0)
        else:
            sys.exit(f"alternate.py: unknown option {opt}")
    if out is None or not args or rounds < 1:
        sys.exit(__doc__.strip())
    commands = args
    argvs = [["bash", "-c", c] if shell else shlex.split(c) for c in commands]
    if drop or before:
        warmup = 0
    if cgroup:
        # Children start in their parent's cgroup, so every run is inside.
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
            f.write(f"{os.getpid()}\n")
    for _ in range(warmup):
        for argv in argvs:
            run_once(argv, log)
    times = [[] for _ in argvs]
    counters = [[] for _ in argvs]
    for r in range(rounds):
        order = range(len(argvs)) if r % 2 == 0 else reversed(range(len(argvs)))
        for i in order:
            if drop:
                drop_caches()
            if before:
                run_once(before, log)
            times[i].append(run_once(argvs[i], log, disk, counters[i]))
    result = {"commands": commands, "times": times}
    if disk:
        result["disk"] = {"path": disk, "counters": counters}
    with open(out, "w") as f:
        json.dump(result, f)


def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


def ratio(path, i, j):
    times = json.load(open(path))["times"]
    a, b = times[int(i)], times[int(j)]
    per_round = [x / y for x, y in zip(a, b)]
    lo, hi = quartiles(per_round)
    print(statistics.median(a), statistics.median(b), statistics.median(per_round), lo, hi)


def disk(path, i):
    data = json.load(open(path))
    times, counters = data["times"][int(i)], data["disk"]["counters"][int(i)]
    reads = [c[0] for c in counters]
    in_flight = [c[1] / (t * 1000) for c, t in zip(counters, times)]
    busy = [c[2] / (t * 1000) for c, t in zip(counters, times)]
    print(statistics.median(reads), statistics.median(in_flight), statistics.median(busy))


def main(argv):
    if len(argv) >= 2 and argv[1] == "run":
        run(argv[2:])
    elif len(argv) == 5 and argv[1] == "ratio":
        ratio(*argv[2:])
    elif len(argv) == 4 and argv[1] == "disk":
        disk(*argv[2:])
    else:
        sys.exit(__doc__.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The door's idle cost: runs the real program on a fresh root, in a network
namespace of its own, with no client, for 60 s (after "startup complete")
and prints the CPU each thread used over that time (utime + stime from
/proc/<pid>/task/<tid>/stat), as a share of one core: the firmware's own
threads, then the simulated board's (threads named "sim-..."), each with its
total, and the whole process (/proc/<pid>/stat, which also counts threads
that ended meanwhile).

    bench/idle_cpu.py [--seconds 60] [--bin build/src/doorpanel] [--camera FILE]

The program is run.sh's optimised build unless --bin names another; the
camera keeps its default picture sizes and frame rate (--camera: a
camera.ini to use instead). Needs root (network namespaces). The machine's
load average is printed beside the figures: other work on the machine costs
every thread more (cache, scheduler), so compare figures taken at a similar
load.
"""
import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SIM_PREFIX = "sim-"


def load():
    with open("/proc/loadavg") as src:
        return " ".join(src.read().split()[:3])


def cpu_ticks(stat_path):
    """(name, utime + stime) of a /proc stat file, or None once the task is gone."""
    try:
        with open(stat_path) as src:
            text = src.read()
    except OSError:
        return None
    # The name is in parentheses and may itself hold spaces or parentheses.
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def threads(pid):
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        sample = cpu_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        if sample is not None:
            found[int(tid)] = sample
    return found


def percent(ticks, seconds):
    return 100.0 * ticks / TICKS / seconds


def report(title, rows, seconds):
    print("%s:" % title)
    total = 0
    for name, tid, used in sorted(rows, key=lambda row: (-row[2], row[0], row[1])):
        total += used
        print("  %-20s %7d %6.2f %%" % (name, tid, percent(used, seconds)))
    print("  %-20s %7s %6.2f %%" % ("total", "", percent(total, seconds)))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--bin", default=os.path.join(harness.SOURCE, "build", "src", "doorpanel"))
    parser.add_argument("--camera", help="a camera.ini for the simulated camera (default: its defaults)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("idle_cpu.py needs root for its network namespace")
    if not os.access(args.bin, os.X_OK):
        raise SystemExit("no program at %s: build it first (./run.sh builds build/)" % args.bin)
    # mkroot.py takes the tones and fonts from the same build.
    os.environ["DOORPANEL_BIN"] = harness.BINARY = os.path.abspath(args.bin)
    camera = ""
    if args.camera:
        with open(args.camera) as src:
            camera = src.read()

    # A kill unwinds like Ctrl-C: the door's root and namespaces go with the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    door = harness.Door(camera=camera)
    try:
        door.start()
        door.wait_for(r"startup complete", timeout=120)
        pid = door.process.pid
        load_before = load()
        before_process = cpu_ticks("/proc/%d/stat" % pid)[1]
        before = threads(pid)
        started = time.monotonic()
        time.sleep(args.seconds)  # the idle time being measured
        after = threads(pid)
        after_process = cpu_ticks("/proc/%d/stat" % pid)[1]
        seconds = time.monotonic() - started
        load_after = load()
        if door.process.poll() is not None:
            raise SystemExit("the door station ended during the measurement")
        door.stop()
    finally:
        door.close()

    firmware, simulation = [], []
    for tid, (name, ticks) in after.items():
        used = ticks - before.get(tid, (name, 0))[1]
        (simulation if name.startswith(SIM_PREFIX) else firmware).append((name, tid, used))
    print("idle CPU over %.0f s, as a share of one core (%s; load average %s before, %s after)" %
          (seconds, os.path.relpath(args.bin), load_before, load_after))
    firmware_total = report("firmware threads", firmware, seconds)
    simulation_total = report("simulation threads", simulation, seconds)
    print("firmware %.2f %%, simulation %.2f %%, whole process %.2f %%" %
          (percent(firmware_total, seconds), percent(simulation_total, seconds),
           percent(after_process - before_process, seconds)))


if __name__ == "__main__":
    main()

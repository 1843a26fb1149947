#!/usr/bin/env python3
"""A newcomer's first start: clones the tree fresh, runs ./run.sh in it and
times how long it takes to reach "startup complete", then stops the door
station with Ctrl-C (SIGINT). The Debian packages must be installed already;
the build runs without ccache (CCACHE_DISABLE=1), so every source compiles, as
on a fresh machine. Prints the time and the machine's load at the start and
at the end (other work on the machine stretches the figure).

    bench/first_start.py [--rev REVISION] [--jobs N] [--keep]

Needs root (./run.sh makes its network namespace). --rev measures another
commit of this repository (default HEAD); --jobs sets BUILD_JOBS (default:
run.sh's own, one per core); --keep leaves the clone in /tmp.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def load():
    with open("/proc/loadavg") as src:
        return " ".join(src.read().split()[:3])


def stop_group(pid):
    """Ctrl-C to a process group that may have ended already."""
    try:
        os.killpg(pid, signal.SIGINT)
    except ProcessLookupError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rev", default="HEAD")
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--timeout", type=float, default=7200, help="give up after this many seconds")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("first_start.py needs root: ./run.sh makes a network namespace")

    rev = subprocess.run(["git", "-C", TOP, "rev-parse", args.rev], check=True, stdout=subprocess.PIPE,
                         text=True).stdout.strip()
    # The clone goes with the run, whichever way it ends (a kill too: SIGTERM
    # unwinds like Ctrl-C).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    work = tempfile.mkdtemp(prefix="dp-first.", dir="/tmp")
    clone = os.path.join(work, "doorpanel")
    env = dict(os.environ, CCACHE_DISABLE="1", DOORPANEL_ROOT=os.path.join(work, "root"))
    if args.jobs:
        env["BUILD_JOBS"] = str(args.jobs)
    else:
        env.pop("BUILD_JOBS", None)
    env.pop("BUILD_TARGETS", None)

    run = None
    limit = None
    elapsed = None
    tail = []
    try:
        subprocess.run(["git", "clone", "-q", "--no-checkout", TOP, clone], check=True)
        subprocess.run(["git", "-C", clone, "checkout", "-q", rev], check=True)
        load_before = load()
        started = time.monotonic()
        run = subprocess.Popen(["./run.sh"], cwd=clone, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True)
        # The build prints nothing until it ends: the limit cannot wait for a line.
        limit = threading.Timer(args.timeout, stop_group, (run.pid,))
        limit.start()
        for raw in run.stdout:
            line = ANSI.sub("", raw.decode("utf-8", "replace")).rstrip()
            tail = (tail + [line])[-20:]
            if "startup complete" in line:
                elapsed = time.monotonic() - started
                break
    finally:
        if limit is not None:
            limit.cancel()
        load_after = load()
        if run is not None and run.poll() is None:
            os.killpg(run.pid, signal.SIGINT)  # Ctrl-C: the program ends, run.sh removes its namespace
            try:
                run.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    if elapsed is None:
        print("\n".join(tail), file=sys.stderr)
        raise SystemExit("./run.sh did not reach \"startup complete\"")
    print("first start of %s: ./run.sh to \"startup complete\" in %.0f s (%.1f min); "
          "load average %s at the start, %s at the end" % (rev[:10], elapsed, elapsed / 60, load_before, load_after))


if __name__ == "__main__":
    main()

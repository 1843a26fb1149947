#!/usr/bin/env python3
"""Press-to-ring latency: from the write of a call button's GPIO value to the
arrival of the ring datagram (command 1) at the bound monitor, over a number
of presses (200 by default). Runs the real program on a fresh root in its own
network namespace, with the monitor in the peer namespace (needs root), and
prints the median, the 99th percentile and the extremes in milliseconds.

The figure includes the key debounce of the keyboard thread (11 polls of
10 ms), so about 110 ms of it is by design.

Usage: press_to_ring.py [presses]   (after a build in build/)
"""
import math
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Door  # noqa: E402
from monitor import Monitor, body_json, text  # noqa: E402

CALL_BUTTON_0 = 47  # idle level 1, pressed 0
RESENDS_OVER = 0.5  # the ring is re-sent 5 times 60 ms apart


def percentile(values, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def main():
    presses = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    # A kill unwinds like Ctrl-C: the door's root and namespaces go with the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    door = Door()
    monitor = None
    try:
        monitor = Monitor(door)
        door.start()
        door.wait_for(r"NetWork Ready, Init ComListenThread", timeout=30)
        door.wait_for(r"startup 23:", timeout=30)
        monitor.send(9, text({"BindButton": 0, "Mac": "AA:BB:CC:DD:EE:01", "RoomNo": 101}))
        bound = monitor.receive(10)
        if bound is None:
            raise SystemExit("the door station did not bind the monitor")
        evidence = body_json(bound[0])["BindEvidence"]

        latencies = []
        for _ in range(presses):
            monitor.drain()
            # The wall clock, as the monitor's arrival stamp (the kernel's
            # receive time): the two are subtracted.
            pressed = time.time()
            door.press(CALL_BUTTON_0, 0)
            ring = monitor.receive_stamped(1, timeout=5)
            door.press(CALL_BUTTON_0, 1)
            if ring is None or body_json(ring[0]).get("BindEvidence") != evidence:
                raise SystemExit("a press did not ring the monitor")
            latencies.append((ring[4] - pressed) * 1000)
            time.sleep(RESENDS_OVER)  # let the re-sends pass and the key be seen released
        door.stop()
    finally:
        if monitor is not None:
            monitor.close()
        door.close()

    print("press-to-ring latency over %d presses (ms): median %.1f  p99 %.1f  min %.1f  max %.1f" %
          (len(latencies), statistics.median(latencies), percentile(latencies, 0.99), min(latencies),
           max(latencies)))


if __name__ == "__main__":
    main()

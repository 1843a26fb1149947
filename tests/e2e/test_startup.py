"""Start-up order, watchdog feeding and the orderly end on a signal."""
import re
import signal

from harness import CLOUD_BUILD

EXPECTED_STEPS = [1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23, 25, 26, 27, 28]
if CLOUD_BUILD:
    # The cloud LEDs and the cloud start-up.
    EXPECTED_STEPS = sorted(EXPECTED_STEPS + [6, 19])


def started_steps(door):
    return [int(m.group(1)) for m in (re.search(r"startup (\d+):", line) for line in door.lines) if m]


def test_startup_runs_its_steps_in_order_and_feeds_the_watchdog(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    # With the cloud switch off, the cloud steps and the video-on-demand step are skipped.
    assert started_steps(door) == EXPECTED_STEPS

    # The watchdog is opened with a 20 s timeout, enabled, then fed each time both supervised
    # threads have reported (with video flowing, the stream pump reports every 10 s).
    door.wait_until(lambda: sum(1 for _, text in door.record("/dev/watchdog") if text == "keepalive") >= 2,
                    timeout=10, what="two watchdog feeds")
    record = [text for _, text in door.record("/dev/watchdog")]
    assert record[:3] == ["open", "settimeout 20", "setoptions enablecard"]

    # The TCP retry count is set by the start-up.
    assert door.read("/proc/sys/net/ipv4/tcp_retries2").strip() == "5"
    assert door.stop() == 0


def test_termination_signal_ends_the_program_once_and_cleanly(door):
    door.start()
    door.wait_for(r"startup complete", timeout=30)
    door.signal(signal.SIGTERM)
    door.signal(signal.SIGINT)  # a second signal during the shutdown changes nothing
    assert door.stop() == 0
    record = [text for _, text in door.record("/dev/watchdog")]
    # The watchdog is disabled before the process ends, so the board is not reset.
    assert record[-2:] == ["setoptions disablecard", "close"]
    shell = [text for _, text in door.journal("shell.log")]
    assert shell.count("killall -9 onvif") == 1


def test_startup_goes_on_without_sd_card_and_watchdog(door):
    door.remove("/dev/mmcblk0")
    door.remove("/mnt/sdcard")
    door.remove("/dev/watchdog")
    door.start()
    door.wait_for(r"Failed to open watchdog device", timeout=30)
    door.wait_for(r"startup complete", timeout=30)
    assert door.stop() == 0

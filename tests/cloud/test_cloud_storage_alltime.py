"""An "alltime" order across local midnight on a running door: the API twin's
server time puts the SDK clock some seconds before midnight (zone +01:00 of
the twin's configuration answer) as the order changes from "event" to
"alltime" (MQTT 300). The group that starts then is closed at midnight and
exactly one new group begins after it, whose slices go on past the midnight
window; the slices decrypt under the default vector."""
import time

import slicereader
from harness import scaled
from test_cloud_storage_event import (MEDIA_KEY, START, STOP, bodies, check_start_notice, door_log_has_no_secrets,
                                      group_slices, start_door, storage_config, wait_requests)

ZONE_S = 3600          # the twin's "stdTimeZone" "+01:00"; its summer-time range lies in the past
# Seconds of SDK time left before local midnight when the order changes: the
# door's first group must start before it, later on a crowded machine.
BEFORE_MIDNIGHT = scaled(15)
# A new day begins on the first I-frame within the slice duration after
# midnight: slices longer than the camera's key-frame spacing (some seconds)
# put at least one, and mostly two, I-frames into that window.
SLICE_SECONDS = 10


def test_an_alltime_group_is_renewed_once_at_local_midnight(door, cloud_twin):
    dev_id, issued = start_door(door, cloud_twin, "event", slice_seconds=SLICE_SECONDS)
    assert not cloud_twin.requests(START), "a group started without an event"

    now = time.time()
    midnight = int((now + ZONE_S) // 86400 + 1) * 86400 - ZONE_S
    # Every answer from now on carries this server time, so the SDK clock
    # stands BEFORE_MIDNIGHT seconds before the next local midnight.
    cloud_twin.command({"cmd": "time", "offset": midnight - BEFORE_MIDNIGHT - now})
    cloud_twin.command({"cmd": "storage", "config": storage_config("alltime")})
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 300,
                        "data": {"action": "store", "storeMode": "alltime"}})

    first = wait_requests(cloud_twin, START, timeout=60)[0]
    check_start_notice(first, SLICE_SECONDS)
    assert first["startTime"] < midnight, "the first group began after midnight: the door was too slow to test it"
    after = wait_requests(cloud_twin, START, timeout=90, predicate=lambda b: b["startTime"] >= midnight)
    group = after[0]["startTime"]
    assert group - midnight <= SLICE_SECONDS, after
    # The old group ended before the new one began.
    ended = wait_requests(cloud_twin, STOP, timeout=30, predicate=lambda b: b["startTime"] == first["startTime"])
    assert ended[0]["endTime"] <= group
    # Once the new group's second slice is stored, the midnight window has
    # passed, and there is still one group after midnight.
    cloud_twin.wait_event(lambda e: e.get("event") == "put" and (slicereader.slice_order(e["path"]) or (0, 0))[0]
                          == group and slicereader.slice_order(e["path"])[1] >= SLICE_SECONDS, timeout=90,
                          what="the new group's second slice")
    groups = sorted({b["startTime"] for b in bodies(cloud_twin, START)})
    assert [g for g in groups if g >= midnight] == [group], groups
    assert [g for g in groups if g < midnight] == [first["startTime"]], groups

    media = slicereader.Media(group_slices(cloud_twin, group), MEDIA_KEY)
    assert media.video_records()[0].type == slicereader.I_FRAME
    assert media.video_records()[0].stamp_ms // 1000 >= midnight
    door_log_has_no_secrets(door, issued)

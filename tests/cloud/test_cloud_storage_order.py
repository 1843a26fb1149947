"""A storage order that the cloud says has expired, on a running door: the
API twin answers the storage configuration with "ORDER_EXPIRED". Cloud
storage still starts and waits the order out: an app event (MQTT 307
"record") stores nothing while there is no order. When the cloud orders
again (MQTT 300) the configuration is asked anew and events upload; a group
start that the cloud answers "CAMERA_STORAGE_ORDER_NOT_EXISTED" leaves the
door without an order again."""
from test_cloud_storage_event import START, STOP, start_door, wait_requests

CONFIG = "orvi.device.storage.config.get"


def record_event(cloud_twin, dev_id, seconds=5):
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 307,
                        "data": {"action": "record", "duration": seconds, "ext": {"id": "order-test"}}})


def order_event(cloud_twin, dev_id):
    cloud_twin.command({"cmd": "publish", "devId": dev_id, "protocol": 300,
                        "data": {"action": "store", "storeMode": "event"}})


def record_until_a_group_starts(door, cloud_twin, dev_id, tries=5):
    """Events of the app until one starts a group: the order the door asked
    for may still be on its way when the first event comes. Returns the
    number of events refused for want of an order."""
    for refused in range(tries):
        starts = len(cloud_twin.requests(START))
        mark = len(door.lines)
        record_event(cloud_twin, dev_id, seconds=3)
        door.wait_until(lambda: len(cloud_twin.requests(START)) > starts or
                        any("cloud storage type error" in line for line in door.lines[mark:]),
                        timeout=90, what="a group start or a refused event")
        if len(cloud_twin.requests(START)) > starts:
            return refused
    raise AssertionError("no group started after %d events" % tries)


def test_an_expired_order_is_waited_out_until_the_cloud_orders_again(door, cloud_twin):
    expired = {"cmd": "answer", "api": CONFIG, "error": "ORDER_EXPIRED", "times": 1000}
    dev_id, _ = start_door(door, cloud_twin, "event", answers=[expired])
    assert cloud_twin.requests(CONFIG), "the storage configuration was never asked"
    door.wait_for(r"order expire or remote server error")

    # No order: an event of the app records nothing.
    mark = len(door.lines)
    record_event(cloud_twin, dev_id)
    door.wait_for(r"cloud storage type error 2", after=mark)
    assert not cloud_twin.requests(START)

    # The cloud orders again: the configuration is asked anew, events upload.
    asked = len(cloud_twin.requests(CONFIG))
    cloud_twin.command({"cmd": "answer", "api": CONFIG, "error": "ORDER_EXPIRED", "times": 0})
    order_event(cloud_twin, dev_id)
    cloud_twin.wait_event(lambda e: e.get("event") == "request" and e.get("api") == CONFIG,
                          count=asked + 1, what="the configuration asked again")
    record_until_a_group_starts(door, cloud_twin, dev_id)
    wait_requests(cloud_twin, STOP, timeout=120)

    # A group start refused for a missing order ends the order on the door.
    starts = len(cloud_twin.requests(START))
    cloud_twin.command({"cmd": "answer", "api": START, "error": "CAMERA_STORAGE_ORDER_NOT_EXISTED", "times": 1})
    mark = len(door.lines)
    record_event(cloud_twin, dev_id, seconds=3)
    wait_requests(cloud_twin, START, count=starts + 1, timeout=90)
    door.wait_for(r"order expire$", after=mark, timeout=30)
    mark = len(door.lines)
    record_event(cloud_twin, dev_id)
    door.wait_for(r"cloud storage type error 2", after=mark)
    assert len(cloud_twin.requests(START)) == starts + 1

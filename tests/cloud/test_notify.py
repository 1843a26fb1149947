"""Notification uploads against the storage twin, driven by cloud_store_probe
in the door's namespace: the picture goes under the detection prefix, the
message names it, and its signed download address is re-signed by botocore
(or recomputed for the OSS form) and fetched from the twin while valid,
refused after its 60 seconds."""
import json
import os
import subprocess

import pytest

from harness import scaled
from test_storage import PROVIDERS, assert_no_secrets, make_picture, puts, run_probe
from test_storage import store  # noqa: F401  (the activated twin with the storage piece)

PROBE = os.environ.get("CLOUD_STORE_PROBE", "")
pytestmark = pytest.mark.skipif(not PROBE, reason="CLOUD_STORE_PROBE not set (cloud build)")


FETCH = """
import ssl, sys, urllib.error, urllib.request
context = ssl.create_default_context(cafile=sys.argv[1])
try:
    with urllib.request.urlopen(sys.argv[2], context=context, timeout=float(sys.argv[3])) as answer:
        body, status = answer.read(), answer.status
except urllib.error.HTTPError as error:
    body, status = b"", error.code
sys.stdout.buffer.write(b"%d\\n" % status + body)
"""


def fetch(door, twin, address):
    """GET through the address from the door's namespace: (status, body)."""
    done = subprocess.run(["ip", "netns", "exec", door.netns, "python3", "-c", FETCH, twin.ca, address,
                           str(scaled(30))], stdout=subprocess.PIPE, timeout=scaled(60), check=False)
    status, _, body = done.stdout.partition(b"\n")
    return int(status or b"0"), body


@pytest.mark.parametrize("provider", ["s3", "oss"])
def test_a_snapshot_address_is_good_for_sixty_seconds(door, store, provider):
    cfg = dict(PROVIDERS[provider], msgType=1)
    store.command({"cmd": "storage", "config": cfg})
    picture = os.path.join(door.root, "snap.jpeg")
    original = make_picture(picture)
    address_file = os.path.join(door.root, "address.txt")
    output, results = run_probe(door, [
        {"op": "notify", "file": picture, "suffix": "jpeg", "address": address_file},
        {"op": "notify", "file": picture, "suffix": "png"},
        {"op": "clock", "advance": 600},
        {"op": "notify", "file": picture, "suffix": "jpeg"},
    ])
    assert [r[1] for r in results] == ["0", "0", "0", "0"], output
    # Offline: the signed address was built and its report refused.
    assert results[0][2] != "0"
    events = puts(store, 3)
    assert all(e["verified"] for e in events), events
    assert events[0]["path"].startswith("/detect/") and events[0]["path"].endswith(".jpeg")
    assert events[0]["content_type"] == "image/jpeg" and events[1]["content_type"] == "image/png"
    messages = [json.loads(line[len("MESSAGE "):]) for line in output.splitlines() if line.startswith("MESSAGE ")]
    name = events[0]["path"].rsplit("/", 1)[1]
    assert messages[0] == {"v": "3.0", "bucket": "media", "files": [[events[0]["path"], name]]}
    # One configuration for the first two, a fresh one 600 s later.
    asked = [r for r in store.requests("orvi.device.storage.config.get")
             if json.loads(r["body"]).get("type") == "HumanDetect"]
    assert len(asked) == 2, asked

    with open(address_file) as src:
        address = src.read()
    assert address.startswith("https://media.%s/detect/" % cfg["endpoint"])
    status, body = fetch(door, store, address)
    assert status == 200 and body == original, (status, store.events[-1])
    store.command({"cmd": "clock", "offset": 61})
    status, _ = fetch(door, store, address)
    assert status == 403
    refused = store.wait_event(lambda e: e.get("event") == "signed_get" and e["status"] == 403, what="refusal")
    assert refused[0]["reason"] == "expired"
    assert_no_secrets(output, cfg)
    assert "snapshot uri:" in output


def test_an_encrypted_picture_is_named_by_its_message(door, store):
    from cloudtwin import openssl
    from test_storage import MEDIA_KEY
    cfg = dict(PROVIDERS["s3"], msgType=1)
    store.command({"cmd": "storage", "config": cfg})
    picture = os.path.join(door.root, "snap.jpeg")
    with open(picture, "wb") as out:
        out.write(b"\xff\xd8 not really a picture \xff\xd9" * 10)
    output, results = run_probe(door, [{"op": "notify", "file": picture, "suffix": "jpeg", "encrypt": True}])
    assert results[0][1] == "0", output
    stored_event = puts(store)[0]
    with open(stored_event["file"], "rb") as src:
        stored = src.read()
    plain = openssl("enc", "-d", "-aes-128-cbc", "-K", MEDIA_KEY.encode().hex(), "-iv", stored[4:20].hex(),
                    data=stored[64:])
    with open(picture, "rb") as src:
        assert plain == src.read()
    assert_no_secrets(output, cfg)

"""Object-storage uploads and the camera layer's cloud calls against the twin.

The SDK's uploads are driven by cloud_store_probe in the door's namespace, whose
hosts file names the twin for the API and the storage hosts. The twin checks
each PUT: "s3" re-signed with botocore's signer, "oss" recomputed from its
string to sign, "azure" by its token and version headers."""
import json
import os
import re
import subprocess
import time

import pytest

from cloudtwin import make_ca, openssl
from harness import scaled

PROBE = os.environ.get("CLOUD_STORE_PROBE", "")
DEV_ID = "devstoretest01"
SECRET = "SecretKeyOf16chr"
MEDIA_KEY = "MediaKey16Chars!"
TOKEN = "SessionTokenWithSpecials/+=="

BASE = {"ak": "AKIDEXAMPLE", "sk": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "expiration": "2099-01-01T00:00:00Z",
        "region": "eu-test-1", "mode": "event", "token": TOKEN, "videoLongestTime": 120,
        "pathConfig": {"mediaStor": "/media/dev", "log": "logs", "detect": "/detect/", "face": "faces"}}
PROVIDERS = {
    "s3": dict(BASE, provider="s3", bucket="media", endpoint="s3.orvi.example"),
    "oss": dict(BASE, provider="oss", bucket="media", endpoint="oss.orvi.example"),
    "azure": dict(BASE, provider="azure", ak="doorstore", bucket="box", endpoint=".blob.orvi.example",
                  token="?sv=2021-08-06&se=2099-01-01&sr=c&sp=cw&sig=c2lnbmF0dXJlT2ZUaGVUd2lu"),
    "azure_nosv": dict(BASE, provider="azure", ak="doorstore", bucket="box", endpoint=".blob.orvi.example",
                       token="?se=2099-01-01&sr=c&sp=cw&sig=c2lnbmF0dXJlT2ZUaGVUd2lu"),
}

pytestmark = pytest.mark.skipif(not PROBE, reason="CLOUD_STORE_PROBE not set (cloud build)")


@pytest.fixture
def store(door, cloud_twin):
    cloud_twin.start("api,store")
    cloud_twin.command({"cmd": "active", "devId": DEV_ID, "secretKey": SECRET})
    cloud_twin.command({"cmd": "result", "api": "orvi.device.ipc.storage.secret.get",
                        "result": {"encryptKey": MEDIA_KEY}})
    return cloud_twin


def run_probe(door, ops):
    folder = door.path("/DeviceInfo/orvi/")
    script = os.path.join(door.root, "probe.json")
    with open(script, "w") as out:
        json.dump({"store": folder, "api": "https://api.orvi.example/api", "devId": DEV_ID, "key": SECRET,
                   "ops": ops}, out)
    done = subprocess.run(["ip", "netns", "exec", door.netns, PROBE, script], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=scaled(240), check=False)
    with open(os.path.join(door.root, "probe.log"), "a") as log:
        log.write(done.stdout)
    results = [line.split(" ", 3)[1:] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    return done.stdout, results


def assert_no_secrets(output, cfg=None):
    secrets = [SECRET, MEDIA_KEY]
    if cfg:
        secrets += [cfg["sk"], cfg["token"].lstrip("?")]
        if cfg["provider"] == "azure":
            secrets.append("c2lnbmF0dXJlT2ZUaGVUd2lu")
    for secret in secrets:
        assert secret not in output, secret
    assert not re.search(r"Signature=[0-9a-f]{16}|OSS [^:\s]+:[A-Za-z0-9+/]{8}|sign=[0-9a-f]{8}", output)


def puts(twin, count=1):
    return twin.wait_event(lambda e: e.get("event") == "put", what="PUT", count=count)


def make_picture(path, size="160x120"):
    """One JPEG test picture made by ffmpeg at path; its bytes."""
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v", "1", "-y",
                    path], check=True, timeout=60)
    with open(path, "rb") as src:
        return src.read()


def write(door, name, data):
    path = os.path.join(door.root, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


@pytest.mark.parametrize("provider", ["s3", "oss", "azure", "azure_nosv"])
def test_put_and_append_are_signed_as_each_provider_expects(door, store, provider):
    cfg = PROVIDERS[provider]
    store.command({"cmd": "storage", "config": cfg})
    first = write(door, "first.bin", b"first piece " * 100)
    second = write(door, "second.bin", b"second piece")
    output, results = run_probe(door, [
        {"op": "config", "kind": 0},
        {"op": "put", "kind": 0, "object": "clip 1.media", "file": first, "type": "media/av"},
        {"op": "append", "kind": 2, "object": "grow.bin", "file": first, "position": 0},
        {"op": "append", "kind": 2, "object": "grow.bin", "file": second, "position": 1200},
    ])
    assert [r[1] for r in results] == ["0", "0", "0", "0"], output
    events = puts(store, 3)
    host = cfg["ak"] + cfg["endpoint"] if cfg["provider"] == "azure" else "media." + cfg["endpoint"]
    for event in events:
        assert event["verified"], event
        assert event["host"] == host
    prefix = "/box" if cfg["provider"] == "azure" else ""
    assert events[0]["path"] == prefix + "/media/dev/clip%201.media"
    assert events[0]["content_type"] == "media/av"
    assert events[1]["path"] == events[2]["path"] == prefix + "/detect/grow.bin"
    if cfg["provider"] == "azure":
        assert events[1]["query"] == cfg["token"].lstrip("?")
        assert ("x-ms-version" in events[0]["headers"]) == (provider == "azure")
        if provider == "azure_nosv":
            assert "TOKEN has no sv" in output
    else:
        assert events[1]["query"] == "append&position=0" and events[2]["query"] == "append&position=1200"
        with open(events[2]["file"], "rb") as src:
            assert src.read() == b"first piece " * 100 + b"second piece"
    assert "GET VIDEOLAST TIME :120" in output
    assert_no_secrets(output, cfg)


def test_pictures_are_stored_encrypted_with_fresh_vectors(door, store):
    cfg = PROVIDERS["s3"]
    store.command({"cmd": "storage", "config": cfg})
    jpeg = os.path.join(door.root, "pic.jpg")
    original = make_picture(jpeg)
    output, results = run_probe(door, [
        {"op": "config", "kind": 0},
        {"op": "put", "kind": 2, "object": "1.jpg", "file": jpeg, "type": "media/jpeg", "encrypt": True},
        {"op": "put", "kind": 2, "object": "2.jpg", "file": jpeg, "type": "media/jpeg", "encrypt": True},
    ])
    assert [r[1] for r in results] == ["0", "0", "0"], output
    ivs = []
    for event in puts(store, 2):
        assert event["verified"], event
        with open(event["file"], "rb") as src:
            stored = src.read()
        assert int.from_bytes(stored[0:4], "little") == 1
        iv = stored[4:20]
        assert re.fullmatch(rb"[0-9a-f]{16}", iv)
        assert int.from_bytes(stored[20:24], "little") == len(original)
        assert stored[24:64] == bytes(40)
        plain = openssl("enc", "-d", "-aes-128-cbc", "-K", MEDIA_KEY.encode().hex(), "-iv", iv.hex(),
                        data=stored[64:])
        assert plain == original
        ivs.append(iv)
    assert ivs[0] != ivs[1]
    assert_no_secrets(output, cfg)


def test_a_host_whose_certificate_chains_elsewhere_is_refused_then_fetched_again(door, cloud_twin):
    # other.s3.orvi.example is served with a certificate of a second CA; the
    # cloud first hands out the twin's CA, then the right one.
    store = cloud_twin
    other = os.path.join(store.folder, "other")
    os.makedirs(other)
    ca2, cert2, key2 = make_ca(other, ["other.s3.orvi.example"])
    store.start("api,store", extra=["--other-cert", "other.s3.orvi.example=%s,%s" % (cert2, key2)])
    store.command({"cmd": "active", "devId": DEV_ID, "secretKey": SECRET})
    with open(store.ca) as src1, open(ca2) as src2:
        store.command({"cmd": "certificates", "domain": "other.s3.orvi.example", "pems": [src1.read(), src2.read()]})
    cfg = dict(PROVIDERS["s3"], bucket="other")
    store.command({"cmd": "storage", "config": cfg})
    data = write(door, "d.bin", b"payload")
    output, results = run_probe(door, [
        {"op": "config", "kind": 0},
        {"op": "put", "kind": 0, "object": "a.bin", "file": data},
    ])
    assert [r[1] for r in results] == ["0", "0"], output
    asked = [json.loads(r["body"])["domain"] for r in store.requests("orvi.device.domain.certificate.get")]
    assert asked == ["other.s3.orvi.example", "other.s3.orvi.example"]
    assert "replace CA for url other.s3.orvi.example" in output
    assert len(puts(store)) == 1 and puts(store)[0]["verified"]

    # A host the cloud has no certificate for gets nothing sent.
    store.command({"cmd": "answer", "api": "orvi.device.domain.certificate.get", "error": "NO_CA", "times": 3})
    store.command({"cmd": "storage", "config": dict(PROVIDERS["oss"])})
    output, results = run_probe(door, [
        {"op": "config", "kind": 0},
        {"op": "put", "kind": 0, "object": "b.bin", "file": data, "may_fail": True},
    ])
    assert results[1][1] == "-5", output
    assert "get certificate fail 3 times" in output
    assert not [e for e in store.events if e.get("event") == "put" and e["host"] == "media.oss.orvi.example"]


def test_the_log_upload_goes_under_the_log_prefix_with_its_object_name(door, store):
    cfg = PROVIDERS["oss"]
    store.command({"cmd": "storage", "config": dict(cfg, msgType=3)})
    log = write(door, "orvi.log", b"line one\nline two\n")
    before = time.localtime()
    output, results = run_probe(door, [{"op": "log", "file": log}])
    assert results[0][1] == "0", output
    event = puts(store)[0]
    assert event["verified"] and event["content_type"] == "application/txt"
    match = re.fullmatch(r"/logs/%s_(\d{14})\.log" % DEV_ID, event["path"])
    assert match, event["path"]
    assert match.group(1)[:8] == time.strftime("%Y%m%d", before)
    with open(event["file"], "rb") as src:
        assert src.read() == b"line one\nline two\n"
    assert_no_secrets(output, cfg)


def test_the_gateway_log_message_uploads_the_device_log_and_announces_it(door, store):
    """The cloud's log request: "/tmp/orvi.log" under the device root goes up,
    and the announcement names bucket, address, suffix and the request id (no
    MQTT link here: it is built, logged and refused as offline)."""
    cfg = PROVIDERS["s3"]
    store.command({"cmd": "storage", "config": dict(cfg, msgType=3)})
    door.write("/tmp/orvi.log", "gateway log\n")
    output, results = run_probe(door, [{"op": "gwlog", "uuid": "req-7", "root": door.root}])
    assert results[0][1] == "0", output
    event = puts(store)[0]
    assert event["verified"] and event["content_type"] == "application/txt"
    match = re.fullmatch(r"/logs/(%s_\d{14}\.log)" % DEV_ID, event["path"])
    assert match, event["path"]
    with open(event["file"], "rb") as src:
        assert src.read() == b"gateway log\n"
    announced = re.search(r"resp:(\{.*\})", output)
    assert announced, output
    assert json.loads(announced.group(1)) == {"success": True, "devId": DEV_ID, "logUrl": "logs/" + match.group(1),
                                              "logSuf": "log", "uuid": "req-7", "bucket": "media"}
    assert "mqc_prot_data_rept fails -916" in output
    assert_no_secrets(output, cfg)


CALLS = {
    "orvi.device.log.report": ["type", "data"],
    "orvi.device.ipc.p2p.config.get": ["type"],
    "orvi.device.ipc.password.update": ["password"],
    "orvi.device.ipc.media.storage.notify.upload.start": ["eventId", "note"],
    "orvi.device.ipc.media.storage.notify.upload.stop": ["eventId"],
    "orvi.device.ipc.media.storage.report.event": ["eventId"],
    "orvi.device.ipc.storage.config.get": [],
    "orvi.device.storage.config.get": None,   # several versions, below
    "orvi.device.ai.config.get": None,
    "orvi.device.ai.detect.result.report": ["msg"],
    "orvi.device.ai.face.aquaintance.sample.get": ["v", "devId"],
    "orvi.device.ai.face.report": ["msg"],
    "orvi.device.ai.face.new.stranger.report": ["msg"],
    "orvi.device.ipc.memory.point.add": ["preset_msg"],
    "orvi.device.ipc.memory.point.delete": ["preset_msg"],
    "orvi.device.ipc.memory.point.list": ["preset_msg"],
    "orvi.device.restriction.config.get": [],
}


def test_camera_call_bodies_parse_as_json_with_the_agreed_members(door, store):
    payload = write(door, "detect.bin", b"\x01\x02detection")
    output, results = run_probe(door, [{"op": "calls"},
                                       {"op": "ai", "url": "https://api.orvi.example/ai/detect", "file": payload}])
    assert [r[1] for r in results] == ["0", "0"], output
    requests = {}
    for record in store.requests():
        if record["api"] in CALLS:
            assert record["signed"], record
            body = json.loads(record["body"])   # every body parses
            requests.setdefault(record["api"], []).append((record["v"], body))
    for api, members in CALLS.items():
        assert api in requests, api
        if members is not None:
            for _, body in requests[api]:
                assert sorted(body) == sorted(members + ["t"]), (api, body)
    logs = [body for _, body in requests["orvi.device.log.report"]]
    assert logs[0]["type"] == "ipc_log" and logs[1]["type"] == "orvi_p2p_log"
    assert re.fullmatch(r'\[\d\d-\d\d \d\d:\d\d:\d\d ORVI\]\[motion\.c:42\] value "7"', logs[0]["data"])
    assert logs[1]["data"] == "p2p line"
    password = requests["orvi.device.ipc.password.update"][0][1]["password"]
    assert password == 'pa"ss\\word'
    storage = sorted((v, body.get("type"), body.get("isSelf"))
                     for v, body in requests["orvi.device.storage.config.get"])
    assert storage == [("1.1", None, True), ("2.1", "Ai", None), ("2.1", "HumanDetect", None),
                       ("2.1", "Preset", None), ("3.1", "FaceDetect", None)]
    ai_cfg = sorted((v, body.get("type")) for v, body in requests["orvi.device.ai.config.get"])
    assert ai_cfg == [("1.0", None), ("2.0", 5)]
    assert requests["orvi.device.ai.face.aquaintance.sample.get"][0][1]["devId"] == DEV_ID
    assert "CALL preset_bad -2" in output
    ai = store.wait_event(lambda e: e.get("event") == "ai", what="AI post")[0]
    assert ai["headers"] == {"gw_id": DEV_ID, "sign_method": "md5", "t": "1700000000123", "sign": "0123abcd",
                             "SessionId": "sess-1", "detect_type": "person"}
    assert ai["length"] == 11
    assert '####post result:{"success":true' in output
    assert_no_secrets(output)

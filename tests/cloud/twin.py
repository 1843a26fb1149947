#!/usr/bin/env python3
"""The cloud twin: the cloud's API (and later brokers, storage, relays) as the
door station meets it, written from the cloud's request and answer formats.

  twin.py --pieces api --cert C --key K [--bind ADDRESS] [--api-port 443]

Prints "READY <piece> <port>" for each piece once it listens, then one JSON
line per request it took ({"event": "request", ...}, decoded). Reads JSON
lines on standard input through which the test scripts it:

  {"cmd": "device", "uuid": U, "auth_key": A}      a device it knows
  {"cmd": "answer", "api": NAME, "error": CODE, "times": N, "delay": S}
                                                    the next N calls of NAME
                                                    fail with that errorCode
                                                    (each answered S seconds late)
  {"cmd": "result", "api": NAME, "result": {...}}  what NAME answers from now on
  {"cmd": "active", "devId": D, "secretKey": K}   an activated device it knows
  {"cmd": "storage", "config": {...}}             the storage configuration it
                                                    hands out (and checks PUTs with)
  {"cmd": "schema", "schema": [...]}               the data-point schema activations
                                                    hand out from now on
  {"cmd": "firmware", "name": N, "path": P, "cut": [F, ...], "ranges": true}
                                                    serves file P at /firmware/N on the
                                                    API's HTTPS port; the i-th GET is cut
                                                    after the fraction cut[i] of what it
                                                    owes (no entry: whole); "ranges": false
                                                    answers range requests as a server
                                                    without ranges would
  {"cmd": "clock", "offset": S}                     signed download addresses are checked
                                                    S seconds later than now
  {"cmd": "time", "offset": S}                      the server time in every answer is S
                                                    seconds later than now
  {"cmd": "media_key", "key": K}                    a cloud-storage group start whose
                                                    "enKeyMd5" is not K's MD5 is answered
                                                    "needUpdate" 1 with "encryptKey" K
  {"cmd": "certificates", "domain": H, "pems": [...]}
                                                    the CA certificates it hands out
                                                    for H, one per request, the last
                                                    one from then on
  {"cmd": "sync"}                                  nothing: its "ok" comes after every
                                                    line written before it

The "store" piece takes PUTs on the same HTTPS port (the storage hosts resolve
to the twin too), checks them with storetwin.py and keeps the objects in
--store-dir; --other-cert HOST=CERT,KEY serves HOST with another certificate.
A GET through a signed download address ("s3" query signature, OSS form)
answers the stored object while the address is valid, 403 otherwise.
POSTs to /ai/ are the AI service.

With the piece "mqtt" it is also the cloud's side of the command link: it
writes the broker's password file from the secret key it issues (the broker
password is MD5 digest bytes 4 to 11 of the key, in hex), subscribes to every
device's outbound topic through the broker's local listener, prints each
message decoded ({"event": "mqtt", ...}), each online-log text on "log/#"
({"event": "log", "topic": T, "text": X}) and takes:

  {"cmd": "publish", "devId": D, "protocol": P, "data": {...}, "ackId": A,
   "extra": {...}, "flip": BIT, "topic": T}        a framed command to D (extra
                                                    members at the top level; flip
                                                    changes one bit of the frame;
                                                    T instead of D's inbound topic)
  {"cmd": "passwd", "devId": D, "password": W}     D's broker password becomes W
                                                    and D's connection is taken over

It keeps no state beyond what the test gives it and the keys it hands out.
"""
import argparse
import binascii
import hashlib
import http.server
import json
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import base64
import os

from frames import decrypt as aes_decrypt, encrypt as aes_encrypt, pack as frame_pack, unpack as frame_unpack

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import scaled  # noqa: E402  (time limits stretched with DOORPANEL_TEST_TIME_SCALE)

LOCK = threading.Lock()
DEVICES = {}      # uuid -> auth key
ACTIVE = {}       # device id -> secret key
ERRORS = {}       # api -> [code, remaining]
RESULTS = {}      # api -> result object
STORAGE = {}      # the storage configuration handed out
OBJECTS = {}      # "host/path" -> bytes
CLOCK = {"offset": 0}   # seconds added to the clock that signed addresses are checked with
CERTS = {}        # domain -> [PEM, ...]
SERVER_TIME = {"offset": 0}   # seconds added to the server time of the answers
MEDIA_KEY = {}    # "key": the cloud-storage media key group starts are answered with
FIRMWARE = {}     # name -> {"path", "cut", "ranges", "gets"}
OPTIONS = {}      # command-line options the handlers need
LOCAL_KEYS = {}   # device id -> local key (frames of the command link)
GRANTS = {}       # (uuid, token) of an activation -> its answer
SCHEMA = []       # the data-point schema handed out (empty: the built-in one)
BROKER = {}       # "passwd": password file, "pid": broker pid file, "port": local listener, "client": paho client
CLOUD_HOSTS = {"httpUrl": "http://api.orvi.example/api", "httpsUrl": "https://api.orvi.example/api",
               "httpsPSKUrl": "https://api.orvi.example/api", "mqttsUrl": "mq.orvi.example",
               "mqttUrl": "mq.orvi.example", "mediaMqttUrl": "mqm.orvi.example"}


def emit(record):
    with LOCK:
        sys.stdout.write(json.dumps(record, sort_keys=False) + "\n")
        sys.stdout.flush()


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def query_sign(params, key):
    """MD5 over the parameters but "sign", sorted by name, each "name=value||", then the key."""
    text = "".join("%s=%s||" % (name, params[name]) for name in sorted(params) if name != "sign")
    return md5_hex(text + key)


def signed_answer(key, answer):
    """The answer with "result" encrypted under key, Base64, and signed with the time."""
    now = int(time.time() + SERVER_TIME["offset"])
    # The plain answer carries the server time too: the device sets its clock from it.
    answer = dict(answer, t=now)
    result = base64.b64encode(aes_encrypt(key, json.dumps(answer).encode())).decode()
    return {"result": result, "t": now, "sign": md5_hex("result=%s||t=%d||%s" % (result, now, key))}


def default_result(api, body, params):
    if api == "orvi.device.region.config.get":
        result = dict(CLOUD_HOSTS)
        result["stdTimeZone"] = "+01:00"
        return result
    if api == "orvi.device.config.get":
        result = dict(CLOUD_HOSTS)
        result["stdTimeZone"] = "+01:00"
        result["dstIntervals"] = [[1711846800, 1729990800]]
        return result
    if api == "orvi.device.active":
        # The same device asking again with the same token (its first answer
        # was lost, or came after it gave up waiting) is the same activation:
        # it gets the same device id and keys, as from the real cloud.
        grant = (params.get("uuid"), body.get("token"))
        with LOCK:
            if grant in GRANTS:
                return dict(GRANTS[grant])
        dev_id = "dev" + secrets.token_hex(8)
        key = secrets.token_hex(8)
        ACTIVE[dev_id] = key
        local_key = secrets.token_hex(8)
        LOCAL_KEYS[dev_id] = local_key
        if BROKER.get("passwd"):
            broker_password(dev_id, broker_secret(key))
        p2p_id = "p2p" + secrets.token_hex(6)
        emit({"event": "issued", "devId": dev_id, "secretKey": key, "localKey": local_key, "p2pId": p2p_id})
        schema = list(SCHEMA) or [{"id": 101, "type": "obj", "mode": "rw", "property": {"type": "bool"}},
                  {"id": 106, "type": "obj", "mode": "rw",
                   "property": {"type": "value", "min": 0, "max": 100, "scale": 0, "step": 1}},
                  {"id": 108, "type": "obj", "mode": "rw", "property": {"type": "enum", "range": ["0", "1", "}2"]}}]
        answer = {"devId": dev_id, "secKey": key, "localKey": local_key, "schemaId": "s" + dev_id[-6:],
                  "schema": json.dumps(schema), "skillResult": {"p2pId": p2p_id}}
        with LOCK:
            GRANTS[grant] = answer
        return dict(answer)
    if api == "orvi.device.domain.certificate.get":
        domain = body.get("domain", "")
        with LOCK:
            pems = CERTS.get(domain)
            if pems:
                pem = pems.pop(0) if len(pems) > 1 else pems[0]
            else:
                with open(OPTIONS["ca"]) as src:
                    pem = src.read()
        return {"ca": pem}
    if api == "orvi.device.storage.config.get":
        with LOCK:
            return dict(STORAGE)
    if api == "orvi.device.ipc.media.storage.notify.upload.start" and "key" in MEDIA_KEY:
        # A group start names the MD5 of the key the device holds: another
        # (or "0000") is answered with the key.
        if body.get("enKeyMd5") == md5_hex(MEDIA_KEY["key"]):
            return {"needUpdate": 0}
        return {"needUpdate": 1, "encryptKey": MEDIA_KEY["key"]}
    return {}


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        import storetwin
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        parsed = urllib.parse.urlsplit(self.path)
        host = self.headers.get("Host", "")
        headers = {name: value for name, value in self.headers.items()}
        with LOCK:
            cfg = dict(STORAGE)
        try:
            verified, reason = storetwin.verify(cfg, host, parsed.path, parsed.query, headers)
        except Exception as error:  # a twin fault must show in the record
            verified, reason = False, "check raised %r" % error
        params = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        key = host + parsed.path
        with LOCK:
            if "append" in params and cfg.get("provider") in ("s3", "oss"):
                position = int(params.get("position", "-1"))
                old = OBJECTS.get(key, b"")
                if position != len(old):
                    verified, reason = False, "append at %d of %d" % (position, len(old))
                else:
                    OBJECTS[key] = old + data
            else:
                OBJECTS[key] = data
            stored = OBJECTS[key]
        name = hashlib.sha256(key.encode()).hexdigest()[:16] + ".bin"
        with open(os.path.join(OPTIONS["store_dir"], name), "wb") as out:
            out.write(stored)
        emit({"event": "put", "host": host, "path": parsed.path, "query": parsed.query, "verified": verified,
              "reason": reason, "length": len(data), "file": os.path.join(OPTIONS["store_dir"], name),
              "content_type": headers.get("Content-Type"), "headers": sorted(headers)})
        status = 200 if verified else 403
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def signed_get(self, parsed):
        """A download through a signed address: the stored object, or 403."""
        import storetwin
        host = self.headers.get("Host", "")
        with LOCK:
            cfg = dict(STORAGE)
            now = time.time() + CLOCK["offset"]
            stored = OBJECTS.get(host + parsed.path)
        try:
            verified, reason = storetwin.verify_presigned(cfg, host, parsed.path, parsed.query, now)
        except Exception as error:  # a twin fault must show in the record
            verified, reason = False, "check raised %r" % error
        status = 200 if verified and stored is not None else 403 if not verified else 404
        emit({"event": "signed_get", "host": host, "path": parsed.path, "status": status, "reason": reason})
        body = stored if status == 200 else b""
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def ai_post(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        names = ["gw_id", "sign_method", "t", "sign", "SessionId", "detect_type"]
        emit({"event": "ai", "path": self.path, "headers": {n: self.headers.get(n) for n in names},
              "length": len(data)})
        answer = json.dumps({"success": True, "result": {"objects": 1}}).encode()
        # Chunked, in two pieces.
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        half = len(answer) // 2
        for piece in (answer[:half], answer[half:], b""):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if "X-Amz-Signature=" in parsed.query or "OSSAccessKeyId=" in parsed.query:
            self.signed_get(parsed)
            return
        name = parsed.path[len("/firmware/"):] if parsed.path.startswith("/firmware/") else None
        with LOCK:
            served = FIRMWARE.get(name)
            if served is not None:
                served["gets"] += 1
                cuts = served["cut"]
                cut = cuts[served["gets"] - 1] if served["gets"] <= len(cuts) else None
        if served is None:
            emit({"event": "download", "path": parsed.path, "status": 404})
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(served["path"], "rb") as src:
            data = src.read()
        wanted = self.headers.get("Range")
        start, end = 0, len(data) - 1
        status = 200
        if wanted and served["ranges"]:
            first, _, last = wanted.replace("bytes=", "").partition("-")
            start = int(first)
            end = min(int(last), len(data) - 1) if last else len(data) - 1
            status = 206
        body = data[start:end + 1]
        sent = body if cut is None else body[:int(len(body) * cut)]
        emit({"event": "download", "path": parsed.path, "query": parsed.query, "range": wanted, "status": status,
              "length": len(body), "sent": len(sent)})
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if served["ranges"]:
            self.send_header("Accept-Ranges", "bytes")
        else:
            self.send_header("Accept-Ranges", "none")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.end_headers()
        self.wfile.write(sent)
        self.wfile.flush()
        if cut is not None:
            self.close_connection = True

    def do_POST(self):
        if self.path.startswith("/ai/"):
            return self.ai_post()
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("ascii", "replace")
        parsed = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        api = params.get("a", "")
        with LOCK:
            if "uuid" in params:
                key = DEVICES.get(params["uuid"])
            else:
                key = ACTIVE.get(params.get("devId", ""))
        record = {"event": "request", "api": api, "v": params.get("v"), "params": list(params.keys()),
                  "host": self.headers.get("Host", ""),
                  "uuid": params.get("uuid"), "devId": params.get("devId")}
        if key is None:
            record["error"] = "unknown device"
            emit(record)
            return self.reply({"success": False, "errorCode": "GATEWAY_NOT_EXISTS", "e": False})
        record["signed"] = query_sign(params, key) == params.get("sign")
        body = None
        if raw.startswith("data="):
            try:
                body = aes_decrypt(key, binascii.unhexlify(raw[5:])).decode()
            except (ValueError, binascii.Error) as error:
                record["error"] = "body: %s" % error
        record["body"] = body
        fields = None
        try:
            fields = json.loads(body, object_pairs_hook=lambda pairs: pairs) if body else None
        except ValueError:
            record["error"] = "body not JSON"
        record["fields"] = [name for name, _ in fields] if isinstance(fields, list) else None
        values = dict(fields) if isinstance(fields, list) else {}
        emit(record)
        if not record["signed"]:
            return self.reply({"success": False, "errorCode": "signature error", "e": False})
        with LOCK:
            error = ERRORS.get(api)
            if error and error[1] > 0:
                error[1] -= 1
                code = error[0]
                delay = error[2]
            else:
                code = None
            result = RESULTS.get(api)
        if code is not None:
            time.sleep(delay)
            answer = {"success": False, "errorCode": code, "errorMsg": "scripted"}
        else:
            answer = {"success": True, "result": result if result is not None else default_result(api, values, params)}
        self.reply(signed_answer(key, answer))

    def reply(self, answer):
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_api(args):
    server = ThreadingServer((args.bind, args.api_port), ApiHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    others = {}
    for item in args.other_cert or []:
        host, files = item.split("=", 1)
        cert, key = files.split(",", 1)
        other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        other.load_cert_chain(cert, key)
        others[host] = other

    def pick(sock, server_name, _context):
        if server_name in others:
            sock.context = others[server_name]

    if others:
        context.sni_callback = pick
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"event": "ready", "piece": "api", "port": args.api_port})
    sys.stdout.write("READY api %d\n" % args.api_port)
    sys.stdout.flush()


def broker_secret(secret_key):
    """The device's broker password: MD5 digest bytes 4 to 11 of its secret key, in hex."""
    return hashlib.md5(secret_key.encode()).digest()[4:12].hex()


def broker_password(user, password):
    """Writes the user's entry into the broker's password file and has the broker reload it."""
    import os
    import signal
    import subprocess
    subprocess.run(["mosquitto_passwd", "-b", BROKER["passwd"], user, password], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(BROKER["pid"]) as src:
        os.kill(int(src.read().strip()), signal.SIGHUP)


def on_mqtt_message(client, userdata, msg):
    dev_id = msg.topic.rsplit("/", 1)[-1]
    if msg.topic.startswith("log/"):
        # The online log: unframed texts on log/<kind>/<device id>.
        emit({"event": "log", "topic": msg.topic, "devId": dev_id, "text": msg.payload.decode("utf-8", "replace")})
        return
    record = {"event": "mqtt", "topic": msg.topic, "devId": dev_id}
    key = LOCAL_KEYS.get(dev_id)
    try:
        if msg.payload.startswith(b'{"protocol":'):
            # Unframed publishing (the upgrade progress).
            record["message"] = json.loads(msg.payload.decode())
            record["unframed"] = True
        else:
            record["message"] = json.loads(frame_unpack("mqtt", "2.2", key or "", msg.payload).decode())
    except (ValueError, UnicodeDecodeError) as error:
        record["error"] = str(error)
        record["raw"] = msg.payload.hex()
    emit(record)


def start_mqtt(args):
    import paho.mqtt.client as mqtt
    connected = threading.Event()

    def on_connect(client, userdata, flags, rc):
        client.subscribe("smart/device/out/#", qos=1)
        # What the door sends to the media ("moto") servers: /av/moto/<moto id>/d/<device id>.
        client.subscribe("/av/moto/#", qos=1)
        client.subscribe("log/#", qos=1)
        connected.set()
        emit({"event": "mqtt-connected", "rc": rc})

    client = mqtt.Client(client_id="cloud-twin", protocol=mqtt.MQTTv311)
    client.on_connect = on_connect
    client.on_message = on_mqtt_message
    client.reconnect_delay_set(min_delay=1, max_delay=2)
    client.connect("127.0.0.1", args.mqtt_port)
    client.loop_start()
    connected.wait(scaled(20))
    BROKER.update({"passwd": args.broker_passwd, "pid": args.broker_pid, "port": args.mqtt_port, "client": client})
    emit({"event": "ready", "piece": "mqtt", "port": args.mqtt_port})
    sys.stdout.write("READY mqtt %d\n" % args.mqtt_port)
    sys.stdout.flush()


SERIAL = [4096]


def publish(command):
    dev_id = command["devId"]
    message = {"protocol": command["protocol"], "t": command.get("t", int(time.time())), "data": command.get("data", {})}
    if "ackId" in command:
        message["ackId"] = command["ackId"]
    message.update(command.get("extra", {}))
    SERIAL[0] += 1
    frame = bytearray(frame_pack("mqtt", "2.2", LOCAL_KEYS[dev_id], json.dumps(message).encode(), SERIAL[0]))
    if "flip" in command:
        frame[command["flip"] // 8] ^= 1 << (command["flip"] % 8)
    topic = command.get("topic", "smart/device/in/" + dev_id)
    BROKER["client"].publish(topic, bytes(frame), qos=1).wait_for_publish()


def take_over(dev_id):
    """Connects once with the device's client id, so the broker drops the device's connection."""
    import paho.mqtt.client as mqtt
    done = threading.Event()
    kicker = mqtt.Client(client_id=dev_id, protocol=mqtt.MQTTv311)
    kicker.on_connect = lambda client, userdata, flags, rc: done.set()
    kicker.connect("127.0.0.1", BROKER["port"])
    kicker.loop_start()
    done.wait(scaled(10))
    kicker.disconnect()
    kicker.loop_stop()


def read_commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        with LOCK:
            if command["cmd"] == "device":
                DEVICES[command["uuid"]] = command["auth_key"]
            elif command["cmd"] == "answer":
                ERRORS[command["api"]] = [command["error"], command.get("times", 1), command.get("delay", 0)]
            elif command["cmd"] == "result":
                RESULTS[command["api"]] = command["result"]
            elif command["cmd"] == "active":
                ACTIVE[command["devId"]] = command["secretKey"]
            elif command["cmd"] == "storage":
                STORAGE.clear()
                STORAGE.update(command["config"])
            elif command["cmd"] == "schema":
                SCHEMA[:] = command["schema"]
            elif command["cmd"] == "firmware":
                FIRMWARE[command["name"]] = {"path": command["path"], "cut": list(command.get("cut", [])),
                                             "ranges": command.get("ranges", True), "gets": 0}
            elif command["cmd"] == "clock":
                CLOCK["offset"] = command["offset"]
            elif command["cmd"] == "time":
                SERVER_TIME["offset"] = command["offset"]
            elif command["cmd"] == "media_key":
                MEDIA_KEY["key"] = command["key"]
            elif command["cmd"] == "certificates":
                CERTS[command["domain"]] = list(command["pems"])
        if command["cmd"] == "publish":
            publish(command)
        elif command["cmd"] == "passwd":
            broker_password(command["devId"], command["password"])
            take_over(command["devId"])
        emit({"event": "ok", "cmd": command["cmd"]})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pieces", default="api")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--api-port", type=int, default=443)
    parser.add_argument("--ca", help="the CA certificate handed out for cloud hosts")
    parser.add_argument("--store-dir", default="/tmp")
    parser.add_argument("--other-cert", action="append", help="HOST=CERT,KEY")
    parser.add_argument("--mqtt-port", type=int, default=1883)
    parser.add_argument("--broker-passwd")
    parser.add_argument("--broker-pid")
    args = parser.parse_args()
    OPTIONS.update({"ca": args.ca, "store_dir": args.store_dir})
    for piece in args.pieces.split(","):
        if piece == "api":
            start_api(args)
        elif piece == "store":
            # PUTs share the API's HTTPS port; the storage hosts resolve to it.
            emit({"event": "ready", "piece": "store", "port": args.api_port})
            sys.stdout.write("READY store %d\n" % args.api_port)
            sys.stdout.flush()
        elif piece == "mqtt":
            start_mqtt(args)
        else:
            parser.error("unknown piece " + piece)
    read_commands()


if __name__ == "__main__":
    main()

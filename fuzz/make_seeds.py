#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets of the cloud device link, the
camera layer, the P2P library and the PLC modems: valid inputs in each
target's own input format (see the comment at the top of each target), so
the fuzzer starts past the checks. Most are "sealed" inputs whose framing,
keys and signatures the target adds itself. Run from anywhere:
    fuzz/make_seeds.py
"""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEV_ID = "fuzzdoor000000000001"
CLOUD_TIME = 1767225600  # the targets' cloud time


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def text(obj):
    return json.dumps(obj, separators=(",", ":"))


def record(kind, body, kind_bytes=1):
    body = body.encode() if isinstance(body, str) else body
    head = bytes([kind]) if kind_bytes == 1 else struct.pack("<H", kind)
    return head + struct.pack("<H", len(body)) + body


def lan_control():
    # Mode: bit 0 activated, bit 1 datagram, bit 2 sealed, bits 3-4 version.
    v33, v31 = 2 << 3, 0 << 3
    session = b"".join([
        record(9, ""),
        record(7, text({"devId": DEV_ID, "dps": {"101": True, "102": 7, "103": "abc", "104": "b"}})),
        record(10, text({"cid": DEV_ID})),
        record(18, text({"cid": DEV_ID, "dpId": [101, 102]})),
        record(13, text({"dps": {"106": "AAEC", "105": 3}})),
        record(12, text({"token": "AY12345678abcd"})),
        record(15, text({"ssid": "home", "passwd": "secret12"})),
        record(32, text({"header": {"from": "app", "to": DEV_ID, "type": "offer", "sessionid": "s1"},
                         "msg": {"sdp": "v=0"}})),
        record(14, text({"type": 1})),
    ])
    write("lan_control", "sealed_v33", bytes([1 | 4 | v33, 7]) + session)
    write("lan_control", "sealed_v31_one_byte_reads", bytes([1 | 4 | v31, 0]) + session)
    write("lan_control", "not_activated", bytes([4 | v33, 255]) + record(16, text({})) + record(7, text({"dps": {"101": False}})))
    write("lan_control", "ap_datagrams", bytes([2 | 4, 0]) +
          record(1, text({"ssid": "", "token": "AY12345678abcd"})) +
          record(20, text({"ssid": "home", "passwd": "secret12", "token": "AY12345678abcd"})))
    # A heartbeat as the bytes on the wire.
    frame = struct.pack(">IIII", 0x55AA, 1, 9, 8)
    frame += struct.pack(">I", zlib.crc32(frame)) + struct.pack(">I", 0xAA55)
    write("lan_control", "raw_heartbeat", bytes([1 | v33, 3]) + b"\x00\x55" + frame + frame[:10])


def mqtt_app():
    # Mode: bit 0 version 2.2, bit 1 time checks, bit 2 sealed; then protocol (2) and "data".
    def sealed(mode, protocol, data):
        return bytes([mode | 4]) + struct.pack("<H", protocol) + text(data).encode()
    cases = {
        "dp_command": (1, 5, {"devId": DEV_ID, "dps": {"101": True, "102": 100, "104": "c"}}),
        "dp_command_checked": (3, 5, {"dps": {"103": "12345678", "106": "AQID"}}),
        "dp_command_v21": (0, 5, {"dps": {"107": True}}),
        "dp_query": (1, 31, {"cid": [DEV_ID], "dpId": [101, 104, 108]}),
        "signal_query": (1, 22, {"reqType": "sigQry"}),
        "log_query": (1, 22, {"reqType": "logQry", "uuid": "abc123"}),
        "summer_table": (1, 41, {"dstIntervals": [[1711846800, 1729990800]]}),
        "upgrade_offer": (1, 15, {"firmwareType": 0, "cid": "sub1"}),
        "reset": (1, 11, {"type": "reset_factory"}),
        "timers": (1, 13, {}),
        "log_request": (1, 55, {"reqType": "localLog", "data": {"ts": CLOUD_TIME + 60, "level": 2}}),
        "thing_config": (1, 51, {"stat": "stop"}),
        "camera_storage": (1, 300, {"action": "store", "storeMode": "event"}),
    }
    for name, (mode, protocol, data) in cases.items():
        write("mqtt_app", name, sealed(mode, protocol, data))


def camera_mqtt():
    header = {"from": "app1", "to": DEV_ID, "sessionid": "s1", "type": "offer", "moto_id": "moto-1"}
    cases = [
        (0, "storage_order", {"data": {"action": "store", "storeMode": "event"}}),
        (0, "ai_order", {"data": {"action": "ai", "mode": "pic"}}),
        (1, "echo_show", {"data": {"protocol": "EchoShow", "url": "rtsp://10.0.0.1/live"}}),
        (2, "p2p_offer", {"data": {"header": header, "msg": {"sdp": "v=0\r\n", "mode": "webrtc"}}}),
        (3, "face_sync", {"data": {"action": "add", "faceIds": [1, 2, 3]}}),
        (4, "storage_event", {"data": {"action": "event", "duration": 30, "ext": {"src": "app", "n": [1]}}}),
        (5, "doorbell_answered", {"data": {"type": "ac_doorbell", "data": {"event": "answer", "uid": "u1"}}}),
        (6, "moto_stream", {"data": {"header": {"moto_id": "moto-1", "type": "request", "sessionid": "s1"},
                                     "msg": {"mode": "wg", "host": "127.0.0.1", "port": 9000, "username": "u",
                                             "password": "p", "streamType": 0, "sessionId": "s1",
                                             "encKeyMd5": "0" * 32}}}),
        (6, "moto_stop", {"data": {"header": {"moto_id": "moto-1", "type": "stop", "sessionId": "s1"},
                                   "msg": {"mode": "wg", "sessionId": "s1"}}}),
        (7, "wifi_migrate", {"data": {"reqType": "wifiConnect", "tId": 1, "devId": DEV_ID, "ssid": "home",
                                      "pwd": "p", "iv": "i"}}),
    ]
    for selector, name, message in cases:
        write("camera_mqtt", name, bytes([selector]) + text(dict(message, protocol=300, t=CLOUD_TIME)).encode())


def cloud_api():
    # Mode: bit 0 plain HTTP, bit 1 sealed, bit 2 no key, bits 3-4 abi, bit 5 first app, bit 6 typed offer.
    schema = json.dumps([{"id": 101, "type": "obj", "mode": "rw", "property": {"type": "bool"}},
                         {"id": 102, "type": "obj", "mode": "ro", "property": {"type": "value", "min": 0, "max": 9,
                                                                              "scale": 0, "step": 1}},
                         {"id": 103, "type": "obj", "mode": "rw", "property": {"type": "enum", "range": ["a", "b"]}},
                         {"id": 104, "type": "raw", "mode": "rw"}])
    activation = {"secKey": "0123456789abcdef", "localKey": "fedcba9876543210", "devId": DEV_ID,
                  "schemaId": "sch01", "schema": schema}

    def answer(result):
        return {"success": True, "t": CLOUD_TIME, "result": result}
    write("cloud_api", "activation", bytes([2]) + text(answer(activation)).encode())
    write("cloud_api", "activation_first_app", bytes([2 | 2 << 3 | 1 << 5]) +
          text(answer(dict(activation, wxAppId="123", wxDevId="456"))).encode())
    write("cloud_api", "upgrade_offer", bytes([2 | 1 << 6]) + text(answer(
        {"url": "http://127.0.0.1/fw.bin", "httpsUrl": "https://127.0.0.1/fw.bin", "size": "4096",
         "hmac": "A" * 64, "version": "1.2.3", "type": 0})).encode())
    write("cloud_api", "skill_result", bytes([2]) + text(answer({"skillResult": {"p2pId": "p2p-123"}})).encode())
    write("cloud_api", "error", bytes([2]) + text({"success": False, "t": CLOUD_TIME,
                                                   "errorCode": "DEVICE_ALREADY_BIND", "errorMsg": "bound"}).encode())
    write("cloud_api", "unsigned_error", bytes([1]) + text({"e": False, "success": False, "errorCode": "EXPIRE",
                                                            "errorMsg": "m"}).encode())
    write("cloud_api", "unsigned_success", bytes([4]) + text({"e": False, "success": True, "t": CLOUD_TIME,
                                                              "result": {"ok": 1}}).encode())


SDP_DATA = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE orvi0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:orvi0\r\na=ice-ufrag:rmte\r\n"
            "a=ice-pwd:remotepasswordremotepass\r\na=setup:actpass\r\na=rtpmap:6001 AES/KCP 4\r\n"
            "a=aes-key:00112233445566778899aabbccddeeff\r\n"
            "a=candidate:1 1 udp 2130706431 192.0.2.5 5000 typ host\r\n")
SDP_WEBRTC = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS st\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 8 0\r\na=mid:0\r\na=ice-ufrag:rmte\r\na=ice-pwd:remotepasswordremotepass\r\n"
              "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
              "a=msid:st audiotrack\r\na=ssrc:44 cname:peer\r\na=sendrecv\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\na=mid:1\r\na=rtpmap:98 H264/90000\r\na=rtpmap:99 rtx/90000\r\n"
              "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
              "a=fmtp:99 apt=98\r\na=ssrc-group:FID 55 66\r\na=ssrc:55 cname:peer\r\na=ssrc:66 cname:peer\r\n"
              "a=recvonly\r\na=candidate:1 1 udp 2130706431 192.0.2.5 5000 typ host\r\n")


def p2p_signalling():
    # Mode: bit 0 SDP alone, bit 1 WebRTC media, bit 2 the device offered.
    def message(kind, msg):
        return text({"header": {"from": "app1", "to": DEV_ID, "sessionid": "s1", "type": kind,
                                "trace_id": "t1", "path": "lan"}, "msg": msg})
    write("p2p_signalling", "offer_data", b"\x00" + message("offer", {"sdp": SDP_DATA, "mode": "data"}).encode())
    write("p2p_signalling", "offer_webrtc", b"\x02" + message("offer", {"sdp": SDP_WEBRTC, "mode": "webrtc"}).encode())
    write("p2p_signalling", "answer_data", b"\x04" + message("answer", {"sdp": SDP_DATA}).encode())
    write("p2p_signalling", "candidate", b"\x00" + message(
        "candidate", {"candidate": "candidate:2 1 udp 1686052607 198.51.100.7 6000 typ srflx raddr 0.0.0.0 rport 0"}).encode())
    write("p2p_signalling", "disconnect", b"\x00" + message("disconnect", {"close_reason": 1}).encode())
    write("p2p_signalling", "sdp_webrtc", b"\x03" + SDP_WEBRTC.encode())
    write("p2p_signalling", "sdp_data", b"\x01" + SDP_DATA.encode())


def p2p_stun():
    # RFC 5769 sample messages; mode bit 0 datagram, bit 1 packet check.
    samples = {
        "rfc5769_request": "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
                           "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
                           "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf",
        "rfc5769_ipv4_response": "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
                                 "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
                                 "80280004c07d4c96",
        "rfc5769_ipv6_response": "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
                                 "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
                                 "1784c97c8292c275bfe3ed4180280004c8fb0b4c",
        "rfc5769_long_term": "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000"
                             "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f726700"
                             "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666",
    }
    for name, hexa in samples.items():
        write("p2p_stun", name, b"\x03" + bytes.fromhex(hexa))
    # An error response with UNKNOWN-ATTRIBUTES and a bare binding request.
    tsx = bytes(range(12))
    attrs = struct.pack(">HHHH", 0x0009, 8, 0, 0x0420) + b"Unkn" + struct.pack(">HHHH", 0x000A, 4, 0x0031, 0x8001)
    write("p2p_stun", "error_response", b"\x03" + struct.pack(">HHI", 0x0111, len(attrs), 0x2112A442) + tsx + attrs)
    write("p2p_stun", "binding_request", b"\x03" + struct.pack(">HHI", 0x0001, 0, 0x2112A442) + tsx)


def tlv(root_type, children):
    body = b""
    for child_type, value in children:
        body += struct.pack(">HH", child_type, len(value)) + value + b"\x00" * ((4 - len(value) % 4) % 4)
    return struct.pack(">HH", root_type, len(body)) + body


def p2p_relay():
    # Mode 1: sealed handshake records (kind, 2-byte length, body; "$SIG" becomes the signature).
    response = text({"method": "response", "statuscode": 200, "authorization": "signature=$SIG,random=" + "s" * 32})
    complete = text({"method": "complete", "statuscode": 200})
    write("p2p_relay", "handshake", b"\x01" + record(1, response) + record(3, complete) + record(1, response))
    write("p2p_relay", "handshake_refused", b"\x01" + record(1, text({"statuscode": 1000})) +
          record(3, text({"method": "complete", "statuscode": 500})))
    data = tlv(0xF600, [(7, b"payload-bytes")])
    write("p2p_relay", "data_record", b"\x02" + data)
    write("p2p_relay", "records", b"\x03" + tlv(0xF400, [(1, b"\x00\x01"), (2, b"\x00" * 16), (3, b"sess0001"),
                                                         (4, b"user0001"), (7, b"\x00" * 32), (8, b"\x00" * 32)]))
    write("p2p_relay", "unsigned_handshake", b"\x00" + tlv(0xF400, [(1, b"\x00\x01"), (2, b"\x00" * 16),
                                                                     (7, b"\x00" * 32)]))


def kcp_segment(cmd, sn, una, user, frg=0, wnd=128, ts=1000):
    return struct.pack("<BBHIIIB", cmd, frg, wnd, ts, sn, una, len(user)) + user


def inband(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\x00" * ((4 - len(value) % 4) % 4)


def p2p_kcp():
    # Mode: bit 0 the extra channel, bit 1 sealed segments.
    push, ack, wask, wins = 81, 82, 83, 84
    write("p2p_kcp", "in_order", b"\x02" + kcp_segment(push, 0, 0, b"hello") + kcp_segment(push, 1, 0, b"world"))
    write("p2p_kcp", "fragments_out_of_order", b"\x02" + kcp_segment(push, 1, 0, b"second", frg=0) +
          kcp_segment(push, 0, 0, b"first-", frg=1) + kcp_segment(wask, 0, 0, b"") + kcp_segment(ack, 0, 0, b""))
    write("p2p_kcp", "window", b"\x02" + kcp_segment(wins, 0, 0, b"", wnd=0) + kcp_segment(push, 0, 0, b"x" * 200))
    frames = inband(1, b'{"header":{"type":"candidate"}}') + inband(2, b"abc")
    write("p2p_kcp", "extra_inband", b"\x03" + kcp_segment(push, 0, 0, frames[:40]) + kcp_segment(push, 1, 0, frames[40:]))
    raw = struct.pack("<IBBHIIII", 0, push, 0, 128, 1000, 0, 0, 0)
    write("p2p_kcp", "raw_untagged", b"\x00" + struct.pack("<H", len(raw) + 20) + raw + b"\x00" * 20)


def p2p_rtp():
    def packet(data):
        return struct.pack("<H", len(data)) + data
    rtp = struct.pack(">BBHII", 0x80, 0, 1, 160, 44) + b"\xff" * 160
    rtp_ext = struct.pack(">BBHII", 0x90, 0x80 | 0, 2, 320, 44) + struct.pack(">HH", 0xBEDE, 1) + b"\x10\x01\x00\x00" + b"\x7f" * 160
    sr = struct.pack(">BBHI", 0x80, 200, 6, 55) + b"\x00" * 20
    nack = struct.pack(">BBHII", 0x81, 205, 3, 55, 0x2223) + struct.pack(">HH", 101, 0x0005)
    pli = struct.pack(">BBHII", 0x81, 206, 2, 55, 0x2223)
    rr = struct.pack(">BBHI", 0x81, 201, 7, 55) + b"\x00" * 24
    write("p2p_rtp", "talkback", packet(rtp) + packet(rtp_ext))
    write("p2p_rtp", "rtcp_compound", packet(sr + nack + pli) + packet(rr + nack))
    write("p2p_rtp", "nacks_repeated", packet(nack) + packet(nack) + packet(nack) + packet(nack))


def mme(mmtype, payload, source=bytes([0x00, 0xb0, 0x52, 0, 0, 1]), count=1, index=0, oui=b"\x00\xb0\x52"):
    frame = b"\xff" * 6 + source + b"\x88\xe1" + b"\x01" + struct.pack("<H", mmtype)
    frame += bytes([((count - 1) << 4) | index, 7]) + oui + payload
    return struct.pack("<H", len(frame)) + frame


def plc_frames():
    # Mode: bit 0 tool output; bits 1-2 the request (device info, product command, file access, version).
    write("plc_frames", "tool_output", b"\x01" + b"eth0 00:B0:52:00:00:01 Found\n"
          b"  MAC 00:B0:52:00:00:01\n  TEI 1\n  CCo Auto\n  Role STA\n")
    info = b"1.2.3.4" + b"\x01\x02" + bytes([0x00, 0xb0, 0x52, 0, 0, 1]) + b"D" * 16
    write("plc_frames", "device_info", bytes([0 << 1]) + mme(0xA0FD, info))
    write("plc_frames", "product_command", bytes([1 << 1]) + mme(0xA4F1, b"\x00" + b"\x00" * 152))
    head = struct.pack("<BBB32sHHIH", 0, 1, 0, b"rufa.conf", 1, 0, 0, 600)
    data = b"k" * 600
    write("plc_frames", "file_access_two_fragments", bytes([2 << 1]) +
          mme(0xA4FD, (head + data)[:400], count=2, index=0) + mme(0xA4FD, (head + data)[400:], count=2, index=1))
    version = struct.pack("<BBB", 0, 1, 5) + b"1.0.7".ljust(64, b"\x00") + b"\x01"
    write("plc_frames", "software_version_two_modems", bytes([3 << 1]) + mme(0xA001, version) +
          mme(0xA001, version, source=bytes([0x00, 0x13, 0xd7, 0, 0, 2]), oui=b"\x00\x13\xd7"))


if __name__ == "__main__":
    lan_control()
    mqtt_app()
    camera_mqtt()
    cloud_api()
    p2p_signalling()
    p2p_stun()
    p2p_relay()
    p2p_kcp()
    p2p_rtp()
    plc_frames()

"""The relay twin's own records against the relay record layout, written out
here byte by byte: the handshake packet's offsets and lengths, its signature
range, the data record and the heartbeat."""
import hashlib
import hmac
import json
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import relay_twin


def pad(n):
    return (4 - n % 4) % 4


def test_handshake_record_follows_the_layout_table():
    keys = relay_twin.Keys("sess-12345", "user-7", "credential-text-of-the-token")
    body = {"statuscode": 200, "authorization": "signature=%s,random=%s" % ("a" * 64, "B" * 32)}
    rec = relay_twin.handshake_record(keys, relay_twin.RESPONSE, body)
    s, u = len("sess-12345"), len("user-7")
    plain_len = len(json.dumps(body, separators=(",", ":")))
    b = plain_len + 16 - plain_len % 16
    length = 76 + s + pad(s) + u + pad(u) + b
    assert len(rec) == length + 4
    assert rec[0:4] == bytes([0xF4, 0x00, length >> 8, length & 0xFF])
    assert rec[4:12] == bytes([0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00])
    assert rec[12:16] == bytes([0x00, 0x02, 0x00, 0x10])
    iv = rec[16:32]
    assert rec[32:36] == bytes([0x00, 0x03, 0x00, s])
    assert rec[36:36 + s] == b"sess-12345" and rec[36 + s:36 + s + pad(s)] == bytes(pad(s))
    at = 36 + s + pad(s)
    assert rec[at:at + 4] == bytes([0x00, 0x04, 0x00, u])
    assert rec[at + 4:at + 4 + u] == b"user-7" and rec[at + 4 + u:at + 4 + u + pad(u)] == bytes(pad(u))
    at = 40 + s + pad(s) + u + pad(u)
    assert rec[at:at + 4] == bytes([0x00, 0x07, b >> 8, b & 0xFF])
    cipher = rec[at + 4:at + 4 + b]
    at = 44 + s + pad(s) + u + pad(u) + b
    assert rec[at:at + 4] == bytes([0x00, 0x08, 0x00, 0x20])
    key16 = b"credential-text-of-the-token"[:16]
    assert rec[at + 4:] == hmac.new(key16, rec[:at + 4], hashlib.sha256).digest()
    dec = Cipher(algorithms.AES(key16), modes.CBC(iv)).decryptor()
    plain = dec.update(cipher) + dec.finalize()
    n = plain[-1]
    assert 1 <= n <= 16 and plain[-n:] == bytes([n]) * n
    assert json.loads(plain[:-n]) == body
    assert relay_twin.open_handshake(keys, rec) == (relay_twin.RESPONSE, body)


def test_twin_refuses_what_a_relay_must_refuse():
    keys = relay_twin.Keys("s", "u", "c")
    good = relay_twin.handshake_record(keys, relay_twin.REQUEST, {"method": "request"})
    unsigned = relay_twin.handshake_record(keys, relay_twin.REQUEST, {"method": "request"}, sign=False)
    assert relay_twin.open_handshake(keys, unsigned)[1] == "unsigned"
    for i in range(len(good) - 32):
        bad = bytearray(good)
        bad[i] ^= 1
        assert relay_twin.open_handshake(keys, bytes(bad))[0] is None, i
    other = relay_twin.Keys("s", "u", "another credential")
    assert relay_twin.open_handshake(other, good)[0] is None


def test_data_record_and_heartbeat():
    assert relay_twin.data_record(b"abcde") == bytes([0xF6, 0, 0, 12, 0, 7, 0, 5]) + b"abcde" + bytes(3)
    assert relay_twin.data_record(b"") == bytes([0xF6, 0, 0, 4, 0, 7, 0, 0])
    assert relay_twin.HEARTBEAT_RECORD == bytes([0xF5, 0, 0, 0])
    assert struct.unpack(">HH", relay_twin.data_record(bytes(1300))[:4]) == (0xF600, 4 + 1300)


def test_auth_key_is_the_zero_filled_credential():
    keys = relay_twin.Keys("s", "u", "x" * 70)
    assert keys.auth_key == b"x" * 63 + b"\0"
    assert keys.record_key == b"x" * 16
    short = relay_twin.Keys("s", "u", "abc")
    assert short.record_key == b"abc" + bytes(13)
    assert short.auth("m") == hmac.new(b"abc" + bytes(61), b"m", hashlib.sha256).hexdigest()

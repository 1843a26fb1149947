#!/usr/bin/env python3
"""The cloud link's and LAN control's message frames, from their published
layout (forms A and B), for the twin and for checks of the device's frames.

  frames.py pack <channel mqtt|lan> <version> <key> <plain text> [serial]   -> frame as hex
  frames.py unpack <channel> <version> <key> <hex>                           -> plain text, or "ERR <why>"
  frames.py batch     one of the commands above per input line (the plain
                      text last), one answer per output line
"""
import base64
import hashlib
import struct
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def _key(key):
    raw = key.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def encrypt(key, plain):
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    return Cipher(algorithms.AES(_key(key)), modes.ECB()).encryptor().update(data)


def decrypt(key, data):
    plain = Cipher(algorithms.AES(_key(key)), modes.ECB()).decryptor().update(data)
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def form_a(channel, version):
    return version == ("2.1" if channel == "mqtt" else "3.1")


def signature(channel, version, key, b64):
    prefix = "pv=" if channel == "mqtt" else "lpv="
    digest = hashlib.md5(("data=%s||%s%s||%s" % (b64, prefix, version, key)).encode()).digest()
    return digest[4:12].hex()


def pack(channel, version, key, plain, serial=1):
    cipher = encrypt(key, plain)
    if form_a(channel, version):
        b64 = base64.b64encode(cipher).decode()
        return version.encode() + signature(channel, version, key, b64).encode() + b64.encode()
    body = struct.pack(">II", serial, 1) + cipher
    crc = zlib.crc32(body) if channel == "mqtt" else 0
    return version.encode() + struct.pack(">I", crc) + body


def unpack(channel, version, key, frame):
    if form_a(channel, version):
        b64 = frame[19:].split(b"\0", 1)[0].decode()
        if signature(channel, version, key, b64).encode() != frame[3:19]:
            raise ValueError("signature")
        return decrypt(key, base64.b64decode(b64))
    if channel == "mqtt" and struct.unpack(">I", frame[3:7])[0] != zlib.crc32(frame[7:]):
        raise ValueError("crc")
    return decrypt(key, frame[15:])


def run(args):
    if args[0] == "pack":
        serial = int(args[5]) if len(args) > 5 else 1
        return pack(args[1], args[2], args[3], args[4].encode(), serial).hex()
    try:
        return unpack(args[1], args[2], args[3], bytes.fromhex(args[4])).decode()
    except (ValueError, UnicodeDecodeError) as error:
        return "ERR %s" % error


if __name__ == "__main__":
    if sys.argv[1] == "batch":
        for line in sys.stdin:
            words = line.rstrip("\n").split(" ")
            if words[0] == "pack":
                # pack <channel> <version> <key> <serial> <plain text with blanks>
                words = words[:4] + [" ".join(words[5:]), words[4]]
            sys.stdout.write(run(words) + "\n")
    else:
        sys.stdout.write(run(sys.argv[1:]))

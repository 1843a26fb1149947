#!/usr/bin/env python3
"""Reads a value from the cloud SDK's key-value store files in a storage
folder, independently of the SDK: the key file's byte order undone, the
record table parsed, AES-128-ECB decrypted and the PKCS#7 padding checked.

  kvstore.py <folder> <key>           prints the value (exit 1 when absent)
  kvstore.py <folder> <key> <field>... parses the value as JSON and prints
                                      those members, one a line (strings as
                                      they are, others as JSON)
"""
import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD = 28
RECORD = 56


def read_value(folder, key):
    """The plain value bytes of key, or None when the store has no such record."""
    with open(folder.rstrip("/") + "/orvi_enckey.db", "rb") as src:
        stored = src.read()
    if len(stored) != 16:
        raise ValueError("key file of %d bytes" % len(stored))
    db_key = bytes(stored[i ^ 9] for i in range(16))
    with open(folder.rstrip("/") + "/orvi_user.db", "rb") as src:
        db = src.read()
    count = struct.unpack_from("<I", db, 24)[0]
    for index in range(count):
        at = HEAD + RECORD * index
        if at + RECORD > len(db):
            break
        valid = struct.unpack_from("<I", db, at)[0]
        name = db[at + 4:at + 40].split(b"\0", 1)[0].decode()
        start = struct.unpack_from("<I", db, at + 44)[0]
        length = struct.unpack_from("<H", db, at + 48)[0]
        crc = struct.unpack_from("<I", db, at + 52)[0]
        if not valid or name != key:
            continue
        data = db[start:start + length]
        if zlib.crc32(data) != crc:
            raise ValueError("bad crc of " + key)
        plain = Cipher(algorithms.AES(db_key), modes.ECB()).decryptor().update(data)
        pad = plain[-1]
        if pad < 1 or pad > 16 or plain[-pad:] != bytes([pad]) * pad:
            raise ValueError("bad padding of " + key)
        return plain[:-pad]
    return None


if __name__ == "__main__":
    value = read_value(sys.argv[1], sys.argv[2])
    if value is None:
        sys.exit(1)
    if len(sys.argv) > 3:
        record = json.loads(value)
        for name in sys.argv[3:]:
            member = record[name]
            sys.stdout.write((member if isinstance(member, str) else json.dumps(member)) + "\n")
    else:
        sys.stdout.write(value.decode("utf-8", "replace"))

#!/usr/bin/env python3
"""STUN peer for the P2P library's codec tests, on python3-aioice's codec.

parse HEX KEY  -- parses a message with the key (integrity and fingerprint
                  checked by aioice) and prints its attributes, one a line
build KEY      -- prints the hex of a Binding request aioice built with the key
"""
import sys

from aioice import stun


def parse(hex_text, key):
    message = stun.parse_message(bytes.fromhex(hex_text), integrity_key=key.encode())
    print("method=%s class=%s" % (message.message_method, message.message_class))
    for name, value in message.attributes.items():
        if isinstance(value, tuple):
            value = "%s:%d" % value
        elif isinstance(value, bytes):
            value = value.hex()
        print("%s=%s" % (name, value))


def build(key):
    message = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
    message.attributes["USERNAME"] = "wxyz:stuv"
    message.attributes["PRIORITY"] = 12345
    message.attributes["ICE-CONTROLLED"] = 987654321
    message.attributes["XOR-MAPPED-ADDRESS"] = ("203.0.113.9", 5555)
    message.add_message_integrity(key.encode())
    print(bytes(message).hex())


if __name__ == "__main__":
    if sys.argv[1] == "parse":
        parse(sys.argv[2], sys.argv[3])
    else:
        build(sys.argv[2])

#!/usr/bin/env python3
"""Writes a gzip'd newc cpio archive for the test virtual machine.

usage: mk_initramfs.py OUT PATH_IN_ARCHIVE=HOST_FILE...
Adds /bin /dev /proc /sys and the /dev/console node (so /init has a console
before devtmpfs is mounted); written here, as no root or cpio tool is needed.
"""
import gzip
import sys


def entry(out, ino, name, mode, data=b"", rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out.write(header + name_bytes)
    out.write(b"\0" * (-(len(header) + len(name_bytes)) % 4))
    out.write(data)
    out.write(b"\0" * (-len(data) % 4))


def main():
    out_path, files = sys.argv[1], sys.argv[2:]
    with gzip.open(out_path, "wb") as out:
        ino = 1
        for d in ("bin", "dev", "proc", "sys"):
            entry(out, ino, d, 0o040755)
            ino += 1
        entry(out, ino, "dev/console", 0o020600, rdev=(5, 1))
        ino += 1
        for spec in files:
            name, host = spec.split("=", 1)
            with open(host, "rb") as f:
                entry(out, ino, name.lstrip("/"), 0o100755, f.read())
            ino += 1
        entry(out, 0, "TRAILER!!!", 0)


if __name__ == "__main__":
    main()

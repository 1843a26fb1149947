"""The operation-log service of the running program: records sent by another
process to its socket are stored in T_LOG from start-up on."""
import os
import socket
import struct
import subprocess

SOCKET = "/tmp/Process/OperationLog.sock"
DATABASE = "/DeviceInfo/Database/Operation.db"


def record(op, method, time, room, attri, lock, cardno):
    # Seven 32-bit words in the machine's own byte order.
    return struct.pack("=7I", op, method, time, room, attri, lock, cardno)


def sqlite3(door, sql):
    # The program may hold a write lock for a moment: wait for it as the program does.
    return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", door.path(DATABASE), sql], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def test_records_sent_to_the_socket_are_kept_from_start_up_on(door):
    door.start()
    door.wait_until(lambda: os.path.exists(door.path(SOCKET)), timeout=30, what="the operation-log socket")
    # The service starts before anything that can open a door.
    started, _ = door.wait_for(r"model:\d+")
    first_opener, _ = door.wait_for(r"startup 15:")
    assert started < first_opener

    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    target = door.path(SOCKET)
    sender.sendto(record(0, 1, 1700000000, 1203, 0, 0, 4242), target)
    sender.sendto(record(0, 5, 1700000001, 1203, 0, 0, 77)[:27], target)  # one byte short
    sender.sendto(record(0, 3, 1700000002, 12, 1, 0, 99), target)
    sender.close()

    door.wait_until(lambda: sqlite3(door, "select count(*) from T_LOG;").strip() == "2", timeout=10,
                    what="two stored records")
    assert sqlite3(door, "select time,room,method,lock,cardno,attri from T_LOG order by rowid;") == \
        "1700000000|1203|1|0|4242|0\n1700000002|12|3|0|99|1\n"
    door.wait_for(r"dropped a datagram of 27 bytes")
    assert door.stop() == 0

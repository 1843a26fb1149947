"""The phone's side of smart configuration, written from the three schemes'
descriptions: EZ multicast (data in the group address), AirKiss and token
broadcast (data in the frame lengths). Run with Debian's python3 (scapy) in
the phone's namespace: radio_phone.py <iface> <scheme> <ssid> <password> <token>
sends the scheme's frames as radiotap + 802.11 data frames to the access
point, round after round, until killed. The schemes "airkiss-mimo" and
"token-mimo" send the same lengths the way a radio reports frames it could
not decode: a MIMO report behind the radiotap header (0xFF, frame type,
signal in dBm, length as little-endian u16, channel), on the channel given
by MIMO_CHANNEL (default 1)."""
import os
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

EZ_KEY = b"k8d2m5q7w1e4r9z3"
PHONE = "02:11:22:33:44:55"
BSSID = "02:aa:bb:cc:dd:ee"
BASE = 60  # leading frames are BASE+1 .. BASE+4 bytes long
MIMO_TYPE = 2  # the radio's frame type of the reports
MIMO_RSSI = -48


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def ez_groups(ssid, password, token):
    """(c, y, z) of every frame: header "OVST01", then SSID, password, token."""
    out = [(0x78 + s, ord("OVST01"[2 * s + 1]), ord("OVST01"[2 * s])) for s in range(3)]

    def field(group, data, crc):
        n = len(data)
        frames = [(group, n, n), (group | 1, (crc >> 8) & 0xFF, crc & 0xFF),
                  (group | 2, (crc >> 24) & 0xFF, (crc >> 16) & 0xFF)]
        for j in range((n + 1) // 2):
            second = data[2 * j + 1] if 2 * j + 1 < n else 0
            frames.append((group | (3 + j), second, data[2 * j]))
        return frames

    secret = b""
    if password:
        padded = (len(password) & ~15) + 16
        plain = password.ljust(padded, b"\0")
        encryptor = Cipher(algorithms.AES(EZ_KEY), modes.CBC(bytes(16))).encryptor()
        secret = encryptor.update(plain) + encryptor.finalize()
    out += field(0x40, ssid, zlib.crc32(ssid))
    out += field(0x00, secret, zlib.crc32(password))
    out += field(0x20, token, zlib.crc32(token))
    return out


def leading():
    return [BASE + k for _ in range(2) for k in range(1, 5)]


def airkiss_values(ssid, password, random=0x5A):
    payload = password + bytes([random]) + ssid
    total = len(payload)
    scrc = crc8(ssid)
    values = [total >> 4, 0x10 | (total & 0xF), 0x20 | (scrc >> 4), 0x30 | (scrc & 0xF)] * 2
    plen = len(password)
    pcrc = crc8(bytes([plen]))
    values += [0x40 | (plen >> 4), 0x50 | (plen & 0xF), 0x60 | (pcrc >> 4), 0x70 | (pcrc & 0xF)]
    for i in range((total + 3) // 4):
        chunk = payload[4 * i:4 * i + 4]
        values += [0x80 | (crc8(bytes([i]) + chunk) & 0x7F), 0x80 | i] + [0x100 | b for b in chunk]
    return values


def token_values(ssid, password, token):
    payload = bytes([len(password)]) + password + bytes([len(token)]) + token + ssid
    total = len(payload)
    tcrc = crc8(bytes([total]))
    code = [0x10 | (total >> 4), 0x20 | (total & 0xF), 0x30 | (tcrc >> 4), 0x40 | (tcrc & 0xF)]
    dcrc = crc8(payload)
    values = code + (code + [0x50 | (dcrc >> 4), 0x60 | (dcrc & 0xF)]) * 2
    for i in range((total + 3) // 4):
        chunk = payload[4 * i:4 * i + 4].ljust(4, b"\0")
        values += [0x80 | (crc8(bytes([i]) + chunk) & 0x7F), 0x80 | i] + [0x100 | b for b in chunk]
    return values


def main():
    from scapy.all import RadioTap, Dot11, Raw, sendp  # Debian's python3-scapy

    iface, scheme, ssid, password, token = sys.argv[1:6]
    ssid, password, token = ssid.encode(), password.encode(), token.encode()
    seq = 0

    def frame(dst, length):
        nonlocal seq
        seq = (seq + 1) % 4096
        dot11 = Dot11(type=2, subtype=0, FCfield="to-DS", addr1=BSSID, addr2=PHONE, addr3=dst, SC=seq << 4)
        return RadioTap() / dot11 / Raw(bytes(max(0, length - 24)))

    def report(length):
        channel = int(os.environ.get("MIMO_CHANNEL", "1"))
        body = bytes([0xFF, MIMO_TYPE, MIMO_RSSI & 0xFF, length & 0xFF, length >> 8, channel])
        return RadioTap() / Raw(body)

    while True:
        if scheme.endswith("-mimo"):
            values = airkiss_values(ssid, password) if scheme == "airkiss-mimo" else token_values(ssid, password, token)
            frames = [report(n) for n in leading()] + [report(BASE + v) for v in values]
        elif scheme == "ez":
            frames = [frame("01:00:5e:%02x:%02x:%02x" % g, 80) for g in ez_groups(ssid, password, token)]
        else:
            values = airkiss_values(ssid, password) if scheme == "airkiss" else token_values(ssid, password, token)
            frames = [frame("ff:ff:ff:ff:ff:ff", n) for n in leading()]
            frames += [frame("ff:ff:ff:ff:ff:ff", BASE + v) for v in values]
        sendp(frames, iface=iface, verbose=0)


if __name__ == "__main__":
    main()

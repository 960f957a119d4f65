#!/usr/bin/env python3
"""Independent side of the envelope cross-check.

Reads a JSON object from stdin (byte strings as hex), derives the keys with
hashlib, opens the envelopes sealed by the C++ side with `cryptography`'s
AES-GCM, builds envelopes of its own, and writes the results as JSON. Exits
with 77 when `cryptography` is not installed.
"""
import hashlib
import json
import os
import struct
import sys

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("cryptography is not installed", file=sys.stderr)
    sys.exit(77)

MAGIC = b"VORN\x01Zub"
MASTER_SALT = b"quill_harbor_lens_tide"
KIND_DATAGRAM, KIND_USER_DATA, KIND_MESSAGE = 0, 1, 2


def master_key(password):
    return hashlib.pbkdf2_hmac("sha256", password, MASTER_SALT, 600000, 32)


def peer_key(master, salt):
    return hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)


def nonce(kind, counter):
    return struct.pack("<I", counter) + bytes([0, kind + 1]) + bytes(6)


def pack_uint(value):
    if value < 0x80:
        return bytes([value])
    if value <= 0xFF:
        return b"\xcc" + struct.pack(">B", value)
    if value <= 0xFFFF:
        return b"\xcd" + struct.pack(">H", value)
    return b"\xce" + struct.pack(">I", value)


def pack_bin_header(length):
    if length <= 0xFF:
        return b"\xc4" + struct.pack(">B", length)
    if length <= 0xFFFF:
        return b"\xc5" + struct.pack(">H", length)
    return b"\xc6" + struct.pack(">I", length)


def read_uint(data, pos):
    marker = data[pos]
    if marker < 0x80:
        return marker, pos + 1
    size = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8}[marker]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "big"), pos + 1 + size


def read_bin(data, pos):
    size = {0xC4: 1, 0xC5: 2, 0xC6: 4}[data[pos]]
    length = int.from_bytes(data[pos + 1:pos + 1 + size], "big")
    start = pos + 1 + size
    return data[start:start + length], start + length


def skip_value(data, pos):
    """Enough MessagePack for the media headers used here."""
    marker = data[pos]
    if marker < 0x80 or marker >= 0xE0:
        return pos + 1
    if 0x90 <= marker <= 0x9F:
        pos += 1
        for _ in range(marker & 0x0F):
            pos = skip_value(data, pos)
        return pos
    if marker in (0xCC, 0xD0):
        return pos + 2
    if marker in (0xCD, 0xD1):
        return pos + 3
    if marker in (0xCE, 0xD2):
        return pos + 5
    raise ValueError("unexpected marker %#x" % marker)


def open_payload(key, kind, data, aad_start, pos):
    counter, pos = read_uint(data, pos)
    sealed, end = read_bin(data, pos)
    assert end == len(data), "sealed payload is not last"
    ciphertext_at = end - len(sealed)
    return AESGCM(key).decrypt(nonce(kind, counter), sealed, data[aad_start:ciphertext_at]), counter


def seal_payload(key, kind, counter, head, aad_start, plaintext):
    head = head + pack_uint(counter) + pack_bin_header(len(plaintext) + 16)
    return head + AESGCM(key).encrypt(nonce(kind, counter), plaintext, head[aad_start:])


def prefix_length(datagram):
    return 1 << (datagram[0] >> 6)


def open_user_data(master, data):
    assert data[:8] == MAGIC and data[8] == 0x93
    salt, pos = read_bin(data, 9)
    key = peer_key(master, salt)
    plain, counter = open_payload(key, KIND_USER_DATA, data, 0, pos)
    return key, plain, counter


def open_message(key, data):
    assert data[:8] == MAGIC and data[8] == 0x92
    return open_payload(key, KIND_MESSAGE, data, 0, 9)


def open_datagram(key, data):
    start = prefix_length(data)
    pos = skip_value(data, skip_value(data, start + 1))
    lead = bytes([0x81, 0x06, 0x93, 0xCE]) + b"VORN"
    assert data[pos:pos + len(lead)] == lead
    plain, counter = open_payload(key, KIND_DATAGRAM, data, start, pos + len(lead))
    return data[:pos] + plain, counter


def seal_datagram(key, counter, prefix, kind_and_header, content):
    head = prefix + kind_and_header + bytes([0x81, 0x06, 0x93, 0xCE]) + b"VORN"
    return seal_payload(key, KIND_DATAGRAM, counter, head, len(prefix), content)


def main():
    request = json.load(sys.stdin)
    h = bytes.fromhex
    master = master_key(h(request["password"]))

    key, user_data, ud_counter = open_user_data(master, h(request["user_data"]))
    message, msg_counter = open_message(key, h(request["message"]))
    datagram, dg_counter = open_datagram(key, h(request["datagram"]))

    salt = os.urandom(32)
    own_key = peer_key(master, salt)
    built_user_data = seal_payload(own_key, KIND_USER_DATA, 1,
                                   MAGIC + b"\x93\xc4\x20" + salt, 0, b"python user data")
    long_message = bytes(range(256)) + b"tail"
    built_message = seal_payload(own_key, KIND_MESSAGE, 300, MAGIC + b"\x92", 0, long_message)
    kind_and_header = bytes([0x01, 0xCD, 0x01, 0x2C, 0x91, 0x92, 0x02, 0xD0, 0x80])
    content = bytes([0x83, 0x01, 0xCE, 0, 0, 0, 9, 0x02, 0xCE, 0, 0, 7, 8, 0x04, 0xC4, 0x02, 0xAA, 0xBB])
    prefix = bytes([0x40, 0x05])
    built_datagram = seal_datagram(own_key, 70000, prefix, kind_and_header, content)

    json.dump({
        "master_key": master.hex(),
        "opened": {
            "user_data": user_data.hex(), "user_data_counter": ud_counter,
            "message": message.hex(), "message_counter": msg_counter,
            "datagram": datagram.hex(), "datagram_counter": dg_counter,
        },
        "built": {
            "user_data": built_user_data.hex(), "user_data_plain": b"python user data".hex(),
            "message": built_message.hex(), "message_plain": long_message.hex(),
            "datagram": built_datagram.hex(), "datagram_plain": (prefix + kind_and_header + content).hex(),
        },
    }, sys.stdout)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes packet_vectors.txt next to this script.

The packets are built here byte by byte from the wire layout and sealed with
PyNaCl's XChaCha20-Poly1305 and the PyPI blake3 package, so the C++ tests
check the codec against code that is not ours.

Run with a Python that has PyNaCl and blake3:  python gen_packet_vectors.py

File format, one block per vector:
    vector <name>
    label <hex of the cluster label, or ->
    key <base64 key text>            keyed vectors only
    key-id <8 hex digits>            keyed vectors only
    nonce <hex>                      keyed vectors only
    stream <0 or 1>
    msg ack <seq> | msg nack <seq>
    msg ping <seq> <target> <sender> <ipv4> <port>
    msg broadcast <origin> <origin_epoch> <sequence> <hex data>
    expect ok | expect <DecodeError kind name>
    packet <hex>
    end
"""

import base64
import ipaddress
import os
import struct

import blake3
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

WIRE_VERSION = 1
MAGIC = b"vo"


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def length_prefixed(b):
    return varint(len(b)) + b


def addr4(ip, port):
    return b"\x04" + ipaddress.IPv4Address(ip).packed + struct.pack(">H", port)


def body_of(msg):
    kind = msg[0]
    if kind in ("ack", "nack"):
        return struct.pack(">I", msg[1])
    if kind == "ping":
        _, seq, target, sender, ip, port = msg
        return (struct.pack(">I", seq) + length_prefixed(target.encode())
                + length_prefixed(sender.encode()) + addr4(ip, port))
    if kind == "broadcast":
        _, origin, epoch, sequence, data = msg
        return (length_prefixed(origin.encode()) + struct.pack(">QQ", epoch, sequence)
                + length_prefixed(data))
    raise ValueError(kind)


TYPE_BYTE = {"ping": 1, "ack": 3, "nack": 4, "broadcast": 10}


def message(type_byte, body):
    return bytes([type_byte]) + varint(len(body)) + body


def payload_of(msgs):
    out = varint(len(msgs))
    for m in msgs:
        out += message(TYPE_BYTE[m[0]], body_of(m))
    return out


def msg_line(m):
    if m[0] in ("ack", "nack"):
        return f"msg {m[0]} {m[1]}"
    if m[0] == "ping":
        return "msg ping " + " ".join(str(x) for x in m[1:])
    if m[0] == "broadcast":
        return f"msg broadcast {m[1]} {m[2]} {m[3]} {m[4].hex()}"
    raise ValueError(m[0])


def flags(encrypted, stream):
    return (1 if encrypted else 0) | (2 if stream else 0)


def plaintext_packet(label, stream, payload):
    label_hash = blake3.blake3(label).digest()[:8]
    return MAGIC + bytes([WIRE_VERSION, flags(False, stream)]) + label_hash + payload


def keyed_packet(label, stream, key, nonce, payload):
    key_id = blake3.blake3(key).digest()[:4]
    header = MAGIC + bytes([WIRE_VERSION, flags(True, stream)]) + key_id + nonce
    assert len(header) == 32
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(payload, header + label, nonce, key)
    return header + sealed  # ciphertext, then the 16-byte tag


KEY_1 = bytes(range(0x00, 0x20))
KEY_2 = bytes((i * 37 + 11) % 256 for i in range(32))
NONCE_1 = bytes.fromhex("0000019a2b3c4d5e") + bytes(range(0x40, 0x50))
NONCE_2 = bytes.fromhex("0000019a2b3c4d5f") + bytes(range(0xF0, 0x100))
LABEL = b"vostrel-test"
LONG_LABEL = bytes((0x61 + i % 26) for i in range(255))

PING = ("ping", 42, "bob", "alice", "10.0.0.1", 7946)
BROADCAST = ("broadcast", "carol", 5, 1, bytes(i % 251 for i in range(200)))

VECTORS = [
    # name, label, key (None: plaintext), nonce, stream, messages, raw payload or None
    ("keyed-datagram-ack-ping", LABEL, KEY_1, NONCE_1, False, [("ack", 7), PING], None),
    ("keyed-stream-ping-nack", LABEL, KEY_1, NONCE_2, True, [PING, ("nack", 9)], None),
    ("keyed-datagram-long-label-broadcast", LONG_LABEL, KEY_2, NONCE_1, False, [BROADCAST], None),
    ("keyed-stream-empty-label-ack", b"", KEY_2, NONCE_2, True, [("ack", 0xFFFFFFFF)], None),
    ("keyed-datagram-no-messages", LABEL, KEY_1, NONCE_1, False, [], b"\x00"),
    ("plain-datagram-ack", LABEL, None, None, False, [("ack", 1)], None),
    ("plain-stream-ping-ack-broadcast", LABEL, None, None, True,
     [PING, ("ack", 2), BROADCAST], None),
    ("plain-datagram-empty-label-nack", b"", None, None, False, [("nack", 3)], None),
]

EXPECT_FOR_RAW = {b"\x00": "NoMessages"}


def main():
    lines = [
        "# Golden packets written by gen_packet_vectors.py (PyNaCl + blake3); do not edit.",
        "",
    ]
    for name, label, key, nonce, stream, msgs, raw in VECTORS:
        payload = raw if raw is not None else payload_of(msgs)
        lines.append(f"vector {name}")
        lines.append(f"label {label.hex() if label else '-'}")
        if key is not None:
            lines.append(f"key {base64.b64encode(key).decode()}")
            lines.append(f"key-id {blake3.blake3(key).digest()[:4].hex()}")
            lines.append(f"nonce {nonce.hex()}")
            packet = keyed_packet(label, stream, key, nonce, payload)
        else:
            packet = plaintext_packet(label, stream, payload)
        lines.append(f"stream {1 if stream else 0}")
        lines.extend(msg_line(m) for m in msgs)
        lines.append(f"expect {EXPECT_FOR_RAW[raw] if raw is not None else 'ok'}")
        lines.append(f"packet {packet.hex()}")
        lines.append("end")
        lines.append("")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packet_vectors.txt")
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()

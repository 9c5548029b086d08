"""A node under hostile traffic from raw sockets: what it counts, what it answers, what it keeps."""

import os
import pathlib
import socket
import struct
import sys
import time

import blake3
import pytest

from vostrel import Node

from conftest import local_config, wait_until
from controls import ControlNodes, Lateness, bounded_delay, judge, record

LABEL = b"default"
STREAM = 2


# ---------------------------------------------------------------------------
# Packets built from the wire format by the generator of the golden packets,
# not by the library under test

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "data"))
from gen_packet_vectors import addr4, body_of, keyed_packet, length_prefixed, message, plaintext_packet, varint  # noqa: E402


def alive_body(name, host, port, epoch):
    return (struct.pack(">I", 1) + length_prefixed(name.encode()) + addr4(host, port) + length_prefixed(b"")
            + b"\x01\x01" + struct.pack(">Q", epoch))


def ping(target):
    return message(1, body_of(("ping", 7, target, "probe", "127.0.0.9", 9)))


def push_pull(name):
    record = b"\x00" + alive_body(name, "127.0.0.9", 9, 77)
    return message(8, b"\x01" + varint(1) + length_prefixed(record))


def seal(messages, stream=False, key=None, stamp_ms=1):
    payload = varint(len(messages)) + b"".join(messages)
    if key is None:
        return plaintext_packet(LABEL, stream, payload)
    return keyed_packet(LABEL, stream, key, struct.pack(">Q", stamp_ms) + os.urandom(16), payload)


def frame(packet):
    return struct.pack(">I", len(packet)) + packet


def flip_last(packet):
    return packet[:-1] + bytes([packet[-1] ^ 1])


def host_port(node):
    host, port = node.local_addr().rsplit(":", 1)
    return host, int(port)


def connect(node, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(host_port(node))
    return s


def read_to_end(s, timeout=5.0):
    """The bytes the node sent, and how it ended the connection."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data, "eof"
            data += d
    except ConnectionResetError:
        return data, "reset"


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def deltas(node, before, names):
    after = node.stats()
    return {n: after[n] - before[n] for n in names}


COUNTED = ("decode_errors", "decrypt_failures", "replays_dropped")


def counted_once_settled(node, before, expected):
    wait_until(lambda: deltas(node, before, COUNTED) == expected, timeout=5)
    time.sleep(0.1)
    return deltas(node, before, COUNTED)


# ---------------------------------------------------------------------------
# Datagrams


KEY = os.urandom(32)
OTHER_KEY = os.urandom(32)

# (name, the datagram, counter it lands in) for a plaintext and a keyed node.
PLAIN_DATAGRAMS = [
    ("garbage", lambda: os.urandom(200), "decode_errors"),
    ("empty", lambda: b"", "decode_errors"),
    ("oversize", lambda: os.urandom(1401), "decode_errors"),
    ("keyed to plaintext", lambda: seal([ping("a")], key=KEY), "decode_errors"),
    ("other label", lambda: b"vo\x01\x00" + b"\x01" * 8 + b"\x01" + message(3, b"\0\0\0\1"), "decode_errors"),
]
KEYED_DATAGRAMS = [
    ("garbage", lambda: os.urandom(200), "decode_errors"),
    ("empty", lambda: b"", "decode_errors"),
    ("oversize", lambda: os.urandom(1401), "decode_errors"),
    ("plaintext to keyed", lambda: seal([ping("a")]), "decode_errors"),
    ("bad tag", lambda: flip_last(seal([ping("a")], key=KEY)), "decrypt_failures"),
    ("unknown key", lambda: seal([ping("a")], key=OTHER_KEY), "decrypt_failures"),
    ("far ahead", lambda: flip_last(seal([ping("a")], key=KEY, stamp_ms=1 << 50)), "replays_dropped"),
]


@pytest.mark.parametrize("keyed", [False, True], ids=["plaintext", "keyed"])
def test_hostile_datagrams_are_counted_by_kind_and_the_peer_stays_alive(start, keyed):
    keys = {"keys": [KEY]} if keyed else {}
    a = start(name="a", **keys)
    b = start(name="b", seeds=[a.local_addr()], **keys)
    wait_until(lambda: len(a.members()) == 2 and len(b.members()) == 2)
    seen = [[], []]
    for out, node in zip(seen, (a, b)):
        record(out, node.events())
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    n = 200
    # The control nodes join from a process of their own: they see a stall of
    # this process, which a and b, stalled together, would not.
    with ControlNodes(seed=a.local_addr(), **keys) as control, Lateness() as late:
        wait_until(lambda: len(a.members()) == 4 and len(b.members()) == 4)
        since = time.monotonic()
        for name, make, counter in KEYED_DATAGRAMS if keyed else PLAIN_DATAGRAMS:
            before = a.stats()
            for i in range(n):
                u.sendto(make(), host_port(a))
                if i % 50 == 49:
                    time.sleep(0.01)
            expected = {c: (n if c == counter else 0) for c in COUNTED}
            assert counted_once_settled(a, before, expected) == expected, name
        until = time.monotonic()
        assert [m[0] for m in a.members()] == ["a", "b", "control-1", "control-2"]
        outside = control.stop()
    u.close()
    judge([*seen, outside], {"a", "b"}, control.names, since, until, late.worst, strict_if_quiet=True,
          noise_lists=[outside])


def test_a_sealed_datagram_is_taken_once(start):
    a = start(name="a", keys=[KEY])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    genuine = seal([ping("a")], key=KEY, stamp_ms=5)
    before = a.stats()
    for _ in range(50):
        u.sendto(genuine, host_port(a))
    expected = {"decode_errors": 0, "decrypt_failures": 0, "replays_dropped": 49}
    assert counted_once_settled(a, before, expected) == expected
    assert a.stats()["packets_received"] - before["packets_received"] == 1
    u.close()


# ---------------------------------------------------------------------------
# Streams


# (name, the first bytes of a connection, counter for a plaintext node, for a keyed node)
FIRST_FRAMES = [
    ("bad magic", struct.pack(">I", 100) + b"xx\x01\x02" + b"\0" * 8, "decode_errors", "decode_errors"),
    ("version 2", struct.pack(">I", 100) + b"vo\x02\x02" + b"\0" * 8, "decode_errors", "decode_errors"),
    ("datagram flag", struct.pack(">I", 100) + b"vo\x01\x00" + blake3.blake3(LABEL).digest()[:8],
     "decode_errors", "decode_errors"),
    ("other label", struct.pack(">I", 100) + b"vo\x01\x02" + b"\x01" * 8, "decode_errors", "decode_errors"),
    ("unknown key id", struct.pack(">I", 100) + b"vo\x01\x03" + b"\x01" * 8, "decode_errors", "decrypt_failures"),
    ("too short for a header", struct.pack(">I", 5) + b"vo\x01\x02\x00", "decode_errors", "decode_errors"),
    ("length below 4", struct.pack(">I", 2) + b"ab", None, None),
]


@pytest.mark.parametrize("keyed", [False, True], ids=["plaintext", "keyed"])
def test_refused_first_frames_are_reset_and_counted(start, keyed):
    a = start(name="a", **({"keys": [KEY]} if keyed else {}))
    n = 10
    for name, data, plain_counter, keyed_counter in FIRST_FRAMES:
        counter = keyed_counter if keyed else plain_counter
        before = a.stats()
        for i in range(n):
            s = connect(a, "127.0.0.%d" % (2 + i % 3))
            s.sendall(data)
            assert read_to_end(s) == (b"", "reset"), name
            s.close()
        expected = {c: (n if c == counter else 0) for c in COUNTED}
        assert counted_once_settled(a, before, expected) == expected, name


@pytest.mark.parametrize("keyed", [False, True], ids=["plaintext", "keyed"])
def test_push_pull_sent_a_byte_at_a_time_is_answered(start, keyed):
    key = KEY if keyed else None
    a = start(name="a", **({"keys": [KEY]} if keyed else {}))
    request = frame(seal([push_pull("slow")], stream=True, key=key))
    s = connect(a, "127.0.0.2")
    for i in range(len(request)):
        s.send(request[i : i + 1])
        time.sleep(0.001)
    reply, how = read_to_end(s)
    s.close()
    assert how == "eof"
    assert struct.unpack(">I", reply[:4])[0] == len(reply) - 4
    assert reply[4:8] == b"vo\x01" + bytes([STREAM | (1 if keyed else 0)])
    wait_until(lambda: a.member("slow") is not None)


def test_hostile_connections_hold_no_descriptors_and_a_peer_still_syncs(start):
    a = start(name="a", tcp_header_timeout=0.3, tcp_timeout=1.0)
    b = start(name="b")
    base = open_fds()
    label = blake3.blake3(LABEL).digest()[:8]
    held = []
    # More idle connections than the node takes in total and per address.
    for i in range(100):
        held.append(connect(a, "127.0.0.%d" % (2 + i % 4)))
    # Headers that announce the largest frame, from more addresses than the budget holds.
    for i in range(4):
        s = connect(a, "127.0.0.%d" % (10 + i))
        s.sendall(struct.pack(">I", 8388608) + b"vo\x01\x02" + label + b"\0" * 50000)
        held.append(s)
    # Frames cut by a reset.
    for i in range(50):
        s = connect(a, "127.0.0.%d" % (20 + i % 4))
        s.sendall(struct.pack(">I", 100000) + b"vo\x01\x02" + label + b"\0" * 3000)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    assert b.join_blocking([a.local_addr()], timeout=10) == 1
    wait_until(lambda: len(a.members()) == 2)
    # Every refused stream ends within the stream time limit, whatever the peer does.
    wait_until(lambda: open_fds() - base == len(held), timeout=5)
    for s in held:
        s.close()
    wait_until(lambda: open_fds() == base)
    addr = a.local_addr()
    # A close that waited on a stream would wait out the stream time limit; the
    # control is the close of a node that never saw one, in the same window.
    plain = start(name="plain", tcp_header_timeout=0.3, tcp_timeout=1.0)
    with Lateness() as late:
        t = time.monotonic()
        plain.close_blocking(timeout=10)
        control = time.monotonic() - t
        t = time.monotonic()
        a.close_blocking(timeout=10)
        took = time.monotonic() - t
    bounded_delay(took, control, late.worst, 1.0, "the close after hostile streams")
    again = Node.start_blocking(local_config(name="again", bind=addr), timeout=10)
    assert again.local_addr() == addr
    again.close_blocking(timeout=10)

"""The keyring of a running node: the key forms, the errors, and rotation in a running cluster."""

import base64
import os
import time

import blake3
import pytest

import vostrel
from vostrel import JoinError, KeyringError

from conftest import wait_until, within
from controls import ControlNodes, HEALTH, Lateness, judge, record

BAD_KEY = "a key must be 32 bytes, or base64 text of 32 bytes"


@pytest.mark.parametrize("key", [bytearray(32), b"k" * 31, b"k" * 33, 7, "not base64", None])
def test_bad_keys_are_refused_before_anything(start, key):
    node = start()
    for call in (node.key_install_blocking, node.key_use_blocking, node.key_remove_blocking):
        with pytest.raises(ValueError) as info:
            call(key)
        assert info.value.args == (BAD_KEY,)


def test_key_methods_on_a_plaintext_node(start):
    node = start()
    assert node.key_ids() == []
    with pytest.raises(KeyringError) as info:
        node.key_install_blocking(os.urandom(32), timeout=10)
    assert info.value.args == ("this node runs without encryption and has no keys",)


def test_key_ids_are_the_hash_prefix_of_each_key(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1, k2])
    assert node.key_ids() == [blake3.blake3(k).digest()[:4].hex() for k in (k1, k2)]
    assert start().key_ids() == []


def key_id(raw):
    return blake3.blake3(raw).digest()[:4].hex()


def test_keyring_error_texts(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1])
    cases = [
        (lambda: node.key_remove_blocking(k1), "key is the last one installed"),
        (lambda: node.key_use_blocking(k2), "key is not installed"),
    ]
    node_2 = start(keys=[k1, k2])
    cases.append((lambda: node_2.key_remove_blocking(k1), "key is the one in use"))
    plain = start()
    cases.append((lambda: plain.key_install_blocking(k2), "this node runs without encryption and has no keys"))
    for call, text in cases:
        with pytest.raises(KeyringError) as info:
            call()
        assert info.value.args == (text,)
    assert node.key_ids() == [key_id(k1)]
    assert node_2.key_ids() == [key_id(k1), key_id(k2)]


@pytest.mark.parametrize(
    "form, ok",
    [
        (lambda k: k, True),
        (lambda k: base64.b64encode(k).decode(), True),
        (lambda k: base64.b64encode(k).decode().rstrip("="), True),
        (lambda k: bytearray(k), False),
        (lambda k: k[:31], False),
        (lambda k: int.from_bytes(k, "big"), False),
        (lambda k: base64.b64encode(k[:31]).decode(), False),
        (lambda k: base64.urlsafe_b64encode(b"\xff" * 32).decode(), False),
    ],
)
def test_key_argument_forms(start, form, ok):
    k1, k2 = os.urandom(32), b"\xff" * 32
    node = start(keys=[k1])
    if ok:
        assert node.key_install_blocking(form(k2), timeout=10) is None
        assert node.key_ids() == [key_id(k1), key_id(k2)]
    else:
        with pytest.raises(ValueError) as info:
            node.key_install_blocking(form(k2), timeout=10)
        assert info.value.args == (BAD_KEY,)
        assert node.key_ids() == [key_id(k1)]


def test_encrypted_nodes_talk(start):
    key = vostrel.generate_key()
    a = start(name="a", keys=[key])
    b = start(name="b", keys=[key], seeds=[a.local_addr()])
    wait_until(lambda: len(a.members()) == 2)
    sub = a.events()
    b.send_blocking("a", 0, b"secret", timeout=10)
    assert sub.next_blocking(10)[5] == (b"secret", False)


def b64(raw):
    return base64.b64encode(raw).decode()


@pytest.mark.asyncio
async def test_key_rotation_order(start):
    k1, k2 = os.urandom(32), os.urandom(32)
    node = start(keys=[k1])
    (first,) = node.key_ids()
    assert await within(node.key_install(b64(k2))) == ()
    ids = node.key_ids()
    assert len(ids) == 2 and ids[0] == first
    second = ids[1]
    assert second != first and len(second) == 8 and int(second, 16) >= 0
    assert await within(node.key_use(k2)) == ()
    assert node.key_ids() == [second, first]
    with pytest.raises(KeyringError):
        await within(node.key_remove(k2))
    assert node.key_remove_blocking(" " + b64(k1) + "\n", timeout=10) is None
    assert node.key_ids() == [second]


def test_key_rotation_keeps_the_cluster(start):
    old, new = os.urandom(32), os.urandom(32)
    a = start(name="a", keys=[old])
    b = start(name="b", keys=[old], seeds=[a.local_addr()])
    c = start(name="c", keys=[old], seeds=[a.local_addr()])
    nodes = (a, b, c)
    wait_until(lambda: all(len(n.members()) == 3 for n in nodes))
    seen = [[] for _ in nodes]
    for out, n in zip(seen, nodes):
        record(out, n.events(), HEALTH + ("MemberLeft",))

    def settle():
        time.sleep(0.5)  # several probe rounds of the local preset
        wait_until(lambda: all([m[2] for m in n.members()] == [0, 0, 0] for n in nodes))

    steps = [
        (lambda n: n.key_install_blocking(base64.b64encode(new).decode(), timeout=10), [old, new]),
        (lambda n: n.key_use_blocking(new, timeout=10), [new, old]),
        (lambda n: n.key_remove_blocking(base64.b64encode(old).decode().rstrip("="), timeout=10), [new]),
    ]
    with ControlNodes() as control, Lateness() as late:
        since = time.monotonic()
        for change, ring in steps:
            for n in nodes:
                assert change(n) is None
                assert n.key_ids() == [key_id(k) for k in ring]
            settle()
        until = time.monotonic()
        seen.append(control.stop())
    assert [e for out in seen[:3] for e in out if e[1] == "MemberLeft"] == []
    judge(seen, {"a", "b", "c"}, control.names, since, until, late.worst, strict_if_quiet=True)
    # The old key no longer opens anything.
    outsider = start(name="d", keys=[old])
    with pytest.raises(JoinError):
        outsider.join_blocking([a.local_addr()], timeout=30)

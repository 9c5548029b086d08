"""A node set up differently from its seed (key, cluster label, plaintext): the seed says so
at WARN, and the joiner's failed start says the seeds answered but sent nothing it could open."""

import logging
import re

import pytest

import vostrel

KEY1, KEY2 = vostrel.generate_key(), vostrel.generate_key()
REFUSED = "refused traffic this node cannot open"
JOIN_FAILED = "startup join failed; retrying in the background"
CAUSE = "cause=the seeds answered but sent nothing this node could open"


@pytest.fixture
def warnings_buffered():
    """Records at WARN and above go to the buffer for the test; a callable drains them."""
    vostrel.route_to_python(logging.WARNING)
    vostrel.drain_logs()
    yield lambda: vostrel.drain_logs()[0]
    vostrel.route_to_stderr()


def key_id(key):
    return vostrel.Config.local(keys=[key]).key_ids[0]


CASES = [
    # seed's fields, joiner's fields, the seed's reason (None: they match, nothing is refused)
    ("another key", {"keys": [KEY1]}, {"keys": [KEY2]}, "no key with id " + key_id(KEY2)),
    ("another label, keyed", {"keys": [KEY1]}, {"keys": [KEY1], "cluster": "other"}, "authentication failed"),
    ("another label, plaintext", {}, {"cluster": "other"}, "cluster label hash mismatch"),
    ("plaintext against keyed", {"keys": [KEY1]}, {}, "encrypted/plaintext mismatch"),
    ("keyed against plaintext", {}, {"keys": [KEY1]}, "encrypted/plaintext mismatch"),
    ("the same settings", {"keys": [KEY1]}, {"keys": [KEY1]}, None),
]


@pytest.mark.parametrize("seed_fields, joiner_fields, reason", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_seed_warns_within_one_join_attempt(start, warnings_buffered, seed_fields, joiner_fields, reason):
    seed = start(name="seed", **seed_fields)
    joiner = start(name="joiner", seeds=[seed.local_addr()], join_retries=1, **joiner_fields)
    # start_blocking has returned: its one join attempt is over.
    records = warnings_buffered()
    refused = [(level, target, m) for level, target, m in records if m.startswith(REFUSED)]
    failed = [m for _, _, m in records if m.startswith(JOIN_FAILED)]
    if reason is None:
        assert refused == [] and failed == []
        assert len(joiner.members()) == 2
        return
    assert len(refused) == 1, records
    level, target, message = refused[0]
    assert level == logging.WARNING and target == "vostrel_net::actor"
    assert re.fullmatch(re.escape(REFUSED) + r" from=127\.0\.0\.1 reason=" + re.escape(reason) + r" count=\d+",
                        message), message
    assert len(failed) == 1 and CAUSE in failed[0], records
    assert "error=no seed answered" in failed[0]
    assert len(joiner.members()) == 1 and len(seed.members()) == 1


def test_one_line_a_minute_per_address(start, warnings_buffered):
    seed = start(name="seed", keys=[KEY1])
    joiner = start(name="joiner", keys=[KEY2], seeds=[seed.local_addr()], join_retries=1)
    assert sum(m.startswith(REFUSED) for _, _, m in warnings_buffered()) == 1
    with pytest.raises(vostrel.JoinError):
        joiner.join_blocking(timeout=30)
    assert [m for _, _, m in warnings_buffered() if m.startswith(REFUSED)] == []


def test_seeds_that_are_not_there_give_no_cause(start, warnings_buffered, refused_seed):
    start(name="joiner", seeds=[refused_seed], join_retries=1)
    failed = [m for _, _, m in warnings_buffered() if m.startswith(JOIN_FAILED)]
    assert len(failed) == 1 and "error=no seed answered" in failed[0] and "cause=" not in failed[0]

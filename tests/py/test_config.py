import ast
import base64
import datetime
import inspect
import math
import os
import subprocess
import sys
import textwrap
import re

import pytest

import vostrel

Config = vostrel.Config
ConfigError = vostrel.ConfigError

KEY = bytes(range(32))
KEY2 = bytes(range(100, 132))
KEY_TEXT = base64.b64encode(KEY).decode()

KEYS_REQUIRED = "keys are required unless insecure_plaintext is set, or local() binds loopback"

FIELDS = [
    "name", "bind", "advertise", "cluster", "seeds", "resolve_timeout", "meta", "key_ids",
    "insecure_plaintext", "probe_interval", "probe_timeout", "indirect_checks", "tcp_fallback_ping",
    "suspicion_mult", "suspicion_max_mult", "expected_confirmations", "awareness_max",
    "local_health", "nacks", "dynamic_suspicion", "buddy_system", "dead_reclaim",
    "gossip_interval", "gossip_nodes", "gossip_to_the_dead", "retransmit_mult",
    "push_pull_interval", "reconnect_interval", "rejoin_interval", "udp_max_payload",
    "max_stream_frame", "max_meta_bytes", "tcp_timeout", "tcp_header_timeout",
    "max_inbound_streams", "max_inbound_streams_per_ip", "max_inbound_bytes_per_ip",
    "join_retries", "max_members", "max_new_members_per_packet", "max_user_message",
    "max_user_broadcast", "user_broadcast_queue", "event_buffer", "runtime_threads",
]

LAN_DEFAULTS = {
    "bind": "0.0.0.0:7946", "advertise": None, "cluster": "default", "seeds": [],
    "resolve_timeout": 30.0, "meta": {}, "key_ids": [], "insecure_plaintext": False,
    "probe_interval": 1.0, "probe_timeout": 0.5, "indirect_checks": 3, "tcp_fallback_ping": True,
    "suspicion_mult": 4, "suspicion_max_mult": 6, "expected_confirmations": 3, "awareness_max": 8,
    "local_health": True, "nacks": True, "dynamic_suspicion": True, "buddy_system": True,
    "dead_reclaim": 30.0, "gossip_interval": 0.2, "gossip_nodes": 3, "gossip_to_the_dead": 30.0,
    "retransmit_mult": 4, "push_pull_interval": 30.0, "reconnect_interval": 30.0,
    "rejoin_interval": 60.0, "udp_max_payload": 1400, "max_stream_frame": 8388608,
    "max_meta_bytes": 512, "tcp_timeout": 10.0, "tcp_header_timeout": 1.0,
    "max_inbound_streams": 64, "max_inbound_streams_per_ip": 16, "max_inbound_bytes_per_ip": None,
    "join_retries": 3, "max_members": 8192, "max_new_members_per_packet": 1024,
    "max_user_message": 65536, "max_user_broadcast": 256, "user_broadcast_queue": 256,
    "event_buffer": 1024, "runtime_threads": 1,
}
WAN_DEFAULTS = {**LAN_DEFAULTS, "probe_interval": 5.0, "probe_timeout": 3.0, "suspicion_mult": 6,
                "gossip_interval": 0.5, "push_pull_interval": 60.0}
LOCAL_DEFAULTS = {**LAN_DEFAULTS, "bind": "127.0.0.1:7946", "probe_interval": 0.2,
                  "probe_timeout": 0.1, "tcp_fallback_ping": False, "suspicion_mult": 3,
                  "push_pull_interval": 15.0}


def key_id(key: bytes) -> str:
    blake3 = pytest.importorskip("blake3")
    return blake3.blake3(key).digest()[:4].hex()


def lan(**fields):
    return Config.lan(insecure_plaintext=True, **fields)


def refused(field, reason, make, **fields):
    with pytest.raises(ConfigError) as info:
        make(**fields)
    assert info.value.args == (f"{field} {reason}", field)
    return info.value


def values(cfg):
    return {f: getattr(cfg, f) for f in FIELDS if f != "name"}


# The class itself


def test_config_class_surface():
    assert Config.__module__ == "vostrel"
    assert Config.__qualname__ == "Config"
    assert Config.__text_signature__ == "(**fields)"
    assert Config.__doc__.startswith(
        "Settings for a cluster node, validated as a whole when built.\n"
        "\n"
        "Pick a preset with `Config.lan()`, `Config.wan()` or `Config.local()` and override fields by\n"
        "keyword. Configs are frozen; `replace()` returns a changed copy. Durations are seconds as a\n"
        "float, or a `datetime.timedelta`. A bad value raises `ConfigError`, a `ValueError` naming the\n"
        "field, before any socket opens.\n\n"
    )
    # Then one line per field, in the order of dir(), keys beside key_ids.
    listed = [line.split(":", 1)[0] for line in Config.__doc__.split("\n\n")[-1].splitlines()]
    fields = Config.local().__dir__()[:45]
    assert listed == fields[:7] + ["keys"] + fields[7:]
    assert Config.preset.__doc__ == 'The preset this config started from: `"lan"`, `"wan"` or `"local"`.'


@pytest.mark.parametrize("method, signature, doc", [
    ("lan", "($cls, **fields)", "One datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."),
    ("wan", "($cls, **fields)",
     "Regions, edge sites and flaky links: probes every 5 s with a 3 s timeout, slower\n"
     "suspicion and push-pull every 60 s. Binds `0.0.0.0:7946` and needs `keys`."),
    ("local", "($cls, **fields)",
     "Tests and demos on one host: probes every 200 ms and no TCP fallback ping. Binds\n"
     "`127.0.0.1:7946` and runs without keys while it binds loopback."),
    ("replace", "($self, **fields)", "A copy with the given fields changed, validated like a new config."),
    ("__dir__", "($self)", None),
])
def test_method_signatures_and_docs(method, signature, doc):
    fn = getattr(Config, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_stub_matches_the_class():
    stub = os.path.join(os.path.dirname(vostrel.__file__), "_vostrel.pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Config")
    assert [ast.unparse(d) for d in cls.decorator_list] == ["final"]
    props = [n.name for n in cls.body if isinstance(n, ast.FunctionDef)
             and any(ast.unparse(d) == "property" for d in n.decorator_list)]
    others = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)} - set(props)
    assert props == ["preset"] + FIELDS
    assert others == {"__new__", "lan", "wan", "local", "replace", "__dir__"}
    assert set(Config.local().__dir__()) == set(props) | others - {"__new__", "__dir__"}


def test_class_methods_bind_the_class():
    assert str(inspect.signature(Config.lan)) == "(**fields)"


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (Config,), {})


def test_frozen():
    cfg = Config.local()
    for name in ("probe_interval", "preset", "keys", "extra", "replace"):
        with pytest.raises(AttributeError):
            setattr(cfg, name, 1)
    assert cfg.probe_interval == 0.2


def test_dir_lists_fields_in_table_order_then_the_methods():
    assert len(FIELDS) == 45
    assert Config.local().__dir__() == FIELDS + ["preset", "replace", "lan", "wan", "local"]


# Presets


@pytest.mark.parametrize("make", [Config, Config.lan, Config.wan])
def test_keys_required_without_plaintext(make):
    err = refused("keys", KEYS_REQUIRED[5:], make)
    assert isinstance(err, ValueError)
    assert err.field == "keys"


@pytest.mark.parametrize("make, preset, defaults", [
    (lambda: Config(insecure_plaintext=True), "lan", {**LAN_DEFAULTS, "insecure_plaintext": True}),
    (lambda: Config.lan(insecure_plaintext=True), "lan", {**LAN_DEFAULTS, "insecure_plaintext": True}),
    (lambda: Config.wan(insecure_plaintext=True), "wan", {**WAN_DEFAULTS, "insecure_plaintext": True}),
    (Config.local, "local", LOCAL_DEFAULTS),
])
def test_preset_defaults(make, preset, defaults):
    cfg = make()
    assert type(cfg) is Config
    assert cfg.preset == preset
    assert values(cfg) == defaults


def test_constructor_is_the_lan_preset():
    a, b = Config(keys=[KEY]), Config.lan(keys=[KEY])
    assert a.preset == "lan"
    assert values(a) == values(b)
    assert a.name != b.name  # each preset generates its own default name


def test_default_names_are_fresh():
    names = {Config.local().name for _ in range(3)}
    assert len(names) == 3
    for n in names:
        assert re.fullmatch(r".+-[0-9a-f]{6}", n)
        assert 8 <= len(n.encode()) <= 64


@pytest.mark.parametrize("make, bind, ok", [
    (Config.local, "127.0.0.1:7946", True),
    (Config.local, "127.200.0.1:7946", True),
    (Config.local, "127.0.0.9:7000", True),
    (Config.local, "[::1]:7946", True),
    (Config.local, "0.0.0.0:7946", False),
    (Config.local, "10.0.0.1:7946", False),
    (Config.local, "[::ffff:127.0.0.1]:7946", False),
    (Config.lan, "127.0.0.1:7946", False),
    (Config.wan, "127.0.0.1:7946", False),
    (Config.wan, "[::1]:7946", False),
])
def test_keys_rule_and_loopback(make, bind, ok):
    if ok:
        assert make(bind=bind).bind == bind
    else:
        refused("keys", KEYS_REQUIRED[5:], make, bind=bind)


def test_local_replaced_to_a_public_bind_needs_keys():
    refused("keys", KEYS_REQUIRED[5:], Config.local().replace, bind="0.0.0.0:7946")
    assert Config.local().replace(bind="0.0.0.0:7946", keys=[KEY]).key_ids == [key_id(KEY)]


def test_keys_with_insecure_plaintext():
    cfg = Config.lan(keys=[KEY], insecure_plaintext=True)
    assert cfg.key_ids == [key_id(KEY)]
    assert cfg.insecure_plaintext is True


def test_empty_key_list_is_no_keys():
    refused("keys", KEYS_REQUIRED[5:], Config.lan, keys=[])
    assert Config.local(keys=None).key_ids == []


# replace


def test_replace_without_keywords_copies_everything():
    cfg = Config.wan(keys=[KEY, KEY2], probe_interval=6, meta={"a": "1"})
    copy = cfg.replace()
    assert copy is not cfg and type(copy) is Config
    assert copy.name == cfg.name
    assert copy.preset == "wan"
    assert values(copy) == values(cfg)
    assert copy.key_ids == [key_id(KEY), key_id(KEY2)]


def test_replace_changes_only_the_given_fields():
    cfg = Config.lan(keys=[KEY])
    changed = cfg.replace(probe_interval=3, gossip_interval=0.5)
    # The keys went along: without them the copy would be refused.
    assert changed.key_ids == cfg.key_ids
    assert changed.name == cfg.name
    assert (changed.probe_interval, changed.gossip_interval) == (3.0, 0.5)
    assert values(changed) == {**values(cfg), "probe_interval": 3.0, "gossip_interval": 0.5}
    assert cfg.probe_interval == 1.0


def test_failed_replace_leaves_nothing_behind():
    cfg = Config.local()
    with pytest.raises(TypeError):
        cfg.replace(probe_interval=0.5, nope=1)
    refused("probe_timeout", "must be positive and below probe_interval", cfg.replace, probe_timeout=5)
    assert values(cfg) == LOCAL_DEFAULTS


def test_replace_keeps_local_preset():
    cfg = Config.local().replace(bind="127.0.0.2:7000")
    assert cfg.preset == "local"
    assert cfg.probe_interval == 0.2


# Conversions

DURATION_OK = [
    (0, 0.0),
    (-0.0, 0.0),
    (3, 3.0),
    (1.5, 1.5),
    (datetime.timedelta(milliseconds=250), 0.25),
    (datetime.timedelta(days=1, microseconds=1), 86400.000001),
    (1 / 1024, 0.000976562),        # 976562.5 ns: a tie, to the even neighbour
    (3 / 1024, 0.002929688),        # 2929687.5 ns: a tie, to the even neighbour
    (5 + 1 / 1024, 5.000976562),
    (2.0 ** -32, 0.0),              # below half a nanosecond
    (2.0 ** -30, 1e-9),
    (18446744073709549568.0, 18446744073709549568.0),  # the largest float below 2^64
]


class Seconds:
    def __float__(self):
        return 2.5


class SubDelta(datetime.timedelta):
    pass


@pytest.mark.parametrize("value, read", DURATION_OK)
def test_duration_accepted(value, read):
    got = Config.local(dead_reclaim=value).dead_reclaim
    assert type(got) is float
    assert got == read
    assert math.copysign(1.0, got) == 1.0  # -0.0 reads back as 0.0


def test_duration_float_protocol_and_timedelta_subclass():
    assert Config.local(dead_reclaim=Seconds()).dead_reclaim == 2.5
    assert Config.local(dead_reclaim=SubDelta(seconds=4)).dead_reclaim == 4.0


@pytest.mark.parametrize("value", [
    True, False, -1, -0.5, float("nan"), float("inf"), float("-inf"), 2 ** 64, 2.0 ** 64, 10 ** 400,
    "1", None, datetime.timedelta(seconds=-1), object(),
])
def test_duration_refused(value):
    refused("probe_interval", "must be seconds as a non-negative float, or a timedelta",
            Config.local, probe_interval=value)


def test_timedelta_lookup_survives_a_fork_during_it():
    # The first duration that is not a number looks datetime.timedelta up.
    # Fork while another thread is inside that lookup: the child must do its
    # own, not wait for a thread it does not have.
    script = textwrap.dedent("""
        import os, sys, threading, time, types
        real = __import__("datetime")
        parent = os.getpid()
        entered = threading.Event()
        fake = types.ModuleType("datetime")
        def slow(name):
            if name != "timedelta":
                raise AttributeError(name)
            if os.getpid() == parent:
                entered.set()
                time.sleep(1.0)
            return real.timedelta
        fake.__getattr__ = slow
        sys.modules["datetime"] = fake
        import vostrel
        t = threading.Thread(target=lambda: vostrel.Config.local(probe_interval=real.timedelta(seconds=1)))
        t.start()
        entered.wait(10)
        pid = os.fork()
        if pid == 0:
            cfg = vostrel.Config.local(probe_interval=real.timedelta(seconds=2))
            os._exit(0 if cfg.probe_interval == 2.0 else 1)
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit("the child hung")
        t.join()
        sys.exit(os.waitstatus_to_exitcode(status))
    """)
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr + out.stdout


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("field, value, read", [
    ("indirect_checks", 0, 0),
    ("indirect_checks", 3, 3),
    ("indirect_checks", 2 ** 64 - 1, 2 ** 64 - 1),
    ("indirect_checks", Index(), 7),
    ("suspicion_mult", 4294967295, 4294967295),
    ("awareness_max", 0, 0),
])
def test_integer_accepted(field, value, read):
    assert getattr(Config.local(**{field: value}), field) == read


@pytest.mark.parametrize("field, value", [
    ("indirect_checks", True),
    ("indirect_checks", False),
    ("indirect_checks", -1),
    ("indirect_checks", 2.0),
    ("indirect_checks", "3"),
    ("indirect_checks", None),
    ("indirect_checks", 2 ** 64),
    ("suspicion_mult", 4294967296),
    ("suspicion_mult", True),
    ("join_retries", -1),
])
def test_integer_refused(field, value):
    refused(field, "must be a non-negative integer", Config.local, **{field: value})


@pytest.mark.parametrize("value", [True, False])
def test_flag_accepted(value):
    assert Config.local(tcp_fallback_ping=value).tcp_fallback_ping is value


@pytest.mark.parametrize("value", [1, 0, None, "True", 1.0])
def test_flag_refused(value):
    refused("nacks", "must be True or False", Config.local, nacks=value)


def test_optional_count():
    assert Config.local(max_inbound_bytes_per_ip=None).max_inbound_bytes_per_ip is None
    for bad in ("100", -1, 1.5, True):
        refused("max_inbound_bytes_per_ip", "must be a non-negative integer or None",
                Config.local, max_inbound_bytes_per_ip=bad)


@pytest.mark.parametrize("frame, limit, ok", [
    (8388608, 8388612, True),
    (8388608, 8388611, False),
    (1048576, 1048580, True),
    (1048576, 1048579, False),
    (8388608, 2 ** 64 - 1, True),
])
def test_inbound_bytes_must_hold_one_frame(frame, limit, ok):
    make = Config.local
    if ok:
        assert make(max_stream_frame=frame, max_inbound_bytes_per_ip=limit).max_inbound_bytes_per_ip == limit
    else:
        refused("max_inbound_bytes_per_ip", "must hold one max_stream_frame frame and its 4-byte length prefix",
                make, max_stream_frame=frame, max_inbound_bytes_per_ip=limit)


@pytest.mark.parametrize("value, read", [
    ("  10.0.0.1:7000 \t", "10.0.0.1:7000"),
    ("[::1]:0", "[::1]:0"),
    ("\n[2001:db8::5]:65535 ", "[2001:db8::5]:65535"),
    ("[fe80::1%2]:7946", "[fe80::1%2]:7946"),
])
def test_bind_accepted(value, read):
    assert lan(bind=value).bind == read


@pytest.mark.parametrize("value", [
    "localhost:7946", "node-1.example:7946", "10.0.0.1", "10.0.0.1:65536", "10.0.0.1:-1",
    "::1:7946", "010.0.0.1:7946", "", 7946, None, b"10.0.0.1:7946",
    "127.0.0.1\0junk:7946", "[::1\0]:7946", "10.0.0.1:7946\0",
])
def test_bind_refused(value):
    refused("bind", 'must be "host:port" with an IP address', lan, bind=value)


def test_advertise():
    assert lan(advertise=" 10.1.2.3:7946 ").advertise == "10.1.2.3:7946"
    assert lan(advertise="[fe80::1%2]:7946").advertise == "[fe80::1%2]:7946"
    assert lan(advertise="10.1.2.3:7946").replace(advertise=None).advertise is None
    for bad in ("host.example:7946", 7946, "10.0.0.1"):
        refused("advertise", 'must be "host:port" with an IP address, or None', lan, advertise=bad)


@pytest.mark.parametrize("value", ["0.0.0.0:7946", "[::]:7946", "10.0.0.1:0", "[::1]:0", "0.0.0.0:0"])
def test_advertise_must_be_reachable(value):
    refused("advertise", "must be an address peers can reach, not an unspecified address or port 0",
            lan, advertise=value)
    # bind may be unspecified: it only says where to listen.
    assert lan(bind=value).bind == value


SEEDS_TEXT = 'must be a list of "host:port" strings, each host an IP address or a DNS name'


@pytest.mark.parametrize("value, read", [
    ((" 10.0.0.1:7946 ", "\tseed-1.example:+0080\n"), ["10.0.0.1:7946", "seed-1.example:80"]),
    ((" [fe80::1%3]:07946",), ["[fe80::1%3]:7946"]),
    (["10.0.0.1:1", "h:2", "10.0.0.2:3", "[::1]:4"], ["10.0.0.1:1", "h:2", "10.0.0.2:3", "[::1]:4"]),
    ((s for s in ["a.example:+053"]), ["a.example:53"]),
    (None, []),
    ([], []),
])
def test_seeds_accepted(value, read):
    cfg = Config.local(seeds=value)
    assert cfg.seeds == read
    assert cfg.seeds is not cfg.seeds


@pytest.mark.parametrize("value", [
    "10.0.0.1:7946",            # a str is not a list, however valid
    b"10.0.0.1:7946",
    ["10.0.0.1:7946", 5],
    ["nohost"],
    ["host.example:"],
    ["host.example:65536"],
    ["-bad.example:80"],
    [b"10.0.0.1:7946"],
    ["10.0.0.1\0junk:7946"],
    5,
])
def test_seeds_refused(value):
    refused("seeds", SEEDS_TEXT, Config.local, seeds=value)


def test_iterator_errors_are_raised_unchanged():
    def broken():
        yield "10.0.0.1:7946"
        raise RuntimeError("iterator broke")

    with pytest.raises(RuntimeError, match="iterator broke"):
        Config.local(seeds=broken())

    def broken_keys():
        yield KEY
        raise LookupError("no more keys")

    with pytest.raises(LookupError, match="no more keys"):
        Config.local(keys=broken_keys())


class Pairs:
    """A mapping-like object: only items() matters."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def test_meta_reads_back_as_a_new_dict():
    cfg = Config.local(meta={"a": "1"})
    first = cfg.meta
    assert first == {"a": "1"}
    first["b"] = "2"
    assert cfg.meta == {"a": "1"}
    assert cfg.meta is not cfg.meta


def test_meta_keeps_mapping_order():
    assert list(Config.local(meta={"b": "1", "a": "2", "c": ""}).meta.items()) == [
        ("b", "1"), ("a", "2"), ("c", "")]
    assert Config.local(meta=Pairs([("z", "1"), ("y", "2")])).meta == {"z": "1", "y": "2"}
    assert Config.local(meta={"a": "1"}).replace(meta=None).meta == {}


@pytest.mark.parametrize("value", [
    {"a": 1},
    {1: "a"},
    [("a", "1")],
    "a=1",
    Pairs([["a", "1"]]),
    Pairs([("a", "1", "x")]),
    Pairs(5),
    Pairs([("a", "\udc80")]),
])
def test_meta_refused(value):
    refused("meta", "must be a mapping of str to str", Config.local, meta=value)


@pytest.mark.parametrize("limit, meta, reason", [
    (4, {"a": "1"}, None),                  # 01 61 01 31
    (4, {"a": "12"}, "must encode to at most max_meta_bytes"),
    (4, {"\u00e9": ""}, None),              # bytes are counted, not characters
    (4, {"\u00e9": "1"}, "must encode to at most max_meta_bytes"),
    (512, {"k": "x" * 508}, None),          # 1 + 1 + 2 + 508
    (512, {"k": "x" * 509}, "must encode to at most max_meta_bytes"),
    (8, {"a": "1", "b": "2"}, None),
    (7, {"a": "1", "b": "2"}, "must encode to at most max_meta_bytes"),
    (512, {"": "x"}, "keys must be non-empty"),
    (512, {"a": "1", "": "x"}, "keys must be non-empty"),
    (4, {"a": "12", "": "x"}, "must encode to at most max_meta_bytes"),
    (512, Pairs([("a", "1"), ("a", "2")]), "keys must be unique"),
    (512, Pairs([("a", "1"), ("b", "2"), ("a", "1")]), "keys must be unique"),
])
def test_meta_encoding(limit, meta, reason):
    if reason is None:
        assert Config.local(max_meta_bytes=limit, meta=meta).meta == dict(meta.items())
    else:
        refused("meta", reason, Config.local, max_meta_bytes=limit, meta=meta)


KEYS_TEXT = "must be a list of 32-byte keys, as bytes or base64 text"


class SubBytes(bytes):
    pass


class SubStr(str):
    pass


@pytest.mark.parametrize("value, ids", [
    ([KEY], [KEY]),
    ([KEY_TEXT], [KEY]),
    ([KEY_TEXT.rstrip("=")], [KEY]),
    ([" \t" + KEY_TEXT + "\n"], [KEY]),
    ([SubBytes(KEY)], [KEY]),
    ([SubStr(KEY_TEXT)], [KEY]),
    ((KEY2, KEY), [KEY2, KEY]),
    (iter([KEY, KEY2]), [KEY, KEY2]),
])
def test_keys_accepted(value, ids):
    cfg = Config.lan(keys=value)
    assert cfg.key_ids == [key_id(k) for k in ids]
    assert all(re.fullmatch(r"[0-9a-f]{8}", i) for i in cfg.key_ids)


@pytest.mark.parametrize("value", [
    KEY,                        # the key itself, not a list
    KEY_TEXT,
    [bytearray(KEY)],
    [KEY[:31]],
    [KEY + b"\0"],
    [KEY_TEXT[:-4]],
    [KEY_TEXT + "AAAA"],
    ["!" * 44],
    [KEY, "junk"],
    [memoryview(KEY)],
    [None],
    5,
])
def test_keys_refused(value):
    refused("keys", KEYS_TEXT, Config.lan, keys=value)


def test_key_id_text_is_zero_padded_hex():
    # Find a key whose id starts with a zero nibble, so the padding shows.
    key = next(k for k in (bytes([i]) * 32 for i in range(256)) if key_id(k).startswith("0"))
    assert Config.lan(keys=[key]).key_ids == [key_id(key)]


@pytest.mark.parametrize("text", [
    "\u3000" + KEY_TEXT + "\u00a0",           # two bytes a character in the str
    "\u00a0\u0085" + KEY_TEXT + "\u00a0",      # one byte a character
    "\u2003" + KEY_TEXT.rstrip("=") + "\u205f",
])
def test_key_text_leaves_no_utf8_copy_on_the_str(text):
    # Python caches the UTF-8 form of a non-ASCII str once asked for it; the
    # key text must be read without leaving that copy behind.
    before = sys.getsizeof(text)
    assert Config.lan(keys=[text]).key_ids == [key_id(KEY)]
    assert sys.getsizeof(text) == before


@pytest.mark.parametrize("value", ["\ud800" + KEY_TEXT, KEY_TEXT[:-1] + "\u00e9", "\u00a0",
                                   KEY_TEXT + "\U0001F600", "\U0001F600"])
def test_key_text_refused_beyond_ascii(value):
    refused("keys", KEYS_TEXT, Config.lan, keys=[value])


# Python's own failures inside a conversion


class Raises:
    """Raises `exc` from every protocol a conversion may call."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args):
        raise self.exc

    __index__ = __float__ = __iter__ = items = _raise


class DeltaRaises(datetime.timedelta):
    def total_seconds(self):
        raise KeyboardInterrupt


PROPAGATED = [KeyboardInterrupt, SystemExit, MemoryError]
FIELD_VALUES = [
    ("indirect_checks", lambda exc: Raises(exc)),
    ("suspicion_mult", lambda exc: Raises(exc)),
    ("max_inbound_bytes_per_ip", lambda exc: Raises(exc)),
    ("probe_interval", lambda exc: Raises(exc)),
    ("meta", lambda exc: Raises(exc)),
    ("meta", lambda exc: Pairs(Raises(exc))),
    ("seeds", lambda exc: Raises(exc)),
    ("keys", lambda exc: Raises(exc)),
]


@pytest.mark.parametrize("exc", PROPAGATED)
@pytest.mark.parametrize("field, make", FIELD_VALUES)
def test_python_failures_propagate_unchanged(field, make, exc):
    with pytest.raises(exc) as info:
        Config.local(**{field: make(exc("from the object"))})
    assert info.value.args == ("from the object",)


def test_python_failure_in_timedelta_total_seconds_propagates():
    with pytest.raises(KeyboardInterrupt):
        Config.local(probe_interval=DeltaRaises(seconds=1))


@pytest.mark.parametrize("field, make", FIELD_VALUES)
def test_exceptions_inside_a_conversion_are_refusals(field, make):
    err = refused(field, REFUSALS[field], Config.local, **{field: make(LookupError("dropped"))})
    assert err.__context__ is None and err.__cause__ is None


REFUSALS = {
    "indirect_checks": "must be a non-negative integer",
    "suspicion_mult": "must be a non-negative integer",
    "max_inbound_bytes_per_ip": "must be a non-negative integer or None",
    "probe_interval": "must be seconds as a non-negative float, or a timedelta",
    "meta": "must be a mapping of str to str",
    "seeds": SEEDS_TEXT,
    "keys": KEYS_TEXT,
}


# Validation measures sizes; it never allocates them.


def test_huge_limits_fail_fast_under_an_address_space_limit():
    script = textwrap.dedent("""
        import resource, sys
        import vostrel
        vostrel.Config.local()  # everything the check itself needs is loaded now
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        # Room for the interpreter to go on, far too little for any large buffer.
        limit = size + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            bytearray(128 << 20)
        except MemoryError:
            pass
        else:
            sys.exit("the limit did not hold")
        for fields in ({"max_user_message": 2 ** 60},
                       {"max_user_message": 2 ** 60, "max_stream_frame": 2 ** 32 - 1},
                       {"max_user_broadcast": 2 ** 60},
                       {"max_meta_bytes": 2 ** 60}):
            try:
                vostrel.Config.local(**fields)
            except vostrel.ConfigError as e:
                print(e.args[0])
            else:
                sys.exit("accepted: %r" % fields)
        cfg = vostrel.Config.local(max_stream_frame=2 ** 32 - 1, max_user_message=2 ** 31)
        print(cfg.max_user_message)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr + out.stdout
    assert out.stdout.splitlines() == [
        "max_user_message must fit a max_stream_frame frame",
        "max_user_message must fit a max_stream_frame frame",
        "max_user_broadcast must fit a udp_max_payload datagram beside the largest Ping",
        "max_meta_bytes must leave an Alive that fits a udp_max_payload datagram beside a Ping",
        str(2 ** 31),
    ]


# Unknown fields and attributes


@pytest.mark.parametrize("name, text", [
    ("key_ids", 'unknown config field "key_ids"'),
    ("Keys", 'unknown config field "Keys"'),
    ("nope", 'unknown config field "nope"'),
    ('a"b\\c', 'unknown config field "a\\"b\\\\c"'),
    ("a\ud800", 'unknown config field "a\\\\ud800"'),
])
def test_unknown_field(name, text):
    for make in (Config, Config.lan, Config.local, Config.local().replace):
        with pytest.raises(TypeError) as info:
            make(**{name: []})
        assert info.value.args == (text,)


@pytest.mark.parametrize("name", ["key_ids", "Keys", "nope"])
def test_unknown_field_is_met_in_walk_order(name):
    # A conversion failure before it wins; after a good conversion it is raised.
    refused("probe_interval", "must be seconds as a non-negative float, or a timedelta",
            Config.local, probe_interval=-1, **{name: []})
    for fields in ({name: [], "probe_interval": -1}, {"probe_interval": 0.5, name: []}):
        with pytest.raises(TypeError) as info:
            Config.local(**fields)
        assert info.value.args == (f'unknown config field "{name}"',)


def test_first_bad_keyword_in_order_wins():
    refused("probe_interval", "must be seconds as a non-negative float, or a timedelta",
            Config.local, probe_interval=-1, indirect_checks=-1, nope=1)
    refused("indirect_checks", "must be a non-negative integer",
            Config.local, indirect_checks=-1, probe_interval=-1)
    with pytest.raises(TypeError):
        Config.local(nope=1, probe_interval=-1)
    # Conversions pass before the whole-config check runs.
    refused("probe_interval", "must be seconds as a non-negative float, or a timedelta",
            Config.local, name="", probe_interval=-1)


@pytest.mark.parametrize("call", [
    lambda: Config(1),
    lambda: Config({"insecure_plaintext": True}),
    lambda: Config.lan({}),
    lambda: Config.local(None),
    lambda: Config.local().replace({}),
])
def test_positional_arguments_refused(call):
    with pytest.raises(TypeError):
        call()


def test_attribute_reads():
    cfg = Config.lan(keys=[KEY])
    with pytest.raises(AttributeError) as info:
        cfg.keys
    assert info.value.args == ("keys are never readable from a config; read key_ids instead",)
    with pytest.raises(AttributeError) as info:
        cfg.probe_intervall
    assert info.value.args == ('Config has no field "probe_intervall"',)
    with pytest.raises(AttributeError) as info:
        getattr(cfg, 'x"y')
    assert info.value.args == ('Config has no field "x\\"y"',)
    with pytest.raises(AttributeError) as info:
        getattr(cfg, "a\ud800")
    assert info.value.args == ('Config has no field "a\\\\ud800"',)
    assert not hasattr(cfg, "keys")
    assert cfg.preset == "lan"
    assert callable(cfg.replace)
    assert cfg.__class__ is Config


# Whole-config checks


@pytest.mark.parametrize("fields, field, reason", [
    ({"name": ""}, "name", "must be 1 to 64 bytes"),
    ({"name": "a" * 65}, "name", "must be 1 to 64 bytes"),
    ({"name": "\u20ac" * 22}, "name", "must be 1 to 64 bytes"),
    ({"name": "", "runtime_threads": 0}, "name", "must be 1 to 64 bytes"),
    ({"name": "", "probe_interval": 0}, "probe_interval", "must be positive"),
    ({"runtime_threads": 0}, "runtime_threads", "must be at least 1"),
    ({"max_inbound_streams": 0}, "max_inbound_streams", "must be at least 1"),
    ({"max_inbound_streams_per_ip": 0}, "max_inbound_streams_per_ip", "must be at least 1"),
    ({"tcp_header_timeout": 0}, "tcp_header_timeout", "must be positive"),
    ({"event_buffer": 0}, "event_buffer", "must be at least 1"),
    ({"cluster": "c" * 256}, "cluster", "must be at most 255 bytes"),
    ({"probe_timeout": 0.2}, "probe_timeout", "must be positive and below probe_interval"),
    ({"udp_max_payload": 14}, "limits", "too small to hold the packet overhead"),
    ({"max_meta_bytes": 1128}, "max_meta_bytes",
     "must leave an Alive that fits a udp_max_payload datagram beside a Ping"),
])
def test_whole_config_checks(fields, field, reason):
    refused(field, reason, Config.local, **fields)


@pytest.mark.parametrize("threads, reason", [(0, "must be at least 1"), (1025, "must be at most 1024"),
                                             (2 ** 64 - 1, "must be at most 1024")])
def test_runtime_threads_bounds(threads, reason):
    refused("runtime_threads", reason, Config.local, runtime_threads=threads)
    # Checked before the network settings, after the metadata.
    refused("runtime_threads", reason, Config.local, runtime_threads=threads, event_buffer=0)
    refused("meta", "keys must be non-empty", Config.local, runtime_threads=threads, meta={"": ""})


@pytest.mark.parametrize("fields", [
    {"runtime_threads": 1024},
    {"name": "a" * 64},
    {"name": "\u20ac" * 21},
    {"name": None},
    {"cluster": "c" * 255},
    {"max_meta_bytes": 1127},
    {"tcp_header_timeout": 1e-9},
    {"runtime_threads": 1, "max_inbound_streams": 1, "max_inbound_streams_per_ip": 1, "event_buffer": 1},
])
def test_whole_config_limits_that_pass(fields):
    cfg = Config.local(**fields)
    for k, v in fields.items():
        if v is not None:
            assert getattr(cfg, k) == v


@pytest.mark.parametrize("fields, reason", [
    ({"name": 5}, "must be a string or None"),
    ({"name": b"x"}, "must be a string or None"),
])
def test_name_refused(fields, reason):
    refused("name", reason, Config.local, **fields)


def test_cluster_must_be_text():
    refused("cluster", "must be a string", Config.local, cluster=None)


def test_keys_budget_with_encryption():
    # With keys the packet overhead is larger, so the same metadata limit fails.
    assert Config.local(max_meta_bytes=1091, keys=[KEY]).max_meta_bytes == 1091
    refused("max_meta_bytes", "must leave an Alive that fits a udp_max_payload datagram beside a Ping",
            Config.local, max_meta_bytes=1092, keys=[KEY])


# Text form


def test_repr_of_local_shows_the_five_fields():
    cfg = Config.local()
    assert repr(cfg) == f"Config.local(name={cfg.name!r}, bind='127.0.0.1:7946', cluster='default', seeds=[], key_ids=[])"
    same = Config.local(probe_interval=0.2, tcp_fallback_ping=False, meta={})
    assert repr(same) == f"Config.local(name={same.name!r}, bind='127.0.0.1:7946', cluster='default', seeds=[], key_ids=[])"


def test_repr_shows_changed_fields_in_table_order():
    cfg = Config.wan(keys=[KEY, KEY2], probe_interval=6.0)
    assert repr(cfg) == (
        f"Config.wan(name={cfg.name!r}, bind='0.0.0.0:7946', cluster='default', seeds=[], "
        f"key_ids=[{key_id(KEY)!r}, {key_id(KEY2)!r}], probe_interval=6.0)")
    cfg = Config.lan(runtime_threads=2, insecure_plaintext=True, meta={"a": "1"},
                     seeds=["h.example:1"], max_inbound_bytes_per_ip=10 ** 7, advertise="10.0.0.1:1")
    assert repr(cfg) == (
        f"Config.lan(name={cfg.name!r}, bind='0.0.0.0:7946', advertise='10.0.0.1:1', cluster='default', "
        "seeds=['h.example:1'], meta={'a': '1'}, key_ids=[], insecure_plaintext=True, "
        "max_inbound_bytes_per_ip=10000000, runtime_threads=2)")


def test_repr_does_not_show_secrets():
    text = repr(Config.lan(keys=[KEY_TEXT]))
    assert KEY_TEXT not in text and KEY_TEXT.rstrip("=") not in text


# The plaintext warning


@pytest.fixture
def logs():
    if not hasattr(vostrel, "drain_logs"):
        pytest.skip("vostrel.drain_logs is not exported yet")
    vostrel.route_to_python(30)
    vostrel.drain_logs()
    yield lambda: [r for r in vostrel.drain_logs()[0] if r[1] == "_vostrel::config"]
    vostrel.route_to_stderr()


WARNING = (30, "_vostrel::config", "running without encryption: insecure_plaintext is set")


def test_construction_never_warns(logs):
    cfg = Config.lan(insecure_plaintext=True)
    cfg.replace(probe_interval=2)
    Config.local(insecure_plaintext=True)
    repr(cfg)
    assert logs() == []


@pytest.mark.parametrize("fields, warnings", [
    ({"insecure_plaintext": True}, 1),
    ({"insecure_plaintext": True, "keys": [KEY]}, 0),
    ({}, 0),
])
def test_each_start_warns_once_without_keys(logs, fields, warnings):
    cfg = Config.local(bind="127.0.0.1:0", **fields)
    assert logs() == []
    for _ in range(2):
        node = vostrel.Node.start_blocking(cfg, timeout=30)
        try:
            assert logs() == [WARNING] * warnings
        finally:
            node.close_blocking(timeout=30)

"""Names to annotate members, events, counters and config fields with.

They are plain typing aliases: a member or an event is still the tuple the
node hands out, and a type checker narrows an event by its kind
(``if ev[0] == "UserMessage": payload = ev[5][0]``).
"""

import datetime
from typing import Literal, Mapping, Optional, Sequence, TypeAlias, TypedDict, Union

__all__ = [
    "State",
    "MetaPairs",
    "Member",
    "EventKind",
    "MemberEvent",
    "MemberUpdatedEvent",
    "NameConflictEvent",
    "UserMessageEvent",
    "EventsLostEvent",
    "Event",
    "Stats",
    "ConfigFields",
]

State: TypeAlias = Literal[0, 1, 2, 3]
"""A member's state: 0 alive, 1 suspect, 2 dead, 3 left."""

MetaPairs: TypeAlias = list[tuple[str, str]]
"""Metadata as (key, value) pairs, in stored order."""

Member: TypeAlias = tuple[str, str, State, int, MetaPairs, int]
"""(name, "host:port", state, incarnation, metadata pairs, epoch)."""

EventKind: TypeAlias = Literal[
    "MemberJoined",
    "MemberSuspect",
    "MemberRecovered",
    "MemberDead",
    "MemberLeft",
    "MemberUpdated",
    "NameConflict",
    "UserMessage",
    "EventsLost",
]

MemberEvent: TypeAlias = tuple[
    Literal["MemberJoined", "MemberSuspect", "MemberRecovered", "MemberDead", "MemberLeft"],
    Member,
    None,
    None,
    None,
    None,
]
"""A member joined, became suspect, recovered, died or left: (kind, member, None, None, None, None)."""

MemberUpdatedEvent: TypeAlias = tuple[Literal["MemberUpdated"], Member, MetaPairs, None, None, None]
"""(kind, the member with its new metadata, the metadata it had before, None, None, None)."""

NameConflictEvent: TypeAlias = tuple[Literal["NameConflict"], Member, None, str, None, None]
"""(kind, the member held under the name, None, the other claimant's "host:port", None, None)."""

UserMessageEvent: TypeAlias = tuple[Literal["UserMessage"], Member, None, None, None, tuple[bytes, bool]]
"""(kind, the sender, None, None, None, (payload, True if it came as a broadcast))."""

EventsLostEvent: TypeAlias = tuple[Literal["EventsLost"], None, None, None, int, None]
"""(kind, None, None, None, events this subscription dropped, None)."""

Event: TypeAlias = Union[MemberEvent, MemberUpdatedEvent, NameConflictEvent, UserMessageEvent, EventsLostEvent]
"""An event: a 6-tuple led by its kind; the slots the kind does not fill are None."""


class Stats(TypedDict):
    """What ``Node.stats()`` returns: the local health score, then 26 counters."""

    local_health: int
    packets_received: int
    decode_errors: int
    decrypt_failures: int
    replays_dropped: int
    probes_sent: int
    probes_failed: int
    indirect_probes: int
    missed_nacks: int
    suspicions: int
    refutations: int
    misdirected: int
    name_conflicts: int
    restarts: int
    members_refused: int
    push_pulls: int
    push_pull_failures: int
    push_pulls_served: int
    state_too_large: int
    gossip_too_large: int
    tcp_pings: int
    tcp_ping_acks: int
    user_messages_sent: int
    user_messages_received: int
    user_messages_dropped: int
    user_messages_too_large: int
    user_queue_overflow: int


_Seconds: TypeAlias = Union[float, datetime.timedelta]


class ConfigFields(TypedDict, total=False):
    """The keyword fields of ``Config(...)``, its presets and ``replace``."""

    name: Optional[str]
    bind: str
    advertise: Optional[str]
    cluster: str
    seeds: Optional[Sequence[str]]
    resolve_timeout: _Seconds
    meta: Optional[Mapping[str, str]]
    keys: Optional[Sequence[Union[bytes, str]]]
    insecure_plaintext: bool
    probe_interval: _Seconds
    probe_timeout: _Seconds
    indirect_checks: int
    tcp_fallback_ping: bool
    suspicion_mult: int
    suspicion_max_mult: int
    expected_confirmations: int
    awareness_max: int
    local_health: bool
    nacks: bool
    dynamic_suspicion: bool
    buddy_system: bool
    dead_reclaim: _Seconds
    gossip_interval: _Seconds
    gossip_nodes: int
    gossip_to_the_dead: _Seconds
    retransmit_mult: int
    push_pull_interval: _Seconds
    reconnect_interval: _Seconds
    rejoin_interval: _Seconds
    udp_max_payload: int
    max_stream_frame: int
    max_meta_bytes: int
    tcp_timeout: _Seconds
    tcp_header_timeout: _Seconds
    max_inbound_streams: int
    max_inbound_streams_per_ip: int
    max_inbound_bytes_per_ip: Optional[int]
    join_retries: int
    max_members: int
    max_new_members_per_packet: int
    max_user_message: int
    max_user_broadcast: int
    user_broadcast_queue: int
    event_buffer: int
    runtime_threads: int

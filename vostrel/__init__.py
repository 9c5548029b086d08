"""vostrel: cluster membership and gossip for Python."""

from . import _vostrel
from ._errors import (
    ConfigError,
    JoinError,
    KeyringError,
    MessageTooLarge,
    MetaTooLarge,
    NotAMember,
    VostrelClosed,
    VostrelError,
)
from ._vostrel import (
    Config,
    EventSub,
    Node,
    __version__,
    drain_logs,
    generate_key,
    route_to_python,
    route_to_stderr,
    wait_logs,
    wait_logs_blocking,
    wire_version,
)

__all__ = [
    "Config",
    "Node",
    "EventSub",
    "__version__",
    "wire_version",
    "generate_key",
    "route_to_python",
    "route_to_stderr",
    "drain_logs",
    "wait_logs",
    "wait_logs_blocking",
    "ConfigError",
    "JoinError",
    "KeyringError",
    "MessageTooLarge",
    "MetaTooLarge",
    "NotAMember",
    "VostrelClosed",
    "VostrelError",
]

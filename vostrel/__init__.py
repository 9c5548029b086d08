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
from ._vostrel import __version__, wire_version

__all__ = [
    "__version__",
    "wire_version",
    "ConfigError",
    "JoinError",
    "KeyringError",
    "MessageTooLarge",
    "MetaTooLarge",
    "NotAMember",
    "VostrelClosed",
    "VostrelError",
]

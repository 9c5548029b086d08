"""Exceptions raised by vostrel.

Every error of the library derives from VostrelError, so one ``except`` clause
catches them all; ConfigError is also a ValueError because it reports a bad
setting value.
"""

__all__ = [
    "VostrelError",
    "VostrelClosed",
    "ConfigError",
    "JoinError",
    "MetaTooLarge",
    "MessageTooLarge",
    "NotAMember",
    "KeyringError",
]


class VostrelError(Exception):
    """Base class of every vostrel error."""

    def __init__(self, message: str) -> None:
        super().__init__(message)

    @property
    def message(self) -> str:
        return self.args[0]


class VostrelClosed(VostrelError):
    """The node is closed, or was created in another process."""


class ConfigError(VostrelError, ValueError):
    """A configuration value was refused; ``field`` names the setting."""

    def __init__(self, message: str, field: str) -> None:
        Exception.__init__(self, message, field)
        self.field = field

    def __str__(self) -> str:
        return self.args[0]


class JoinError(VostrelError):
    """No seed could be resolved or reached."""


class MetaTooLarge(VostrelError):
    """Metadata larger than max_meta_bytes."""


class MessageTooLarge(VostrelError):
    """A user message or broadcast larger than its configured limit."""


class NotAMember(VostrelError):
    """The target is not a live member at the requested epoch."""


class KeyringError(VostrelError):
    """A key-ring change was refused."""

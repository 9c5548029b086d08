"""The aliases to annotate with stay in step with what the module hands out."""

import typing

import vostrel


def test_stats_alias_has_the_counters_in_order(start):
    assert list(vostrel.Stats.__annotations__) == list(start().stats())


def test_config_fields_alias_has_every_writable_field():
    readable = vostrel.Config.local().__dir__()[:45]  # the fields, before the methods
    assert set(vostrel.ConfigFields.__annotations__) == set(readable) - {"key_ids"} | {"keys"}


def test_event_alias_covers_every_kind_once():
    kinds = [k for ev in typing.get_args(vostrel.Event) for k in typing.get_args(typing.get_args(ev)[0])]
    assert sorted(kinds) == sorted(typing.get_args(vostrel.EventKind)) and len(kinds) == 9

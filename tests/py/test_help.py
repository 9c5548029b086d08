"""Every public method and function of the package shows a doc text in help()."""

import inspect
import pydoc

import pytest

import vostrel


def public_callables():
    for name in vostrel._vostrel.__dict__:
        obj = getattr(vostrel._vostrel, name)
        if name.startswith("_"):
            continue
        if inspect.isclass(obj):
            for m, member in obj.__dict__.items():
                if not m.startswith("_"):
                    yield f"{name}.{m}", getattr(obj, m)
        elif callable(obj):
            yield name, obj


CALLABLES = dict(public_callables())


def test_the_package_has_them_all():
    assert len([n for n in CALLABLES if n.startswith("Node.")]) == 32
    assert {n for n in CALLABLES if n.startswith("EventSub.")} == {"EventSub.try_next", "EventSub.next",
                                                                   "EventSub.next_blocking"}
    assert {"wire_version", "generate_key", "route_to_python", "drain_logs", "wait_logs_blocking"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_help_shows_a_doc_text(name):
    obj = CALLABLES[name]
    doc = inspect.getdoc(obj)
    assert doc, name
    shown = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert doc.splitlines()[0] in shown, name


def test_help_of_config_lists_every_field():
    shown = pydoc.render_doc(vostrel.Config, renderer=pydoc.plaintext)
    starts = {line.lstrip(" |").split(": ", 1)[0] for line in shown.splitlines() if ": " in line}
    for field in vostrel.Config.local().__dir__()[:45] + ["keys"]:
        assert field in starts, field

import os
import subprocess
import sys
import textwrap

import pytest


def run_fresh(code: str) -> str:
    """Run code in a fresh interpreter so that nothing was imported before."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        check=True,
        capture_output=True,
        text=True,
    )
    return out.stdout


def test_version_and_wire_version():
    import vostrel

    assert vostrel.__version__ == "0.4.0"
    assert vostrel.wire_version() == 1
    assert vostrel.wire_version.__text_signature__ == "()"
    assert vostrel.wire_version.__doc__ == "Wire format version spoken by this build."
    with pytest.raises(TypeError):
        vostrel.wire_version(1)


def test_import_starts_no_thread():
    out = run_fresh(
        """
        import os
        def threads():
            return sorted(os.listdir("/proc/self/task"))
        before = threads()
        import vostrel
        after = threads()
        names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in after]
        print(len(before), len(after), "vostrel-io" in names)
        """
    )
    before, after, named = out.split()
    assert before == after
    assert named == "False"


def test_readme_command_output():
    out = run_fresh("import vostrel; print(vostrel.wire_version(), vostrel.__version__)")
    assert out == "1 0.4.0\n"


def test_module_is_reimportable():
    out = run_fresh(
        """
        import sys
        import vostrel._vostrel as m
        del sys.modules["vostrel._vostrel"]
        import vostrel._vostrel as m2
        print(m is not m2, m2.wire_version())
        """
    )
    assert out == "True 1\n"


ERRORS_ONE_ARG = ["JoinError", "MetaTooLarge", "MessageTooLarge", "NotAMember",
                  "VostrelClosed", "KeyringError", "VostrelError"]


@pytest.mark.parametrize("name", ERRORS_ONE_ARG)
def test_error_classes_take_one_message(name):
    import vostrel

    cls = getattr(vostrel, name)
    err = cls("the cluster is closed")
    assert err.args == ("the cluster is closed",)
    assert str(err) == "the cluster is closed"
    assert isinstance(err, vostrel.VostrelError)
    with pytest.raises(TypeError):
        cls("a", "b")


def test_config_error_is_value_error_with_field():
    import vostrel

    err = vostrel.ConfigError("probe_interval must be positive", "probe_interval")
    assert isinstance(err, ValueError)
    assert isinstance(err, vostrel.VostrelError)
    assert err.args == ("probe_interval must be positive", "probe_interval")
    assert err.field == "probe_interval"
    assert str(err) == "probe_interval must be positive"

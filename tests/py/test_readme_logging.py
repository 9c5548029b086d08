"""The README's logging recipe, as the README prints it, run in fresh interpreters."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def recipe() -> str:
    logs = README.read_text().split("\n## Logs\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", logs, re.S)[1]


def run(body: str) -> str:
    env = dict(os.environ)
    env.pop("VOSTREL_LOG", None)
    code = recipe() + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


# Shared by both variants: a handler that notes every record's logger, and
# nodes that log at INFO ("node started") and WARN (a second start asking for
# another runtime size, which names the size running: the first start's).
COMMON = """
seen = []
class Note(logging.Handler):
    def emit(self, record):
        if record.name != "asyncio":
            seen.append((record.name, record.levelno, record.getMessage()))
logging.getLogger().addHandler(Note())
logging.getLogger().setLevel(logging.DEBUG)

def cfg(n):
    # Plaintext logs a WARN of _vostrel::config at every start.
    return vostrel.Config.local(bind="127.0.0.1:0", runtime_threads=n, insecure_plaintext=True)

def warned():
    return any("keeping the running value" in m for _, _, m in seen)

def settle():
    import time
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not warned():
        time.sleep(0.02)

async def asettle():
    deadline = asyncio.get_running_loop().time() + 10
    while asyncio.get_running_loop().time() < deadline and not warned():
        await asyncio.sleep(0.02)
"""

CHECKS = """
names = {name for name, _, _ in seen}
assert any("node started" in m for _, _, m in seen), seen
assert any("keeping the running value" in m for _, _, m in seen), seen
assert all(n == "vostrel" or n.startswith("vostrel.") for n in names), names
assert {"vostrel.net", "vostrel.runtime", "vostrel.config"} <= names, names
print([m for _, _, m in seen if "keeping the running value" in m])
"""

QUIET = """
logging.getLogger("vostrel").setLevel(logging.ERROR)
seen.clear()
"""


def test_asyncio_recipe_under_one_root():
    out = run(COMMON + """
async def main():
    vostrel.route_to_python(logging.INFO)
    a = await vostrel.Node.start(cfg(3))          # first, so the runtime gets its 3 workers
    pump = asyncio.ensure_future(forward_logs())
    b = await vostrel.Node.start(cfg(2))           # logs a WARN and "node started" at INFO
    await asettle()
""" + textwrap.indent(CHECKS + QUIET, "    ") + """
    c = await vostrel.Node.start(cfg(2))
    await asyncio.sleep(0.5)
    print("after quieting", len(seen))
    for n in (a, b, c):
        await n.close()
    pump.cancel()

asyncio.run(main())
""")
    assert "requested=2 running=3" in out, out
    assert "after quieting 0" in out, out


def test_thread_recipe_under_one_root():
    out = run(COMMON + """
vostrel.route_to_python(logging.INFO)
stop = threading.Event()
pump = threading.Thread(target=forward_logs_blocking, args=(stop,), daemon=True)
pump.start()                                       # before any start: it needs no runtime
a = vostrel.Node.start_blocking(cfg(3), timeout=30)
b = vostrel.Node.start_blocking(cfg(2), timeout=30)
settle()
""" + CHECKS + QUIET + """
c = vostrel.Node.start_blocking(cfg(2), timeout=30)
import time; time.sleep(0.5)
print("after quieting", len(seen))
for n in (a, b, c):
    n.close_blocking(timeout=10)
stop.set()
pump.join(5)
assert not pump.is_alive()
""")
    assert "requested=2 running=3" in out, out
    assert "after quieting 0" in out, out

"""Fixtures: an agent simulator of its own for each test, inside the test's
private IPC namespace (tests/hermetic.sh), and checks that nothing is left
behind.

Environment (set by CTest): AGENTSIM_BIN, the simulator; EKA_LIBRARY, the
build tree's libeka.so.1; PYTHONPATH, this package's source.
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import threading
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional

import pytest

import eka
from eka import _agent

AGENTSIM = os.environ.get("AGENTSIM_BIN", "eka-agentsim")
STATE_ROOT = Path("/var/eka/python-test")
_counter = iter(range(1_000_000))
_libc = ctypes.CDLL(None)


def flush_c_stdout() -> None:
    """Write out what the library printed through C's buffered stdout."""
    _libc.fflush(None)


class Sim:
    """One running simulator with its own state directory."""

    def __init__(self, state: Path) -> None:
        self.state = state

    def start(self) -> None:
        subprocess.run([AGENTSIM, "run", "--daemon", "--state-dir", str(self.state),
                        "--watch-pid", str(os.getpid())], check=True, timeout=30)

    def ctl(self, *args: str, check: bool = True) -> str:
        done = subprocess.run([AGENTSIM, "ctl", "--state-dir", str(self.state), *map(str, args)],
                              capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError(f"ctl {args}: {done.returncode} {done.stdout} {done.stderr}")
        return done.stdout

    def stop(self) -> None:
        self.ctl("stop", check=False)

    def wait(self, substring: str, count: int = 1, seconds: int = 10) -> None:
        """Return once `count` journal lines contain `substring`."""
        self.ctl("wait", substring, seconds, count)

    def journal(self, msg_type: Optional[str] = None) -> List[Dict]:
        path = self.state / "journal.jsonl"
        if not path.exists():
            return []
        lines = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        return [m for m in lines if msg_type is None or m["type"] == msg_type]


def my_queues() -> List[str]:
    """Client queues of this process that still exist."""
    pid = f"_{os.getpid():x}_"
    root = Path("/dev/mqueue")
    return sorted(p.name for p in root.iterdir() if pid in p.name) if root.is_dir() else []


@pytest.fixture
def sim() -> Iterator[Sim]:
    state = STATE_ROOT / f"sim{next(_counter)}"
    s = Sim(state)
    s.start()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def nothing_left_behind() -> Iterator[None]:
    """Every test closes its Agents: then no queue or channel of ours is left."""
    yield
    assert _agent._shared.users == 0, "a test left an Agent open"
    assert _agent._shared.handle is None
    assert my_queues() == []
    sock = Path("/var/eka/sock")
    assert not sock.is_dir() or list(sock.iterdir()) == []


def in_thread(fn: Callable[[], object]) -> "Result":
    """Run fn on a thread; .get() waits (bounded) and returns or raises its outcome."""
    result = Result()

    def run() -> None:
        try:
            result.value = fn()
        except BaseException as exc:  # noqa: BLE001
            result.error = exc
        finally:
            result.done.set()

    threading.Thread(target=run, daemon=True).start()
    return result


class Result:
    def __init__(self) -> None:
        self.done = threading.Event()
        self.value: object = None
        self.error: Optional[BaseException] = None

    def get(self, timeout: float = 20.0) -> object:
        assert self.done.wait(timeout), "the thread did not finish in time"
        if self.error is not None:
            raise self.error
        return self.value


@pytest.fixture
def agent(sim: Sim) -> Iterator[eka.Agent]:
    with eka.Agent(wait=10) as a:
        yield a

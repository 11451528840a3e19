"""Routing the library's diagnostic lines into the ``logging`` module.

The library prints its diagnostics on standard output unless a handler is
set with ``eka_set_diagnostic_handler``. While at least one Agent made with
``quiet=True`` is open, the binding sets one handler for the whole process
that logs each line at WARNING under the logger "eka" and remembers the
last few lines of each thread, so that an exception can quote them.
"""

from __future__ import annotations

import collections
import logging
import threading
from typing import Deque, List, Tuple

from . import _lib

logger = logging.getLogger("eka")

_lock = threading.Lock()
_quiet_users = 0
_tls = threading.local()
_KEPT = 8


def _recent() -> Deque[Tuple[int, str]]:
    recent = getattr(_tls, "recent", None)
    if recent is None:
        recent = _tls.recent = collections.deque(maxlen=_KEPT)
    return recent


def _on_line(line: bytes, _ctx: object) -> None:
    # Called by the library on the thread that printed the line, with the
    # GIL taken by ctypes. Nothing may escape: ctypes would only print it.
    try:
        text = line.decode("utf-8", "replace") if line is not None else ""
        seq = getattr(_tls, "seq", 0) + 1
        _tls.seq = seq
        _recent().append((seq, text))
        logger.warning("%s", text)
    except BaseException:  # noqa: BLE001 - a callback must not raise
        pass


# Alive for the life of the process: the library may call it at any time
# while it is set.
_handler = _lib.DiagnosticHandler(_on_line)
# A null function pointer: standard output again.
_NO_HANDLER = _lib.DiagnosticHandler()


def mark() -> int:
    """The number of this thread's last captured line, to pass to :func:`since`."""
    # Nothing is captured while no quiet Agent is open: skip the lookup.
    return getattr(_tls, "seq", 0) if _quiet_users else 0


def since(mark_: int) -> List[str]:
    """This thread's captured lines after ``mark_`` (the last few only)."""
    recent = getattr(_tls, "recent", None)
    if not recent:
        return []
    return [text for seq, text in recent if seq > mark_]


def acquire_quiet() -> None:
    """One more quiet Agent: route the lines into logging while any is open."""
    global _quiet_users
    if not _lib.has_diagnostic_handler:
        raise RuntimeError("quiet=True needs eka_set_diagnostic_handler, which this libeka lacks")
    with _lock:
        if _quiet_users == 0:
            _lib.lib.eka_set_diagnostic_handler(_handler, None)
        _quiet_users += 1


def release_quiet() -> None:
    """One quiet Agent fewer: the last one restores standard output."""
    global _quiet_users
    with _lock:
        if _quiet_users == 0:
            return
        _quiet_users -= 1
        if _quiet_users == 0:
            _lib.lib.eka_set_diagnostic_handler(_NO_HANDLER, None)


def reset() -> None:
    """Restore standard output whatever the count (at exit, and in a forked child)."""
    global _quiet_users
    with _lock:
        if _quiet_users and _lib.has_diagnostic_handler:
            _lib.lib.eka_set_diagnostic_handler(_NO_HANDLER, None)
        _quiet_users = 0


def after_fork() -> None:
    """In a forked child: a fresh lock (the parent's may have been held)."""
    global _lock
    _lock = threading.Lock()

"""Loading libeka.so.1 and declaring the C functions that the binding calls.

The library is found by its SONAME through the dynamic loader, or at the
path in the environment variable ``EKA_LIBRARY`` (used by the tests to load
the build tree's library).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import math
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_bool,
    c_char,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_int64,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Optional, Tuple

# Result codes of the library; their values are part of its ABI.
OK = 0
FAILED = -1000
TM_REFUSED = -1010
BAD_PARAM = -1011
NO_HANDLE = -1012
EXISTS = -1013
TM_REJECTED = -1014
TM_DENIED = -1015
TIMED_OUT = -1016

# Data type codes of a data item.
TM_DOUBLE = 0
TM_BOOL = 1
TM_STRING = 2

# The agent's request queue and the protocol's message size.
AGENT_QUEUE = b"/duv_ovo_d"
MSG_SIZE = 2096


class Timeval(Structure):
    """A time-out: {seconds, microseconds}, both signed 64-bit."""

    _fields_ = [("sec", c_int64), ("usec", c_int64)]


class QueueSlot(Structure):
    """One client queue of the agent handle."""

    _fields_ = [("queue", c_int64), ("client_id", c_int64), ("name", c_char * 32)]


class AgentHandle(Structure):
    """The 248-byte agent handle of eka_agent.h (its layout is protocol)."""

    _fields_ = [
        ("tag", c_uint32),
        ("reserved", c_uint32),
        ("agent_queue", c_int64),
        ("slots", QueueSlot * 4),
        ("handle_id", c_int32),
        ("handle_extra", c_int32),
        ("agent_data", c_int64 * 4),
    ]


class AgentInfo(Structure):
    """Four values that the agent hands out."""

    _fields_ = [("values", c_int64 * 4)]


assert ctypes.sizeof(QueueSlot) == 48
assert ctypes.sizeof(AgentHandle) == 248
assert AgentHandle.slots.offset == 16 and AgentHandle.handle_id.offset == 208
assert ctypes.sizeof(Timeval) == 16

# int handler(uint64_t ctx, const char *app_name, const char *args)
ActionHandler = CFUNCTYPE(c_int, c_uint64, c_char_p, c_char_p)
# void handler(const char *line, void *ctx)
DiagnosticHandler = CFUNCTYPE(None, c_char_p, c_void_p)


def _declare(lib: ctypes.CDLL) -> None:
    """Give every function the binding uses its argument and result types."""
    handle = c_void_p
    obj = c_void_p
    tv = POINTER(Timeval)
    table = {
        "eka_gethandle": (handle, []),
        "eka_delete_handle": (c_int, [handle]),
        "eka_getinfo": (c_int, [handle, POINTER(AgentInfo)]),
        "eka_data_create": (obj, [c_char_p]),
        "eka_alarm_create": (obj, [c_char_p]),
        "eka_event_create": (obj, [c_char_p]),
        "eka_tm_destroy": (c_int, [obj]),
        "eka_tm_setvalue_string": (c_int, [obj, c_char_p, c_char_p]),
        "eka_tm_getvalue_string": (c_int, [obj, c_char_p, POINTER(c_void_p)]),
        "eka_tm_setvalue_int": (c_int, [obj, c_char_p, c_int32]),
        "eka_tm_getvalue_int": (c_int, [obj, c_char_p, POINTER(c_int32)]),
        "eka_tm_setvalue_double": (c_int, [obj, c_char_p, c_double]),
        "eka_tm_getvalue_double": (c_int, [obj, c_char_p, POINTER(c_double)]),
        "eka_tm_setvalue_bool": (c_int, [obj, c_char_p, c_bool]),
        "eka_tm_getvalue_bool": (c_int, [obj, c_char_p, POINTER(c_bool)]),
        "eka_tm_post": (c_int, [handle, obj, c_int32, c_void_p]),
        "eka_tm_subscribe": (c_int, [handle, obj, c_char_p, tv]),
        "eka_reg_app_ex_handler": (c_int, [handle, ActionHandler, c_char_p]),
        "eka_action_wait": (c_int, [handle, tv]),
        "eka_file_upload_ex": (c_int, [handle, c_char_p, c_char_p, tv]),
        "eka_file_download": (c_int, [handle, c_char_p, c_char_p, tv]),
        "eka_msg_send": (c_int, [c_int, c_void_p, c_uint64, c_uint32, tv]),
        "eka_msg_receive": (c_int, [c_int, c_void_p, c_uint64, POINTER(c_uint32), tv]),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    # Newer exports: present in libeka of the same version, looked up by
    # name so that the binding still loads against a library without them.
    if hasattr(lib, "eka_set_diagnostic_handler"):
        lib.eka_set_diagnostic_handler.restype = None
        lib.eka_set_diagnostic_handler.argtypes = [DiagnosticHandler, c_void_p]
    if hasattr(lib, "eka_handle_stale"):
        lib.eka_handle_stale.restype = c_int
        lib.eka_handle_stale.argtypes = [handle]


def load() -> Tuple[ctypes.CDLL, ctypes.PyDLL]:
    """Load libeka (``EKA_LIBRARY`` or ``libeka.so.1``) and declare its functions.

    Two views of the one library: ``lib`` lets other threads run during
    each call (every call that may wait goes through it), ``quick`` keeps
    the interpreter's lock during the call, which for the short calls that
    never wait (the telemetry objects' functions) costs far less than
    giving the lock up and taking it back.
    """
    path = os.environ.get("EKA_LIBRARY") or "libeka.so.1"
    lib = ctypes.CDLL(path, use_errno=True)
    quick = ctypes.PyDLL(path)
    _declare(lib)
    _declare(quick)
    return lib, quick


lib, quick = load()
has_stale = hasattr(lib, "eka_handle_stale")
has_diagnostic_handler = hasattr(lib, "eka_set_diagnostic_handler")


def _load_mq() -> ctypes.CDLL:
    """The C library's message queue calls (in libc since glibc 2.34, else librt)."""
    for name in (None, ctypes.util.find_library("rt")):
        try:
            candidate = ctypes.CDLL(name, use_errno=True)
            candidate.mq_open  # noqa: B018 - only looked up
            return candidate
        except (OSError, AttributeError):
            continue
    raise OSError("no mq_open in the C library")


_mq = _load_mq()
_mq.mq_open.restype = c_int
_mq.mq_open.argtypes = [c_char_p, c_int]
_mq.mq_close.restype = c_int
_mq.mq_close.argtypes = [c_int]


def agent_queue_present() -> bool:
    """Whether the agent's request queue exists (opened write-only, closed at once).

    Only ENOENT means absent: a queue we may not open still exists.
    """
    mqd = _mq.mq_open(AGENT_QUEUE, os.O_WRONLY | os.O_CLOEXEC)
    if mqd == -1:
        return ctypes.get_errno() != errno.ENOENT
    _mq.mq_close(mqd)
    return True


def agent_queue_replaced(mqd: int) -> bool:
    """Whether the agent queue open as ``mqd`` was removed or replaced by a new one.

    Compared by device and inode; any failure other than ENOENT reads as
    "still there".
    """
    try:
        mine = os.fstat(mqd)
    except OSError:
        return False
    now = _mq.mq_open(AGENT_QUEUE, os.O_WRONLY | os.O_CLOEXEC)
    if now == -1:
        return ctypes.get_errno() == errno.ENOENT
    try:
        named = os.fstat(now)
    except OSError:
        return False
    finally:
        _mq.mq_close(now)
    return (named.st_dev, named.st_ino) != (mine.st_dev, mine.st_ino)


def timeval(seconds: Optional[float]) -> Optional[Timeval]:
    """A time-out in seconds as the library's {seconds, microseconds}; None stays None."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"a time-out must be a number of seconds or None, not {type(seconds).__name__}")
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"a time-out must be 0 or more seconds, not {seconds!r}")
    if math.isinf(seconds):
        return None
    whole = int(seconds)
    micros = int(round((seconds - whole) * 1_000_000))
    if micros >= 1_000_000:
        whole, micros = whole + 1, micros - 1_000_000
    # The library adds the time-out to the clock: keep far time-outs far
    # without overflowing its 64-bit sums (about 31 years).
    whole = min(whole, 1 << 30)
    return Timeval(whole, micros)

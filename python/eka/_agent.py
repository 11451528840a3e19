"""The agent handle and every operation on it."""

import atexit
import collections
import ctypes
import enum
import logging
import os
import pathlib
import struct
import threading
import time
from typing import Callable, Deque, Dict, Iterator, NamedTuple, Optional, Set, Tuple, Union

from . import _diagnostics, _lib
from ._errors import AgentGone, Error, Timeout, error_for

lib = _lib.lib
quick = _lib.quick  # calls that never wait (see _lib.load)
_log = logging.getLogger("eka")

StrPath = Union[str, "os.PathLike[str]"]
Value = Union[float, int, bool, str]


class Priority(enum.IntEnum):
    """Priority of a data item, an alarm or an event."""

    LOW = 0
    MEDIUM = 1
    HIGH = 2


LOW = Priority.LOW
MEDIUM = Priority.MEDIUM
HIGH = Priority.HIGH


class Action(NamedTuple):
    """One invocation of a registered application by the cloud.

    Attributes:
        app: the application's name.
        args: the argument text that the cloud sent (may be empty).
    """

    app: str
    args: str


# Texts cross the C boundary as UTF-8; bytes that are not UTF-8 come back
# as surrogate escapes, so that nothing is lost (os.fsencode-style).
_ENCODING = "utf-8"
_ERRORS = "surrogateescape"

# Longest texts, in bytes, that the library keeps whole: it silently cuts
# anything longer, which would post under another name or lose data.
_NAME_MAX = 127
_VALUE_MAX = 255
_DESCRIPTION_MAX = 127
_CONDITION_MAX = 255
_APP_MAX = 31
_FILE_NAME_MAX = 127
_DIRECTORY_MAX = 256
_PATH_MAX = 256
_EXTRA_MAX = 127

# The longest an action or status wait stays in the library before it looks
# again (other threads may need the queue; the agent may have gone).
_SLICE = 1.0
# The pause between looks for an absent agent.
_POLL = 0.1
# Invocations taken from an old action queue before a fresh handle replaces it.
_DRAIN_MAX = 64

_STATUS_REQUEST = 29
_STATUS_RESPONSE = 30
_STATUS_TEXT_OFFSET = 48

# A new telemetry object has this priority already.
_RESET_PRIORITY = 1

_INT32 = struct.Struct("=i")
_INT64 = struct.Struct("=q")

# Runs the interpreter's pending signal handlers now, so that a Ctrl-C that
# cut a blocking call short is raised right after it, inside the binding.
_check_signals = ctypes.pythonapi.PyErr_CheckSignals
_check_signals.restype = ctypes.c_int
_check_signals.argtypes = []


def _text(value: object, what: str, limit: int, empty: bool = False) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    raw = value.encode(_ENCODING, _ERRORS)
    if not raw and not empty:
        raise ValueError(f"{what} must not be empty")
    if b"\0" in raw:
        raise ValueError(f"{what} must not contain NUL characters")
    if len(raw) > limit:
        raise ValueError(f"{what} is {len(raw)} bytes long (UTF-8); at most {limit} fit")
    return raw


# Names already checked and encoded: a program posts the same few items
# again and again.
_names: Dict[str, bytes] = {}
_NAMES_KEPT = 256


def _name(value: object) -> bytes:
    raw = _names.get(value) if type(value) is str else None  # type: ignore[arg-type]
    if raw is None:
        raw = _text(value, "name", _NAME_MAX)
        if len(_names) >= _NAMES_KEPT:
            _names.clear()
        _names[value] = raw  # type: ignore[index]
    return raw


def _path(value: object, what: str, limit: int) -> bytes:
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a path (str or os.PathLike), not {type(value).__name__}")
    raw = os.fsencode(value)
    if not raw:
        raise ValueError(f"{what} must not be empty")
    if b"\0" in raw:
        raise ValueError(f"{what} must not contain NUL characters")
    if len(raw) > limit:
        raise ValueError(f"{what} is {len(raw)} bytes long; at most {limit} fit")
    return raw


def _priority(priority: object) -> int:
    if type(priority) is Priority:
        return int(priority)
    if isinstance(priority, bool) or not isinstance(priority, int):
        raise TypeError(f"priority must be eka.LOW, eka.MEDIUM or eka.HIGH, not {priority!r}")
    if priority not in (0, 1, 2):
        raise ValueError(f"priority must be eka.LOW, eka.MEDIUM or eka.HIGH, not {priority!r}")
    return int(priority)


def _int32(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not -(1 << 31) <= value < (1 << 31):
        raise ValueError(f"{what} must fit 32 bits, not {value}")
    return value


def _data_value(value: object) -> Tuple[Callable[..., int], object]:
    """The library's setter for the value of a data item, and the value it takes."""
    if type(value) is float:
        return quick.eka_tm_setvalue_double, value
    # bool before int: it is a subclass of int.
    if isinstance(value, bool):
        return quick.eka_tm_setvalue_bool, value
    if isinstance(value, int):
        try:
            return quick.eka_tm_setvalue_double, float(value)
        except OverflowError:
            raise ValueError(f"the int {value} does not fit a double") from None
    if isinstance(value, float):
        return quick.eka_tm_setvalue_double, value
    if isinstance(value, str):
        return quick.eka_tm_setvalue_string, _text(value, "a str value", _VALUE_MAX, empty=True)
    raise TypeError(f"a value must be a float, int, bool or str, not {type(value).__name__}")


def _decode(raw: Optional[bytes]) -> str:
    return (raw or b"").decode(_ENCODING, _ERRORS)


def _deadline(timeout: Optional[float]) -> Optional[float]:
    tv = _lib.timeval(timeout)  # checks the value
    return None if tv is None else time.monotonic() + float(timeout)  # type: ignore[arg-type]


def _left(deadline: Optional[float]) -> Optional[float]:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _as_int32(value: int) -> int:
    return ((value + (1 << 31)) % (1 << 32)) - (1 << 31)


class _Shared:
    """What every Agent of the process shares: the library keeps one handle per process."""

    def __init__(self) -> None:
        self.state = threading.Lock()  # users
        self.slot0 = threading.Lock()  # the reply queue: one exchange at a time
        self.actions = threading.Condition()  # the action queue and the fields below
        self.action_busy: Optional[str] = None  # "wait", "register" or "exclusive"
        self.exclusive_pending = 0
        self.waiting: Dict[int, int] = collections.Counter()  # threads inside wait_action
        self.handle: Optional[int] = None
        self.users = 0
        self.interrupted = False  # an exchange was cut short: its answer may come late
        self.gone = False  # the agent went away
        self.forked = False
        self.apps: Dict[str, Deque[str]] = {}  # registered here, with invocations kept
        self.registered: Set[str] = set()  # registered on the current handle


_shared = _Shared()

# The post's calls, looked up once.
_data_create = quick.eka_data_create
_set_double = quick.eka_tm_setvalue_double
_set_int = quick.eka_tm_setvalue_int
_destroy = quick.eka_tm_destroy
_post = lib.eka_tm_post
_action_tls = threading.local()


def _call(fn: Callable[..., int], *args: object, exchange: bool = True) -> int:
    """A blocking library call; a Ctrl-C that cut it short marks the handle for renewal.

    A signal cuts a wait short with a failure, so the pending handlers run
    here only after a failure: a call that succeeded finished its exchange.
    """
    try:
        rc = fn(*args)
        if rc != _lib.OK:
            _check_signals()
    except BaseException:
        if exchange:
            _shared.interrupted = True
        raise
    return rc


def _failure(rc: int, operation: str, mark: int, handle: Optional[int] = None,
             detail: Optional[str] = None) -> Error:
    gone = False
    if rc == _lib.FAILED and handle and _lib.has_stale and lib.eka_handle_stale(handle):
        gone = True
        _shared.gone = True
    return error_for(rc, operation, _diagnostics.since(mark), gone, detail)


def _gone_error(operation: str) -> AgentGone:
    return AgentGone(_lib.FAILED, f"{operation}: the agent went away; the handle is stale "
                                  "(use reconnect=True or call reconnect()) (-1000)")


def _on_action(_ctx: int, app_name: Optional[bytes], args: Optional[bytes]) -> int:
    # Called by eka_action_wait on the waiting thread, which holds no lock
    # of ours. An exception must not escape: ctypes would drop it and the
    # library would read the call as a success.
    try:
        app = _decode(app_name)
        sh = _shared
        with sh.actions:
            kept = sh.apps.get(app)
            if kept is None:
                _action_tls.foreign = app
                return _lib.BAD_PARAM
            kept.append(_decode(args))
            sh.actions.notify_all()
        return _lib.OK
    except BaseException as exc:  # noqa: BLE001 - handed to the waiting call
        _action_tls.error = exc
        try:
            _log.error("eka: the action handler failed: %r", exc)
        except BaseException:  # noqa: BLE001
            pass
        return _lib.FAILED


# Alive for the life of the process: its address travels with every
# registration and comes back in each invocation.
_action_callback = _lib.ActionHandler(_on_action)


def _exclusive_actions(timeout: Optional[float] = None) -> bool:
    """Take the action queue for the handle's renewal or release; False on time-out."""
    sh = _shared
    with sh.actions:
        sh.exclusive_pending += 1
        try:
            if not sh.actions.wait_for(lambda: sh.action_busy is None, timeout):
                return False
            sh.action_busy = "exclusive"
            return True
        finally:
            sh.exclusive_pending -= 1


def _release_actions() -> None:
    sh = _shared
    with sh.actions:
        sh.action_busy = None
        sh.actions.notify_all()


def _wait_for_agent(wait: Optional[float]) -> None:
    """Wait until the agent's request queue exists, at most ``wait`` seconds (None: no limit).

    The library's own wait for an absent agent is fixed at about 90 s, so
    the binding waits first and calls eka_gethandle once the queue is there.
    """
    deadline = None if wait is None else time.monotonic() + wait
    while not _lib.agent_queue_present():
        left = _left(deadline)
        if left is not None and left <= 0:
            raise Timeout(_lib.TIMED_OUT, f"eka.Agent: no agent came within {wait:g} s "
                                          f"(its queue {_lib.AGENT_QUEUE.decode()} does not exist) (-1016)")
        time.sleep(_POLL if left is None else min(_POLL, left))


def _drain_actions(handle: int) -> None:
    """Keep the invocations still queued on a handle that is about to be replaced."""
    record = _lib.AgentHandle.from_address(handle)
    if record.slots[1].queue == -1:
        return
    now = _lib.Timeval(0, 0)
    for _ in range(_DRAIN_MAX):
        _action_tls.foreign = None
        _action_tls.error = None
        if lib.eka_action_wait(handle, ctypes.byref(now)) != _lib.OK and \
                getattr(_action_tls, "foreign", None) is None:
            break


def _register_now(handle: int, app: str) -> int:
    raw = app.encode(_ENCODING, _ERRORS)
    rc = _call(lib.eka_reg_app_ex_handler, handle, _action_callback, raw)
    if rc == _lib.OK:
        _shared.registered.add(app)
    return rc


def _release_handle(timeout: Optional[float] = None) -> None:
    """Delete the process's handle once no Agent uses it (the last close, or the exit)."""
    sh = _shared
    if not sh.slot0.acquire(timeout=-1 if timeout is None else timeout):
        return
    try:
        if not _exclusive_actions(timeout):
            return
        try:
            with sh.state:
                if sh.users > 0:
                    return
            handle, sh.handle = sh.handle, None
            if handle:
                lib.eka_delete_handle(handle)
            sh.apps.clear()
            sh.registered.clear()
            sh.interrupted = sh.gone = False
        finally:
            _release_actions()
    finally:
        sh.slot0.release()


class Agent:
    """The process's connection to the device-management agent.

    The library keeps one agent handle per process, and every Agent of the
    process shares it: the first Agent obtains it, and the last
    :meth:`close` releases it (its client queues are removed). An Agent is
    a context manager::

        with eka.Agent() as agent:
            agent.post("temperature", 21.5)

    Args:
        wait: how long, in seconds, to wait for an absent agent (its queue
            "/duv_ovo_d" does not exist) before raising :class:`eka.Timeout`;
            None waits without limit, 0 does not wait. An agent whose queue
            exists but which does not answer is waited for as long as the
            library waits.
        reconnect: after :class:`eka.AgentGone`, the next call gets a fresh
            handle (waiting for the new agent as ``wait`` says), registers
            again the applications that this process served, and carries on.
            Without it every call raises AgentGone until :meth:`reconnect`.
        quiet: route the library's diagnostic lines, which it otherwise
            prints on standard output, into the ``logging`` module under the
            logger "eka" (level WARNING), and quote them in the exceptions.
            The routing is process-wide while any quiet Agent is open.

    Threads: every method may be called from any thread. Calls that use the
    reply queue (post, alarm, event, wait_for_change, upload, download,
    status, info) run one at a time, each for its whole duration: a
    wait_for_change without a time-out holds back the other threads' posts
    until it returns. Waits for actions use the action queue and run beside
    them. Registering an application while another thread waits for
    actions raises RuntimeError: register every application first.

    Ctrl-C: a KeyboardInterrupt that cuts a blocking call short leaves the
    Agent usable. An exchange cut short would leave its late answer in the
    reply queue, so the next call first replaces the handle with a fresh
    one (registering the applications again). A Ctrl-C that lands in the
    instant between a request and the library's wait for its answer takes
    effect when that wait ends, or with the next Ctrl-C (waits for actions
    and for the status look at it every second).

    Texts are sent as UTF-8 and must fit the library's fields (names 127
    bytes, string values 255); a text that would be cut raises ValueError.
    Texts received that are not UTF-8 come back with surrogate escapes.
    An Agent does not survive fork(): the child must not use it.
    """

    def __init__(self, wait: Optional[float] = 90.0, *, reconnect: bool = False,
                 quiet: bool = False) -> None:
        if wait is not None:
            _lib.timeval(wait)  # checks the value
        self._wait = None if wait is None else float(wait)
        self._reconnect = bool(reconnect)
        self._quiet = bool(quiet)
        self._closed = True
        sh = _shared
        if sh.forked:
            raise RuntimeError("eka.Agent cannot be used in a forked child process")
        if self._quiet:
            _diagnostics.acquire_quiet()
        try:
            with sh.state:
                sh.users += 1
            try:
                if sh.handle is None or sh.interrupted or sh.gone:
                    with sh.slot0:
                        if sh.handle is None or sh.interrupted or sh.gone:
                            self._renew_locked()
            except BaseException:
                with sh.state:
                    sh.users -= 1
                    last = sh.users == 0
                if last:
                    _release_handle()
                raise
        except BaseException:
            if self._quiet:
                _diagnostics.release_quiet()
            raise
        self._closed = False

    # ---- life cycle ----

    def close(self) -> None:
        """Stop using the agent handle; the process's last open Agent releases it.

        Waits for calls still running on other threads. Calling it again
        does nothing.
        """
        if self._closed:
            return
        self._closed = True
        sh = _shared
        try:
            with sh.state:
                sh.users -= 1
                last = sh.users == 0
            if last and not sh.forked:
                _release_handle()
        finally:
            if self._quiet:
                _diagnostics.release_quiet()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._closed

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return (f"<eka.Agent {state} wait={self._wait!r} reconnect={self._reconnect} "
                f"quiet={self._quiet}>")

    def reconnect(self) -> None:
        """Replace the process's handle with a fresh one now, and register the applications again.

        Waits for an absent agent as ``wait`` says. Useful after
        :class:`eka.AgentGone` on an Agent made without ``reconnect=True``.
        """
        self._check_open()
        with _shared.slot0:
            self._renew_locked()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("operation on a closed eka.Agent")
        if _shared.forked:
            raise RuntimeError("eka.Agent cannot be used in a forked child process")

    def _ready_handle_locked(self, operation: str) -> int:
        """The handle to use, renewed first where needed; the caller holds slot0."""
        sh = _shared
        if sh.forked:
            raise RuntimeError("eka.Agent cannot be used in a forked child process")
        if sh.gone and not sh.interrupted and not self._reconnect and sh.handle is not None:
            raise _gone_error(operation)
        if sh.handle is None or sh.interrupted or sh.gone:
            self._renew_locked()
        assert sh.handle is not None
        return sh.handle

    def _renew_locked(self) -> None:
        """Get a fresh handle (the caller holds slot0) and register the applications again."""
        sh = _shared
        _exclusive_actions()
        try:
            old, sh.handle = sh.handle, None
            sh.registered.clear()
            if old:
                if not sh.gone and not (_lib.has_stale and lib.eka_handle_stale(old)):
                    _drain_actions(old)
                lib.eka_delete_handle(old)
            sh.interrupted = False
            sh.gone = False
            _wait_for_agent(self._wait)
            handle = _call(lib.eka_gethandle, exchange=False)
            if not handle:
                raise Error(_lib.FAILED, "eka.Agent: the agent gave no handle (-1000)")
            sh.handle = handle
            for app in list(sh.apps):
                mark = _diagnostics.mark()
                rc = _register_now(handle, app)
                if rc != _lib.OK:
                    _log.warning("eka: could not register %r again: %s", app,
                                 _failure(rc, "register", mark, handle))
        finally:
            _release_actions()

    def _enter_slot0(self, operation: str) -> int:
        self._check_open()
        _shared.slot0.acquire()
        try:
            return self._ready_handle_locked(operation)
        except BaseException:
            _shared.slot0.release()
            raise

    # ---- telemetry ----

    def post(self, name: str, value: Value, priority: int = LOW) -> None:
        """Post a data item to the cloud.

        Args:
            name: the item's name (1 to 127 bytes of UTF-8).
            value: a float, int, bool or str (at most 255 bytes). An int is
                sent as the double type; a bool as the bool type.
            priority: eka.LOW, eka.MEDIUM or eka.HIGH.

        Raises:
            eka.Refused: the agent refused the post (code -1010, -1014, -1015).
            eka.AgentGone, eka.Error: the post failed.
            TypeError, ValueError: a bad argument; nothing was sent.
        """
        # The hot path of most programs: the common cases are checked inline
        # and the rest is the library's calls.
        raw_name = _names.get(name) if type(name) is str else None
        if raw_name is None:
            raw_name = _name(name)
        if type(value) is float:
            setter, converted = _set_double, value
        else:
            setter, converted = _data_value(value)
        level = priority if type(priority) is Priority else _priority(priority)
        sh = _shared
        if self._closed or sh.forked:
            self._check_open()
        sh.slot0.acquire()
        try:
            handle = sh.handle
            if handle is None or sh.interrupted or sh.gone:
                handle = self._ready_handle_locked("post")
            mark = _diagnostics.mark()
            obj = _data_create(raw_name)
            if not obj:
                raise _failure(_lib.FAILED, f"post {name!r}", mark, detail="no data item made")
            try:
                rc = setter(obj, b"data", converted)
                if not rc and level != _RESET_PRIORITY:
                    rc = _set_int(obj, b"priority", level)
                if rc:
                    raise _failure(rc, f"post {name!r}", mark)
                try:
                    rc = _post(handle, obj, 0, None)
                    if rc:
                        _check_signals()
                except BaseException:
                    sh.interrupted = True
                    raise
            finally:
                _destroy(obj)
            if rc:
                raise _failure(rc, f"post {name!r}", mark, handle)
        finally:
            sh.slot0.release()

    def alarm(self, name: str, description: str, severity: int = 100, condition: str = "",
              priority: int = LOW) -> None:
        """Send an alarm to the cloud; it is sent active and not acknowledged.

        Args:
            name: the alarm's name (1 to 127 bytes).
            description: its description (at most 127 bytes).
            severity: any 32-bit int; its meaning is the agent's.
            condition: the condition text (at most 255 bytes); "" sends none.
            priority: eka.LOW, eka.MEDIUM or eka.HIGH.

        Raises the same as :meth:`post`.
        """
        raw_name = _name(name)
        raw_description = _text(description, "description", _DESCRIPTION_MAX, empty=True)
        level_severity = _int32(severity, "severity")
        raw_condition = _text(condition, "condition", _CONDITION_MAX, empty=True)
        level = _priority(priority)

        def fill(obj: int) -> int:
            rc = quick.eka_tm_setvalue_string(obj, b"description", raw_description)
            if rc == _lib.OK and raw_condition:
                rc = quick.eka_tm_setvalue_string(obj, b"condition", raw_condition)
            if rc == _lib.OK:
                rc = quick.eka_tm_setvalue_int(obj, b"severity", level_severity)
            if rc == _lib.OK:
                rc = quick.eka_tm_setvalue_int(obj, b"priority", level)
            return rc

        self._post_object(quick.eka_alarm_create, raw_name, fill, f"alarm {name!r}")

    def event(self, name: str, description: str, priority: int = LOW) -> None:
        """Send an event to the cloud.

        Args:
            name: the event's name (1 to 127 bytes).
            description: its description (at most 127 bytes).
            priority: eka.LOW, eka.MEDIUM or eka.HIGH.

        Raises the same as :meth:`post`.
        """
        raw_name = _name(name)
        raw_description = _text(description, "description", _DESCRIPTION_MAX, empty=True)
        level = _priority(priority)

        def fill(obj: int) -> int:
            rc = quick.eka_tm_setvalue_string(obj, b"description", raw_description)
            if rc == _lib.OK:
                rc = quick.eka_tm_setvalue_int(obj, b"priority", level)
            return rc

        self._post_object(quick.eka_event_create, raw_name, fill, f"event {name!r}")

    def _post_object(self, create: Callable[[bytes], int], raw_name: bytes,
                     fill: Callable[[int], int], operation: str) -> None:
        handle = self._enter_slot0(operation)
        try:
            mark = _diagnostics.mark()
            obj = create(raw_name)
            if not obj:
                raise _failure(_lib.FAILED, operation, mark, detail="no object made")
            try:
                rc = fill(obj)
                if rc != _lib.OK:
                    raise _failure(rc, operation, mark)
                rc = _call(lib.eka_tm_post, handle, obj, 0, None)
            finally:
                quick.eka_tm_destroy(obj)
            if rc != _lib.OK:
                raise _failure(rc, operation, mark, handle)
        finally:
            _shared.slot0.release()

    def wait_for_change(self, name: str, timeout: Optional[float] = None) -> Union[float, bool, str]:
        """Wait for the cloud's next change of a data item and return its new value.

        Args:
            name: the item's name (1 to 127 bytes).
            timeout: seconds (float) to wait; None waits without limit. As in
                libeka, the time-out serves each step of the exchange (the
                request, the agent's answer, the wait for the change); without
                one the request and the answer wait 10 s each.

        Returns:
            The value as float, bool or str, by the type that the cloud set.

        Raises:
            eka.Timeout: no change came in time (code -1016).
            eka.AgentGone, eka.Error: the subscription failed; the agent's
                refusal carries the agent's own result as the code.
        """
        raw_name = _name(name)
        tv = _lib.timeval(timeout)
        handle = self._enter_slot0("wait_for_change")
        try:
            mark = _diagnostics.mark()
            obj = quick.eka_data_create(raw_name)
            if not obj:
                raise _failure(_lib.FAILED, f"wait_for_change {name!r}", mark, detail="no data item made")
            try:
                rc = _call(lib.eka_tm_subscribe, handle, obj, raw_name,
                           None if tv is None else ctypes.byref(tv))
                if rc != _lib.OK:
                    raise _failure(rc, f"wait_for_change {name!r}", mark, handle)
                return _read_value(obj, name)
            finally:
                quick.eka_tm_destroy(obj)
        finally:
            _shared.slot0.release()

    # ---- actions ----

    def register(self, app: str) -> None:
        """Register an application, so that the cloud can invoke it as a remote action.

        :meth:`wait_action` registers on first use; call this first when
        several threads will wait for actions. Registering again does
        nothing. Invocations are kept from the registration on.

        Raises:
            RuntimeError: another thread waits for actions now.
            eka.Error: the agent refused (its result is the code), or the
                exchange failed; eka.AgentGone when the agent went away.
            TypeError, ValueError: a bad name (1 to 31 bytes).
        """
        raw = _text(app, "app", _APP_MAX)
        self._check_open()
        self._register(app, raw)

    def _register(self, app: str, raw: bytes) -> None:
        sh = _shared
        me = threading.get_ident()
        while True:
            with sh.actions:
                renew = sh.handle is None or sh.interrupted or sh.gone
                if not renew:
                    if app in sh.registered:
                        return
                    if any(n > 0 for t, n in sh.waiting.items() if t != me):
                        raise RuntimeError(
                            f"cannot register {app!r} while another thread waits for actions: "
                            "register every application (Agent.register) before threads wait")
                    if sh.action_busy is not None:
                        sh.actions.wait()
                        continue
                    sh.action_busy = "register"
                    handle = sh.handle
                    assert handle is not None
                    new = app not in sh.apps
                    kept = sh.apps.setdefault(app, collections.deque())
            if renew:
                with sh.slot0:
                    self._ready_handle_locked(f"register {app!r}")
                continue
            rc = _lib.FAILED
            mark = _diagnostics.mark()
            try:
                rc = _call(lib.eka_reg_app_ex_handler, handle, _action_callback, raw)
            finally:
                with sh.actions:
                    if rc == _lib.OK:
                        sh.registered.add(app)
                    elif new and not kept and sh.apps.get(app) is kept:
                        del sh.apps[app]
                    sh.action_busy = None
                    sh.actions.notify_all()
            if rc != _lib.OK:
                raise _failure(rc, f"register {app!r}", mark, handle)
            return

    def wait_action(self, app: str, timeout: Optional[float] = None) -> Action:
        """Wait for the cloud's next invocation of an application and return it.

        Registers ``app`` on first use. An invocation of another application
        that this process registered is kept, in order, for that
        application's own call.

        Args:
            app: the application's name (1 to 31 bytes).
            timeout: seconds to wait; None waits without limit.

        Raises:
            eka.Timeout: no invocation came in time.
            RuntimeError: ``app`` needs registering while another thread waits
                for actions.
            eka.AgentGone, eka.Error: the wait or the registration failed.
        """
        raw = _text(app, "app", _APP_MAX)
        deadline = _deadline(timeout)
        self._check_open()
        sh = _shared
        me = threading.get_ident()
        with sh.actions:
            sh.waiting[me] += 1
        try:
            self._register(app, raw)
            while True:
                self._check_open()
                with sh.actions:
                    kept = sh.apps.get(app)
                    if kept:
                        return Action(app, kept.popleft())
                    left = _left(deadline)
                    if left is not None and left <= 0:
                        raise Timeout(_lib.TIMED_OUT, f"wait_action {app!r}: timed out (-1016)")
                    ready = not (sh.handle is None or sh.interrupted or sh.gone) and app in sh.registered
                    if ready and (sh.action_busy is not None or sh.exclusive_pending):
                        sh.actions.wait(_SLICE if left is None else min(_SLICE, left))
                        continue
                    if ready:
                        sh.action_busy = "wait"
                        handle = sh.handle
                if not ready:
                    self._register(app, raw)
                    continue
                slice_ = _lib.timeval(_SLICE if left is None else min(_SLICE, left))
                _action_tls.foreign = None
                _action_tls.error = None
                mark = _diagnostics.mark()
                try:
                    rc = _call(lib.eka_action_wait, handle, ctypes.byref(slice_), exchange=False)
                finally:
                    _release_actions()
                error = getattr(_action_tls, "error", None)
                if error is not None:
                    _action_tls.error = None
                    if not isinstance(error, Exception):
                        raise error
                    raise Error(_lib.FAILED, f"wait_action {app!r}: the action handler failed: "
                                             f"{error!r} (-1000)") from error
                foreign = getattr(_action_tls, "foreign", None)
                if foreign is not None:
                    _log.warning("eka: refused an invocation of %r, which this process did not register",
                                 foreign)
                    continue
                if rc == _lib.TIMED_OUT and _agent_went_away(handle):
                    sh.gone = True
                    raise _gone_error(f"wait_action {app!r}")
                if rc in (_lib.OK, _lib.TIMED_OUT):
                    continue
                raise _failure(rc, f"wait_action {app!r}", mark, handle)
        finally:
            with sh.actions:
                sh.waiting[me] -= 1
                if not sh.waiting[me]:
                    del sh.waiting[me]

    def actions(self, app: str) -> Iterator[Action]:
        """Iterate over the invocations of an application, without end::

            for action in agent.actions("reboot"):
                print(action.args)

        Each step is :meth:`wait_action` without a time-out. With
        ``reconnect=True`` the iteration carries on after the agent went
        away (once a new agent is there); otherwise AgentGone ends it.
        """
        _text(app, "app", _APP_MAX)
        while True:
            try:
                action = self.wait_action(app)
            except AgentGone:
                if not self._reconnect:
                    raise
                _log.warning("eka: the agent went away; waiting for actions of %r again", app)
                continue
            yield action

    # ---- files ----

    def upload(self, path: StrPath, timeout: Optional[float] = None, extra: str = "") -> None:
        """Have the agent upload a local file to the cloud, and wait until it reports the upload.

        Args:
            path: the file (at most 256 bytes); it must exist, be readable
                and not be a directory.
            timeout: seconds for each step, as in :meth:`wait_for_change`;
                None: 30 s for the request and the answer, no limit for the
                completion.
            extra: a text for the agent (at most 127 bytes).

        Raises:
            FileNotFoundError, IsADirectoryError: before anything is sent.
            eka.Timeout, eka.AgentGone, eka.Error: the transfer failed.
        """
        raw_path = _path(path, "path", _PATH_MAX)
        raw_extra = _text(extra, "extra", _EXTRA_MAX, empty=True)
        tv = _lib.timeval(timeout)
        if os.path.isdir(raw_path):
            raise IsADirectoryError(21, "cannot upload a directory", os.fsdecode(raw_path))
        os.stat(raw_path)  # FileNotFoundError, PermissionError
        handle = self._enter_slot0("upload")
        try:
            mark = _diagnostics.mark()
            rc = _call(lib.eka_file_upload_ex, handle, raw_path, raw_extra or None,
                       None if tv is None else ctypes.byref(tv))
            if rc != _lib.OK:
                raise _failure(rc, f"upload {os.fsdecode(raw_path)!r}", mark, handle)
        finally:
            _shared.slot0.release()

    def download(self, name: str, directory: StrPath, timeout: Optional[float] = None) -> pathlib.Path:
        """Have the agent download a file from the cloud into a directory, and wait for it.

        Args:
            name: the cloud's file name (1 to 127 bytes, no "/").
            directory: an existing directory that its owner may write (at
                most 256 bytes).
            timeout: seconds for each step, as in :meth:`upload`.

        Returns:
            The path of the received file: ``directory / name``.

        Raises:
            FileNotFoundError, NotADirectoryError: before anything is sent.
            eka.Timeout, eka.AgentGone, eka.Error: the transfer failed.
        """
        raw_name = _text(name, "name", _FILE_NAME_MAX)
        if b"/" in raw_name or raw_name in (b".", b".."):
            raise ValueError(f"name must be a file name, not {name!r}")
        raw_dir = _path(directory, "directory", _DIRECTORY_MAX)
        tv = _lib.timeval(timeout)
        if not os.path.isdir(raw_dir):
            os.stat(raw_dir)  # FileNotFoundError
            raise NotADirectoryError(20, "not a directory", os.fsdecode(raw_dir))
        handle = self._enter_slot0("download")
        try:
            mark = _diagnostics.mark()
            rc = _call(lib.eka_file_download, handle, raw_name, raw_dir,
                       None if tv is None else ctypes.byref(tv))
            if rc != _lib.OK:
                raise _failure(rc, f"download {name!r}", mark, handle)
        finally:
            _shared.slot0.release()
        return pathlib.Path(os.fsdecode(raw_dir)) / name

    # ---- agent ----

    def status(self, timeout: Optional[float] = None) -> str:
        """The agent's status text.

        Args:
            timeout: seconds to wait for the agent's answer; None waits
                without limit (while the agent is there).

        Raises:
            eka.Error: the agent answered with a non-zero result (the code;
                the message carries the text), or the exchange failed.
            eka.Timeout: no answer in time; the next call uses a fresh handle,
                since the late answer would meet the next request.
            eka.AgentGone: the agent went away.
        """
        deadline = _deadline(timeout)
        handle = self._enter_slot0("status")
        try:
            return self._status_locked(handle, deadline)
        finally:
            _shared.slot0.release()

    def _status_locked(self, handle: int, deadline: Optional[float]) -> str:
        sh = _shared
        if _lib.has_stale and lib.eka_handle_stale(handle):
            sh.gone = True
            raise _gone_error("status")
        record = _lib.AgentHandle.from_address(handle)
        agent_queue = _as_int32(record.agent_queue)
        reply_queue = _as_int32(record.slots[0].queue)
        msg = ctypes.create_string_buffer(_lib.MSG_SIZE)
        _INT32.pack_into(msg, 0, _STATUS_REQUEST)
        _INT64.pack_into(msg, 40, record.slots[0].client_id)
        mark = _diagnostics.mark()

        def send(tv: _lib.Timeval) -> int:
            return lib.eka_msg_send(agent_queue, msg, _lib.MSG_SIZE, 0, ctypes.byref(tv))

        def receive(tv: _lib.Timeval) -> int:
            return lib.eka_msg_receive(reply_queue, msg, _lib.MSG_SIZE, None, ctypes.byref(tv))

        try:
            rc = _sliced(send, deadline, agent_queue)
            if rc == _lib.OK:
                rc = _sliced(receive, deadline, agent_queue)
                if rc != _lib.OK:
                    sh.interrupted = True  # the answer may still come
        except BaseException:
            sh.interrupted = True
            raise
        if rc is _GONE:
            sh.gone = True
            raise _gone_error("status")
        if rc != _lib.OK:
            raise _failure(rc, "status", mark, handle)
        kind = _INT32.unpack_from(msg, 0)[0]
        if kind != _STATUS_RESPONSE:
            raise Error(_lib.FAILED, f"status: the agent answered with message type {kind} (-1000)")
        result = _INT32.unpack_from(msg, 4)[0]
        text = msg.raw[_STATUS_TEXT_OFFSET:].split(b"\0", 1)[0].decode(_ENCODING, "replace")
        if result != _lib.OK:
            raise Error(result, f"status: the agent answered {result}: {text!r} ({result})")
        return text

    def info(self) -> Tuple[int, int, int, int]:
        """The four values that the agent hands out (their meaning is the agent's)."""
        handle = self._enter_slot0("info")
        try:
            mark = _diagnostics.mark()
            info = _lib.AgentInfo()
            rc = _call(lib.eka_getinfo, handle, ctypes.byref(info))
            if rc != _lib.OK:
                raise _failure(rc, "info", mark, handle)
            a, b, c, d = info.values
            return (a, b, c, d)
        finally:
            _shared.slot0.release()


_GONE = object()


def _sliced(step: Callable[[_lib.Timeval], int], deadline: Optional[float], agent_queue: int) -> object:
    """Run a queue step in slices until it is done, the deadline passes or the agent went away."""
    while True:
        left = _left(deadline)
        if left is not None and left <= 0:
            return _lib.TIMED_OUT
        tv = _lib.timeval(_SLICE if left is None else min(_SLICE, left))
        rc = step(tv)  # type: ignore[arg-type]
        _check_signals()
        if rc != _lib.TIMED_OUT:
            return rc
        if _lib.agent_queue_replaced(agent_queue):
            return _GONE


def _agent_went_away(handle: int) -> bool:
    """Whether the handle's agent went away, as the library saw it or as its queue shows.

    A wait that the binding cuts into slices must look itself: each slice
    ends before the library's own look at the agent's queue.
    """
    if _lib.has_stale and lib.eka_handle_stale(handle):
        return True
    return _lib.agent_queue_replaced(_as_int32(_lib.AgentHandle.from_address(handle).agent_queue))


def _read_value(obj: int, name: str) -> Union[float, bool, str]:
    kind = ctypes.c_int32(-1)
    if quick.eka_tm_getvalue_int(obj, b"datatype", ctypes.byref(kind)) == _lib.OK:
        if kind.value == _lib.TM_DOUBLE:
            number = ctypes.c_double()
            if quick.eka_tm_getvalue_double(obj, b"data", ctypes.byref(number)) == _lib.OK:
                return number.value
        elif kind.value == _lib.TM_BOOL:
            flag = ctypes.c_bool()
            if quick.eka_tm_getvalue_bool(obj, b"data", ctypes.byref(flag)) == _lib.OK:
                return flag.value
        elif kind.value == _lib.TM_STRING:
            text = ctypes.c_void_p()
            if quick.eka_tm_getvalue_string(obj, b"data", ctypes.byref(text)) == _lib.OK and text.value:
                return _decode(ctypes.string_at(text.value))
    raise Error(_lib.FAILED, f"wait_for_change {name!r}: the agent sent a value of unknown type "
                             f"{kind.value} (-1000)")


def _at_exit() -> None:
    # Calls still blocked on other threads keep the handle: it is deleted
    # only when the queues are free within a short wait.
    sh = _shared
    if not sh.forked and sh.handle:
        with sh.state:
            sh.users = 0
        _release_handle(timeout=2.0)
    _diagnostics.reset()


def _after_fork_in_child() -> None:
    # The handle's queues belong to the parent: the child forgets them
    # without removing anything, and refuses further use.
    _shared.__init__()  # type: ignore[misc]
    _shared.forked = True
    _diagnostics.after_fork()


atexit.register(_at_exit)
os.register_at_fork(after_in_child=_after_fork_in_child)

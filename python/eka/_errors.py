"""The exceptions of the binding and the mapping of result codes to them."""

from __future__ import annotations

from typing import Optional, Sequence

from . import _lib

_MEANING = {
    _lib.FAILED: "failed",
    _lib.TM_REFUSED: "the agent refused the post (status 3)",
    _lib.BAD_PARAM: "bad parameter",
    _lib.NO_HANDLE: "missing agent handle",
    _lib.EXISTS: "a queue or channel of that name already exists",
    _lib.TM_REJECTED: "the agent refused the post (status 36)",
    _lib.TM_DENIED: "the agent refused the post (status -1015)",
    _lib.TIMED_OUT: "timed out",
}


class Error(Exception):
    """A call of libeka failed.

    Attributes:
        code: the library's result code (negative), or the agent's own
            non-zero result where the agent refused a request.

    The message names the operation and, when the Agent was made with
    ``quiet=True``, carries the diagnostic lines that the library printed
    during the call. Codes: -1000 general failure, -1010, -1014 and -1015
    the agent's refusals of a post (:class:`Refused`), -1011 bad parameter,
    -1012 missing handle, -1013 a queue or channel of that name exists,
    -1016 timed out (:class:`Timeout`).
    """

    code: int

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


class Timeout(Error, TimeoutError):
    """A wait ran out of time (code -1016, or waiting for an absent agent)."""


class AgentGone(Error, ConnectionError):
    """The agent went away (code -1000): its request queue was removed or replaced.

    The handle is stale. An Agent made with ``reconnect=True`` gets a fresh
    handle on its next call; otherwise every call raises this until
    :meth:`eka.Agent.reconnect` is called.
    """


class Refused(Error):
    """The agent refused a post: code -1010 (status 3), -1014 (status 36) or -1015."""


REFUSALS = frozenset((_lib.TM_REFUSED, _lib.TM_REJECTED, _lib.TM_DENIED))


def describe(code: int) -> str:
    """The meaning of a result code in words."""
    return _MEANING.get(code, f"the agent answered {code}")


def error_for(code: int, operation: str, lines: Sequence[str] = (), gone: bool = False,
              detail: Optional[str] = None) -> Error:
    """The exception for a failed call: its class by the code and by whether the agent went away."""
    text = detail if detail is not None else describe(code)
    if lines:
        text += ": " + " | ".join(lines)
    message = f"{operation}: {text} ({code})"
    if gone:
        return AgentGone(code, message)
    if code == _lib.TIMED_OUT:
        return Timeout(code, message)
    if code in REFUSALS:
        return Refused(code, message)
    return Error(code, message)

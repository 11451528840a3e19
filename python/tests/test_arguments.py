"""Bad arguments raise ValueError or TypeError, and nothing is sent."""

from __future__ import annotations

import math

import pytest

import eka

CASES = [
    # (what, call, exception)
    ("empty name", lambda a, d: a.post("", 1.0), ValueError),
    ("name not str", lambda a, d: a.post(b"x", 1.0), TypeError),
    ("name too long", lambda a, d: a.post("n" * 128, 1.0), ValueError),
    ("name too long in UTF-8", lambda a, d: a.post("é" * 64, 1.0), ValueError),
    ("NUL in name", lambda a, d: a.post("a\0b", 1.0), ValueError),
    ("value None", lambda a, d: a.post("x", None), TypeError),
    ("value bytes", lambda a, d: a.post("x", b"1"), TypeError),
    ("value list", lambda a, d: a.post("x", [1]), TypeError),
    ("value str too long", lambda a, d: a.post("x", "v" * 256), ValueError),
    ("int beyond a double", lambda a, d: a.post("x", 10 ** 400), ValueError),
    ("priority 3", lambda a, d: a.post("x", 1.0, priority=3), ValueError),
    ("priority text", lambda a, d: a.post("x", 1.0, priority="high"), TypeError),
    ("priority bool", lambda a, d: a.post("x", 1.0, priority=True), TypeError),
    ("alarm severity beyond 32 bits", lambda a, d: a.alarm("x", "d", severity=1 << 31), ValueError),
    ("alarm description too long", lambda a, d: a.alarm("x", "d" * 128), ValueError),
    ("alarm condition too long", lambda a, d: a.alarm("x", "d", condition="c" * 256), ValueError),
    ("event empty name", lambda a, d: a.event("", "d"), ValueError),
    ("negative time-out", lambda a, d: a.wait_for_change("x", timeout=-1), ValueError),
    ("NaN time-out", lambda a, d: a.wait_for_change("x", timeout=math.nan), ValueError),
    ("time-out text", lambda a, d: a.wait_for_change("x", timeout="1"), TypeError),
    ("app too long", lambda a, d: a.wait_action("a" * 32, timeout=1), ValueError),
    ("app empty", lambda a, d: a.register(""), ValueError),
    ("upload missing file", lambda a, d: a.upload(d / "missing"), FileNotFoundError),
    ("upload a directory", lambda a, d: a.upload(d), IsADirectoryError),
    ("upload extra too long", lambda a, d: a.upload(d / "f", extra="e" * 128), ValueError),
    ("download name with slash", lambda a, d: a.download("a/b", d), ValueError),
    ("download into a missing directory", lambda a, d: a.download("f", d / "missing"), FileNotFoundError),
    ("download into a file", lambda a, d: a.download("f", d / "f"), NotADirectoryError),
    ("download directory too long", lambda a, d: a.download("f", "/" + "d" * 256), ValueError),
    ("status time-out negative", lambda a, d: a.status(timeout=-0.5), ValueError),
]


@pytest.mark.parametrize("call, exception", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_arguments_send_nothing(agent, sim, tmp_path, call, exception):
    (tmp_path / "f").write_text("content")
    with pytest.raises(exception):
        call(agent, tmp_path)
    assert [m["type"] for m in sim.journal()] == ["APP_HANDLE_REQUEST"]


@pytest.mark.parametrize("kwargs, exception", [
    ({"wait": -1}, ValueError),
    ({"wait": "soon"}, TypeError),
])
def test_bad_agent_arguments(kwargs, exception):
    with pytest.raises(exception):
        eka.Agent(**kwargs)

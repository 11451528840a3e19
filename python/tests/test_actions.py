"""Registering applications and waiting for the cloud's invocations."""

from __future__ import annotations

import threading

import pytest

import eka
from eka import _agent, _lib
from conftest import in_thread


def test_wait_action_registers_and_returns_the_invocation(agent, sim):
    waiting = in_thread(lambda: agent.wait_action("app", timeout=10))
    sim.wait("APP_ACTION_REGISTRATION_REQUEST")
    sim.ctl("action", "app", "hello", "world")
    action = waiting.get()
    assert action == eka.Action(app="app", args="hello world")
    assert (action.app, action.args) == ("app", "hello world")
    (reg,) = sim.journal("APP_ACTION_REGISTRATION_REQUEST")
    assert reg["app_name"] == "app"


def test_invocations_of_another_application_are_kept_in_order(agent, sim):
    agent.register("first")
    agent.register("second")
    agent.register("second")  # again: nothing is sent
    assert len(sim.journal("APP_ACTION_REGISTRATION_REQUEST")) == 2
    for app, args in [("second", "1"), ("second", "2"), ("first", "x"), ("second", "3")]:
        sim.ctl("action", app, args)
    sim.wait("APP_ACTION_REGISTRATION_REQUEST")  # the invocations are queued by now
    assert agent.wait_action("first", timeout=10).args == "x"
    assert [agent.wait_action("second", timeout=10).args for _ in range(3)] == ["1", "2", "3"]


def test_actions_iterates_over_invocations(agent, sim):
    agent.register("loop")
    for n in range(3):
        sim.ctl("action", "loop", f"call {n}")
    got = []
    for action in agent.actions("loop"):
        got.append(action.args)
        if len(got) == 3:
            break
    assert got == ["call 0", "call 1", "call 2"]


def test_wait_action_times_out(agent, sim):
    with pytest.raises(eka.Timeout) as caught:
        agent.wait_action("quiet", timeout=0.3)
    assert caught.value.code == -1016


def test_refused_registration(agent, sim):
    sim.ctl("refuse-register", "nope", -5)
    with pytest.raises(eka.Error) as caught:
        agent.register("nope")
    assert caught.value.code == -5
    with pytest.raises(eka.Error):
        agent.wait_action("nope", timeout=1)


def test_registering_while_another_thread_waits_raises(agent, sim, monkeypatch):
    agent.register("busy")
    in_wait = threading.Event()
    real_wait = _lib.lib.eka_action_wait

    def wait(*args):
        in_wait.set()
        return real_wait(*args)

    monkeypatch.setattr(_lib.lib, "eka_action_wait", wait)
    waiting = in_thread(lambda: agent.wait_action("busy", timeout=10))
    assert in_wait.wait(10)
    with pytest.raises(RuntimeError):
        agent.register("late")
    sim.ctl("action", "busy", "done")
    assert waiting.get().args == "done"
    agent.register("late")  # once no one waits


def test_an_exception_in_the_handler_is_not_read_as_success(agent, sim, monkeypatch):
    class Broken(list):
        def append(self, item):
            raise MemoryError("no room")

        def __bool__(self):
            return False

    agent.register("fragile")
    monkeypatch.setitem(_agent._shared.apps, "fragile", Broken())
    sim.ctl("action", "fragile", "x")
    with pytest.raises(eka.Error) as caught:
        agent.wait_action("fragile", timeout=10)
    assert caught.value.code == -1000
    assert isinstance(caught.value.__cause__, MemoryError)


def test_invocation_of_an_application_not_registered_here_is_refused(agent, sim):
    agent.register("mine")
    callback = sim.journal("APP_ACTION_REGISTRATION_REQUEST")[0]["callback"]
    sim.ctl("action-raw", "mine", callback, "theirs", "args")
    sim.ctl("action", "mine", "ok")
    assert agent.wait_action("mine", timeout=10).args == "ok"

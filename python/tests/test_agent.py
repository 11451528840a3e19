"""The shared handle, status and information, diagnostics, threads, Ctrl-C,
and an agent that goes away."""

from __future__ import annotations

import itertools
import logging
import os
import signal
import threading

import pytest

import eka
from eka import _agent, _lib
from conftest import STATE_ROOT, Sim, flush_c_stdout, in_thread, my_queues

needs_stale = pytest.mark.skipif(
    not _lib.has_stale, reason="this libeka lacks eka_handle_stale: an agent that went away "
                               "cannot be told from a failure")


def test_version_is_the_projects():
    assert eka.__version__ == os.environ.get("RUDIDU_VERSION", eka.__version__)


def test_every_agent_shares_the_one_handle(sim):
    with eka.Agent() as first:
        second = eka.Agent()
        first.post("a", 1.0)
        second.post("b", 2.0)
        assert len(sim.journal("APP_HANDLE_REQUEST")) == 1
        second.close()
        second.close()  # again: nothing
        assert second.closed
        with pytest.raises(ValueError):
            second.post("c", 3.0)
        first.post("d", 4.0)  # still open
        assert my_queues() != []
    sim.wait("APP_REPLY_QUEUE_DELETE_REQUEST")
    assert my_queues() == []


def test_status_and_info(agent, sim):
    sim.ctl("status-text", "all", "good")
    sim.ctl("info", 5, 6, 7, -8)
    assert agent.status() == "all good"
    assert agent.info() == (5, 6, 7, -8)
    sim.ctl("status-result", -1000)
    with pytest.raises(eka.Error) as caught:
        agent.status(timeout=5)
    assert caught.value.code == -1000 and "all good" in str(caught.value)


def test_status_times_out_and_the_next_call_uses_a_fresh_handle(agent, sim):
    sim.ctl("mute", "APP_STATUS_REQUEST")
    with pytest.raises(eka.Timeout):
        agent.status(timeout=0.3)
    sim.ctl("unmute", "APP_STATUS_REQUEST")
    assert agent.status(timeout=5)
    assert len(sim.journal("APP_HANDLE_REQUEST")) == 2


def test_waits_for_an_absent_agent(monkeypatch):
    with pytest.raises(eka.Timeout):
        eka.Agent(wait=0.2)
    # The simulator starts once the Agent has seen that it is absent.
    late = Sim(STATE_ROOT / "late")
    seen_absent = threading.Event()
    real = _lib.agent_queue_present

    def watched() -> bool:
        present = real()
        if not present:
            seen_absent.set()
        return present

    monkeypatch.setattr(_lib, "agent_queue_present", watched)
    starter = in_thread(lambda: (seen_absent.wait(10), late.start()))
    try:
        with eka.Agent(wait=20) as agent:
            agent.post("x", 1.0)
        starter.get()
        assert seen_absent.is_set()
    finally:
        late.stop()


@pytest.mark.parametrize("quiet", [False, True])
def test_diagnostics_go_to_stdout_or_to_logging(sim, capfd, caplog, quiet):
    caplog.set_level(logging.WARNING, logger="eka")
    with eka.Agent(quiet=quiet) as agent:
        with pytest.raises(eka.Timeout) as caught:
            agent.wait_for_change("never", timeout=0.5)
        flush_c_stdout()
    out = capfd.readouterr().out
    logged = [r.getMessage() for r in caplog.records if r.name == "eka"]
    line = "eka_tm_subscribe: timed out "
    if quiet:
        assert line not in out
        assert line in logged
        assert line in str(caught.value)
    else:
        assert line + "\n" in out
        assert logged == []


def test_quiet_is_safe_with_threads(sim, caplog):
    caplog.set_level(logging.WARNING, logger="eka")
    with eka.Agent(quiet=True) as agent:
        def fail_often(n):
            for _ in range(2):
                with pytest.raises(eka.Timeout) as caught:
                    agent.wait_for_change(f"never{n}", timeout=0.25)
                assert "eka_tm_subscribe: " in str(caught.value)
        workers = [in_thread(lambda n=n: fail_often(n)) for n in range(4)]
        for w in workers:
            w.get(30)
    lines = [r.getMessage() for r in caplog.records if r.name == "eka"]
    assert len(lines) >= 8
    assert all(line.startswith("eka_tm_subscribe: ") for line in lines), lines


def test_exchanges_of_several_threads_do_not_mix(agent, sim):
    # Replies are matched only by queue and type: unserialised, a thread
    # would take another's reply and fail on its type.
    sim.ctl("status-text", "fine")

    def work(n):
        for i in range(25):
            agent.post(f"t{n}", float(i))
            assert agent.status() == "fine"
            assert agent.info() == (1, 2, 3, 4)
    workers = [in_thread(lambda n=n: work(n)) for n in range(4)]
    for w in workers:
        w.get(60)
    assert len(sim.journal("APP_TM_POST_DATA_REQUEST")) == 100


@pytest.mark.parametrize("call, request_type", [
    (lambda a: a.post("stuck", 1.0), "APP_TM_POST_DATA_REQUEST"),
    (lambda a: a.status(), "APP_STATUS_REQUEST"),
    (lambda a: a.info(), "APP_INFO_REQUEST"),
])
def test_ctrl_c_leaves_the_agent_usable(agent, sim, call, request_type):
    sim.ctl("mute", request_type)
    main = threading.get_ident()
    returned = threading.Event()

    def interrupt():
        sim.wait(request_type)
        # Pressed again until the call ends: a signal that lands after the
        # request went out but before the library waits for the answer only
        # takes effect with the next one (or when the wait ends).
        for _ in range(100):
            signal.pthread_kill(main, signal.SIGINT)
            if returned.wait(0.1):
                return

    def first_only(signum, frame):
        if not returned.is_set():
            returned.set()
            raise KeyboardInterrupt

    default = signal.signal(signal.SIGINT, first_only)
    try:
        interrupter = in_thread(interrupt)
        with pytest.raises(KeyboardInterrupt):
            call(agent)
        returned.set()
        interrupter.get()
    finally:
        signal.signal(signal.SIGINT, default)
    sim.ctl("unmute", request_type)
    call(agent)
    # The late answer could only have met the next request: a fresh handle
    # carried it, and the old one was given back.
    types = [m["type"] for m in sim.journal()]
    assert types.count("APP_HANDLE_REQUEST") == 2
    assert "APP_REPLY_QUEUE_DELETE_REQUEST" in types


def test_ctrl_c_during_an_action_wait_keeps_the_handle(agent, sim, monkeypatch):
    agent.register("app")
    main = threading.get_ident()
    waiting = threading.Event()
    real_wait = _lib.lib.eka_action_wait

    def wait(*args):
        waiting.set()
        return real_wait(*args)

    monkeypatch.setattr(_lib.lib, "eka_action_wait", wait)
    interrupter = in_thread(lambda: (waiting.wait(10), signal.pthread_kill(main, signal.SIGINT)))
    with pytest.raises(KeyboardInterrupt):
        agent.wait_action("app")
    interrupter.get()
    monkeypatch.undo()
    sim.ctl("action", "app", "after")
    assert agent.wait_action("app", timeout=10).args == "after"
    assert len(sim.journal("APP_HANDLE_REQUEST")) == 1


@needs_stale
def test_agent_gone_without_reconnect(sim):
    with eka.Agent() as agent:
        agent.post("x", 1.0)
        sim.stop()
        for _ in range(2):
            with pytest.raises(eka.AgentGone) as caught:
                agent.post("x", 2.0)
            assert caught.value.code == -1000
            assert isinstance(caught.value, ConnectionError)
        sim.start()
        agent.reconnect()
        agent.post("x", 3.0)


@needs_stale
def test_reconnect_gets_a_fresh_handle_and_registers_again(sim):
    with eka.Agent(reconnect=True, wait=10) as agent:
        agent.register("app")
        sim.stop()
        with pytest.raises(eka.AgentGone):
            agent.post("x", 1.0)
        sim.start()
        agent.post("x", 2.0)
        assert sim.journal("APP_ACTION_REGISTRATION_REQUEST")[-1]["app_name"] == "app"
        sim.ctl("action", "app", "again")
        assert agent.wait_action("app", timeout=10).args == "again"


@needs_stale
def test_actions_carry_on_over_a_new_agent_with_reconnect(sim):
    with eka.Agent(reconnect=True, wait=10) as agent:
        agent.register("app")
        got = in_thread(lambda: [a.args for a in itertools.islice(agent.actions("app"), 2)])
        sim.ctl("action", "app", "one")
        sim.stop()
        sim.start()
        sim.wait("APP_ACTION_REGISTRATION_REQUEST")
        sim.ctl("action", "app", "two")
        assert got.get() == ["one", "two"]

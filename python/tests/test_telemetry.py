"""Posting data items, alarms and events; waiting for the cloud's changes."""

from __future__ import annotations

import pytest

import eka
from conftest import in_thread


@pytest.mark.parametrize("value, datatype, sent", [
    (21.5, "double", 21.5),
    (7, "double", 7),          # an int goes as the double type
    (True, "bool", True),      # a bool is not taken for an int
    (False, "bool", False),
    ("hello wörld", "string", "hello wörld"),
    ("", "string", ""),
    ("x" * 255, "string", "x" * 255),
])
def test_post_sends_the_value_with_its_type(agent, sim, value, datatype, sent):
    agent.post("item", value, priority=eka.HIGH)
    (msg,) = sim.journal("APP_TM_POST_DATA_REQUEST")
    assert msg["object"]["name"] == "item"
    assert msg["object"]["datatype"] == datatype
    assert msg["object"]["value"] == sent
    assert msg["priority"] == msg["object"]["priority"] == 2


@pytest.mark.parametrize("priority, sent", [(None, 0), (eka.LOW, 0), (eka.MEDIUM, 1), (eka.HIGH, 2)])
def test_priority_defaults_to_low(agent, sim, priority, sent):
    if priority is None:
        agent.post("p", 1.0)
    else:
        agent.post("p", 1.0, priority=priority)
    assert sim.journal("APP_TM_POST_DATA_REQUEST")[0]["priority"] == sent


def test_alarm_and_event_carry_their_fields(agent, sim):
    agent.alarm("overheat", "too hot", severity=5, condition="t > 90", priority=eka.MEDIUM)
    agent.alarm("plain", "no condition")
    agent.event("boot", "started", priority=eka.HIGH)
    first, second = (m["object"] for m in sim.journal("APP_TM_POST_ALARM_REQUEST"))
    assert (first["name"], first["description"], first["severity"], first["condition"],
            first["priority"], first["active"], first["ack"]) == \
        ("overheat", "too hot", 5, "t > 90", 1, 1, 0)
    assert (second["severity"], second["condition"], second["priority"]) == (100, "", 0)
    (event,) = (m["object"] for m in sim.journal("APP_TM_POST_EVENT_REQUEST"))
    assert (event["name"], event["description"], event["priority"]) == ("boot", "started", 2)


@pytest.mark.parametrize("status, code", [(3, -1010), (36, -1014), (-1015, -1015)])
def test_refused_posts_raise_refused_with_the_code(agent, sim, status, code):
    sim.ctl("verdict", "item", status)
    for post in (lambda: agent.post("item", 1.0), lambda: agent.alarm("item", "d"),
                 lambda: agent.event("item", "d")):
        with pytest.raises(eka.Refused) as caught:
            post()
        assert caught.value.code == code
    agent.post("other", 1.0)  # the handle is still good


def test_other_post_failures_are_plain_errors(agent, sim):
    sim.ctl("verdict", "item", 1)
    with pytest.raises(eka.Error) as caught:
        agent.post("item", 1.0)
    assert type(caught.value) is eka.Error
    assert caught.value.code == -1000


@pytest.mark.parametrize("kind, text, expected", [
    ("double", "30.25", 30.25),
    ("bool", "true", True),
    ("string", "set by the cloud", "set by the cloud"),
])
def test_wait_for_change_returns_the_clouds_value(agent, sim, kind, text, expected):
    waiting = in_thread(lambda: agent.wait_for_change("setpoint", timeout=10))
    sim.wait("APP_TM_SUBSCRIBE_REQUEST")
    sim.ctl("set", "setpoint", kind, text)
    value = waiting.get()
    assert value == expected and type(value) is type(expected)


def test_wait_for_change_times_out(agent, sim):
    with pytest.raises(eka.Timeout) as caught:
        agent.wait_for_change("never", timeout=0.5)
    assert caught.value.code == -1016
    assert isinstance(caught.value, TimeoutError)
    agent.post("after", 1.0)


def test_refused_subscription_carries_the_agents_result(agent, sim):
    sim.ctl("refuse-subscribe", "secret", -7, 13)
    with pytest.raises(eka.Error) as caught:
        agent.wait_for_change("secret", timeout=5)
    assert caught.value.code == -7

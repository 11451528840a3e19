"""Python binding of libeka, the client library of the device-management agent.

The agent keeps the device connected to its remote management service,
"the cloud". Through it a program posts telemetry (data items, alarms,
events), waits for the cloud's changes of a data item, serves remote
actions, and has files transferred::

    import eka

    with eka.Agent() as agent:
        agent.post("temperature", 21.5, priority=eka.HIGH)
        value = agent.wait_for_change("setpoint", timeout=30)
        for action in agent.actions("reboot"):
            print("reboot asked with", action.args)

Every call blocks until the agent answers; time-outs are in seconds, None
waits without limit. Failures raise :class:`Error` or one of its
subclasses, with the library's result code in ``.code``; bad arguments
raise ValueError or TypeError before anything is sent.

The binding loads ``libeka.so.1`` (or the file named by the environment
variable ``EKA_LIBRARY``) through ctypes and calls only its exported
functions. See ``help(eka.Agent)`` for the threading and Ctrl-C rules.
"""

from ._agent import HIGH, LOW, MEDIUM, Action, Agent, Priority
from ._errors import AgentGone, Error, Refused, Timeout

__version__ = "1.2.6"

# The public names are documented and shown as eka's own.
for _public in (Agent, Action, Priority, Error, Timeout, AgentGone, Refused):
    _public.__module__ = __name__
del _public

__all__ = [
    "Agent",
    "Action",
    "Priority",
    "LOW",
    "MEDIUM",
    "HIGH",
    "Error",
    "Timeout",
    "AgentGone",
    "Refused",
    "__version__",
]

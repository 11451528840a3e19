"""The simulator with its web console, for the console tests.

The tests run inside tests/hermetic.sh (their own IPC and mount namespace,
a private /var/eka) and tests/console/netns.sh (their own network namespace
with only loopback), so the console's port is theirs alone.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

RUDIDU = os.environ.get("RUDIDU_BIN", "")
AGENTSIM = os.environ.get("AGENTSIM_BIN", "")


def skip_unless_console_built():
    """Skips the whole program, saying why, when the console was left out."""
    if os.environ.get("RUDIDU_CONSOLE_BUILT") != "1":
        print("SKIP: eka-agentsim was built without the web console "
              "(libmicrohttpd-dev or nlohmann-json3-dev missing; scripts/deps.sh installs them)")
        sys.exit(SKIP)


def wait_until(predicate, timeout=10.0, what="the condition"):
    """Polls `predicate` until it returns a true value; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    delay = 0.01
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(delay)  # a poll interval, not a wait for the event itself
        delay = min(delay * 2, 0.2)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Sim:
    """`eka-agentsim run --daemon --console PORT` in a fresh state directory."""

    def __init__(self, console="0", extra=()):
        self.state_dir = tempfile.mkdtemp(prefix="console-", dir="/var/eka")
        self.args = [AGENTSIM, "run", "--daemon", "--state-dir", self.state_dir,
                     "--watch-pid", str(os.getpid()), "--console", console, *extra]
        self.proc = subprocess.run(self.args, capture_output=True, text=True, timeout=30)
        self.running = self.proc.returncode == 0
        self.url = None
        if self.running:
            first = self.proc.stdout.splitlines()[0] if self.proc.stdout else ""
            assert first.startswith("console: http://"), self.proc.stdout
            self.url = first[len("console: "):]
            parts = urllib.parse.urlsplit(self.url)
            self.host, self.port = parts.hostname, parts.port
            self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    @property
    def cloud_dir(self):
        return os.path.join(self.state_dir, "cloud")

    def ctl(self, *words, timeout=20):
        return subprocess.run([AGENTSIM, "ctl", "--state-dir", self.state_dir, *words],
                              capture_output=True, text=True, timeout=timeout)

    def wait_journal(self, substring, seconds=10, count=1):
        r = self.ctl("wait", substring, str(seconds), str(count), timeout=seconds + 10)
        assert r.returncode == 0, "journal never showed %r: %s" % (substring, r.stderr)

    def stop(self):
        if self.running:
            self.running = False
            r = self.ctl("stop")
            assert r.returncode == 0, r.stderr
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def request(self, method, path, body=None, token="default", bearer=True, headers=None, timeout=10):
        """One request on a new connection; `token` None sends none."""
        if token == "default":
            token = self.token
        hdrs = dict(headers or {})
        if token is not None:
            if bearer:
                hdrs["Authorization"] = "Bearer " + token
            else:
                path += ("&" if "?" in path else "?") + "token=" + urllib.parse.quote(token)
        chunked = hdrs.get("Transfer-Encoding") == "chunked"
        if chunked:
            del hdrs["Transfer-Encoding"]
        elif body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs, encode_chunked=chunked)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body if body is not None else {}, **kw)

    def state(self):
        r = self.get("/api/state")
        assert r.status == 200, r.body
        return r.json()

    def open_stream(self, headers=None, timeout=10):
        """An open GET /api/messages: the connection and its response."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        hdrs = {"Authorization": "Bearer " + self.token, **(headers or {})}
        conn.request("GET", "/api/messages", headers=hdrs)
        return conn, conn.getresponse()


def read_events(response, count):
    """Reads `count` events (id, data) from an event stream."""
    events, ident, data = [], None, None
    while len(events) < count:
        line = response.fp.readline()
        if not line:
            raise AssertionError("the stream ended after %d events" % len(events))
        line = line.decode().rstrip("\n")
        if line.startswith("id: "):
            ident = int(line[4:])
        elif line.startswith("data: "):
            data = line[6:]
        elif line == "" and data is not None:
            events.append((ident, data))
            ident, data = None, None
    return events


def rudidu(*args, cwd=None, timeout=30):
    return subprocess.run([RUDIDU, *args], capture_output=True, text=True, cwd=cwd, timeout=timeout)


def start_rudidu(*args, cwd=None, env=None):
    return subprocess.Popen([RUDIDU, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd,
                            env=env)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

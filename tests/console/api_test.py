"""The console's REST API: the token, bad requests, each route, the event
stream, and what `run --console` says about its address."""
import os
import socket
import stat
import subprocess
import sys
import unittest

import console_support as cs
from console_support import Sim, rudidu, start_rudidu, wait_until


def items_by_name(state):
    return {i["name"]: i for i in state["items"]}


class ConsoleApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        assert cls.sim.running, cls.sim.proc.stderr

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.ctl("reset")

    def test_url_and_token(self):
        sim = self.sim
        self.assertEqual(sim.host, "127.0.0.1")
        self.assertRegex(sim.token, r"^[0-9a-f]{32}$")
        path = os.path.join(sim.state_dir, "console.url")
        with open(path) as f:
            self.assertEqual(f.read(), sim.url + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_requests_without_the_token_get_401_and_with_a_wrong_one_403(self):
        sim = self.sim
        routes = [("GET", "/"), ("GET", "/api/state"), ("GET", "/api/messages"),
                  ("POST", "/api/ctl"), ("POST", "/api/items/x"), ("POST", "/api/cloud/f"),
                  ("GET", "/no/such/page")]
        for method, path in routes:
            with self.subTest(method=method, path=path):
                r = sim.request(method, path, body="{}" if method == "POST" else None, token=None)
                self.assertEqual(r.status, 401)
                self.assertIn("Bearer", r.header("WWW-Authenticate"))
                self.assertIn("error", r.json())
                for bearer in (True, False):
                    r = sim.request(method, path, body="{}" if method == "POST" else None,
                                    token=sim.token[:-1] + ("0" if sim.token[-1] != "0" else "1"), bearer=bearer)
                    self.assertEqual(r.status, 403)
                    self.assertIn("error", r.json())
        # Another scheme, or the token as a prefix of the real one, is a wrong token.
        for header in ("Basic " + sim.token, "Bearer " + sim.token[:16], "Bearer"):
            r = sim.request("GET", "/api/state", token=None, headers={"Authorization": header})
            self.assertEqual(r.status, 403, header)
        # The right token either way.
        self.assertEqual(sim.get("/api/state").status, 200)
        self.assertEqual(sim.get("/api/state", bearer=False).status, 200)
        page = sim.get("/", bearer=False)
        self.assertEqual(page.status, 200)
        self.assertTrue(page.header("Content-Type").startswith("text/html"))
        self.assertIn(b"eka-agentsim console", page.body)

    def test_no_cors_headers_and_no_leaking_referrer(self):
        sim = self.sim
        origin = {"Origin": "http://evil.example"}
        responses = [sim.get("/api/state", headers=origin), sim.get("/", headers=origin),
                     sim.request("OPTIONS", "/api/ctl", headers={**origin, "Access-Control-Request-Method": "POST"}),
                     sim.post("/api/ctl", {"words": ["ping"]}, headers=origin)]
        for r in responses:
            self.assertFalse([k for k, _ in r.headers if k.lower().startswith("access-control-")], r.headers)
            self.assertEqual(r.header("Referrer-Policy"), "no-referrer")
        self.assertEqual(responses[2].status, 405)

    def test_bad_requests_get_400_with_a_json_error_and_the_simulator_keeps_serving(self):
        sim = self.sim
        cases = [
            ("/api/ctl", b"{not json"),
            ("/api/ctl", b"[1, 2]"),
            ("/api/ctl", b"\"words\""),
            ("/api/ctl", {"words": []}),
            ("/api/ctl", {"words": "ping"}),
            ("/api/ctl", {"words": ["ping", 3]}),
            ("/api/ctl", {"words": ["status-text", "a\u0000b"]}),
            ("/api/ctl", {"words": ["wait", "x"]}),
            ("/api/ctl", {"words": ["ping"], "extra": 1}),
            ("/api/items/t", {"value": 1}),
            ("/api/items/t", {"type": "float", "value": 1}),
            ("/api/items/t", {"type": "double"}),
            ("/api/items/t", {"type": "double", "value": "abc"}),
            ("/api/items/t", {"type": "int", "value": 1.5}),
            ("/api/items/t", {"type": "bool", "value": 1}),
            ("/api/items/t", {"type": "bool", "value": "maybe"}),
            ("/api/items/t", {"type": "string", "value": ["x"]}),
            ("/api/items/t", {"type": "string", "value": "x" * 300}),
            ("/api/items/" + "n" * 200, {"type": "int", "value": 1}),
            ("/api/actions/app", {"args": 5}),
            ("/api/actions/app", {"args": "x" * 300}),
            ("/api/actions/" + "a" * 40, {}),
            ("/api/status", {}),
            ("/api/status", {"result": "x"}),
            ("/api/status", {"result": 2 ** 31}),
            ("/api/status", {"text": None}),
            ("/api/status", {"unterminated": "yes"}),
            ("/api/transfers/1/refuse", {"result": 0}),
            ("/api/transfers/1/refuse", {"result": 2 ** 64 - 1000}),
            ("/api/transfers/1/refuse", {"errno": -1}),
            ("/api/transfers/1/accept", {"x": 1}),
            ("/api/cloud/..", b"data"),
            ("/api/cloud/" + "f" * 200, b"data"),
        ]
        for path, body in cases:
            with self.subTest(path=path[:40], body=str(body)[:40]):
                r = sim.post(path, body)
                self.assertEqual(r.status, 400, r.body)
                self.assertIsInstance(r.json()["error"], str)
        # Bodies are bounded: a declared length over the limit is refused
        # before the body is sent, and a chunked body once it passes the limit.
        with socket.create_connection((sim.host, sim.port), timeout=10) as s:
            s.sendall(("POST /api/cloud/big HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                       "Content-Length: 2000000\r\n\r\n" % sim.token).encode())
            self.assertTrue(s.makefile("rb").readline().startswith(b"HTTP/1.1 413"))
        for path, size in (("/api/ctl", 20000), ("/api/cloud/big", 1024 * 1024 + 1)):
            r = sim.request("POST", path, body=(b"x" * 4096 for _ in range((size + 4095) // 4096)),
                            headers={"Transfer-Encoding": "chunked"})
            self.assertEqual(r.status, 413, path)
            self.assertIn("error", r.json())
        self.assertFalse(os.path.exists(os.path.join(sim.cloud_dir, "big")))
        self.assertEqual(sim.state()["faults"]["muted"], [])
        self.assertEqual(sim.ctl("ping").returncode, 0)

    def test_unknown_routes_and_methods(self):
        sim = self.sim
        self.assertEqual(sim.get("/api/nothing").status, 404)
        self.assertEqual(sim.post("/api/nothing").status, 404)
        self.assertEqual(sim.post("/api/transfers/1/explode").status, 404)
        r = sim.post("/api/state")
        self.assertEqual((r.status, r.header("Allow")), (405, "GET"))
        r = sim.get("/api/ctl")
        self.assertEqual((r.status, r.header("Allow")), (405, "POST"))
        r = sim.request("DELETE", "/api/items/x")
        self.assertEqual(r.status, 405)

    def test_items_route_sets_the_value_for_the_cloud(self):
        sim = self.sim
        waiting = start_rudidu("dataitem", "subscribe", "-n", "level", "-o", "-T", "20")
        try:
            sim.wait_journal('"item_name":"level"')
            wait_until(lambda: sim.state()["subscriptions"], what="the subscription in the state")
            r = sim.post("/api/items/level", {"type": "double", "value": 2.25})
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json(), {"ok": True, "text": "delivered 1"})
            out, _ = waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
            self.assertEqual(out, "2.250000")
        finally:
            waiting.kill()
            waiting.wait()
        for body, value in [({"type": "int", "value": 7}, 7), ({"type": "bool", "value": True}, True),
                            ({"type": "string", "value": "température"}, "température"),
                            ({"type": "double", "value": "1e3"}, 1000)]:
            self.assertEqual(sim.post("/api/items/mixed", body).status, 200)
            item = items_by_name(sim.state())["mixed"]  # the state read after a command shows it
            self.assertEqual((item["type"], item["value"]), (body["type"] if body["type"] != "int" else "double", value))
            self.assertEqual(item["history"][-1]["by"], "cloud")

    def test_posted_telemetry_and_alarms_appear_in_the_state(self):
        sim = self.sim
        for v in ("1.5", "2.5", "4"):
            self.assertEqual(rudidu("dataitem", "setval", "-n", "temp", "-t", "double", "-v", v).returncode, 0)
        self.assertEqual(rudidu("alarm", "send", "-n", "hot", "-d", "too hot", "-c", "t > 3", "-s", "300").returncode, 0)
        self.assertEqual(rudidu("event", "send", "-n", "door", "-d", "opened").returncode, 0)
        sim.wait_journal("APP_TM_POST_EVENT_REQUEST")

        def settled():
            s = sim.state()
            return s if s["journal_lines"] >= int(sim.ctl("lines").stdout) else None
        state = wait_until(settled, what="the snapshot to catch up")
        temp = items_by_name(state)["temp"]
        self.assertEqual(temp["type"], "double")
        self.assertEqual(temp["value"], 4)
        self.assertEqual([p["value"] for p in temp["history"]][-3:], [1.5, 2.5, 4])
        self.assertEqual({p["by"] for p in temp["history"]}, {"device"})
        kinds = [(p["type"], p["object"]["name"]) for p in state["alarms_and_events"]][-2:]
        self.assertEqual(kinds, [("APP_TM_POST_ALARM_REQUEST", "hot"), ("APP_TM_POST_EVENT_REQUEST", "door")])

    def test_actions_route_runs_the_registered_application(self):
        sim = self.sim
        r = sim.post("/api/actions/nobody", {"args": "x"})
        self.assertEqual(r.status, 409)
        self.assertIn("no application nobody is registered", r.json()["error"])
        # The application is a program on PATH, run with the cloud's arguments.
        bin_dir = os.path.join(sim.state_dir, "bin")
        os.mkdir(bin_dir)
        marker = os.path.join(sim.state_dir, "ran")
        with open(os.path.join(bin_dir, "writer"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" > %s\n" % marker)
        os.chmod(os.path.join(bin_dir, "writer"), 0o755)
        waiting = start_rudidu("action", "subscribe", "-n", "writer",
                               env={**os.environ, "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        try:
            sim.wait_journal("APP_ACTION_REGISTRATION_REQUEST")
            wait_until(lambda: sim.state()["registrations"], what="the registration in the state")
            r = sim.post("/api/actions/writer", {"args": "one two"})
            self.assertEqual(r.status, 200, r.body)
            waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
        finally:
            waiting.kill()
            waiting.wait()
        with open(marker) as f:
            self.assertEqual(f.read(), "one two\n")

    def test_status_route(self):
        sim = self.sim
        r = sim.post("/api/status", {"text": "all fine here", "result": -1000})
        self.assertEqual(r.status, 200, r.body)
        shown = rudidu("utils", "show")
        self.assertEqual(shown.returncode, 24)
        self.assertIn("all fine here", shown.stdout)
        self.assertEqual(sim.post("/api/status", {"result": 0}).status, 200)
        self.assertEqual(sim.state()["status"], {"text": "all fine here", "result": 0, "unterminated": None})

    def test_held_uploads_are_accepted_or_refused(self):
        sim = self.sim
        self.assertEqual(sim.post("/api/ctl", {"words": ["hold-uploads", "on"]}).status, 200)
        work = os.path.join(sim.state_dir, "work")
        os.mkdir(work)
        for name in ("keep.txt", "drop.txt"):
            with open(os.path.join(work, name), "w") as f:
                f.write("content of " + name)
        keep = start_rudidu("file", "subscribe", "-n", "keep.txt", "--up", "-T", "25", cwd=work)
        drop = start_rudidu("file", "subscribe", "-n", "drop.txt", "--up", "-T", "25", cwd=work)
        try:
            def held():
                t = {x["name"]: x for x in sim.state()["transfers"] if x["state"] == "held"}
                return t if len(t) == 2 else None
            transfers = wait_until(held, what="two held uploads")
            self.assertEqual(transfers["keep.txt"]["direction"], "upload")
            r = sim.post("/api/transfers/%d/accept" % transfers["keep.txt"]["id"])
            self.assertEqual(r.status, 200, r.body)
            keep.communicate(timeout=20)
            self.assertEqual(keep.returncode, 0)
            with open(os.path.join(sim.cloud_dir, "keep.txt")) as f:
                self.assertEqual(f.read(), "content of keep.txt")
            r = sim.post("/api/transfers/%d/refuse" % transfers["drop.txt"]["id"], {"errno": 13})
            self.assertEqual(r.status, 200, r.body)
            out, _ = drop.communicate(timeout=20)
            self.assertNotEqual(drop.returncode, 0)
            self.assertIn("Permission denied", out)
            self.assertFalse(os.path.exists(os.path.join(sim.cloud_dir, "drop.txt")))
            # Both answered: neither can be answered again.
            for t in transfers.values():
                self.assertEqual(sim.post("/api/transfers/%d/refuse" % t["id"]).status, 409)
        finally:
            for p in (keep, drop):
                p.kill()
                p.wait()

    def test_accept_completes_a_pending_transfer(self):
        sim = self.sim
        self.assertEqual(sim.post("/api/cloud/late.bin", b"late content").status, 200)
        self.assertEqual(sim.post("/api/ctl", {"words": ["pending-file", "late.bin"]}).status, 200)
        target = os.path.join(sim.state_dir, "late")
        os.mkdir(target)
        waiting = start_rudidu("file", "subscribe", "-n", "late.bin", "--down", "-p", target, "-T", "25")
        try:
            def pending():
                t = [x for x in sim.state()["transfers"] if x["name"] == "late.bin" and x["state"] == "pending"]
                return t[0] if t else None
            t = wait_until(pending, what="the pending download")
            # Accepted already: it cannot be refused, only completed.
            self.assertEqual(sim.post("/api/transfers/%d/refuse" % t["id"]).status, 409)
            self.assertEqual(sim.post("/api/transfers/%d/accept" % t["id"]).status, 200)
            waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
        finally:
            waiting.kill()
            waiting.wait()
        with open(os.path.join(target, "late.bin"), "rb") as f:
            self.assertEqual(f.read(), b"late content")
        self.assertEqual(sim.post("/api/transfers/999/accept").status, 409)

    def test_cloud_route_offers_a_download(self):
        sim = self.sim
        payload = bytes(range(256)) * 10
        r = sim.post("/api/cloud/firmware.bin", payload)
        self.assertEqual(r.status, 200, r.body)
        files = {f["name"]: f["size"] for f in sim.state()["cloud_files"]}
        self.assertEqual(files.get("firmware.bin"), len(payload))
        target = os.path.join(sim.state_dir, "down")
        os.mkdir(target)
        got = rudidu("file", "subscribe", "-n", "firmware.bin", "--down", "-p", target, "-T", "10")
        self.assertEqual(got.returncode, 0, got.stdout)
        with open(os.path.join(target, "firmware.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        # Nothing half-written is left beside it.
        self.assertEqual([f for f in os.listdir(sim.cloud_dir) if f.startswith(".")], [])

    def test_ctl_route_carries_the_remaining_commands(self):
        sim = self.sim
        for words in (["mute", "APP_INFO_REQUEST"], ["reply-type", "APP_STATUS_REQUEST", "APP_INFO_RESPONSE"],
                      ["short-record", "100"], ["no-done", "on"], ["refuse-file", "x.bin", "-1000", "2"],
                      ["verdict", "*", "36"], ["pending-file", "slow.bin"], ["info", "5", "6", "7", "8"]):
            r = sim.post("/api/ctl", {"words": words})
            self.assertEqual(r.status, 200, (words, r.body))
        # A command's effect shows in the state read after it.
        f = sim.state()["faults"]
        self.assertTrue(f["no_done"])
        self.assertEqual(f["muted"], ["APP_INFO_REQUEST"])
        self.assertEqual(f["reply_type"], {"APP_STATUS_REQUEST": "APP_INFO_RESPONSE"})
        self.assertEqual(f["short_record"], 100)
        self.assertEqual(f["refused_files"], {"x.bin": {"result": -1000, "errno": 2}})
        self.assertEqual(f["verdicts"], {"*": 36})
        self.assertEqual(f["pending_files"], ["slow.bin"])
        self.assertEqual(f["info"], [5, 6, 7, 8])
        r = sim.post("/api/ctl", {"words": ["lines"]})
        self.assertEqual(r.status, 200)
        self.assertTrue(r.json()["text"].isdigit())
        r = sim.post("/api/ctl", {"words": ["frobnicate"]})
        self.assertEqual(r.status, 409)
        self.assertIn("unknown command", r.json()["error"])

    def test_event_stream_sends_journal_lines_and_resumes(self):
        sim = self.sim
        before = int(sim.ctl("lines").stdout)
        conn, resp = sim.open_stream()
        try:
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
            self.assertEqual(rudidu("utils", "show").returncode, 0)
            events = cs.read_events(resp, before + 3)  # handle, status, delete notice
            self.assertEqual([i for i, _ in events], list(range(1, before + 4)))
            with open(os.path.join(sim.state_dir, "journal.jsonl")) as f:
                self.assertEqual([d for _, d in events], f.read().splitlines())
        finally:
            conn.close()
        conn, resp = sim.open_stream(headers={"Last-Event-ID": str(before + 1)})
        try:
            self.assertEqual([i for i, _ in cs.read_events(resp, 2)], [before + 2, before + 3])
        finally:
            conn.close()


class ConsoleLifetime(unittest.TestCase):
    """Each case starts and stops its own simulator."""

    def test_streams_are_capped_and_end_when_the_simulator_stops(self):
        sim = Sim()
        self.assertTrue(sim.running, sim.proc.stderr)
        streams = []
        try:
            for _ in range(8):
                streams.append(sim.open_stream())
                self.assertEqual(streams[-1][1].status, 200)
            r = sim.get("/api/messages")
            self.assertEqual(r.status, 503)
            self.assertIn("too many", r.json()["error"])
            self.assertEqual(sim.get("/api/state").status, 200)
            sim.stop()
            for _, resp in streams:
                self.assertEqual(resp.read(), b"")  # ends, no time-out
            self.assertFalse(os.path.exists(os.path.join(sim.state_dir, "console.url")))
        finally:
            for conn, _ in streams:
                conn.close()
            sim.stop()

    def test_each_run_has_a_new_token(self):
        first = Sim()
        self.assertTrue(first.running, first.proc.stderr)
        first.stop()
        second = Sim()
        try:
            self.assertTrue(second.running, second.proc.stderr)
            self.assertNotEqual(first.token, second.token)
        finally:
            second.stop()

    def test_a_given_port_and_a_non_loopback_address(self):
        port = cs.free_port()
        sim = Sim(console="127.0.0.1:%d" % port)
        try:
            self.assertTrue(sim.running, sim.proc.stderr)
            self.assertEqual(sim.port, port)
            self.assertEqual(sim.proc.stderr, "")
        finally:
            sim.stop()
        sim = Sim(console="0.0.0.0:0")
        try:
            self.assertTrue(sim.running, sim.proc.stderr)
            self.assertIn("warning: the console listens on 0.0.0.0, which is not loopback", sim.proc.stderr)
            self.assertTrue(sim.url.startswith("http://0.0.0.0:"))
        finally:
            sim.stop()

    def test_a_bad_address_stops_the_start_with_one_line(self):
        for address in ("localhost:80", "1.2.3.4.5:0", "127.0.0.1:70000", "[::1]0", "x"):
            with self.subTest(address=address):
                # Watched: a simulator that starts in spite of the address ends with the test.
                r = subprocess.run([cs.AGENTSIM, "run", "--daemon", "--state-dir", "/var/eka/bad",
                                    "--watch-pid", str(os.getpid()), "--console", address],
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("eka-agentsim: --console:"), r.stderr)
                self.assertFalse(os.path.exists("/dev/mqueue/duv_ovo_d"))


def check_refusal_without_console():
    """Without the console, --console fails with one line and nothing is left running."""
    r = subprocess.run([cs.AGENTSIM, "run", "--daemon", "--state-dir", "/var/eka/none",
                        "--watch-pid", str(os.getpid()), "--console", "0"],
                       capture_output=True, text=True, timeout=20)
    lines = r.stderr.splitlines()
    if r.returncode != 1 or len(lines) != 1 or "built without the web console" not in lines[0] \
            or os.path.exists("/dev/mqueue/duv_ovo_d"):
        print("FAIL: --console without the console: status %d, stderr %r" % (r.returncode, r.stderr))
        sys.exit(1)


if __name__ == "__main__":
    if os.environ.get("RUDIDU_CONSOLE_BUILT") != "1":
        check_refusal_without_console()
    cs.skip_unless_console_built()
    unittest.main(verbosity=2)

"""Driving the real agent against the replica, for the benchmarks in
bench/*.py: its control page's and the replica admin's JSON calls, a fresh
signed-in agent, an automatic connect that carries a page."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

AGENT = "http://127.0.0.1:47321"
ADMIN = "http://127.0.5.1:8080"
PAGE = "http://www.quorrel.test:8080/"
PROXY = "http://127.0.0.1:10809"
FETCH_LIMIT = 2.0


def call(url, body=None, headers=None, timeout=10):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=timeout) as res:
        return json.loads(res.read().decode() or "{}")


def agent(path, body=None):
    return call(AGENT + path, body, {"X-Quorrel": "1"} if body is not None else {})


def admin(path, body=None):
    return call(ADMIN + path, body)


def fetch_exit(limit=FETCH_LIMIT):
    """The exit that carried one page fetch through the agent, or None (no
    answer within `limit` seconds, or not the page)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": PROXY}))
    try:
        with opener.open(PAGE, timeout=limit) as res:
            text = res.read().decode()
    except Exception:
        return None
    marker = "through the exit "
    at = text.find(marker)
    return text[at + len(marker):].split(" (", 1)[0] if at >= 0 else None


def wait_for(what, accept, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        doc = agent("/v2/state")
        if accept(doc):
            return doc
        time.sleep(0.2)
    raise SystemExit("gave up waiting for %s; the agent's state: %s"
                     % (what, json.dumps({k: doc.get(k) for k in ("conn", "phase", "checking", "fail", "failMsg", "log")})[:3000]))


def connect():
    """Connects on automatic until a page comes through; the exit it names."""
    for _ in range(4):
        agent("/v2/disconnect", {})
        wait_for("idle", lambda d: d.get("conn") == "off" and "phase" not in d)
        agent("/v2/connect", {"t": "auto"})
        doc = wait_for("a checked connection or a failure",
                       lambda d: (d.get("conn") == "on" and not d.get("checking"))
                       or (d.get("conn") == "off" and d.get("failMsg")))
        if doc.get("conn") == "on":
            for _ in range(20):
                exit_name = fetch_exit()
                if exit_name:
                    return exit_name
                time.sleep(0.25)
        # Right after a fault is undone, a route may still fail: once more.
        time.sleep(1)
    raise SystemExit("no page came through a connection")


class Agent:
    """A fresh agent (the program at `path`) with a home folder of its own,
    signed in unless `sign_in` is false."""

    def __init__(self, path, sign_in=True):
        self.home = tempfile.mkdtemp(prefix="quorrel-bench-")
        env = dict(os.environ, HOME=self.home)
        self.proc = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                agent("/v2/state")
                break
            except Exception:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("the agent did not start")
                time.sleep(0.1)
        if sign_in:
            agent("/v2/login", {"u": "demo"})
            wait_for("the sign-in", lambda d: d.get("loggedIn"))

    def end(self):
        try:
            agent("/quit", {})
        except Exception:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

#!/usr/bin/env python3
"""Recovery from a dead exit, measured with the real agent against the
replica (scripts/bench-failover starts both and runs this).

Each run: a fresh sign-in ("demo"), an automatic connect, a client fetching
the replica's page through the agent's HTTP listener every 0.25 s; then the
live route's exit goes dark (its ports accept, nothing answers) and the time
until a fetch succeeds through another exit is taken; then the same with
the live route's relay refusing everything, which the core itself reports. Before the runs, the
requests to the check address are counted over a minute of a healthy
connection. Prints figures; nothing here is a verdict."""
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import sys
import threading
import time
import urllib.request

AGENT = "http://127.0.0.1:47321"
ADMIN = "http://127.0.5.1:8080"
PAGE = "http://www.quorrel.test:8080/"
PROXY = "http://127.0.0.1:10809"
FETCH_EVERY = 0.25
FETCH_LIMIT = 2.0
GIVE_UP = 120.0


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


def fetch_exit():
    """The exit that carried one page fetch through the agent, or None."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": PROXY}))
    try:
        with opener.open(PAGE, timeout=FETCH_LIMIT) as res:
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


def exit_index(name):
    with open(sys.argv[1], encoding="utf-8") as f:
        exits = json.load(f)["exits"]
    return [e["name"] for e in exits].index(name)


def checks_per_minute():
    connect()
    before = len(admin("/check-log")["requests"])
    time.sleep(60)
    return len(admin("/check-log")["requests"]) - before


def live_relay():
    """The index of the live route's relay, or None for a direct route."""
    via = agent("/v2/state").get("active", "").split("|")[0]
    with open(sys.argv[1], encoding="utf-8") as f:
        names = [r["name"] for r in json.load(f)["entries"]]
    return names.index(via) if via in names else None


def one_run(kind="dark"):
    admin("/reset", {})
    dead = connect()
    relay = live_relay() if kind == "relay" else None
    if kind == "relay" and relay is None:
        return "a direct route", None
    results = []  # (started, finished, exit or None)
    lock = threading.Lock()
    stop = threading.Event()

    def fetcher():
        started = time.monotonic()
        got = fetch_exit()
        with lock:
            results.append((started, time.monotonic(), got))

    def pace():
        while not stop.is_set():
            threading.Thread(target=fetcher, daemon=True).start()
            stop.wait(FETCH_EVERY)

    threading.Thread(target=pace, daemon=True).start()
    time.sleep(2)
    if kind == "relay":
        # A relay that refuses everything: whatever passes afterwards went
        # another way.
        admin("/relay/%d" % relay, {"down": True})
    else:
        admin("/exit/%d" % exit_index(dead), {"dark": True})
    dark_at = time.monotonic()
    recovered = None
    while recovered is None and time.monotonic() - dark_at < GIVE_UP:
        time.sleep(0.05)
        with lock:
            for started, finished, got in results:
                if started >= dark_at and got and (kind == "relay" or got != dead):
                    recovered = finished - dark_at
                    break
    stop.set()
    if kind == "relay":
        admin("/relay/%d" % relay, {"down": False})
        return "relay %d" % relay, recovered
    admin("/exit/%d" % exit_index(dead), {"dark": False})
    return "exit " + dead, recovered


class Agent:
    """A fresh agent (argv[3]) with a home folder of its own, signed in: the
    watch counts its switches per run of the agent (at most 3 in 10
    minutes), so each run gets one of its own."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="quorrel-failover-")
        env = dict(os.environ, HOME=self.home)
        self.proc = subprocess.Popen([sys.argv[3]], env=env, stdin=subprocess.DEVNULL,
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


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    running = Agent()
    try:
        per_minute = checks_per_minute()
    finally:
        running.end()
    print("check requests per minute on a healthy connection: %d" % per_minute, flush=True)
    for kind, what in (("dark", "went dark"), ("relay", "refuses everything")):
        times = []
        for n in range(runs):
            running = Agent()
            try:
                dead, took = one_run(kind)
            finally:
                running.end()
            shown = "%.1f s" % took if took is not None else "not within %d s" % GIVE_UP
            print("run %d: %s %s; a fetch passed another way after %s"
                  % (n + 1, dead, what, shown), flush=True)
            times.append(took if took is not None else GIVE_UP)
        print("recovery when the live route's %s over %d runs: median %.1f s, worst %.1f s"
              % ("exit goes dark" if kind == "dark" else "relay refuses everything", runs,
                 statistics.median(times), max(times)), flush=True)
    admin("/reset", {})


if __name__ == "__main__":
    main()

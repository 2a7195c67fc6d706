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
import statistics
import sys
import threading
import time

from replica_agent import Agent, admin, agent, connect, fetch_exit

FETCH_EVERY = 0.25
GIVE_UP = 120.0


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


class FreshAgent(Agent):
    """The watch counts its switches per run of the agent (at most 3 in 10
    minutes), so each run gets one of its own."""

    def __init__(self):
        super().__init__(sys.argv[3])


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    running = FreshAgent()
    try:
        per_minute = checks_per_minute()
    finally:
        running.end()
    print("check requests per minute on a healthy connection: %d" % per_minute, flush=True)
    for kind, what in (("dark", "went dark"), ("relay", "refuses everything")):
        times = []
        for n in range(runs):
            running = FreshAgent()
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

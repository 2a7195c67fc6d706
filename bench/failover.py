#!/usr/bin/env python3
"""How the agent meets failures, measured with the real agent against the
replica (scripts/bench-failover starts both and runs this):

    failover.py SERVICE_JSON RUNS SLOW_RUNS AGENT

Every run has an agent of its own: a fresh sign-in ("demo"), an automatic
connect, and (but for the rates) a client using it: the replica's page
fetched through the agent's HTTP listener every 0.25 s while the agent's
state is read every 0.1 s. Then a fault, and the time until what is looked
for is seen, or the figure's give-up time. RUNS runs each of:

  - the live route's exit goes dark (its ports accept, nothing answers):
    until a fetch passes through another exit, and until the state says
    "reconnecting";
  - the live route's relay refuses everything: until a fetch passes;
  - every exit goes dark: until "reconnecting", and until "blocked";
  - the network goes away, as far as the replica can take it away (see
    network_gone), once with the connection idle (no fetching) and once in
    use: until "offline" (and, in use, until "blocked").

Then SLOW_RUNS runs of five minutes with the live route's exit slowed by
800 ms per turn, a route that still works: how often "active" changes. And
one agent, connected, for a minute idle and a minute in use: the check
requests per minute (the replica's check log) and the agent's wake-ups per
minute (voluntary context switches of its threads).

Prints each run as it ends, then every figure with its goal."""
import json
import statistics
import sys
import threading
import time

from idle import window
from replica_agent import FETCH_LIMIT, Agent, admin, agent, connect, fetch_exit

FETCH_EVERY = 0.25
STATE_EVERY = 0.1
# Give-up times, seconds after the fault.
ANOTHER_ROUTE_WITHIN = 60.0
RECONNECTING_WITHIN = 30.0
BLOCKED_WITHIN = 90.0
OFFLINE_WITHIN = 90.0
SLOW_DELAY_MS = 800
SLOW_WATCH = 300.0
# A slowed page takes 1.6 s and more; the client waits as a browser would
# rather than hanging up on a route that works.
SLOW_FETCH_LIMIT = 15.0
RATE_WINDOW = 60

with open(sys.argv[1], encoding="utf-8") as f:
    SERVICE = json.load(f)


def exit_index(name):
    return [e["name"] for e in SERVICE["exits"]].index(name)


def live_relay():
    """The index of the live route's relay, or None for a direct route."""
    via = agent("/v2/state").get("active", "").split("|")[0]
    names = [r["name"] for r in SERVICE["entries"]]
    return names.index(via) if via in names else None


class Use:
    """A client using the connection (unless `fetching` is false), and an eye
    on the agent's state; every observation is kept with its
    time.monotonic()."""

    STATE_KEYS = ("conn", "active", "reconnecting", "blocked", "offline")

    def __init__(self, fetch_limit=FETCH_LIMIT, fetching=True, states=True):
        self.lock = threading.Lock()
        self.fetches = []  # (started, finished, exit or None)
        self.states = []  # (time, the STATE_KEYS of the state, or None)
        self.stop_event = threading.Event()
        self.fetch_limit = fetch_limit
        if fetching:
            threading.Thread(target=self.pace, daemon=True).start()
        if states:
            threading.Thread(target=self.watch, daemon=True).start()

    def fetch(self):
        started = time.monotonic()
        got = fetch_exit(self.fetch_limit)
        with self.lock:
            self.fetches.append((started, time.monotonic(), got))

    def pace(self):
        # A thread per fetch: one that hangs does not hold up the next.
        while not self.stop_event.is_set():
            threading.Thread(target=self.fetch, daemon=True).start()
            self.stop_event.wait(FETCH_EVERY)

    def watch(self):
        while not self.stop_event.is_set():
            try:
                doc = agent("/v2/state")
                seen = {k: doc.get(k) for k in self.STATE_KEYS}
            except Exception:
                seen = None
            with self.lock:
                self.states.append((time.monotonic(), seen))
            self.stop_event.wait(STATE_EVERY)

    def stop(self):
        self.stop_event.set()

    def first_fetch(self, since, accept):
        """Seconds from `since` until a fetch started after it ended with an
        exit that `accept` takes; None when none has yet."""
        with self.lock:
            done = [finished for started, finished, got in self.fetches
                    if started >= since and got and accept(got)]
        return min(done) - since if done else None

    def first_state(self, since, key):
        with self.lock:
            for at, seen in self.states:
                if at >= since and seen and seen.get(key):
                    return at - since
        return None

    def state_before(self, since, key, span=2.0):
        """Whether `key` was already set in the `span` seconds before `since`."""
        with self.lock:
            return any(since - span <= at < since and seen and seen.get(key)
                       for at, seen in self.states)


class Figure:
    """One measured time: what is looked for after the fault, its give-up
    time and its goal (a bound on the median and on the worst run; None
    where there is none)."""

    def __init__(self, label, give_up, find, goal_median=None, goal_worst=None, state_key=None):
        self.label = label
        self.give_up = give_up
        self.find = find
        self.goal_median = goal_median
        self.goal_worst = goal_worst
        self.state_key = state_key
        self.times = []  # per run: seconds, or None when given up


def state_figure(key, give_up, **goals):
    return Figure('"%s": true in the state' % key, give_up,
                  lambda use, since, live: use.first_state(since, key), state_key=key, **goals)


def measure(use, since, figures, live):
    """Waits for every figure (or its give-up time); seconds or None each."""
    found = {}
    pending = list(figures)
    while pending:
        time.sleep(0.1)
        elapsed = time.monotonic() - since
        for fig in list(pending):
            took = fig.find(use, since, live)
            if took is not None and took <= fig.give_up:
                found[fig] = took
                pending.remove(fig)
            elif elapsed > fig.give_up:
                found[fig] = None
                pending.remove(fig)
    return found


def count_of(n, thing):
    return "%d %s%s" % (n, thing, "" if n == 1 else "s")


def seconds(value, give_up):
    return "> %d s" % give_up if value is None else "%.1f s" % value


# ----------------------------------------------------------------- faults ---
# Each takes the live route's exit name and puts its fault in place; it
# answers what was done, or None when it does not apply to that route.

def dark_live_exit(live):
    admin("/exit/%d" % exit_index(live), {"dark": True})
    return "exit %s dark" % live


def relay_refuses(live):
    relay = live_relay()
    if relay is None:
        return None  # a direct route has no relay to take away
    admin("/relay/%d" % relay, {"down": True})
    return "relay %s refuses everything" % SERVICE["entries"][relay]["name"]


def every_exit_dark(live):
    for i in range(len(SERVICE["exits"])):
        admin("/exit/%d" % i, {"dark": True})
    return "every exit dark"


def network_gone(live):
    # This machine's own network cannot be cut, so "the network gone" is
    # everything of the service's that the agent can reach refusing
    # connections at once: both relays (list, reports, forwards), every
    # exit's v2ray ended (their ports refuse, directly and through the
    # relays) and both account API addresses. The check endpoint and the
    # page are reached only through the exits, so they are gone with them.
    # The machine's interfaces and routes stay as they are: an agent that
    # learns of a lost network only from the system's notices sees nothing.
    for i in range(len(SERVICE["exits"])):
        admin("/exit/%d" % i, {"down": True})
    for i in range(len(SERVICE["entries"])):
        admin("/relay/%d" % i, {"down": True})
    for i in range(len(SERVICE["api"])):
        admin("/api/%d" % i, {"down": True})
    return "relays, exits and account API all refusing"


class FreshAgent(Agent):
    """Each run has an agent of its own, so nothing one run leaves behind
    (the watch's count of recent switches, a blocked proxy) carries over."""

    def __init__(self):
        super().__init__(sys.argv[4])


def one_run(fault, figures, fetching):
    """A fresh agent connected (and in use while `fetching`), the fault, the
    figures. Answers what the fault was (None when it did not apply) and the
    run's line."""
    running = FreshAgent()
    try:
        admin("/reset", {})
        live = connect()
        use = Use(fetching=fetching)
        try:
            time.sleep(2)
            what = fault(live)
            if what is None:
                return None, "the live route (through %s) is direct; not counted" % live
            # From when the whole fault is in place (several switches take
            # well under a second together).
            since = time.monotonic()
            found = measure(use, since, figures, live)
            notes = ["%s %s" % (fig.label, "after " + seconds(found[fig], fig.give_up)
                                if found[fig] is not None
                                else "not within %d s" % fig.give_up)
                     for fig in figures]
            for fig in figures:
                fig.times.append(found[fig])
                if fig.state_key and use.state_before(since, fig.state_key):
                    notes.append('"%s" was already set before the fault' % fig.state_key)
            return what, "; ".join(notes)
        finally:
            use.stop()
    finally:
        running.end()
        admin("/reset", {})


def median_and_worst(times):
    """A run that gave up counts as longer than any that did not; a median
    that falls on one is None too."""
    ordered = sorted(times, key=lambda t: (t is None, t or 0.0))
    n = len(ordered)
    if n % 2:
        median = ordered[n // 2]
    else:
        a, b = ordered[n // 2 - 1], ordered[n // 2]
        median = None if a is None or b is None else (a + b) / 2
    return median, ordered[-1]


def goal_text(goal_median, goal_worst):
    if goal_median is None and goal_worst is None:
        return "no goal set"
    if goal_median is None:
        return "goal: at most %g s in every run" % goal_worst
    return "goal: median at most %g s, worst at most %g s" % (goal_median, goal_worst)


def time_line(title, fig):
    runs = len(fig.times)
    if not runs:
        return "%s, %s: no run counted" % (title, fig.label)
    median, worst = median_and_worst(fig.times)
    goal = goal_text(fig.goal_median, fig.goal_worst)
    verdict = ""
    if fig.goal_median is not None or fig.goal_worst is not None:
        met = ((fig.goal_median is None or (median is not None and median <= fig.goal_median))
               and (fig.goal_worst is None or (worst is not None and worst <= fig.goal_worst)))
        verdict = ", met" if met else ", NOT met"
    return "%s, %s: median %s, worst %s over %s (%s%s)" % (
        title, fig.label, seconds(median, fig.give_up), seconds(worst, fig.give_up),
        count_of(runs, "run"), goal, verdict)


# ------------------------------------------------------------ slow route ---

def slow_run():
    """Five minutes on a route whose exit answers 800 ms late per turn."""
    running = FreshAgent()
    try:
        admin("/reset", {})
        live = connect()
        use = Use(fetch_limit=SLOW_FETCH_LIMIT)
        try:
            time.sleep(2)
            first = agent("/v2/state").get("active")
            admin("/exit/%d" % exit_index(live), {"delay_ms": SLOW_DELAY_MS})
            since = time.monotonic()
            time.sleep(SLOW_WATCH)
            until = time.monotonic()
        finally:
            use.stop()
    finally:
        running.end()
        admin("/reset", {})
    # Fetches still under way at the end fail as the agent goes: they are
    # left out.
    with use.lock:
        seen = [s for at, s in use.states if since <= at <= until]
        fetches = [(f - s, got) for s, f, got in use.fetches if s >= since and f <= until]
    switches, last, unrouted = 0, first, 0
    for s in seen:
        active = s.get("active") if s else None
        if not active:
            unrouted += 1
            continue
        switches += active != last
        last = active
    through = sorted(took for took, got in fetches if got == live)
    answered = sum(1 for _, got in fetches if got)
    line = ("exit %s slowed by %d ms: %d switches of \"active\" in %g s, %.1f s seen without an "
            "active route; %d of %d fetches answered, those through %s in %s (median)"
            % (live, SLOW_DELAY_MS, switches, SLOW_WATCH, unrouted * STATE_EVERY, answered,
               len(fetches), live,
               "%.2f s" % statistics.median(through) if through else "none"))
    return switches, line


# ----------------------------------------------------------------- rates ---

def rates():
    """Check requests and the agent's wake-ups per minute, connected: idle,
    then in use. The state is not read meanwhile (each read wakes it)."""
    figures = {}
    running = FreshAgent()
    try:
        admin("/reset", {})
        connect()
        time.sleep(5)
        for name, use in (("connected and idle", None), ("connected and in use", True)):
            if use:
                use = Use(states=False)
                time.sleep(2)
            start = time.time()
            woken = window(running.proc.pid, RATE_WINDOW)["wake-ups/min"]
            end = time.time()
            if use:
                use.stop()
            checks = sum(1 for r in admin("/check-log")["requests"] if start <= r["time"] <= end)
            figures[name] = (checks * 60.0 / (end - start), woken)
    finally:
        running.end()
        admin("/reset", {})
    return figures


def main():
    runs = int(sys.argv[2])
    slow_runs = int(sys.argv[3])
    scenarios = [
        ("dark exit under use", dark_live_exit, [
            Figure("a fetch passed through another exit", ANOTHER_ROUTE_WITHIN,
                   lambda use, since, live: use.first_fetch(since, lambda got: got != live),
                   goal_median=5, goal_worst=8),
            state_figure("reconnecting", RECONNECTING_WITHIN, goal_worst=4),
        ], True),
        ("relay refusing everything", relay_refuses, [
            Figure("a fetch passed another way", ANOTHER_ROUTE_WITHIN,
                   lambda use, since, live: use.first_fetch(since, lambda got: True),
                   goal_worst=3),
        ], True),
        ("every exit dark under use", every_exit_dark, [
            state_figure("reconnecting", RECONNECTING_WITHIN),
            state_figure("blocked", BLOCKED_WITHIN),
        ], True),
        # Idle, only the watch's own checks can find the network gone; in
        # use, the core's failures come first.
        ("the network gone, connected and idle", network_gone, [
            state_figure("offline", OFFLINE_WITHIN),
        ], False),
        ("the network gone under use", network_gone, [
            state_figure("offline", OFFLINE_WITHIN),
            state_figure("blocked", BLOCKED_WITHIN),
        ], True),
    ]
    broken = []

    def attempt(what, step):
        # A run that breaks (no connection, the agent or the replica gone)
        # is told and the others still run, so that what was measured is
        # printed.
        try:
            return step()
        except (Exception, SystemExit) as e:
            broken.append(what)
            print("%s: broke off: %s" % (what, str(e) or type(e).__name__), flush=True)
            return None

    admin("/reset", {})
    for title, fault, figures, fetching in scenarios:
        for n in range(runs):
            name = "%s, run %d" % (title, n + 1)
            done = attempt(name, lambda: one_run(fault, figures, fetching))
            if done:
                what, line = done
                print("%s: %s%s" % (name, what + ": " if what else "", line), flush=True)
    switches = []
    for n in range(slow_runs):
        name = "slow route under use, run %d" % (n + 1)
        done = attempt(name, slow_run)
        if done:
            switches.append(done[0])
            print("%s: %s" % (name, done[1]), flush=True)
    rate = attempt("the rates", rates) or {}

    print("\nFigures")
    for title, _, figures, _ in scenarios:
        for fig in figures:
            print(time_line(title, fig))
    if switches:
        print("slow route under use (exit +%d ms per turn), switches of \"active\" in %g min: "
              "median %g, worst %d over %s (goal: 0 in every run, %s)"
              % (SLOW_DELAY_MS, round(SLOW_WATCH / 60, 1), statistics.median(switches),
                 max(switches), count_of(len(switches), "run"),
                 "met" if max(switches) == 0 else "NOT met"))
    goals = {"connected and idle": 2, "connected and in use": 30}
    for name, (checks, woken) in rate.items():
        print("%s, check requests per minute: %.1f (goal: at most %d, %s)"
              % (name, checks, goals[name], "met" if checks <= goals[name] else "NOT met"))
        print("%s, the agent's wake-ups per minute: %.0f (no goal set)" % (name, woken))
    if broken:
        print("broke off, not counted: %s" % "; ".join(broken))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What the agent costs while nothing happens, measured with the real agent
against the replica (scripts/bench-idle builds both and runs this):

    idle.py SECONDS NAME=AGENT [NAME=AGENT ...]

For each agent program, a fresh agent in a home folder of its own goes
through four states, each watched for SECONDS: signed out; signed in and
not connected; connected and idle, from the health watch's first check on;
connected with the page's poll running (one
keep-alive connection, a poll every 0.9 s sending the tag it was given as
If-None-Match, as the page does). Then 1,000 unchanged polls in a row tell
the cost of one. Connected and idle is watched three times as long, for
several checks. The figures of each agent are printed side by side with
those the filed report gave for the build before. Nothing here is a verdict.

CPU comes from /proc: per thread (schedstat, to the nanosecond) while every
thread present at the start still runs at the end, else the process's own
totals (10 ms ticks, ended threads included). Wake-ups are the voluntary
context switches of the agent's threads; those of threads that ended within
the window are not counted. System calls are counted by strace in a window of
their own after the others (SECONDS long), as strace itself wakes the agent."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from replica_agent import Agent, admin, agent, connect, wait_for

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")
POLL_EVERY = 0.9
BURST = 1000

# From the filed report, for the build before (Linux, 60 s windows).
FILED = {
    "signed out": {"wake-ups/min": "80"},
    "signed in, idle": {"wake-ups/min": "80"},
    "connected, idle": {"wake-ups/min": "80", "agent CPU per check": "4.2 ms",
                        "core CPU per check": "3.7 ms"},
    "polling": {"agent CPU per poll": "0.9-1.2 ms", "bytes per poll": "9-21 KB",
                "connections per poll": "1 (a thread each)",
                "system calls per poll": "28.5", "wake-ups per poll": "3.7-3.9"},
}


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def threads(pid):
    try:
        return set(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return set()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for tid in threads(parent):
            for child in read("/proc/%d/task/%d/children" % (parent, tid)).split():
                out.append(int(child))
                todo.append(int(child))
    return out


class Sample:
    """One look at a process: per thread run time (ns) and voluntary
    switches, and the process's own CPU ticks."""

    def __init__(self, pid):
        self.run, self.switches = {}, {}
        for tid in threads(pid):
            base = "/proc/%d/task/%d/" % (pid, tid)
            stat = read(base + "schedstat").split()
            if stat:
                self.run[tid] = int(stat[0])
            m = re.search(r"^voluntary_ctxt_switches:\s*(\d+)", read(base + "status"), re.M)
            if m:
                self.switches[tid] = int(m.group(1))
        fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()
        self.ticks = int(fields[11]) + int(fields[12]) if len(fields) > 12 else 0


def cpu_ms(before, after):
    if set(before.run) <= set(after.run):
        return sum(after.run[t] - before.run.get(t, 0) for t in after.run) / 1e6
    return (after.ticks - before.ticks) * TICK_MS


def window(pid, seconds, during=None):
    """CPU (agent, core), wake-ups and the agent's threads over `seconds`."""
    cores = descendants(pid)
    first = Sample(pid), [Sample(c) for c in cores]
    time.sleep(seconds)
    last = Sample(pid), [Sample(c) for c in cores]
    per_thread = [n - first[0].switches.get(t, 0) for t, n in last[0].switches.items()]
    busiest = max(last[0].switches, key=lambda t: last[0].switches[t] - first[0].switches.get(t, 0),
                  default=None)
    return {
        # What the busiest thread waits in at the end (the system call's
        # number and arguments), to tell which one it is.
        "busiest thread waits in": read("/proc/%d/task/%d/syscall" % (pid, busiest)).split(" ")[0]
        if busiest else "",
        "agent CPU ms": cpu_ms(first[0], last[0]),
        "core CPU ms": sum(cpu_ms(a, b) for a, b in zip(first[1], last[1])),
        "wake-ups/min": sum(per_thread) * 60.0 / seconds,
        # While connected and idle the busiest thread is the health watch's,
        # which makes the checks.
        "wake-ups/min, busiest thread left out":
            (sum(per_thread) - max(per_thread, default=0)) * 60.0 / seconds,
        "threads": len(last[0].run),
    }


def syscalls(pid, action):
    """The agent's system calls while `action` runs, counted by strace."""
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt") as out:
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out.name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(1)  # attached to every thread
        action()
        tracer.send_signal(signal.SIGINT)
        notes = tracer.communicate(timeout=30)[1]
        # "100.00  seconds  usecs/call  calls  [errors]  total"; strace's own
        # notes may follow on the same line.
        text = read(out.name)
        m = re.search(r"^100\.00\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total", text, re.M)
    if m:
        return int(m.group(1))
    # Attached, and not one call to count: strace prints no table then.
    return 0 if "attached" in notes else float("nan")


def syscalls_per_minute(pid, seconds):
    return syscalls(pid, lambda: time.sleep(seconds)) * 60.0 / seconds


class Poller:
    """The page's poll on raw sockets: one keep-alive connection while the
    agent keeps it, the tag sent back, every byte counted."""

    def __init__(self):
        self.sock, self.tag = None, None
        self.polls = self.bytes = self.connections = self.unchanged = 0

    def poll(self):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", 47321), timeout=10)
            self.connections += 1
        request = "GET /v2/state HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n"
        if self.tag:
            request += "If-None-Match: %s\r\n" % self.tag
        request = (request + "\r\n").encode()
        self.sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the agent closed the connection mid-answer")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in
                   (line.split(":", 1) for line in lines[1:] if ":" in line)}
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            body += chunk
        status = int(lines[0].split()[1])
        self.unchanged += status == 304
        self.tag = headers.get("etag", self.tag)
        self.polls += 1
        self.bytes += len(request) + len(head) + 4 + len(body)
        if headers.get("connection", "").lower() == "close":
            self.sock.close()
            self.sock = None

    def close(self):
        if self.sock:
            self.sock.close()


def measure(path, seconds):
    figures = {}
    running = Agent(path, sign_in=False)
    pid = running.proc.pid
    try:
        time.sleep(5)
        figures["signed out"] = window(pid, seconds)
        figures["signed out"]["system calls/min"] = syscalls_per_minute(pid, seconds)

        agent("/v2/login", {"u": "demo"})
        wait_for("the sign-in", lambda d: d.get("loggedIn"))
        # A sign-in connects by itself when the setting says so (a fresh
        # home's default): idle here means signed in and not connected.
        time.sleep(10)
        agent("/v2/disconnect", {})
        wait_for("no connection", lambda d: d.get("conn") == "off" and "phase" not in d)
        time.sleep(5)
        figures["signed in, idle"] = window(pid, seconds)
        figures["signed in, idle"]["system calls/min"] = syscalls_per_minute(pid, seconds)

        connect()
        # The first check of a connection's watch makes the full handshake
        # the later ones resume: the window starts after it.
        checks = len(admin("/check-log")["requests"])
        wait_for("the watch's first check",
                 lambda d: len(admin("/check-log")["requests"]) > checks, limit=90)
        time.sleep(2)
        checks = len(admin("/check-log")["requests"])
        idle = figures["connected, idle"] = window(pid, 3 * seconds)
        checks = len(admin("/check-log")["requests"]) - checks
        idle["checks"] = checks
        if checks:
            idle["agent CPU per check"] = "%.2f ms" % (idle["agent CPU ms"] / checks)
            idle["core CPU per check"] = "%.2f ms" % (idle["core CPU ms"] / checks)
        idle["system calls/min"] = syscalls_per_minute(pid, seconds)

        poller = Poller()
        stop = threading.Event()

        def pace():
            while not stop.is_set():
                poller.poll()
                stop.wait(POLL_EVERY)

        pacing = threading.Thread(target=pace, daemon=True)
        pacing.start()
        time.sleep(2)
        figures["polling"] = window(pid, seconds)
        stop.set()
        pacing.join()
        poller.close()

        # One unchanged poll, many times over on a poll's own connection.
        burst = Poller()
        burst.poll()
        before = Sample(pid)
        burst_bytes = burst.bytes
        for _ in range(BURST):
            burst.poll()
        after = Sample(pid)
        polling = figures["polling"]
        polling["agent CPU per poll"] = "%.3f ms" % (cpu_ms(before, after) / BURST)
        polling["bytes per poll"] = "%d" % round((burst.bytes - burst_bytes) / BURST)
        polling["unchanged answers (304)"] = "%d of %d" % (burst.unchanged, burst.polls - 1)
        polling["connections per poll"] = "%.3f" % ((burst.connections - 1) / BURST)
        polling["wake-ups per poll"] = "%.2f" % (
            sum(n - before.switches.get(t, 0) for t, n in after.switches.items()) / BURST)
        traced = Poller()
        traced.poll()
        calls = syscalls(pid, lambda: [traced.poll() for _ in range(200)])
        polling["system calls per poll"] = "%.1f" % (calls / 200.0)
        traced.close()
        burst.close()
    finally:
        running.end()
    return figures


def shown(value):
    if isinstance(value, float):
        return "%.1f" % value
    return str(value)


def main():
    seconds = int(sys.argv[1])
    builds = [arg.split("=", 1) for arg in sys.argv[2:]]
    admin("/reset", {})
    results = [(name, measure(path, seconds)) for name, path in builds]
    for state in ("signed out", "signed in, idle", "connected, idle", "polling"):
        title = state if state != "polling" else "connected, the page polling every 0.9 s"
        print("\n%s (%d s)" % (title, 3 * seconds if state == "connected, idle" else seconds))
        keys = []
        for _, figures in results:
            keys += [k for k in figures[state] if k not in keys]
        keys += [k for k in FILED.get(state, {}) if k not in keys]
        names = ["filed"] + [name for name, _ in results]
        print("  %-28s" % "" + "".join("%16s" % n for n in names))
        for key in keys:
            row = [FILED.get(state, {}).get(key, "")]
            row += [shown(figures[state].get(key, "")) for _, figures in results]
            print("  %-28s" % key + "".join("%16s" % v for v in row))
    admin("/reset", {})


if __name__ == "__main__":
    main()

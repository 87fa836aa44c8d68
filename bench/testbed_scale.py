#!/usr/bin/python3
"""Scale run on the test bed: one deployment to every node of the bed (128
by default) by the daemon, by a sequential shell loop of the same push
commands and by `xargs -P 32` of them, in one run; then the same with 8
nodes that never answer (an open port, no banner), and once with one node
whose push hangs.

Run inside the bed (bench/testbed_scale.sh brings it up), as root:
    testbed_scale.py DAEMON PUSH_COMMANDS

The daemon's time runs from its start message to the rename of the
description; the loops' from their start to their end.  Rounds:
SCALE_ROUNDS (daemon and xargs, default 3) and SCALE_SEQUENTIAL_ROUNDS
(default 1); the table gives medians.
"""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from bedlib import waiter  # noqa: E402

DAEMON, PUSH_COMMANDS = sys.argv[1], sys.argv[2]
BED = os.environ["TESTBED_DIR"]
WORK = os.environ["TESTBED_WORKDIR"]
DROP = os.path.join(WORK, "toflash")
SCRIPT = os.environ["TESTBED_SCRIPT"]
NODES = os.environ["TESTBED_NODES"].split()
ENDPOINTS = dict(e.split("=") for e in os.environ["TESTBED_ENDPOINTS"].split())
ROUNDS = int(os.environ.get("SCALE_ROUNDS", "3"))
SEQUENTIAL_ROUNDS = int(os.environ.get("SCALE_SEQUENTIAL_ROUNDS", "1"))
FANOUT = 32
CONNECT_TIMEOUT = 10  # ssh's, in every push
HUNG_LIMIT = 20
PLAYBOOK = "/home/lorvan/vantle/scale.yml"

next_id = [1000]


wait_until = waiter(0.002)


def description(exp_id, hosts):
    # One nodes line per host: a line holds at most 1023 bytes.
    return (f"exp_id: {exp_id}\nname: scale\ndate: 2000-01-01T00:00\ntime: 00:01\n"
            f"arch: x86\nfile: none.c\ndir: scale\n" +
            "".join(f"nodes: [cfg{i}@{h}]\n" for i, h in enumerate(hosts))).encode()


def new_id():
    next_id[0] += 1
    return next_id[0]


class Daemon:
    def __init__(self, *options):
        self.out = os.path.join(BED, "scale-daemon.out")
        self.err = open(os.path.join(BED, "scale-daemon.err"), "ab")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [DAEMON, "--scan-interval=1", f"--playbook={PLAYBOOK}", *options], cwd=WORK,
                stdout=out, stderr=self.err, stdin=subprocess.DEVNULL)

    def stdout(self):
        with open(self.out, "rb") as f:
            return f.read()

    def busy(self):
        """Whether anything the daemon started still runs."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat", "rb") as f:
                        fields = f.read().rsplit(b")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.proc.pid and fields[0] != b"Z":
                    return True
        return False

    def deploy(self, hosts):
        exp_id = new_id()
        name = f"scale{exp_id}"
        staging = os.path.join(WORK, "." + name)
        with open(staging, "wb") as f:
            f.write(description(exp_id, hosts))
        os.rename(staging, os.path.join(DROP, name))
        message = f'Starting deployment of "[{exp_id}] scale" ...'.encode()
        if not wait_until(lambda: message in self.stdout(), 30):
            raise SystemExit(f"{name}: no start message")
        start = time.monotonic()
        if not wait_until(lambda: os.path.exists(os.path.join(DROP, name + ".started")), 600):
            raise SystemExit(f"{name}: not renamed")
        took = time.monotonic() - start
        wait_until(lambda: not self.busy(), 120, 0.05)
        return took

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.err.close()


def push_files(hosts):
    d = tempfile.mkdtemp(prefix="pushes.", dir=BED)
    path = os.path.join(d, "description")
    with open(path, "wb") as f:
        f.write(description(new_id(), hosts))
    subprocess.run([PUSH_COMMANDS, path, d], check=True)
    return d


SEQUENTIAL = 'for f in "$1"/*.cmd; do runuser -l lorvan -c "$(cat "$f")" < "${f%.cmd}.in"; done'
# xargs stops starting commands after one exits with 255: a failed push exits 1.
FANNED = (f'printf "%s\\n" "$1"/*.cmd | xargs -P {FANOUT} -n 1 sh -c '
          '\'runuser -l lorvan -c "$(cat "$1")" < "${1%.cmd}.in" || exit 1\' sh')


def loop(script, hosts):
    d = push_files(hosts)
    with open(os.path.join(BED, "scale-loops.err"), "ab") as err:
        start = time.monotonic()
        subprocess.run(["bash", "-c", script, "bash", d], stdout=subprocess.DEVNULL, stderr=err)
        return time.monotonic() - start


def silence(nodes):
    """Stops the nodes' sshd and listens on their endpoints without ever
    accepting: connections are made, no banner comes."""
    sockets = []
    for node in nodes:
        subprocess.run(["bash", SCRIPT, "node-stop", node], check=True)
        addr, port = ENDPOINTS[node].split(":")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, int(port)))
        s.listen(128)
        sockets.append(s)
    return sockets


def measure(label, daemon, hosts, results):
    runs = {"daemon": [], "sequential": [], "xargs": []}
    for r in range(max(ROUNDS, SEQUENTIAL_ROUNDS)):
        if r < ROUNDS:
            runs["daemon"].append(daemon.deploy(hosts))
            runs["xargs"].append(loop(FANNED, hosts))
        if r < SEQUENTIAL_ROUNDS:
            runs["sequential"].append(loop(SEQUENTIAL, hosts))
        print(f"  {label}, round {r + 1}: " +
              ", ".join(f"{k} {v[-1]:.2f} s" for k, v in runs.items() if len(v) > r), flush=True)
    results[label] = {k: statistics.median(v) for k, v in runs.items()}


def main():
    with open(PLAYBOOK, "w") as f:
        f.write("- hosts: no_such_group\n  gather_facts: false\n  tasks: []\n")
    print(f"{len(NODES)} nodes, fan-out {FANOUT}, {ROUNDS} round(s), "
          f"{SEQUENTIAL_ROUNDS} of the sequential loop", flush=True)
    results = {}
    daemon = Daemon()
    try:
        measure(f"{len(NODES)} nodes", daemon, NODES, results)
        dead = NODES[-8:]
        sockets = silence(dead)
        measure(f"{len(NODES)} nodes, 8 silent", daemon, NODES, results)
        for s in sockets:
            s.close()
        for node in dead:
            subprocess.run(["bash", SCRIPT, "node-start", node], check=True)
    finally:
        daemon.stop()

    hung_node = NODES[0]
    subprocess.run(["bash", SCRIPT, "node-hang-pushes", hung_node, "on"], check=True)
    daemon = Daemon(f"--push-timeout={HUNG_LIMIT}")
    try:
        hung = daemon.deploy(NODES)
    finally:
        daemon.stop()
        pids = os.path.join(BED, "nodes", hung_node, "home", "hung-push.pids")
        if os.path.exists(pids):
            for pid in open(pids).read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        subprocess.run(["bash", SCRIPT, "node-hang-pushes", hung_node, "off"], check=True)

    print()
    print(f"| run | daemon | sequential loop | xargs -P {FANOUT} | daemon / xargs | sequential / daemon |")
    print("|---|---|---|---|---|---|")
    for label, r in results.items():
        print(f"| {label} | {r['daemon']:.2f} s | {r['sequential']:.2f} s | {r['xargs']:.2f} s | "
              f"{r['daemon'] / r['xargs']:.2f} | {r['sequential'] / r['daemon']:.1f} |")
    print(f"| {len(NODES)} nodes, 1 hung (push limit {HUNG_LIMIT} s) | {hung:.2f} s | | | | |")
    base, silent = results[f"{len(NODES)} nodes"], results[f"{len(NODES)} nodes, 8 silent"]
    cost = silent["daemon"] - base["daemon"]
    print()
    print(f"daemon within 1.2x xargs -P {FANOUT}: {base['daemon'] / base['xargs']:.2f} "
          f"({'met' if base['daemon'] <= 1.2 * base['xargs'] else 'missed'})")
    print(f"8 silent nodes cost {cost:.2f} s, ConnectTimeout {CONNECT_TIMEOUT} s "
          f"({'met' if cost <= CONNECT_TIMEOUT + 1 else 'missed'})")
    print(f"a hung node costs {hung - base['daemon']:.2f} s, push limit {HUNG_LIMIT} s "
          f"({'met' if hung - base['daemon'] <= HUNG_LIMIT + 3 else 'missed'}; "
          "runuser takes 2 s to end its shell after SIGTERM)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A shared site under attack, on the local test bed: the built expdeployd
with the package's site options against real runuser, sshd nodes,
ansible-playbook, local experimenter accounts and the bed's compile engine.

Run inside the bed (testbed/testbed.sh run ...), as root:
    site.py DAEMON REPO

Two daemons run side by side, each with its own drop folder, record and
run folder.

The site's daemon runs where the package puts it to work, in
/home/lorvan/vantle (its drop folder toflash/ root:expdeployd 1775), with
--exclusive-nodes, the bed's stop playbook (testbed/stop.yml), an end grace
of GRACE s and a log limit of LOG_LIMIT bytes:
  booked end   a program that ignores its duration outlives its booking: its
               playbook is ended at the booked end and the grace, the stop
               playbook ends the program on every node
  exclusive    a second experiment on a node the first still runs on waits
               as held and starts once the first has ended
  cancel       ana withdraws her waiting description (ben's link at
               toflash/withdrawn changes nothing: it goes to the daemon's
               withdrawn folder) and stops her running experiment with
               expcancel; ben may do neither; ana's `expcancel
               ../toflash/.bash_profile` through her link toflash/toflash
               -> /home/lorvan is not found and moves nothing
  deploying    ana cancels her experiment while its push runs (node13's
               ~/.ssh/rc holds each login 8 s): answered before the push
               ends, the push goes on, no playbook, marked started; ben's
               cancel is refused
  drained      ana, an operator (group expdeployd-ops), drains node14 with
               expnode; ben may neither drain nor resume it; an experiment on
               node14 is held, reported once, through the restart, and
               deployed once ana has resumed the node
  submit       ben submits under umask 077, ana's clash check reads his
               copy; a name whose .started is there is refused
  controller   this machine's host name, ip6-localhost and ip6-loopback as
               hosts: refused, nothing pushed
  unknown      hosts outside the bed's node list (/etc/expdeployd/nodes, which
               the bed writes): the daemon refuses the due description once,
               nothing pushed; ana's expcheck --submit names the nearest
               listed nodes and refuses it; expq --nodes lists every node
  flood        a node whose ~/.ssh/rc writes 1 MiB at every login: the log
               stops at its limit with one note, nothing is stopped
  restart      the daemon is stopped and started again while playbooks run:
               their output goes on into their logs through their keepers,
               they are still ended or cancelled as before
  forged       a node's ~/.ssh/rc writes the daemon's own log lines: they
               stay behind its label, and expq shows the pushes and the run
               as they were
and, once nothing of the above runs any more, the deploy account's attacks
on the log folder:
  link         logs/ replaced by a link to /etc (as lorvan, who owns the
               working directory): nothing is written through it
  full         logs/ on a full file system: the playbook runs to its end

The compile daemon, in a folder of its own, with a compile limit of
COMPILE_LIMIT s, meets compiles that never end (the source includes a FIFO
that nobody writes, so the compiler waits in open()):
  stopped      one in progress when the daemon is stopped: its container is
               ended, the experiment deployed at the next start
  limit        one that outlives its limit: ended, out.bin never written
  folder       its drop folder recreated under it: it takes the new one, a
               second daemon started then is refused, nothing is deployed
               twice
With the real engine (TESTBED_ENGINE=real) `docker ps -a` must be empty
after each; with the stand-in, its list of running builds.
"""

import calendar
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

from bedlib import (BED, DROP, FILES_ROOT, LOGS, WORK, Daemon, as_user, check, check_eq, description,
                    duration_seconds, failures, hosts_of, install_tools, node_path, playbook_footer, processes, read,
                    say, show_log, summary, tool, waiter)

DAEMON, REPO = sys.argv[1], sys.argv[2]
BUILD = os.path.dirname(DAEMON)
ENGINE = os.environ["TESTBED_ENGINE"]
ENGINE_NOTE = os.environ["TESTBED_ENGINE_NOTE"]
STOP_PLAYBOOK = "/home/lorvan/vantle/stop.yml"
SCAN = 2
GRACE = 5
PUSH_LIMIT = 20
LOG_LIMIT = 64 * 1024
COMPILE_LIMIT = 10
FLOOD_BYTES = 1024 * 1024

SITE_ARGS = [f"--scan-interval={SCAN}", f"--push-timeout={PUSH_LIMIT}", f"--end-grace={GRACE}",
             f"--stop-playbook={STOP_PLAYBOOK}", "--exclusive-nodes", f"--log-limit={LOG_LIMIT // 1024}K"]
COMPILE_SITE = os.path.join(BED, "compile-site")
COMPILE_ARGS = [f"--scan-interval={SCAN}", f"--push-timeout={PUSH_LIMIT}", f"--compile-timeout={COMPILE_LIMIT}",
                f"--state-dir={COMPILE_SITE}/state", f"--run-dir={COMPILE_SITE}/run"]

wait_until = waiter(0.2)


# ----------------------------------------------------------- experiments --


class Exp:
    """One description, its program and where it goes."""

    def __init__(self, key, exp_id, nodes, program=None, time="00:02", date="2000-01-01T00:00", owner="root",
                 site=WORK):
        self.key, self.exp_id, self.nodes, self.program = key, exp_id, nodes, program
        self.time, self.date, self.owner, self.site = time, date, owner, site
        self.name = f"{key} test"
        self.filename = f"exp_{key}"
        self.dir = key

    @property
    def text(self):
        return description(self.exp_id, self.name, self.date, self.time, self.dir, self.nodes)

    @property
    def hosts(self):
        return hosts_of(self.nodes)

    @property
    def seconds(self):
        return duration_seconds(self.time)

    @property
    def drop_dir(self):
        return os.path.join(self.site, "toflash")

    @property
    def start_message(self):
        return f'Starting deployment of "[{self.exp_id}] {self.name}" ...\n'.encode()

    @property
    def log(self):
        return read(os.path.join(self.site, "logs", f"exp_{self.exp_id}.log")) or b""

    def run_file(self, host, name):
        return node_path(host, f"exp_{self.exp_id}/run/{name}")

    def started(self):
        return os.path.exists(os.path.join(self.drop_dir, self.filename + ".started"))

    def finished(self, hosts=None):
        return all(os.path.exists(self.run_file(h, "finished")) for h in hosts or self.hosts)

    def footer(self):
        """The log's last note of how the playbook ended, or None."""
        return playbook_footer(self.log)

    def session_left(self, host):
        """The processes still in the session the program ran in on host."""
        sid = (read(self.run_file(host, "session")) or b"").strip()
        if not sid.isdigit():
            return None
        return in_session(int(sid))


def in_session(sid):
    found = []
    for entry in os.listdir("/proc"):
        stat = read(f"/proc/{entry}/stat") if entry.isdigit() else None
        if stat:
            fields = stat.rsplit(b")", 1)[1].split()
            if int(fields[3]) == sid and fields[0] != b"Z":
                found.append(int(entry))
    return found


QUICK = "#!/bin/sh\nprintf 'ran for %s s with:\\n' \"$1\"\ncat config_experimentation.txt\n"


def sleeper(seconds):
    return f"#!/bin/sh\necho started\nsleep {seconds}\necho done\n"


# Ignores the end that timeout sends at its duration, and so does its sleep.
OVERSTAY = "#!/bin/sh\ntrap '' TERM\necho started\nsleep 600\n"

# A source whose compile waits for ever: the compiler opens the FIFO gate.h
# and waits there for a writer that never comes.
GATED_SOURCE = '#include "gate.h"\n'


def lorvan_owns(path):
    subprocess.run(["chown", "-R", "lorvan:lorvan", path], check=True)


def prepare(exp):
    """The program directory: out.bin for a prebuilt program, or a gated
    source for one that is compiled."""
    d = os.path.join(FILES_ROOT, exp.dir)
    os.makedirs(d, exist_ok=True)
    if exp.program is None:
        with open(os.path.join(REPO, "examples", "blink", "blink.c"), "rb") as f:
            blink = f.read()
        with open(os.path.join(d, "prog.c"), "wb") as f:
            f.write(GATED_SOURCE.encode() + blink)
        os.mkfifo(os.path.join(d, "gate.h"))
    else:
        with open(os.path.join(d, "out.bin"), "w") as f:
            f.write(exp.program)
        os.chmod(os.path.join(d, "out.bin"), 0o755)
    lorvan_owns(d)


def drop(exp, folder=None):
    """Puts the description into the drop folder whole, by a rename, owned
    by its owner and with an old time: it has settled."""
    folder = folder or exp.drop_dir
    staging = os.path.join(os.path.dirname(folder), "." + exp.filename)
    with open(staging, "wb") as f:
        f.write(exp.text)
    user = pwd.getpwnam(exp.owner)
    os.chown(staging, user.pw_uid, user.pw_gid)
    os.utime(staging, (time.time() - 60, time.time() - 60))
    os.rename(staging, os.path.join(folder, exp.filename))


def expq_json(user="root"):
    r = as_user(user, [tool("expq"), "--json"])
    try:
        return {e["entry"]: e for e in json.loads(r.stdout)}
    except ValueError:
        check(f"expq as {user} prints JSON", False, f"{r.stdout[:300]!r} {r.stderr[:300]!r}")
        return {}


def lines_with(data, *parts):
    return [line for line in data.split(b"\n") if all(p in line for p in parts)]


def fifo_has_reader(path):
    """Whether something has the FIFO open for reading (the compiler waiting
    in it); only asked once nothing may, since a writer that opens and
    closes it would let the compiler go on."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    os.close(fd)
    return True


def containers():
    """What the compile engine still has: the real engine's containers, or
    the stand-in's running builds."""
    if ENGINE == "real":
        r = subprocess.run(["/usr/bin/docker", "ps", "-a", "--format", "{{.Names}} {{.Status}}"],
                           capture_output=True, text=True)
        return r.stdout.split("\n")[:-1] if r.returncode == 0 else [f"docker ps failed: {r.stderr.strip()}"]
    running = os.path.join(BED, "docker-running")
    return sorted(os.listdir(running)) if os.path.isdir(running) else []


def engine_calls(verb, exp_id):
    """The recorded docker calls of verb about exp_id's containers."""
    d = os.path.join(BED, "docker-calls")
    calls = []
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        args = read(os.path.join(d, name)).split(b"\0")[:-1]
        if args and args[0] == verb.encode() and any(a.startswith(f"expdeployd-exp{exp_id}-".encode()) for a in args):
            calls.append(args)
    return calls


def controller_runs(exp):
    """Processes on the controller still working for exp: the playbook's
    commands name its group."""
    group = f"exp_{exp.exp_id}".encode()
    found = []
    for pid in processes():
        args = read(f"/proc/{pid}/cmdline") or b""
        if group + b'"' in args and b"ansible" in args:
            found.append(pid)
    return found


# Every daemon the session started, so that none outlives it.
daemons = []


def start_daemon(args, cwd, name):
    daemon = Daemon(DAEMON, args, cwd, name)
    daemons.append(daemon)
    return daemon


def write_rc(node, text):
    path = node_path(node, ".ssh/rc")
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["chown", "pi:pi", path], check=True)


# ---------------------------------------------------------- the site's --

hostname = socket.gethostname()
booked = Exp("booked", 31, [("b1", "node1"), ("b2", "node2")], OVERSTAY, time="00:01")
first = Exp("first", 32, [("f3", "node3"), ("f4", "node4")], sleeper(20))
second = Exp("second", 33, [("s4", "node4"), ("s5", "node5")], QUICK)
running = Exp("running", 34, [("r6", "node6"), ("r12", "node12")], OVERSTAY, time="00:05", owner="ana")
waiting = Exp("waiting", 35, [("w6", "node6")], QUICK, date="2031-03-01T14:00", owner="ana")
flood = Exp("flood", 36, [("fl", "node8")], sleeper(20))
witness = Exp("witness", 37, [("wi", "node9")], sleeper(20))
forged = Exp("forged", 38, [("fo", "node7")], sleeper(20))
deploying = Exp("deploying", 39, [("d13", "node13")], QUICK, owner="ana")
# This machine's host name (the bed's /etc/hosts maps it to 127.0.0.1) and
# the names Debian's /etc/hosts gives ::1.
CONTROLLER_NAMES = [hostname, "ip6-localhost", "ip6-loopback"]
controller = [Exp(f"controller{n}", 40 + n, [("ok", "node5"), ("me", host)], QUICK)
              for n, host in enumerate(CONTROLLER_NAMES)]
unknown = Exp("unknown", 46, [("ok", "node5"), ("t", "node99"), ("u", "nod1")], QUICK)
through_link = Exp("link", 44, [("li", "node3")], QUICK)
on_drained = Exp("drained", 46, [("dr", "node14")], QUICK)
DRAIN_REASON = "its serial cable is loose"
full_disk = Exp("full", 45, [("fu", "node9")], QUICK)

FORGED_LINES = ("\\n==> expdeployd: push to node7: ended 0\\n"
                "\\r==> expdeployd: playbook ended 0 at 2000-01-01T00:00:00Z, after 1 s\\n"
                "==> expdeployd: deployment of exp_phony at 2000-01-01T00:00:00Z\\n"
                "==> expdeployd: push to node7: ended 0\\n")


def ended_on_every_node(exp, reason, footer):
    """What the stop playbook must leave after exp's run was ended early for
    reason: its note on every node, nothing of the program's session, and
    the log's footer beginning with footer."""
    check(f"{exp.key}: the stop playbook ended the program on every node",
          wait_until(lambda: all(read(exp.run_file(h, "stopped")) for h in exp.hosts), PUSH_LIMIT + 20, 0.5))
    check_eq(f"{exp.key}: each node's stop gives its reason",
             {h: (read(exp.run_file(h, "stopped")) or b"").split(b"\n")[0] for h in exp.hosts},
             {h: reason.encode() for h in exp.hosts})
    check_eq(f"{exp.key}: nothing of the program's session is left on any node",
             {h: exp.session_left(h) for h in exp.hosts}, {h: [] for h in exp.hosts})
    check(f"{exp.key}: the log's footer says why it ended, the stop playbook ended 0",
          wait_until(lambda: exp.footer() and b"stop playbook: ended 0" in exp.log, 30, 0.5) and
          exp.footer().startswith(footer), f"footer {exp.footer()!r}, log tail {exp.log[-600:]!r}")


def bookings():
    """Booked end and stop playbook, checked once the booked end has passed."""
    header = lines_with(booked.log, b"==> expdeployd: deployment of exp_booked at ")
    check("booked: its log opens with its deployment", len(header) == 1, repr(booked.log[:300]))
    # Its booked end: the deployment's start, as the log's first line gives it, and its duration.
    began = calendar.timegm(time.strptime(header[0].rsplit(b" at ", 1)[1].decode(), "%Y-%m-%dT%H:%M:%SZ")) \
        if header else time.time()
    end_at = began + booked.seconds + GRACE
    check("booked: the program runs on both nodes before its booked end",
          wait_until(lambda: all(booked.session_left(h) for h in booked.hosts), 40, 0.5),
          f"sessions {[booked.session_left(h) for h in booked.hosts]}")
    ending = b"==> expdeployd: its booked end "
    seen_at = []
    wait_until(lambda: ending in booked.log or seen_at, max(0, end_at - time.time()) + 15, 0.1)
    seen_at.append(time.time())
    check("booked: ended at its booked end and the grace, within 3 s",
          ending in booked.log and end_at - 1.5 <= seen_at[0] <= end_at + 3,
          f"booked end and grace at {end_at:.1f}, ending noted at {seen_at[0]:.1f}")
    ended_on_every_node(booked, "ended", b"==> expdeployd: playbook ended at its booked end: ")
    check_eq("booked: nothing of its run is left on the controller", controller_runs(booked), [])


def exclusive(site_before_restart):
    """The second on a node the first runs on is held, then follows it."""
    check("exclusive: second is held while first runs",
          wait_until(lambda: b"experiment 33 (second test): held:" in site_before_restart.stderr(), 3 * SCAN + 5))
    held = lines_with(site_before_restart.stderr(), b"experiment 33 (second test): held:")
    check_eq("exclusive: held reported once, naming the experiment and host it waits for",
             held, [b"expdeployd: experiment 33 (second test): held: it waits for experiment 32 on host node4; "
                    b"it is deployed at the first scan after its hosts are free"])
    entry = expq_json().get(second.filename, {})
    check_eq("exclusive: expq shows second held, naming what it waits for",
             (entry.get("state"), entry.get("held_for")), ("held", {"exp_id": 32, "host": "node4"}))
    check("exclusive: second not deployed while first's playbook runs",
          not second.started() and not os.path.exists(node_path("node4", "exp_33")))


def exclusive_after():
    check("exclusive: second deployed once first has ended",
          wait_until(lambda: second.started(), 90, 0.5) and wait_until(lambda: second.finished(), 60, 0.5))
    first_end = os.stat(first.run_file("node4", "finished")).st_mtime
    second_push = os.stat(node_path("node4", "exp_33/config_experimentation.txt")).st_mtime
    check("exclusive: on node4, second's push came after first's run had finished",
          second_push >= first_end, f"first finished {first_end:.2f}, second pushed {second_push:.2f}")
    check("exclusive: second's log says how late it started",
          len(lines_with(second.log, b"==> expdeployd: started ", b" late: its hosts were busy since ")) == 1,
          repr(second.log[:600]))
    check_eq("exclusive: second ran (exit status on node4 and node5)",
             [read(second.run_file(h, "exit_status")) for h in second.hosts], [b"0\n", b"0\n"])


def controller_names(site):
    check("controller: refusals reported",
          wait_until(lambda: all(f"./toflash/{e.filename}: refused".encode() in site.stderr() for e in controller),
                     3 * SCAN + 5))
    for exp, host in zip(controller, CONTROLLER_NAMES):
        lines = lines_with(site.stderr(), f"./toflash/{exp.filename}: refused, not deployed:".encode())
        check(f"controller: {host} refused once as the controller itself",
              len(lines) == 1 and f'host "{host}" is the controller itself ('.encode() in lines[0], repr(lines))
        check_eq(f"controller: {host}: nothing pushed, no inventory, no log, not renamed",
                 (os.path.exists(node_path("node5", f"exp_{exp.exp_id}")),
                  os.path.exists(f"/etc/ansible/exp_{exp.exp_id}.hosts"), exp.log, exp.start_message in site.stdout(),
                  exp.started()), (False, False, b"", False, False))
        r = subprocess.run([tool("expcheck"), "-q", "--past", "--no-queue", os.path.join(DROP, exp.filename)],
                           capture_output=True)
        check(f"controller: expcheck refuses {host} too",
              r.returncode == 1 and f'host "{host}" is the controller itself ('.encode() in r.stdout + r.stderr,
              f"status {r.returncode}: {r.stdout[-300:]!r} {r.stderr[-300:]!r}")


def drained_before(site):
    """ana drains node14; ben may not; an experiment on it is held."""
    r = as_user("ben", [tool("expnode"), "drain", "node14", "--reason", "mine now"])
    check_eq("drained: ben's drain is refused in one line (status, output)", (r.returncode, r.stdout, r.stderr),
             (1, b"", b"refused drain: ben is neither root nor a member of the group expdeployd-ops; "
                      b"nothing was changed\n"))
    r = as_user("ana", [tool("expnode"), "drain", "node14", "--reason", DRAIN_REASON])
    check_eq("drained: ana, an operator, drains node14 (status, output)", (r.returncode, r.stdout, r.stderr),
             (0, f"drained node14: {DRAIN_REASON}\n".encode(), b""))
    r = as_user("ben", [tool("expnode"), "resume", "node14"])
    check_eq("drained: ben's resume is refused (status)", (r.returncode, r.stdout), (1, b""))
    r = as_user("ben", [tool("expnode"), "list"])
    check("drained: expnode list shows node14, by ana, with the reason",
          r.returncode == 0 and r.stdout.startswith(b"node14: drained since ") and
          r.stdout.endswith(f" by ana: {DRAIN_REASON}\n".encode()), f"status {r.returncode}: {r.stdout!r} {r.stderr!r}")
    drop(on_drained)
    held = b"expdeployd: experiment 46 (drained test): held: it books node14, which is drained: " + \
        DRAIN_REASON.encode() + b"; it is deployed at the first scan after the node is resumed"
    check("drained: the experiment on node14 is held", wait_until(lambda: held in site.stderr(), 3 * SCAN + 5))
    time.sleep(2 * SCAN)
    check_eq("drained: held reported once, nothing pushed to node14",
             (lines_with(site.stderr(), b"experiment 46 (drained test): held:"), on_drained.started(),
              os.path.exists(node_path("node14", "exp_46"))), ([held], False, False))
    entry = expq_json("ben").get(on_drained.filename, {})
    check_eq("drained: expq shows it held for the drained node",
             (entry.get("state"), entry.get("held_for")), ("held", {"host": "node14", "drained": DRAIN_REASON}))
    r = as_user("ben", [tool("expcheck"), "-q", os.path.join(DROP, on_drained.filename)])
    check("drained: expcheck warns at node14's line with the reason",
          b":8: warning: node14 is drained since " in r.stderr and DRAIN_REASON.encode() in r.stderr, repr(r.stderr))


def drained_after(site):
    """After the restart the drain still holds it, until ana resumes node14."""
    check("drained: the restarted daemon still holds it",
          wait_until(lambda: b"experiment 46 (drained test): held: it books node14" in site.stderr(), 3 * SCAN + 5)
          and not on_drained.started())
    r = as_user("ana", [tool("expnode"), "resume", "node14"])
    check("drained: ana resumes node14",
          r.returncode == 0 and r.stdout.startswith(b"resumed node14 (drained since ") and not r.stderr,
          f"status {r.returncode}: {r.stdout!r} {r.stderr!r}")
    check("drained: the experiment is deployed once node14 is resumed, and runs",
          wait_until(lambda: on_drained.started(), 3 * SCAN + 10, 0.2) and
          wait_until(lambda: on_drained.finished(), 60, 0.5))
    r = as_user("ben", [tool("expnode"), "list"])
    check_eq("drained: no node is drained any more", (r.returncode, r.stdout), (0, b"no node is drained\n"))


NODE_LIST = "/etc/expdeployd/nodes"


def unknown_nodes(site):
    line = f"./toflash/{unknown.filename}: refused, not deployed: ".encode()
    check("unknown: the daemon refuses it", wait_until(lambda: line in site.stderr(), 3 * SCAN + 5))
    reasons = [f'host "{host}" is not a node of this bed (not in the node list {NODE_LIST})'
               for host in ("node99", "nod1")]
    lines = lines_with(site.stderr(), line)
    check("unknown: refused once, naming each unknown host and the list",
          len(lines) == 1 and lines[0].endswith("; ".join(reasons).encode()), repr(lines))
    check_eq("unknown: nothing pushed, no inventory, no log, not renamed",
             (os.path.exists(node_path("node5", f"exp_{unknown.exp_id}")),
              os.path.exists(f"/etc/ansible/exp_{unknown.exp_id}.hosts"), unknown.log,
              unknown.start_message in site.stdout(), unknown.started()), (False, False, b"", False, False))
    entry = expq_json("ana").get(unknown.filename, {})
    check_eq("unknown: expq shows it refused, with the daemon's reasons",
             (entry.get("state"), entry.get("reasons")), ("refused", reasons))
    mine = "/home/ana/unknown"
    with open(mine, "wb") as f:
        f.write(unknown.text)
    subprocess.run(["chown", "ana:ana", mine], check=True)
    r = as_user("ana", [tool("expcheck"), "-q", "--submit", "--past", mine])
    check("unknown: ana's expcheck --submit refuses it, naming the nearest listed nodes",
          r.returncode == 1 and
          f"{mine}:8: error: node99 is not a node of this bed; did you mean node9?\n".encode() in r.stderr and
          f"{mine}:8: error: nod1 is not a node of this bed; did you mean node1?\n".encode() in r.stderr and
          f"expcheck: {mine}: not submitted\n".encode() in r.stderr and not os.path.exists(os.path.join(DROP, "unknown")),
          f"status {r.returncode}: {r.stderr!r}")
    r = as_user("ana", [tool("expq"), "--nodes"])
    states = {line.split()[0]: line.split()[1] for line in r.stdout.decode(errors="replace").splitlines() if line}
    listed = os.environ["TESTBED_NODES"].split()
    check("unknown: expq --nodes lists every node of the list, booked or not, the refused hosts unknown",
          all(states.get(node) in ("ok", "suspect") for node in listed) and
          all(state == "unknown" for host, state in states.items() if host not in listed), r.stdout.decode()[-2000:])


def submit():
    """ben submits under umask 077; ana's clash check and expq read his copy."""
    ben_file, ana_file = "/home/ben/clash1", "/home/ana/clash2"
    text = ("exp_id: {}\nname: {}\ndate: 2031-03-01T14:00\ntime: 01:00\narch: arm\nfile: prog.c\ndir: quick\n"
            "nodes: [x@node5]\n")
    for path, owner, exp_id in ((ben_file, "ben", 51), (ana_file, "ana", 52)):
        with open(path, "w") as f:
            f.write(text.format(exp_id, f"{owner}'s"))
        subprocess.run(["chown", f"{owner}:{owner}", path], check=True)
    r = as_user("ben", [tool("expcheck"), "-q", "--submit", ben_file], umask="077")
    placed_as = r.stdout.split(b";")[0].removeprefix(b"submitted as ").decode(errors="replace")
    check_eq("submit: ben's --submit under umask 077 (status, where it says it placed the copy)",
             (r.returncode, os.path.normpath(placed_as)), (0, os.path.join(DROP, "clash1")))
    placed = os.stat(os.path.join(DROP, "clash1"))
    check_eq("submit: the placed copy is ben's and readable by all",
             (pwd.getpwuid(placed.st_uid).pw_name, oct(placed.st_mode & 0o777)), ("ben", "0o644"))
    r = as_user("ana", [tool("expcheck"), "-q", ana_file])
    check("submit: ana's clash check reads ben's copy and finds the clash",
          r.returncode == 1 and b"toflash/clash1: both on node5 at the same time" in r.stdout + r.stderr and
          b"cannot be read" not in r.stdout + r.stderr, f"status {r.returncode}: {r.stdout!r} {r.stderr!r}")
    entry = expq_json("ana").get("clash1", {})
    check("submit: ana's expq reads ben's copy (waiting, or settling as it was just written)",
          entry.get("state") in ("waiting", "settling") and entry.get("reasons") == [], f"expq: {entry!r}")
    # The name of one of ana's started experiments.
    again = os.path.join("/home/ana", running.filename)
    with open(again, "w") as f:
        f.write(text.format(53, "a name taken").replace("2031-03-01", "2032-06-01"))
    subprocess.run(["chown", "ana:ana", again], check=True)
    r = as_user("ana", [tool("expcheck"), "-q", "--submit", again])
    check("submit: --submit of a name whose .started is there is refused",
          r.returncode != 0 and b"exp_running.started is there" in r.stdout + r.stderr,
          f"status {r.returncode}: {r.stdout!r} {r.stderr!r}")
    check_eq("submit: and nothing was placed",
             (read(os.path.join(DROP, running.filename)), read(os.path.join(DROP, running.filename + ".started"))),
             (None, running.text))


WITHDRAWN = "/var/lib/expdeployd/withdrawn"


def cancel_path_attack():
    """ana's file at toflash/.bash_profile, her link toflash/toflash -> lorvan's home, and a cancel of
    ../toflash/.bash_profile: a rename built from the request would move her file into that home."""
    say("[cancel] ana: ln -s /home/lorvan toflash/toflash; expcancel ../toflash/.bash_profile")
    planted = os.path.join(DROP, ".bash_profile")
    profile = "/home/lorvan/.bash_profile"
    profile_before = read(profile)
    with open(planted, "w") as f:
        f.write("echo planted by ana\n")
    subprocess.run(["chown", "ana:ana", planted], check=True)
    r = as_user("ana", ["ln", "-s", "/home/lorvan", os.path.join(DROP, "toflash")])
    check_eq("cancel: ana may put a link in the drop folder (status)", (r.returncode, r.stderr), (0, b""))
    for target in ("../toflash/.bash_profile", "toflash/.bash_profile", "./.bash_profile"):
        r = as_user("ana", [tool("expcancel"), target])
        check_eq(f"cancel: expcancel {target} is not found (status, output)", (r.returncode, r.stdout, r.stderr),
                 (1, b"", f"not found {target}\n".encode()))
        check_eq(f"cancel: and after {target} nothing moved (ana's file, lorvan's profile, the withdrawn folder)",
                 (read(planted), read(profile), sorted(os.listdir(WITHDRAWN)) if os.path.isdir(WITHDRAWN) else []),
                 (b"echo planted by ana\n", profile_before, []))
    # A request is one line: the part after a line break must not become a cancel of .bash_profile.
    r = as_user("ana", [tool("expcancel"), ".bash_profile\nx"])
    check_eq("cancel: expcancel of a name with a line break is not found and sends nothing (status, output)",
             (r.returncode, r.stdout, r.stderr),
             (1, b"", b"not found .bash_profile\\x0Ax: an entry name or id holds no line break\n"))
    check_eq("cancel: and ana's .bash_profile is still in the drop folder", read(planted), b"echo planted by ana\n")
    os.remove(os.path.join(DROP, "toflash"))
    os.remove(planted)


def cancel_waiting():
    path = os.path.join(DROP, waiting.filename)
    moved = os.path.join(WITHDRAWN, waiting.filename)
    before = os.stat(path)
    r = as_user("ben", [tool("expcancel"), waiting.filename])
    err = r.stderr.decode(errors="replace").splitlines()
    check("cancel: ben's expcancel of ana's waiting one is refused with one line naming it",
          r.returncode == 1 and len(err) == 1 and waiting.filename in err[0] and "refused" in err[0] and not r.stdout,
          f"status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")
    after = os.stat(path) if os.path.exists(path) else None
    check("cancel: and the description is as it was",
          after is not None and (after.st_ino, after.st_mtime_ns, after.st_uid) ==
          (before.st_ino, before.st_mtime_ns, before.st_uid) and not os.path.exists(moved))
    # ben takes toflash/withdrawn first: a link to his home, where a withdrawal would land.
    r = as_user("ben", ["ln", "-s", "/home/ben", os.path.join(DROP, "withdrawn")])
    check_eq("cancel: ben may put a link at toflash/withdrawn (status)", (r.returncode, r.stderr), (0, b""))
    ben_before = sorted(os.listdir("/home/ben"))
    r = as_user("ana", [tool("expcancel"), waiting.filename])
    check_eq("cancel: ana withdraws her waiting one all the same (status, output)", (r.returncode, r.stdout, r.stderr),
             (0, f"withdrawn ./toflash/{waiting.filename}: moved to {moved}\n".encode(), b""))
    check_eq("cancel: moved whole into the daemon's withdrawn folder, nothing into ben's",
             (os.path.exists(path), read(moved), sorted(os.listdir("/home/ben"))), (False, waiting.text, ben_before))
    folder = os.lstat(WITHDRAWN)
    check_eq("cancel: the withdrawn folder is the daemon's (owner, mode)",
             (folder.st_uid, oct(folder.st_mode & 0o7777)), (0, "0o755"))
    os.remove(os.path.join(DROP, "withdrawn"))
    withdrawn = [(e["entry"], e.get("withdrawn_by"), e.get("moved_to")) for e in expq_json("ana").values()
                 if e.get("state") == "withdrawn"]
    check_eq("cancel: expq shows the withdrawn one, by whom and where it went", withdrawn,
             [(waiting.filename, "ana", moved)])


def cancel_running():
    check("cancel: ana's running experiment runs its program on node6 and node12",
          wait_until(lambda: all(running.session_left(h) for h in running.hosts), 60, 0.5))
    for target in (running.filename + ".started", "34"):
        r = as_user("ben", [tool("expcancel"), target])
        err = r.stderr.decode(errors="replace").splitlines()
        check(f"cancel: ben's expcancel {target} of ana's running one is refused with one line naming it",
              r.returncode == 1 and err == ["refused experiment 34 (running test): it belongs to ana, not to ben"] and
              not r.stdout, f"status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")
    time.sleep(1)
    check("cancel: and it runs on", all(running.session_left(h) for h in running.hosts) and
          running.footer() is None and b"cancelled" not in running.log)
    r = as_user("ana", [tool("expcancel"), "--wait", "60", running.filename + ".started"])
    check_eq("cancel: ana stops her running one (status, output)", (r.returncode, r.stdout, r.stderr),
             (0, b"stopping experiment 34 (running test): its run is ended (SIGTERM, SIGKILL 10 s later)\n"
                 b"stopped experiment 34\n", b""))
    ended_on_every_node(running, "cancelled", b"==> expdeployd: playbook cancelled by ana: ")
    entry = expq_json("ana").get(running.filename + ".started", {})
    playbook = entry.get("playbook") or {}
    check_eq("cancel: expq shows it cancelled by ana",
             (entry.get("state"), playbook.get("how"), playbook.get("cancelled_by"), entry.get("run", "")[:17]),
             ("started", "cancelled", "ana", "cancelled by ana:"))


def cancel_deploying(site):
    """ana's cancel while her experiment's push to node13 runs."""
    write_rc("node13", 'touch "$HOME/push-begun"\nsleep 8\n')
    prepare(deploying)
    drop(deploying)
    config = node_path("node13", f"exp_{deploying.exp_id}/config_experimentation.txt")
    check("deploying: its push to node13 runs",
          wait_until(lambda: os.path.exists(node_path("node13", "push-begun")), 4 * SCAN + 20, 0.1))
    r = as_user("ben", [tool("expcancel"), deploying.filename])
    check_eq("deploying: ben's expcancel of ana's experiment being deployed is refused (status, output)",
             (r.returncode, r.stdout, r.stderr),
             (1, b"", b"refused experiment 39 (deploying test): it belongs to ana, not to ben\n"))
    ana = subprocess.Popen(["runuser", "-u", "ana", "--", tool("expcancel"), "--wait", "60", deploying.filename],
                           cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC0"))
    first = ana.stdout.readline()
    pushed_when_answered = os.path.exists(config)
    ana.wait(90)
    rest, err = ana.stdout.read(), ana.stderr.read()
    check_eq("deploying: ana's expcancel (status, output)", (ana.returncode, first + rest, err),
             (0, b"stopping experiment 39 (deploying test): it is being deployed; its pushes end, its playbook is not "
                 b"started\nstopped experiment 39\n", b""))
    check("deploying: answered while the push still ran", not pushed_when_answered)
    check_eq("deploying: the push ran to its end", read(config), b"d13\n")
    check("deploying: marked started", wait_until(deploying.started, 10, 0.2))
    log = deploying.log
    check("deploying: its log says who cancelled it, and no playbook started",
          b"\n==> expdeployd: cancelled by ana during its deployment; playbook not started\n" in log and
          b"playbook started" not in log and not os.path.exists(node_path("node13", f"exp_{deploying.exp_id}/run")) and
          not os.path.exists(f"/etc/ansible/exp_{deploying.exp_id}.hosts"), repr(log[-600:]))
    check_eq("deploying: the daemon reports it once",
             lines_with(site.stderr(), b"experiment 39 (deploying test): cancelled"),
             [b"expdeployd: experiment 39 (deploying test): cancelled by ana during its deployment; its playbook is not "
              b"started"])
    entry = expq_json("ana").get(deploying.filename + ".started", {})
    check_eq("deploying: expq shows it cancelled by ana, with no playbook",
             (entry.get("cancelled_by"), entry.get("run"), entry.get("playbook")),
             ("ana", "cancelled by ana during its deployment: no playbook", None))
    time.sleep(2 * SCAN)
    check_eq("deploying: never deployed again", site.stdout().count(deploying.start_message), 1)
    os.remove(node_path("node13", ".ssh/rc"))


def forged_lines(during):
    """What expq shows of the forged experiment: while its playbook runs
    (during) or after."""
    entry = expq_json().get(forged.filename + ".started", {})
    shown = ({p["host"]: p["status"] for p in entry.get("pushes", [])}, entry.get("run"))
    want = ({"node7": "ended 1"}, "running" if during else "ended 0")
    check_eq(f"forged: expq shows the real push and run {'while it runs' if during else 'after'}", shown, want)


def forged_log():
    log = forged.log
    check("forged: the node's lines reached the log only behind its label",
          len(lines_with(log, b"[node7] ==> expdeployd: push to node7: ended 0")) >= 1 and
          not any(line.startswith(b"==> expdeployd: deployment of exp_phony") or
                  line.startswith(b"==> expdeployd: playbook ended 0 at 2000") for line in log.split(b"\n")),
          repr(log[:800]))
    check("forged: the real push to node7 failed (its directory was there)",
          b"\n==> expdeployd: push to node7: ended 1\n" in log)


def flooded(site):
    log = flood.log
    note = (f"==> expdeployd: the log reached its limit of {LOG_LIMIT // 1024} KiB; the programs' further output "
            "is dropped, they go on running\n").encode()
    check_eq("flood: the log notes its limit once", log.count(note), 1)
    check("flood: the log stops at its limit (its notes aside)", LOG_LIMIT <= len(log) <= LOG_LIMIT + 4096,
          f"{len(log)} bytes")
    check("flood: the node's output reached the log, labelled, up to the limit",
          len(lines_with(log, b"[node8] flood from node8")) > 100)
    check("flood: the push was not stopped", b"\n==> expdeployd: push to node8: ended 0\n" in log and
          read(node_path("node8", "exp_36/config_experimentation.txt")) == b"fl\n")
    check_eq("flood: the playbook was not stopped: it ran to its end on the node",
             (read(flood.run_file("node8", "exit_status")), flood.footer()[:32] if flood.footer() else None),
             (b"0\n", b"==> expdeployd: playbook ended 0"))
    check("flood: the daemon reports the playbook's end as 0",
          b"experiment 36 (flood test): playbook ended 0 after" in site.stderr())


def witnessed():
    log = witness.log
    restarted = log.find(b"==> expdeployd: the daemon restarted; it watches this playbook again (pid ")
    later = log.find(b"TASK [Mark the run as finished]")
    recap = log.find(b"PLAY RECAP")
    check("restart: the playbook's output goes on into its log after the restart",
          0 <= restarted < later < recap, f"restart note at {restarted}, later task at {later}, recap at {recap}")
    check_eq("restart: its footer is the log's last line, its program ended 0",
             (log.rstrip(b"\n").rsplit(b"\n", 1)[-1][:32], read(witness.run_file("node9", "exit_status")),
              log.count(b"PLAY RECAP")), (b"==> expdeployd: playbook ended 0", b"0\n", 1))


def link_attack(site):
    """The deploy account replaces the log folder by a link to /etc."""
    say("[link] lorvan: mv logs logs.old && ln -s /etc logs")
    etc_before = set(os.listdir("/etc"))
    r = as_user("lorvan", ["sh", "-c", "mv logs logs.old && ln -s /etc logs"])
    check_eq("link: lorvan may replace the log folder (status)", (r.returncode, r.stderr), (0, b""))
    prepare(through_link)
    drop(through_link)
    check("link: deployed all the same",
          wait_until(lambda: through_link.started() and through_link.finished(), 60, 0.5) and
          wait_until(lambda: b"experiment 44 (link test): playbook ended 0" in site.stderr(), 20, 0.5))
    made = (sorted(set(os.listdir("/etc")) - etc_before),
            sorted(n for n in os.listdir(os.path.join(WORK, "logs.old")) if n.startswith("exp_44")))
    check_eq("link: nothing was created through the link, nor in the old folder", made, ([], []))
    refusals = lines_with(site.stderr(), b"experiment 44 (link test)", b"symbolic link")
    check_eq("link: the refused folder is reported once", refusals,
             [b"expdeployd: experiment 44 (link test): the log folder: ./logs/ is a symbolic link; refused; "
              b"its programs write to the daemon's output"])
    output = site.stdout() + site.stderr()
    check("link: its programs wrote to the daemon's own output",
          b"PLAY [Experiment exp_44]" in output and b"PLAY RECAP" in output.split(b"PLAY [Experiment exp_44]", 1)[-1])
    check_eq("link: the node ran the program", read(through_link.run_file("node3", "exit_status")), b"0\n")
    os.remove(LOGS)
    os.rename(os.path.join(WORK, "logs.old"), LOGS)


def full_log_disk(site):
    """The log folder on a file system with no room left."""
    say("[full] a full tmpfs over logs/")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "expdeployd-full-logs", LOGS], check=True)
    try:
        filler = os.open(os.path.join(LOGS, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096):
                pass
        except OSError:
            pass
        os.close(filler)
        prepare(full_disk)
        drop(full_disk)
        check("full: deployed, the playbook ran to its end on the node",
              wait_until(lambda: full_disk.started() and full_disk.finished(), 60, 0.5) and
              wait_until(lambda: b"experiment 45 (full test): playbook ended 0" in site.stderr(), 20, 0.5))
        check_eq("full: the program's exit status on node9", read(full_disk.run_file("node9", "exit_status")),
                 b"0\n")
        wait_until(lambda: not site.descendants(), 30, 0.5)
        reports = lines_with(site.stderr(), b"experiment 45 (full test)", b"No space left on device")
        check_eq("full: the failed write is reported once, with its reason, naming the log", reports,
                 [b"expdeployd: experiment 45 (full test): cannot write its log ./logs/exp_45.log: No space left "
                  b"on device; its programs' output is dropped from here on"])
    finally:
        subprocess.run(["umount", LOGS], check=True)


def site_session():
    for exp in (booked, first, second, running, waiting, flood, witness, forged, on_drained, unknown, *controller):
        prepare(exp)
    write_rc("node8", f"yes 'flood from node8: {'x' * 60}' | head -c {FLOOD_BYTES} >&2\n")
    write_rc("node7", f"printf '{FORGED_LINES}' >&2\n")
    # The forged experiment's push to node7 fails: its directory is there.
    os.makedirs(node_path("node7", "exp_38"))
    with open(node_path("node7", "exp_38/config_experimentation.txt"), "w") as f:
        f.write("fo\n")
    subprocess.run(["chown", "-R", "pi:pi", node_path("node7", "exp_38")], check=True)

    site = start_daemon(SITE_ARGS, WORK, "site")
    for exp in (booked, first, running, waiting, flood, witness, forged, unknown, *controller):
        drop(exp)
    check("site: the first batch deployed",
          wait_until(lambda: all(e.started() for e in (booked, first, running, flood, witness, forged)),
                     4 * SCAN + 20, 0.2))
    booking = threading.Thread(target=guarded, args=(bookings,))
    booking.start()
    # Due in this very minute: how late it started is then a short time.
    second.date = time.strftime("%Y-%m-%dT%H:%M", time.gmtime())
    drop(second)
    controller_names(site)
    unknown_nodes(site)
    exclusive(site)
    submit()
    cancel_path_attack()
    cancel_waiting()
    drained_before(site)

    # The restart, while the flood's and the witness's programs run.
    check("restart: the flood's, the witness's and forged's programs run",
          wait_until(lambda: all(e.session_left(h) for e in (flood, witness, forged) for h in e.hosts), 60, 0.2))
    forged_lines(during=True)
    status = site.signal(signal.SIGTERM)
    check_eq("restart: the daemon stopped on SIGTERM (status, last line)",
             (status, site.stderr().rstrip(b"\n").rsplit(b"\n", 1)[-1]),
             (0, b"expdeployd: stopped on SIGTERM; running playbooks go on"))
    first_site = site
    site = start_daemon(SITE_ARGS, WORK, "site")

    cancel_running()
    cancel_deploying(site)
    drained_after(site)
    check("site: the flood's, the witness's and forged's playbooks ended",
          wait_until(lambda: all(e.footer() for e in (flood, witness, forged)), 90, 0.5))
    flooded(site)
    witnessed()
    forged_log()
    forged_lines(during=False)
    exclusive_after()
    booking.join()

    check("site: every playbook and stop playbook ended", wait_until(lambda: not site.descendants(), 60, 0.5))
    link_attack(site)
    full_log_disk(site)
    check("site: the withdrawn one was never deployed",
          waiting.start_message not in first_site.stdout() + site.stdout())
    check("site: still running after every scenario", site.proc.poll() is None)
    site.stop()


# -------------------------------------------------------- the compile's --

stopped = Exp("stopped", 82, [("st", "node10")], None, site=COMPILE_SITE)
limited = Exp("limited", 81, [("li", "node11")], None, site=COMPILE_SITE)
after_move = Exp("moved", 83, [("mo", "node10")], QUICK, site=COMPILE_SITE)


def container_up(exp):
    prefix = f"expdeployd-exp{exp.exp_id}-"
    return any(c.startswith(prefix) for c in containers())


def compile_session():
    for d in ("toflash", "logs", "state", "run"):
        os.makedirs(os.path.join(COMPILE_SITE, d), exist_ok=True)
    for exp in (stopped, limited, after_move):
        prepare(exp)
    gate = os.path.join(FILES_ROOT, stopped.dir, "gate.h")
    daemon = start_daemon(COMPILE_ARGS, COMPILE_SITE, "compile")
    drop(stopped)
    check("stopped: its compile runs", wait_until(lambda: container_up(stopped), 4 * SCAN + 20, 0.1),
          f"containers {containers()}")
    status = daemon.signal(signal.SIGTERM, 30)
    check_eq("stopped: the daemon stopped during the compile exits 0", status, 0)
    check_eq("stopped: the compile's container is gone (docker ps -a, or the stand-in's builds)", containers(), [])
    check_eq("stopped: ended through the engine (docker stop, docker rm --force)",
             (len(engine_calls("stop", 82)), len(engine_calls("rm", 82))), (1, 1))
    check("stopped: nothing of the compile waits at its gate", not fifo_has_reader(gate))
    check("stopped: not pushed, not renamed, reported",
          b"experiment 82 (stopped test): not pushed, as the daemon stops during its compile; it is deployed at "
          b"the next start" in daemon.stderr() and not stopped.started() and
          not os.path.exists(node_path("node10", "exp_82")), repr(daemon.stderr()[-600:]))
    os.remove(gate)
    with open(gate, "w") as f:
        f.write("/* the gate is open */\n")
    lorvan_owns(gate)

    daemon = start_daemon(COMPILE_ARGS, COMPILE_SITE, "compile")
    check("stopped: deployed at the next start, compiled",
          wait_until(lambda: stopped.started() and stopped.finished(), 60 + COMPILE_LIMIT, 0.5) and
          b"==> expdeployd: compile: ended 0\n" in stopped.log, repr(stopped.log[-400:]))
    check_eq("stopped: its program ran on node10", read(stopped.run_file("node10", "exit_status")), b"0\n")

    limited_gate = os.path.join(FILES_ROOT, limited.dir, "gate.h")
    drop(limited)
    check("limit: its compile runs", wait_until(lambda: container_up(limited), 4 * SCAN + 20, 0.1))
    began = time.monotonic()
    report = (f"experiment 81 (limited test): compile: stopped at its time limit of {COMPILE_LIMIT} s").encode()
    check("limit: stopped at its limit, reported",
          wait_until(lambda: report in daemon.stderr(), COMPILE_LIMIT + 20, 0.1), repr(daemon.stderr()[-600:]))
    took = time.monotonic() - began
    check("limit: not before its limit", took >= COMPILE_LIMIT - 1, f"reported {took:.1f} s after it ran")
    check_eq("limit: the compile's container is gone (docker ps -a, or the stand-in's builds)", containers(), [])
    check("limit: nothing of the compile waits at its gate", not fifo_has_reader(limited_gate))
    check("limit: the deployment went on",
          wait_until(lambda: limited.started() and limited.footer(), 60, 0.5) and
          b"==> expdeployd: push to node11: ended 0\n" in limited.log)

    # The drop folder made anew under the running daemon.
    os.rename(os.path.join(COMPILE_SITE, "toflash"), os.path.join(COMPILE_SITE, "toflash.old"))
    os.mkdir(os.path.join(COMPILE_SITE, "toflash"))
    check("folder: the daemon takes the new drop folder",
          wait_until(lambda: b"expdeployd: ./toflash/ now names another folder; the daemon watches that one from "
                             b"now on" in daemon.stderr(), 3 * SCAN + 5, 0.1), repr(daemon.stderr()[-400:]))
    second_daemon = start_daemon(COMPILE_ARGS, COMPILE_SITE, "compile-second")
    try:
        status = second_daemon.proc.wait(15)
    except subprocess.TimeoutExpired:
        status = None
    # (after its start line, which names its folders and settings)
    check_eq("folder: a second daemon started then is refused (status, output, its last line)",
             (status, second_daemon.stdout(), second_daemon.stderr().rstrip(b"\n").rsplit(b"\n", 1)[-1]),
             (1, b"", f"expdeployd: ./toflash/ is already watched by another daemon (pid {daemon.proc.pid}); "
                      "not started".encode()))
    if second_daemon.proc.poll() is None:
        second_daemon.stop(0)
    drop(after_move)
    check("folder: the experiment dropped in the new folder is deployed",
          wait_until(lambda: after_move.started() and after_move.finished(), 60, 0.5))
    check_eq("folder: once (start messages of the daemon and of the refused one)",
             (daemon.stdout().count(after_move.start_message), second_daemon.stdout().count(after_move.start_message)),
             (1, 0))
    check("folder: still running", daemon.proc.poll() is None)
    daemon.stop(60)
    check_eq("limit: out.bin never written, after every stop and limit",
             os.path.exists(os.path.join(FILES_ROOT, limited.dir, "out.bin")), False)
    check_eq("compile: no container left at the end", containers(), [])


def guarded(scenarios, *args):
    """Runs scenarios (in a thread of its own, or not); an exception ends
    them as a failed check, and the session goes on with the rest."""
    try:
        scenarios(*args)
    except Exception as e:  # noqa: BLE001 - any of them fails the session
        check(f"{scenarios.__name__} ran to its end", False,
              "".join(traceback.format_exception(e)).rstrip().replace("\n", "\n        "))


def main():
    t0 = time.monotonic()
    if os.geteuid() != 0:
        print("must run as root inside the test bed")
        return 1
    say(f"compile engine: {ENGINE_NOTE}")
    install_tools(BUILD)
    compiles = threading.Thread(target=guarded, args=(compile_session,))
    compiles.start()
    guarded(site_session)
    compiles.join()
    for daemon in daemons:
        if daemon.proc.poll() is None:
            daemon.stop(0)
    say(f"site session took {time.monotonic() - t0:.0f} s; compile engine: {ENGINE_NOTE}")
    if failures:
        logs = os.environ.get("E2E_LOG_DIR")
        for daemon in {d.name: d for d in daemons}.values():
            show_log(f"{daemon.name} stdout", read(daemon.out_path) or b"")
            show_log(f"{daemon.name} stderr", read(daemon.err_path) or b"")
            for path in (daemon.out_path, daemon.err_path) if logs else ():
                shutil.copyfile(path, os.path.join(logs, "expdeployd-site-" + os.path.basename(path)))
        if logs:
            say(f"full daemon output kept in {logs}/expdeployd-site-*")
    return summary()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""End-to-end scenarios: the built expdeployd on the local test bed.

Run inside the bed (testbed/testbed.sh run ...), as root:
    scenarios.py DAEMON REPO

One daemon runs for the whole session, with its built-in constants, in the
bed's working directory.  Descriptions are dropped in batches, so that one
scan cycle serves several scenarios:

  future   dropped first, due at the start of a minute 40 to 100 s ahead;
           must keep its name until then and be deployed at the next scan
  batch 1  worked   the worked example (program compiled, out.bin missing)
           hostile  quotes, $( ), backticks, ;, backslashes, {{ }} and blanks
                    in dir, file and configuration lines
           present  out.bin already there: no compile
           first    id 14, first deployment
           nosource a file that does not exist: the compile fails, is
                    reported, and the deployment goes on
  batch 2  (node3's sshd stopped before)
           again    id 14 again: the nodes' files stay, the inventory changes
           down     a node that is down: its push fails, the rest goes on
  batch 3  (node4's pushes hang, node5 never answers: an open port, no banner)
           stuck    pushes to node1, node4, node5 and node2: both problems
                    reported, the rest deployed, renamed within the push
                    limit and a few seconds
           after    dropped while stuck's pushes run: deployed at the
                    following scan

Everything is checked byte for byte: each node's configuration file, the
inventory, the three variables the playbook received, the program's output
on each node, the compile calls and the daemon's start messages.  The
compile calls reach the bed's real container engine or its stand-in
(TESTBED_ENGINE); the checks are the same for both.
"""

import json
import math
import os
import shutil
import sqlite3
import signal
import socket
import subprocess
import sys
import time

from bedlib import (BED, DROP, FILES_ROOT, WORK, Daemon, check, check_eq, duration_seconds, failures, node_path, read,
                    show_log, summary, waiter)

DAEMON, REPO = sys.argv[1], sys.argv[2]
BIN = os.environ["TESTBED_BIN"]
SCRIPT = os.environ["TESTBED_SCRIPT"]
ENGINE = os.environ["TESTBED_ENGINE"]
ENGINE_NOTE = os.environ["TESTBED_ENGINE_NOTE"]
# Where the build script sees the files root: the container's mount, or the
# files root itself for the stand-in.
COMPILE_ROOT = "/exp" if ENGINE == "real" else FILES_ROOT.rstrip("/")
SCAN_INTERVAL = 10
PUSH_LIMIT = 15  # above ssh's ConnectTimeout of 10 s, so node5 fails before its limit
BLINK_SOURCE = os.path.join(REPO, "examples", "blink", "blink.c")
BLINK_MAX_CYCLES = 2  # MAX_CYCLES of examples/blink/blink.c

wait_until = waiter(0.2)


# ----------------------------------------------------------- experiments --


def shown(text):
    """The bytes the daemon writes for text: a backslash as two, control
    characters, C1 controls, U+2028, U+2029 and bytes that are not UTF-8 as
    \\xNN for each byte; everything else as it is."""
    out = []
    for ch in text.encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape"):
        raw = ch.encode("utf-8", "surrogateescape")
        code = ord(ch)
        if ch == "\\":
            out.append(b"\\\\")
        elif (code < 0x20 or code == 0x7F or 0x80 <= code <= 0x9F or code in (0x2028, 0x2029)
              or 0xDC80 <= code <= 0xDCFF):
            out.extend(b"\\x%02X" % b for b in raw)
        else:
            out.append(raw)
    return b"".join(out)


class Exp:
    """One description and what its deployment must leave behind."""

    def __init__(self, key, exp_id, name, dir, file, nodes, time="00:01",
                 date="2024-03-01T14:30", arch="arm", text=None, program="blink"):
        self.key, self.exp_id, self.name, self.dir, self.file = key, exp_id, name, dir, file
        self.nodes = nodes  # [(config line, host)] in description order
        self.time, self.date, self.arch = time, date, arch
        self.program = program
        self.filename = f"exp_{key}"
        self.text = text if text is not None else self.render()

    def render(self):
        entries = ", ".join(f"{line}@{host}" for line, host in self.nodes)
        return (f"exp_id: {self.exp_id}\nname: {self.name}\ndate: {self.date}\n"
                f"time: {self.time}\narch: {self.arch}\nfile: {self.file}\n"
                f"dir: {self.dir}\nnodes: [{entries}]\n").encode()

    @property
    def hosts(self):
        seen = []
        for _, host in self.nodes:
            if host not in seen:
                seen.append(host)
        return seen

    def lines_of(self, host):
        return [line for line, h in self.nodes if h == host]

    def config_of(self, host):
        return "".join(line + "\n" for line in self.lines_of(host)).encode()

    @property
    def seconds(self):
        return duration_seconds(self.time)

    @property
    def inventory(self):
        return (f"[exp_{self.exp_id}]\n" +
                "".join(f"{h} ansible_user=pi\n" for h in self.hosts)).encode()

    @property
    def start_message(self):
        return shown(f'Starting deployment of "[{self.exp_id}] {self.name}" ...')

    def output_on(self, host, lines=None):
        lines = self.lines_of(host) if lines is None else lines
        if self.program == "prebuilt":
            return (f"prebuilt program, {self.seconds} s, config:\n".encode() +
                    "".join(l + "\n" for l in lines).encode())
        cycles = min(self.seconds, BLINK_MAX_CYCLES)
        out = f"blink: {len(lines)} device(s), experiment of {self.seconds} s, {cycles} cycle(s)\n"
        for cycle in range(1, cycles + 1):
            for state in ("on", "off"):
                out += "".join(f"blink: cycle {cycle}: {l} {state}\n" for l in lines)
        return (out + "blink: done\n").encode()


CANARIES = {f"canary-{where}-{how}" for where in ("dir", "file", "cfg", "name")
            for how in ("dollar", "tick", "semi", "jinja")}


def hostile(where, n, lookup=True):
    """A value full of shell and template syntax; every command in it would
    create a canary file named canary-<where>-<how>.  lookup=False leaves
    out the template lookup, whose comma a configuration line cannot hold."""
    value = (f"{where} 'sq' \"dq\" $(touch canary-{where}-dollar) `touch canary-{where}-tick` ;"
             f" touch canary-{where}-semi \\ \\\\ $HOME {{{{ {n} * 7 }}}}")
    if lookup:
        value += f" {{{{ lookup('pipe', 'touch canary-{where}-jinja') }}}}"
    return value


WORKED_TEXT = (b"exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\n"
               b"arch: arm\nfile: blink.c\ndir: blink\n"
               b"nodes: [led@node1, button@node1, led@node2]\n")
worked = Exp("worked", 12, "blink test", "blink", "blink.c",
             [("led", "node1"), ("button", "node1"), ("led", "node2")],
             time="01:30", text=WORKED_TEXT)
hostile_cfg_2 = "  two  blanks\tand a tab {% raw %} $HOME ${HOME} %s"
hostile_exp = Exp("hostile", 13, hostile("name", 1), hostile("dir", 2), hostile("file", 3) + ".c",
                  [(hostile("cfg", 4, False), "node1"), (hostile_cfg_2, "node1"),
                   (hostile("cfg", 4, False), "node2"), (hostile_cfg_2, "node3")])
present = Exp("present", 15, "program already built", "prebuilt", "prebuilt.c",
              [("sensor", "node3"), ("relay", "node2")], time="00:02", program="prebuilt")
first = Exp("first", 14, "same id, first", "dup", "dup.c", [("one", "node1"), ("two", "node2")])
again = Exp("again", 14, "same id, second", "dup", "dup.c",
            [("changed", "node2"), ("again", "node1")], time="00:02")
down = Exp("down", 16, "a node is down", "blink", "blink.c",
           [("a", "node1"), ("b", "node3"), ("c", "node2")])
stuck = Exp("stuck", 60, "a node hangs, one is silent", "blink", "blink.c",
            [("p", "node1"), ("q", "node4"), ("r", "node5"), ("s", "node2")])
after = Exp("after", 61, "dropped meanwhile", "blink", "blink.c", [("t", "node2"), ("u", "node1")])
nosource = Exp("nosource", 17, "source missing", "nosource", "absent.c",
               [("x", "node1"), ("y", "node3")])
# date filled in once the daemon runs
future = Exp("future", 50, "future start", "blink", "blink.c",
             [("late", "node1"), ("later", "node2")], date="")

PREBUILT = b"#!/bin/sh\nprintf 'prebuilt program, %s s, config:\\n' \"$1\"\ncat config_experimentation.txt\n"


def prepare_files():
    for exp, source in ((worked, BLINK_SOURCE), (hostile_exp, BLINK_SOURCE),
                        (first, BLINK_SOURCE), (present, BLINK_SOURCE)):
        d = os.path.join(FILES_ROOT, exp.dir)
        os.makedirs(d, exist_ok=True)
        shutil.copyfile(source, os.path.join(d, exp.file))
    with open(os.path.join(FILES_ROOT, present.dir, "out.bin"), "wb") as f:
        f.write(PREBUILT)
    os.chmod(os.path.join(FILES_ROOT, present.dir, "out.bin"), 0o755)
    os.makedirs(os.path.join(FILES_ROOT, nosource.dir), exist_ok=True)
    subprocess.run(["chown", "-R", "lorvan:lorvan", FILES_ROOT], check=True)


def drop(exp):
    """Puts the description into the drop folder whole, by a rename."""
    staging = os.path.join(WORK, "." + exp.filename)
    with open(staging, "wb") as f:
        f.write(exp.text)
    os.rename(staging, os.path.join(DROP, exp.filename))


def started(exp):
    return os.path.exists(os.path.join(DROP, exp.filename + ".started"))


def finished(exp, hosts=None):
    return all(os.path.exists(node_path(h, f"exp_{exp.exp_id}/run/finished"))
               for h in (exp.hosts if hosts is None else hosts))


# ---------------------------------------------------------------- checks --


def verify(exp, daemon, up_hosts=None, configs=None, lines_run=None, program=True):
    """Everything a deployment of exp leaves: renamed description, start
    message, node files, inventory, the playbook's variables and the
    program's output (program=False: there was no program to run).
    up_hosts: the hosts whose sshd was running;
    configs: the configuration files expected where they differ from the
    description's (an earlier deployment of the same id); lines_run: the
    configuration lines the program ran with, likewise."""
    print(f"[{exp.key}] exp_id {exp.exp_id}: checks")
    up = exp.hosts if up_hosts is None else up_hosts
    if configs is None:
        configs = {h: exp.config_of(h) for h in exp.hosts if h in up}
    check_eq(f"{exp.key}: description renamed, content intact",
             (os.path.exists(os.path.join(DROP, exp.filename)),
              read(os.path.join(DROP, exp.filename + ".started"))), (False, exp.text))
    check_eq(f"{exp.key}: start message printed once",
             daemon.stdout().split(b"\n").count(exp.start_message), 1)
    for host in ("node1", "node2", "node3"):
        exp_dir = node_path(host, f"exp_{exp.exp_id}")
        if host in configs:
            check_eq(f"{exp.key}: {host} configuration file",
                     read(os.path.join(exp_dir, "config_experimentation.txt")), configs[host])
        else:
            check_eq(f"{exp.key}: {host} has no exp_{exp.exp_id}", os.path.exists(exp_dir), False)
    check_eq(f"{exp.key}: inventory /etc/ansible/exp_{exp.exp_id}.hosts",
             read(f"/etc/ansible/exp_{exp.exp_id}.hosts"), exp.inventory)
    expected_vars = {"servernames": f"exp_{exp.exp_id}".encode(),
                     "exp_duration": str(exp.seconds).encode(),
                     "binary_dir": exp.dir.encode()}
    for host in exp.hosts:
        run = node_path(host, f"exp_{exp.exp_id}/run")
        if host not in up:
            check_eq(f"{exp.key}: playbook did not run on {host}", os.path.exists(run), False)
            continue
        got = {k: read(os.path.join(run, "received", k)) for k in expected_vars}
        check_eq(f"{exp.key}: {host} playbook variables", got, expected_vars)
        if not program:
            check_eq(f"{exp.key}: {host} playbook ended without running a program",
                     (os.path.exists(os.path.join(run, "finished")),
                      os.path.exists(os.path.join(run, "exit_status"))), (True, False))
            continue
        lines = (lines_run or {}).get(host)
        check_eq(f"{exp.key}: {host} program ran (exit status, output)",
                 (read(os.path.join(run, "exit_status")), read(os.path.join(run, "output.txt"))),
                 (b"0\n", exp.output_on(host, lines)))


def docker_calls():
    """Every call the daemon made to docker, the name of each compile's
    container (new for each compile) replaced by NAME once it is seen to
    name the experiment's container."""
    calls = []
    d = os.path.join(BED, "docker-calls")
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        args = read(os.path.join(d, name)).split(b"\0")[:-1]
        calls.append(tuple(b"NAME" if a.startswith(b"expdeployd-exp") else a for a in args))
    return calls


def compile_call(exp):
    return (b"run", b"--rm", b"--name", b"NAME", b"--init", b"-v", FILES_ROOT.encode() + b":/exp", b"-e",
            b"SRC_NAME=" + exp.file.encode(), b"-e", b"SRC_DIR=" + exp.dir.encode(), b"arm_compiler")


def exp_log(exp_id):
    """The experiment's log, where its programs write."""
    return read(os.path.join(WORK, "logs", f"exp_{exp_id}.log")) or b""


def footer_of(exp):
    """How the log says the experiment's last playbook ended, or None."""
    ends = [line for line in exp_log(exp.exp_id).split(b"\n") if line.startswith(b"==> expdeployd: playbook ended")]
    return ends[-1] if ends else None


def separate_logs(batch):
    """Experiments deployed together: each log holds its own deployment and
    playbook, whole, and not one line of another's."""
    check(f"batch of {len(batch)}: every log ends with its playbook's end",
          wait_until(lambda: all(footer_of(e) for e in batch), SCAN_INTERVAL + 20, 0.5))
    for exp in batch:
        log = exp_log(exp.exp_id)
        header = b"==> expdeployd: deployment of " + exp.filename.encode() + b" at "
        check(f"{exp.key}: its log opens with its deployment and holds its playbook's run",
              header in log and f" exp_{exp.exp_id}] *".encode() in log and b"PLAY RECAP" in log,
              f"log: {log[:400]!r}")
        others = [o.exp_id for o in batch if o is not exp and f"exp_{o.exp_id}".encode() in log]
        check_eq(f"{exp.key}: no line of the other experiments in its log", others, [])
        check_eq(f"{exp.key}: the log's end", footer_of(exp).split(b" at ")[0],
                 b"==> expdeployd: playbook ended 0")


def expq_json():
    expq = os.path.join(os.path.dirname(DAEMON), "src", "expq", "expq")
    r = subprocess.run([expq, "--json"], cwd=WORK, capture_output=True, env=dict(os.environ, TZ="UTC0"))
    try:
        return {e["entry"]: e for e in json.loads(r.stdout)}
    except ValueError:
        check("expq prints JSON", False, f"{r.stdout[:300]!r} {r.stderr[:300]!r}")
        return {}


def record_after_stop(down):
    """With the daemon stopped, its record holds every step of down's
    deployment and expq lists it from there, as its log's footer says."""
    print("[record] with the daemon stopped")
    db = sqlite3.connect("file:/var/lib/expdeployd/expdeployd.db?mode=ro", uri=True)
    try:
        check_eq("record: intact", db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        rows = db.execute("SELECT id, rename_result, ended_at IS NOT NULL FROM deployment WHERE exp_id = 16").fetchall()
        check_eq("record: down deployed once, renamed, its deployment ended", [r[1:] for r in rows], [("done", 1)])
        deployment = rows[0][0] if rows else -1
        pushes = db.execute("SELECT CAST(host AS TEXT), result FROM push WHERE deployment_id = ? ORDER BY host",
                            (deployment,)).fetchall()
        check_eq("record: down's pushes with their results",
                 pushes, [("node1", "ok"), ("node2", "ok"), ("node3", "failed")])
        check_eq("record: down's inventory", db.execute("SELECT CAST(path AS TEXT) FROM inventory WHERE deployment_id = ?",
                                                         (deployment,)).fetchall(), [("/etc/ansible/exp_16.hosts",)])
        # ansible-playbook ends 4 when a host cannot be reached: node3 is down.
        check_eq("record: down's playbook ended 4", db.execute(
            "SELECT how, wait_status FROM playbook WHERE deployment_id = ?", (deployment,)).fetchall(),
            [("ended", 4 << 8)])
    finally:
        db.close()
    expq = os.path.join(os.path.dirname(DAEMON), "src", "expq", "expq")
    r = subprocess.run([expq, "--json"], cwd=WORK, capture_output=True, env=dict(os.environ, TZ="UTC0"))
    entry = next((e for e in json.loads(r.stdout or b"[]") if e["entry"] == down.filename + ".started"), {})
    check_eq("record: expq lists down from the record with no daemon",
             (entry.get("run"), {p["host"]: p["status"] for p in entry.get("pushes", [])}),
             ("ended 4", {"node1": "ended 0", "node2": "ended 0", "node3": "ended 255"}))
    check("record: expq says that no daemon watches the folder", b"no daemon watches" in r.stderr, repr(r.stderr))


def compile_reported(daemon, exp):
    """Whether the build script reported building out.bin in exp's
    directory as it saw it, which takes dir and file whole."""
    line = f"arm_compiler: built {COMPILE_ROOT}/{exp.dir}/out.bin\n".encode()
    return check(f"{exp.key}: the build saw {COMPILE_ROOT}/<dir>/<file> whole", line in exp_log(exp.exp_id),
                 f"no line {line!r} in the experiment's log")


def is_static_arm_executable(data):
    if not data or data[:4] != b"\x7fELF" or data[4] != 1:
        return False
    e_machine = int.from_bytes(data[18:20], "little")
    phoff = int.from_bytes(data[28:32], "little")
    phentsize = int.from_bytes(data[42:44], "little")
    phnum = int.from_bytes(data[44:46], "little")
    types = [int.from_bytes(data[phoff + i * phentsize:phoff + i * phentsize + 4], "little")
             for i in range(phnum)]
    return e_machine == 40 and 3 not in types  # EM_ARM, no PT_INTERP


def find_canaries():
    found = []
    for top in (BED, WORK):
        for root, dirs, files in os.walk(top):
            found += [os.path.join(root, n) for n in dirs + files if n in CANARIES]
    for top in ("/", "/tmp", "/root", "/home"):
        try:
            found += [os.path.join(top, n) for n in os.listdir(top) if n in CANARIES]
        except OSError:
            pass
    return found


def check_standin_refuses():
    print("[docker stand-in] only the daemon's compile call is accepted")
    good = list(compile_call(worked))
    cases = {
        "another command": ["ps"],
        "another image": good[:-1] + [b"debian"],
        "another mount": good[:6] + [b"/tmp/:/exp"] + good[7:],
        "an extra option": good[:2] + [b"-it"] + good[2:],
        "variables swapped": good[:8] + [good[10], b"-e", good[8], good[11]],
        "another engine call": [b"exec", b"NAME", b"sh"],
    }
    for what, args in cases.items():
        r = subprocess.run([os.path.join(BIN, "docker")] + list(args), capture_output=True)
        check(f"stand-in refuses {what}", r.returncode == 125 and b"refusing" in r.stderr,
              f"status {r.returncode}, stderr {r.stderr!r}")
    check_eq("refused calls are not recorded", len(docker_calls()), 0)


def hung_and_silent(daemon):
    """Batch 3: one node whose pushes never end, one that never answers."""
    endpoints = dict(e.split("=") for e in os.environ["TESTBED_ENDPOINTS"].split())
    subprocess.run(["bash", SCRIPT, "node-hang-pushes", "node4", "on"], check=True)
    subprocess.run(["bash", SCRIPT, "node-stop", "node5"], check=True)
    addr, port = endpoints["node5"].split(":")
    # Listening, never accepting: the kernel completes the handshake, no banner ever comes.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind((addr, int(port)))
    silent.listen(8)
    try:
        drop(stuck)
        check("stuck: announced within a scan",
              wait_until(lambda: stuck.start_message in daemon.stdout(), SCAN_INTERVAL + 10, 0.1))
        announced = time.monotonic()
        drop(after)
        check("stuck: renamed within the push limit and a few seconds",
              wait_until(lambda: started(stuck), PUSH_LIMIT + 8, 0.2),
              f"not renamed {PUSH_LIMIT + 8} s after its start message")
        renamed = time.monotonic() - announced
        print(f"[stuck] renamed {renamed:.1f} s after its start message")
        check("after: deployed at the following scan",
              wait_until(lambda: started(after), SCAN_INTERVAL + 10, 0.2))
        check("stuck and after: playbooks finished on the nodes that answer",
              wait_until(lambda: finished(stuck, ["node1", "node2"]) and finished(after), 150, 0.5))
        err = daemon.stderr().decode(errors="replace")
        check("stuck: node4's push stopped at its limit, reported",
              f"experiment 60 ({stuck.name}): push to node4: stopped at its time limit of "
              f"{PUSH_LIMIT} s" in err, err[-800:])
        check("stuck: node5's push failed, reported",
              f"experiment 60 ({stuck.name}): push to node5 ended with status 255" in err, err[-800:])
        print(f"[{stuck.key}] exp_id {stuck.exp_id}: checks")
        for host in ("node1", "node2"):
            check_eq(f"stuck: {host} configuration file",
                     read(node_path(host, "exp_60/config_experimentation.txt")), stuck.config_of(host))
        for host in ("node4", "node5"):
            check_eq(f"stuck: {host} has no configuration file",
                     os.path.exists(node_path(host, "exp_60/config_experimentation.txt")), False)
        check_eq("stuck: inventory", read("/etc/ansible/exp_60.hosts"), stuck.inventory)
        verify(after, daemon)
    finally:
        silent.close()
        for pid in (read(node_path("node4", "hung-push.pids")) or b"").split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["bash", SCRIPT, "node-hang-pushes", "node4", "off"], check=True)


# ------------------------------------------------------------------ main --


def main():
    t0 = time.monotonic()
    if os.geteuid() != 0:
        print("must run as root inside the test bed")
        return 1
    print(f"compile engine: {ENGINE_NOTE}")
    if ENGINE == "standin":
        check_standin_refuses()
    prepare_files()
    daemon = Daemon(DAEMON, [f"--push-timeout={PUSH_LIMIT}"], WORK)

    # The future description: due at the start of a minute, at least 40 s away.
    due = math.ceil((time.time() + 40) / 60) * 60
    future.date = time.strftime("%Y-%m-%dT%H:%M", time.gmtime(due))
    future.text = future.render()
    drop(future)
    print(f"future description due at {future.date} UTC, in {due - time.time():.0f} s")

    # Looked at during every wait: whether it still waits (before it is
    # due) and when it was first seen started.
    future_seen_early = []
    renamed_at = []

    def watch_future():
        now = time.time()
        if now < due - 1:
            future_seen_early.append(
                os.path.exists(os.path.join(DROP, future.filename)) and
                future.start_message not in daemon.stdout())
        if not renamed_at and started(future):
            # A rename sets the file's change time, so the moment holds even
            # when the rename happened while nothing was watching.
            renamed_at.append(os.stat(os.path.join(DROP, future.filename + ".started")).st_ctime)

    batch1 = [worked, hostile_exp, present, first, nosource]
    for exp in batch1:
        drop(exp)

    def all_started(batch):
        watch_future()
        return all(started(e) for e in batch)

    check("batch 1 deployed within two scans",
          wait_until(lambda: all_started(batch1), 2 * SCAN_INTERVAL + 15))
    check("batch 1 playbooks finished",
          wait_until(lambda: (watch_future(), all(finished(e) for e in batch1))[1], 150, 0.5))

    separate_logs([worked, present, first])
    verify(worked, daemon)
    out_bin = read(os.path.join(FILES_ROOT, "blink", "out.bin"))
    check("worked: out.bin built as a static ARM executable", is_static_arm_executable(out_bin))
    compile_reported(daemon, worked)
    verify(hostile_exp, daemon)
    check("hostile: program built in the hostile directory from the hostile file name",
          is_static_arm_executable(read(os.path.join(FILES_ROOT, hostile_exp.dir, "out.bin"))))
    compile_reported(daemon, hostile_exp)
    verify(present, daemon)
    check_eq("present: out.bin left as it was",
             read(os.path.join(FILES_ROOT, present.dir, "out.bin")), PREBUILT)
    verify(first, daemon)
    verify(nosource, daemon, program=False)
    missing = f"arm_compiler: no source file {COMPILE_ROOT}/nosource/absent.c\n".encode()
    check_eq("nosource: the build's complaint and the daemon's report of its status",
             [missing in exp_log(17), b"expdeployd: experiment 17 (source missing): compile ended with status 1"
                 b" (log: ./logs/exp_17.log)\n" in daemon.stderr()],
             [True, True])
    check_eq("nosource: no out.bin", os.path.exists(os.path.join(FILES_ROOT, nosource.dir, "out.bin")), False)
    first_files = {h: (read(node_path(h, "exp_14/config_experimentation.txt")),
                       os.stat(node_path(h, "exp_14/config_experimentation.txt")).st_mtime_ns)
                   for h in first.hosts}

    # Batch 2: the same id again, and a deployment while node3 is down.
    for h in first.hosts:
        os.remove(node_path(h, "exp_14/run/finished"))
    subprocess.run(["bash", SCRIPT, "node-stop", "node3"], check=True)
    batch2 = [again, down]
    for exp in batch2:
        drop(exp)
    check("batch 2 deployed within two scans",
          wait_until(lambda: all_started(batch2), 2 * SCAN_INTERVAL + 15))
    check("batch 2 playbooks finished on the nodes that are up",
          wait_until(lambda: (watch_future(), finished(again) and
                              finished(down, ["node1", "node2"]))[1], 150, 0.5))
    # The daemon's stderr is also where ssh reports the failed push.
    daemon_err = daemon.stderr()
    subprocess.run(["bash", SCRIPT, "node-start", "node3"], check=True)

    print("[again] exp_id 14 deployed a second time")
    check_eq("again: nodes' configuration files unchanged (bytes and time)",
             {h: (read(node_path(h, "exp_14/config_experimentation.txt")),
                  os.stat(node_path(h, "exp_14/config_experimentation.txt")).st_mtime_ns)
              for h in first.hosts}, first_files)
    verify(again, daemon, configs={h: first.config_of(h) for h in first.hosts},
           lines_run={h: first.lines_of(h) for h in first.hosts})
    verify(down, daemon, up_hosts=["node1", "node2"])
    endpoints = dict(e.split("=") for e in os.environ["TESTBED_ENDPOINTS"].split())
    addr, port = endpoints["node3"].split(":")
    down_log = exp_log(16)
    check("down: ssh's complaint about node3 is in the experiment's log",
          f"{addr} port {port}: Connection refused".encode() in down_log, f"log: {down_log[-600:]!r}")
    check("down: the log notes the failed push with its status",
          b"\n==> expdeployd: push to node3: ended 255\n" in down_log, f"log: {down_log[-600:]!r}")
    check("down: the daemon's report names the log",
          b"push to node3 ended with status 255 (log: ./logs/exp_16.log)\n" in daemon_err,
          f"stderr: {daemon_err[-600:]!r}")

    print("[expq] the queue afterwards")
    check("down: its log ends with its playbook's end", wait_until(lambda: footer_of(down), SCAN_INTERVAL + 20, 0.5))
    asked_from = time.time()
    queue = expq_json()
    asked_until = time.time()
    for exp in (worked, present):
        entry = queue.get(exp.filename + ".started", {})
        check_eq(f"expq: {exp.key} started and ended 0", (entry.get("state"), entry.get("run")), ("started", "ended 0"))
    down_entry = queue.get(down.filename + ".started", {})
    check_eq("expq: down started and its playbook ended as its log says",
             (down_entry.get("state"), down_entry.get("run")),
             ("started", footer_of(down).split(b" at ")[0].removeprefix(b"==> expdeployd: playbook ").decode()))
    check_eq("expq: down's pushes with their statuses",
             {p["host"]: p["status"] for p in queue.get(down.filename + ".started", {}).get("pushes", [])},
             {"node1": "ended 0", "node3": "ended 255", "node2": "ended 0"})
    # The earlier batches may take long enough for the future one to come due
    # (or even start) before the queue is read; what it must say follows
    # from when it was asked.
    future_state = (queue.get(future.filename, {}).get("state")
                    or queue.get(future.filename + ".started", {}).get("state"))
    if asked_until < due:
        check_eq("expq: the future one waits", future_state, "waiting")
    elif asked_from >= due:
        check("expq: the future one is due or started", future_state in ("due", "started"),
              f"state {future_state!r}, asked {asked_from - due:.1f} s after it was due")
    else:
        check("expq: the future one waits or is due", future_state in ("waiting", "due"),
              f"state {future_state!r}")

    # The future description.
    print("[future] exp_id 50")
    wait_until(lambda: (watch_future(), bool(renamed_at))[1],
               max(0, due - time.time()) + SCAN_INTERVAL + 20)
    check("future: still waiting, unannounced, whenever looked at before it was due",
          len(future_seen_early) > 0 and all(future_seen_early),
          f"{len(future_seen_early)} looks, {future_seen_early.count(False)} found it gone")
    check("future: deployed at the first scan after it was due",
          bool(renamed_at) and due <= renamed_at[0] <= due + SCAN_INTERVAL + 8,
          f"due {due}, renamed at {renamed_at[:1]}")
    check("future: playbook finished", wait_until(lambda: finished(future), 90, 0.5))
    verify(future, daemon)

    hung_and_silent(daemon)

    print("[whole run]")
    calls = docker_calls()
    check_eq("compile calls: one per missing program, none when out.bin was there",
             sorted(calls), sorted([compile_call(worked), compile_call(hostile_exp),
                                    compile_call(first), compile_call(nosource)]))
    check_eq("canary commands ran nowhere", find_canaries(), [])
    check("daemon still running after every scenario", daemon.proc.poll() is None)
    daemon.stop()
    record_after_stop(down)

    print(f"e2e session took {time.monotonic() - t0:.0f} s; compile engine: {ENGINE_NOTE}")
    if failures:
        show_log("daemon stdout", daemon.stdout())
        show_log("daemon stderr", daemon.stderr())
        logs = os.environ.get("E2E_LOG_DIR")
        if logs:
            for name in ("daemon.out", "daemon.err"):
                shutil.copyfile(os.path.join(BED, name), os.path.join(logs, "expdeployd-e2e-" + name))
            print(f"full daemon output kept in {logs}/expdeployd-e2e-daemon.out and .err")
    return summary()


if __name__ == "__main__":
    sys.exit(main())

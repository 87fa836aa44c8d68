#!/usr/bin/python3
"""Stops at random moments of a deployment, on the local test bed.

Run inside the bed (testbed/testbed.sh run ...), as root:
    fault_loop.py DAEMON REPO

Each trial drops one experiment (its own id and program directory, so that
every trial compiles with the bed's stand-in, then pushes to the three
nodes), lets the daemon work for a random part of a deployment's length and
sends it SIGTERM, SIGINT (to the daemon's whole process group, as Ctrl-C at
a terminal does) or SIGHUP.  The daemon must exit with status 0; the next
trial's daemon starts at once and finishes what was left.  At the end every
experiment must have been deployed exactly once: each node's file whole,
no push repeated (a repeated push finds the node's directory and says so),
one playbook per experiment, and every playbook finished, also those that
were running when the process group got SIGINT.

Then a description written in two parts, the pause between them shorter
than the settle time, must be deployed from its whole text only.

FAULT_TRIALS (default 30) sets the trials per signal.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time

from bedlib import BED, DROP, FILES_ROOT, WORK, node_path, read, waiter

DAEMON, REPO = sys.argv[1], sys.argv[2]
BIN = os.environ["TESTBED_BIN"]
NODES = ["node1", "node2", "node3"]
TRIALS = int(os.environ.get("FAULT_TRIALS", "30"))
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
FIRST_ID = 70000
LOG = os.path.join(BED, "fault-loop.log")
# A playbook of one task that marks each node's run finished: the loop's
# playbooks are real ansible-playbook runs, as short as they can be.
PLAYBOOK = "/home/lorvan/vantle/fault-loop.yml"
PLAYBOOK_TEXT = """- hosts: "{{ servernames }}"
  gather_facts: false
  tasks:
    - ansible.builtin.raw: mkdir -p ~/{{ servernames }}/run && touch ~/{{ servernames }}/run/finished
"""

failures = []


def fail(what):
    print("  FAIL  " + what)
    failures.append(what)


wait_until = waiter(0.05)


def description(exp_id):
    lines = {h: [f"l{exp_id}{h}a", f"l{exp_id}{h}b"] for h in NODES}
    entries = ", ".join(f"{line}@{h}" for h in NODES for line in lines[h])
    text = (f"exp_id: {exp_id}\nname: fault {exp_id}\ndate: 2000-01-01T00:00\ntime: 00:00\n"
            f"arch: arm\nfile: blink.c\ndir: fl{exp_id}\nnodes: [{entries}]\n").encode()
    return text, {h: "".join(line + "\n" for line in lines[h]).encode() for h in NODES}


def prepare_program(exp_id):
    d = os.path.join(FILES_ROOT, f"fl{exp_id}")
    os.makedirs(d, exist_ok=True)
    shutil.copyfile(os.path.join(REPO, "examples", "blink", "blink.c"), os.path.join(d, "blink.c"))
    subprocess.run(["chown", "-R", "lorvan:lorvan", d], check=True)


def drop(name, text):
    """Moves the description in whole, with an old time: it has settled."""
    staging = os.path.join(WORK, "." + name)
    with open(staging, "wb") as f:
        f.write(text)
    os.utime(staging, (time.time() - 60, time.time() - 60))
    os.rename(staging, os.path.join(DROP, name))


def started(exp_id):
    return os.path.exists(os.path.join(DROP, f"exp{exp_id}.started"))


def start_daemon():
    env = dict(os.environ, PATH=BIN + ":" + os.environ["PATH"], TZ="UTC0")
    with open(LOG + ".out", "ab") as out, open(LOG + ".err", "ab") as err:
        # A session of its own: a signal to its process group reaches only
        # the daemon and whatever it leaves in that group.
        return subprocess.Popen([DAEMON, "--scan-interval=1", "--push-timeout=20", "--playbook", PLAYBOOK], cwd=WORK, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, env=env, start_new_session=True)


def running_playbooks():
    """The experiment groups of the playbook runs going on now: the
    ansible-playbook processes, and the runuser and login shell before them
    (a run started just now may not have reached ansible-playbook yet)."""
    groups = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        args = (read(f"/proc/{entry}/cmdline") or b"").split(b"\0")
        if any(b"ansible-playbook" in a for a in args):
            for a in args:
                if b'"servernames": "exp_' in a:
                    groups.add(a.split(b'"servernames": "')[1].split(b'"')[0].decode())
    return groups


def stop(daemon, sig):
    if sig == signal.SIGINT:
        os.killpg(daemon.pid, sig)
    else:
        daemon.send_signal(sig)
    try:
        return daemon.wait(60)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
        return "did not end within 60 s"


def deployment_length():
    """How long one undisturbed deployment takes here, drop to rename."""
    exp_id = FIRST_ID - 1
    prepare_program(exp_id)
    daemon = start_daemon()
    time.sleep(0.3)
    began = time.monotonic()
    drop(f"exp{exp_id}", description(exp_id)[0])
    if not wait_until(lambda: started(exp_id), 60):
        fail("calibration: the undisturbed deployment did not finish within 60 s")
    length = time.monotonic() - began
    stop(daemon, signal.SIGTERM)
    return length


def fault_trials(length):
    plan = [sig for sig in SIGNALS for _ in range(TRIALS)]
    random.shuffle(plan)
    trials = []
    at_sigint = set()
    daemon = start_daemon()
    time.sleep(0.3)
    for n, sig in enumerate(plan):
        exp_id = FIRST_ID + n
        prepare_program(exp_id)
        if n > 0 and not wait_until(lambda: started(exp_id - 1), 60):
            fail(f"exp {exp_id - 1}: not deployed after the restart")
        # The nodes' sshd turn connections away when too many playbooks run
        # at once; one still running is what a SIGINT must leave alone.
        wait_until(lambda: len(running_playbooks()) <= 2, 60, 0.1)
        drop(f"exp{exp_id}", description(exp_id)[0])
        # From before the scan that finds it to after its rename.
        time.sleep(random.uniform(0, length * 1.2))
        if sig == signal.SIGINT:
            at_sigint |= running_playbooks()
        status = stop(daemon, sig)
        if status != 0:
            fail(f"exp {exp_id}: the daemon stopped by {sig.name} ended with {status}")
        trials.append((exp_id, sig))
        daemon = start_daemon()
    if not wait_until(lambda: started(FIRST_ID + len(plan) - 1), 60):
        fail("the last experiment was not deployed after the restart")
    return trials, at_sigint, daemon


def count_trials(trials, at_sigint):
    out = read(LOG + ".out") or b""
    err = read(LOG + ".err") or b""
    counts = {"trials": len(trials), "deployed once": 0, "repeated": 0, "lost": 0, "half-written": 0}
    by_signal = {sig: dict(counts, trials=0) for sig in SIGNALS}
    for exp_id, sig in trials:
        text, configs = description(exp_id)
        starts = out.count(f'Starting deployment of "[{exp_id}] fault {exp_id}" ...\n'.encode())
        stopped_compiles = err.count(f"experiment {exp_id} (fault {exp_id}): not pushed, as the daemon stops".encode())
        playbooks = starts - stopped_compiles
        # The pushes' own output goes to the experiment's log.
        exp_log = read(os.path.join(WORK, "logs", f"exp_{exp_id}.log")) or b""
        repeated_pushes = exp_log.count(f"exp_{exp_id} exists, kept as it is".encode())
        files = {h: read(node_path(h, f"exp_{exp_id}/config_experimentation.txt")) for h in NODES}
        missing = [h for h in NODES if not os.path.exists(node_path(h, f"exp_{exp_id}"))]
        partial = [h for h in NODES if h not in missing and files[h] != configs[h]]
        leftovers = [e for h in NODES for e in os.listdir(node_path(h, "")) if e.startswith(f".exp_{exp_id}.part.")]
        finished = all(os.path.exists(node_path(h, f"exp_{exp_id}/run/finished")) for h in NODES)
        renamed = (read(os.path.join(DROP, f"exp{exp_id}.started")) == text and
                   not os.path.exists(os.path.join(DROP, f"exp{exp_id}")))
        kinds = []
        if playbooks > 1 or repeated_pushes:
            kinds.append("repeated")
        if playbooks < 1 or not finished or not renamed or missing:
            kinds.append("lost")
        if partial or leftovers:
            kinds.append("half-written")
        by_signal[sig]["trials"] += 1
        for c in (counts, by_signal[sig]):
            for kind in kinds or ["deployed once"]:
                c[kind] += 1
        if kinds:
            fail(f"exp {exp_id} ({sig.name}): {', '.join(kinds)}: {playbooks} playbooks, {repeated_pushes} "
                 f"repeated pushes, no directory on {missing}, other files on {partial}, leftovers "
                 f"{leftovers}, finished {finished}, renamed {renamed}")
            for line in err.decode(errors="replace").splitlines():
                if f"experiment {exp_id} " in line or f"exp_{exp_id}" in line:
                    print("        | " + line)
    print("fault loop: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    print(f"  stops that came during a compile: {err.count(b'not pushed, as the daemon stops during its compile')}")
    for sig, c in by_signal.items():
        print(f"  {sig.name}: " + ", ".join(f"{k} {v}" for k, v in c.items()))
    finished_after_sigint = [g for g in sorted(at_sigint)
                             if all(os.path.exists(node_path(h, f"{g}/run/finished")) for h in NODES)]
    print(f"  playbooks running when the process group got SIGINT: {len(at_sigint)}, "
          f"finished: {len(finished_after_sigint)}")
    if not at_sigint:
        fail("no playbook was running at any SIGINT: the loop did not test that")
    elif len(finished_after_sigint) != len(at_sigint):
        fail("a playbook running at SIGINT to the daemon's group did not finish")


def written_in_two_parts(daemon):
    """A description whose nodes line comes 2 s after the rest."""
    exp_id = FIRST_ID + 1000
    prepare_program(exp_id)
    text, configs = description(exp_id)
    cut = text.index(b"nodes:")
    path = os.path.join(DROP, f"exp{exp_id}")
    with open(path, "wb") as f:
        f.write(text[:cut])
        f.flush()
        time.sleep(2)
        f.write(text[cut:])
    if not wait_until(lambda: started(exp_id), 30):
        fail("two parts: not deployed once whole")
    whole = all(read(node_path(h, f"exp_{exp_id}/config_experimentation.txt")) == configs[h] for h in NODES)
    starts = (read(LOG + ".out") or b"").count(f'"[{exp_id}] fault {exp_id}"'.encode())
    print(f"two parts 2 s apart: started {starts} time(s), nodes' files whole: {whole}")
    if starts != 1 or not whole:
        fail("two parts: deployed from its first part")
    refused = f"toflash/exp{exp_id}: refused".encode() in (read(LOG + ".err") or b"")
    if refused:
        fail("two parts: its first part was read and refused")


def main():
    os.makedirs(DROP, exist_ok=True)
    with open(PLAYBOOK, "w") as f:
        f.write(PLAYBOOK_TEXT)
    subprocess.run(["chown", "lorvan:lorvan", PLAYBOOK], check=True)
    began = time.monotonic()
    length = deployment_length()
    print(f"an undisturbed deployment takes {length:.2f} s here; {TRIALS} trials per signal")
    trials, at_sigint, daemon = fault_trials(length)
    written_in_two_parts(daemon)
    # Every playbook is awaited before the counts: a lost one never finishes.
    wait_until(lambda: not running_playbooks(), 120, 0.5)
    stop(daemon, signal.SIGTERM)
    count_trials(trials, at_sigint)
    print(f"fault loop: {time.monotonic() - began:.0f} s")
    if failures:
        print("---- daemon's standard error (last 40 lines)")
        for line in (read(LOG + ".err") or b"").decode(errors="replace").splitlines()[-40:]:
            print("  | " + line)
        log_dir = os.environ.get("E2E_LOG_DIR")
        if log_dir:
            for suffix in (".out", ".err"):
                shutil.copyfile(LOG + suffix, os.path.join(log_dir, "fault-loop" + suffix))
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


main()

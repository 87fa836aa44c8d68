"""Helpers shared by the scripts that run inside the test bed
(testbed/testbed.sh run ...): the bed's files, the tools where the bed's
accounts run them, waiting on a condition, the checks and their tally, and a
daemon run with its output kept in files."""

import os
import shutil
import signal
import subprocess
import threading
import time


def read(path):
    """The file's bytes, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def node_path(node, rel):
    """Where rel, relative to the node's home directory, lies in the bed."""
    return os.path.join(os.environ["TESTBED_DIR"], "nodes", node, "home", rel)


# The tools, where the bed's accounts can run them.
TOOLS = "/home/tools"

# The bed's places, as testbed.sh sets them up and exports them.
BED = os.environ.get("TESTBED_DIR", "")
WORK = os.environ.get("TESTBED_WORKDIR", "")
DROP = os.path.join(WORK, "toflash")
LOGS = os.path.join(WORK, "logs")
FILES_ROOT = "/home/lorvan/vantle/files/"


def install_tools(build):
    """Copies the tools built in build into TOOLS."""
    os.makedirs(TOOLS, mode=0o755, exist_ok=True)
    for name in ("expq", "expcheck", "expcancel", "expnode"):
        shutil.copy2(os.path.join(build, "src", name, name), tool(name))
        os.chmod(tool(name), 0o755)


def tool(name):
    return os.path.join(TOOLS, name)


def as_user(user, argv, umask=None, cwd=None, **kwargs):
    """Runs argv as user (umask set first when given), in cwd (the daemon's
    working directory by default), in UTC; the finished run, its output
    captured. kwargs go to subprocess.run (timeout, ...)."""
    prefix = ["runuser", "-u", user, "--"]
    if umask is not None:
        prefix += ["sh", "-c", f'umask {umask} && exec "$@"', "sh"]
    return subprocess.run(prefix + argv, cwd=cwd or os.environ["TESTBED_WORKDIR"], capture_output=True,
                          env=dict(os.environ, TZ="UTC0"), **kwargs)


def duration_seconds(text):
    """A description's time, HH:MM, in seconds (as the playbook gets it)."""
    hours, minutes = text.split(":")
    return int(hours) * 3600 + int(minutes) * 60


def description(exp_id, name, date, duration, dir, nodes):
    """A description's bytes: its program prog.c in dir, nodes as (line,
    host) pairs."""
    entries = ", ".join(f"{line}@{host}" for line, host in nodes)
    return (f"exp_id: {exp_id}\nname: {name}\ndate: {date}\ntime: {duration}\n"
            f"arch: arm\nfile: prog.c\ndir: {dir}\nnodes: [{entries}]\n").encode()


def hosts_of(nodes):
    """The hosts that (line, host) pairs name, each once, in order."""
    return list(dict.fromkeys(host for _, host in nodes))


def playbook_footer(log):
    """The log's last note of how the playbook ended, or None."""
    ends = [line for line in log.split(b"\n") if line.startswith(b"==> expdeployd: playbook ")
            and not line.startswith(b"==> expdeployd: playbook started")]
    return ends[-1] if ends else None


def waiter(step):
    """wait_until(cond, limit, step=step): True as soon as cond() holds,
    polled every step seconds; after limit seconds, cond()'s last answer."""
    def wait_until(cond, limit, step=step):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(step)
        return cond()
    return wait_until


# ---------------------------------------------------------------- checks --

failures = []
_printing = threading.Lock()


def say(line):
    """Prints a line whole, also when scenarios run side by side."""
    with _printing:
        print(line, flush=True)


def check(what, ok, detail="", fault=None):
    """Prints and tallies one check; fault names the daemon's fault that a
    failure of this check was last seen to show."""
    lines = [("  ok    " if ok else "  FAIL  ") + what]
    if not ok:
        if detail:
            lines.append("        " + detail)
        if fault:
            lines.append("        known fault: " + fault)
        failures.append(what + (" (a known fault, named above)" if fault else ""))
    say("\n".join(lines))
    return ok


def check_eq(what, actual, expected, fault=None):
    return check(what, actual == expected, f"expected {expected!r}\n        got      {actual!r}", fault)


def show_log(title, data, limit=60):
    lines = data.decode(errors="replace").splitlines()
    say(f"---- {title} (last {min(limit, len(lines))} of {len(lines)} lines)\n" +
        "\n".join("  | " + line for line in lines[-limit:]))


def summary():
    """Prints the tally; the session's exit status."""
    if failures:
        say(f"{len(failures)} check(s) failed:\n" + "\n".join("  - " + f for f in failures))
        return 1
    say("all checks passed")
    return 0


# ---------------------------------------------------------------- daemon --

def processes():
    """{pid: (parent pid, state)} of every process in the bed."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read(f"/proc/{entry}/stat")
            if stat:
                fields = stat.rsplit(b")", 1)[1].split()
                found[int(entry)] = (int(fields[1]), fields[0])
    return found


def descendants_of(pid, table=None):
    """Live (not zombie) processes below pid."""
    children = {}
    for child, (parent, state) in (table or processes()).items():
        children.setdefault(parent, []).append((child, state))
    found, todo = [], [pid]
    while todo:
        for child, state in children.get(todo.pop(), []):
            todo.append(child)
            if state != b"Z":
                found.append(child)
    return found


class Daemon:
    """The daemon at path, started with args in cwd, its standard output and
    error kept in DIR/NAME.out and NAME.err (appended to, so that a daemon
    started again under the same name adds to them)."""

    def __init__(self, path, args=(), cwd=None, name="daemon", out_dir=None):
        out_dir = out_dir or os.environ["TESTBED_DIR"]
        self.name = name
        self.out_path = os.path.join(out_dir, name + ".out")
        self.err_path = os.path.join(out_dir, name + ".err")
        self.start_offsets = (len(read(self.out_path) or b""), len(read(self.err_path) or b""))
        env = dict(os.environ, PATH=os.environ["TESTBED_BIN"] + ":" + os.environ["PATH"], TZ="UTC0")
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([path] + list(args), cwd=cwd or os.environ["TESTBED_WORKDIR"],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)

    def stdout(self):
        """What this daemon printed (not one started earlier under its name)."""
        return (read(self.out_path) or b"")[self.start_offsets[0]:]

    def stderr(self):
        return (read(self.err_path) or b"")[self.start_offsets[1]:]

    def descendants(self):
        return descendants_of(self.proc.pid)

    def signal(self, sig=signal.SIGTERM, within=30):
        """Sends sig; the exit status, or None when it did not exit within."""
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(within)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, settle=90):
        """Waits up to settle seconds for its playbook runs to end, ends any
        still going, then the daemon."""
        if not waiter(0.5)(lambda: not self.descendants(), settle):
            say(f"  note: {self.name}: runs still going after {settle} s; stopping them")
        for pid in self.descendants():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)

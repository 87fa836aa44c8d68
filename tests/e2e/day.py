#!/usr/bin/python3
"""An experimenter's day and the bed at a glance, on the local test bed: the
built expdeployd and its tools as the bed's accounts run them, against real
runuser, sshd nodes and ansible-playbook.

Run inside the bed (testbed/testbed.sh run ...), as root:
    day.py DAEMON REPO

One daemon, in /home/lorvan/vantle (toflash/ root:expdeployd 1775), scanning
every SCAN s, with a recording notify hook (one file per call, holding the
hook's whole environment), a status page and a metrics file. Two
descriptions, submitted by their owners from their home directories:
  ben's       exp_ben (id 101) on node1 and node2: submitted with expcheck
              --submit, followed by ben with expq --follow 101 to its end
              (status 0); listed by ben's expq --mine, not by ana's
  ana's       exp_shell (id 102) on node3, whose sshd is stopped, node4,
              whose program exits 3, and node5, where it runs fine; its name
              is laden with quotes and shell commands: its push to node3
              fails, the hook hears started, failed and ended with the name's
              exact bytes, and none of the commands ran; ana follows it by
              its entry name to its end (the playbook's status). The
              playbook's callback plugin reports each node: the log, the
              record through expq (text and --json), expq --nodes and the
              hook (EXP_FAILED_HOSTS) tell node3 unreachable, node4 failed
              at the program's task and node5 fine
  carl        outside the group: his --submit is refused by the file system,
              with a message that names the group, and nothing is placed
Meanwhile the status page and the metrics file are read as they change; the
page is rendered in headless chromium, Debian's prometheus-node-exporter
serves the metrics file on a loopback port. Once the daemon is stopped,
expcheck --submit and expq say that no daemon watches the folder.
"""

import calendar
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

from bedlib import (BED, DROP, FILES_ROOT, LOGS, WORK, Daemon, as_user, check, check_eq, description, failures,
                    hosts_of, install_tools, playbook_footer, read, say, show_log, summary, tool, waiter)

DAEMON, REPO = sys.argv[1], sys.argv[2]
BUILD = os.path.dirname(DAEMON)
SCRIPT = os.environ["TESTBED_SCRIPT"]
GROUP = "expdeployd"
SCAN = 1
PUSH_LIMIT = 15  # above ssh's ConnectTimeout of 10 s
HOOK = os.path.join(BED, "notify-hook")
HOOK_CALLS = os.path.join(BED, "notify-calls")
TEXTFILES = os.path.join(BED, "textfile")
METRICS = os.path.join(TEXTFILES, "expdeployd.prom")
PAGE = os.path.join(BED, "status", "index.html")
EXPORTER = "/usr/bin/prometheus-node-exporter"

sys.path.insert(0, os.path.join(REPO, "tests", "view"))
import browser_test  # noqa: E402 - chromium as the page's own browser test runs it

wait_until = waiter(0.2)

# Each call writes its environment, NUL-separated, into a file of its own,
# then says so on its output, which the daemon puts into the log.
HOOK_TEXT = f"""#!/bin/sh
f={HOOK_CALLS}/$(date +%s%N).$$
env -0 >"$f.part" && mv "$f.part" "$f.env"
echo "hook heard $EXP_EVENT"
"""

# The commands in ana's name, if anything ran them through a shell.
PWNED = [os.path.join(BED, "pwned-quote"), os.path.join(BED, "pwned-subst")]
SHELL_NAME = f"x'; touch {PWNED[0]}; echo '$(touch {PWNED[1]})\"`id`\""


class Exp:
    """A description its owner writes in their home directory."""

    def __init__(self, owner, entry, exp_id, name, nodes, program):
        self.owner, self.entry, self.exp_id, self.name = owner, entry, exp_id, name
        self.nodes, self.program = nodes, program
        self.dir = entry

    def text(self, date):
        return description(self.exp_id, self.name, date, "00:02", self.dir, self.nodes)

    @property
    def hosts(self):
        return hosts_of(self.nodes)

    @property
    def home_file(self):
        return os.path.join("/home", self.owner, self.entry)

    @property
    def log_path(self):
        return os.path.join(LOGS, f"exp_{self.exp_id}.log")

    @property
    def log(self):
        return read(self.log_path) or b""

    def footer(self):
        return playbook_footer(self.log)

    def footer_status(self):
        """The playbook's exit status as the footer tells it ("ended 2")."""
        m = re.match(rb"==> expdeployd: playbook ended (\d+)", self.footer() or b"")
        return int(m.group(1)) if m else None


ben = Exp("ben", "exp_ben", 101, "ben's day", [("led", "node1"), ("button", "node2")],
          "#!/bin/sh\necho started\nsleep 4\ncat config_experimentation.txt\n")
ana = Exp("ana", "exp_shell", 102, SHELL_NAME, [("led", "node3"), ("led", "node4"), ("fine", "node5")],
          "#!/bin/sh\necho started\nsleep 2\ngrep -q fine config_experimentation.txt || exit 3\n")


def prepare(exp, date):
    d = os.path.join(FILES_ROOT, exp.dir)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "out.bin"), "w") as f:
        f.write(exp.program)
    os.chmod(os.path.join(d, "out.bin"), 0o755)
    subprocess.run(["chown", "-R", "lorvan:lorvan", d], check=True)
    write_as(exp.owner, exp.home_file, exp.text(date))


def write_as(user, path, data):
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["chown", f"{user}:{user}", path], check=True)


def home(user):
    return pwd.getpwnam(user).pw_dir


def expq_json(user, *args):
    r = as_user(user, [tool("expq"), "--json", *args], cwd=home(user))
    try:
        return {e["entry"]: e for e in json.loads(r.stdout)}
    except ValueError:
        check(f"expq --json {' '.join(args)} as {user} prints JSON", False, f"{r.stdout[:300]!r} {r.stderr[:300]!r}")
        return {}


# ----------------------------------------------------- what changes there --


class Watch(threading.Thread):
    """Reads a file every 0.1 s while the session runs; keeps each content
    that differs from the one before."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.seen, self.done = path, [], threading.Event()

    def run(self):
        while True:
            # Once asked to stop, it reads once more: the last version too.
            stopping = self.done.is_set()
            data = read(self.path)
            if data is not None and (not self.seen or self.seen[-1] != data):
                self.seen.append(data)
            if stopping:
                return
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.join()


LABELS = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def samples(text):
    """{(name, sorted labels): value} of a text exposition."""
    found = {}
    for line in text.decode(errors="replace").splitlines():
        if not line or line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        name, _, labels = key.partition("{")
        found[(name, tuple(sorted(LABELS.findall(labels))))] = float(value)
    return found


def metric(found, name, **labels):
    return found.get((name, tuple(sorted(labels.items()))))


def bars(page):
    """{exp id: state class} of the bars on a status page."""
    reader = browser_test.dom_reader()
    reader.feed(page.decode(errors="replace"))
    return {exp_id: next((c for c in classes if c.startswith("state-")), None) for exp_id, classes in reader.bars}


# ----------------------------------------------------------- the hook --


def hook_calls():
    """The hook's calls so far, in order: each its environment as a dict of bytes."""
    calls = []
    for name in sorted(os.listdir(HOOK_CALLS)):
        if name.endswith(".env"):
            env = {}
            for item in (read(os.path.join(HOOK_CALLS, name)) or b"").split(b"\0"):
                key, sep, value = item.partition(b"=")
                if sep:
                    env[key.decode()] = value
            calls.append(env)
    return calls


def calls_of(exp):
    return [c for c in hook_calls() if c.get("EXP_ID") == str(exp.exp_id).encode()]


def utc_text(stamp):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stamp))


def check_hook(exp, events, statuses, began, ended, failed_hosts=""):
    """exp's calls of the hook: events in order, each with the experiment's
    variables, EXP_STATUS as statuses gives them, EXP_FAILED_HOSTS
    failed_hosts on its "ended" event."""
    calls = calls_of(exp)
    check_eq(f"hook: {exp.entry}'s events, in order", [c.get("EXP_EVENT") for c in calls],
             [e.encode() for e in events])
    start = calendar.timegm(time.strptime(exp.date, "%Y-%m-%dT%H:%M"))
    for call in calls:
        event = call.get("EXP_EVENT", b"?").decode()
        want = {"EXP_ID": str(exp.exp_id), "EXP_NAME": exp.name, "EXP_ENTRY": exp.entry, "EXP_OWNER": exp.owner,
                "EXP_HOSTS": " ".join(exp.hosts), "EXP_START": utc_text(start),
                "EXP_STATUS": statuses.get(event, ""),
                "EXP_FAILED_HOSTS": failed_hosts if event == "ended" else ""}
        got = {k: call.get(k, b"<unset>").decode(errors="replace") for k in want}
        check_eq(f"hook: {exp.entry} {event}: its variables", got, want)
        end = call.get("EXP_END", b"").decode()
        check(f"hook: {exp.entry} {event}: EXP_END is its booked end, 2 min after its deployment began",
              utc_text(began + 120 - 1) <= end <= utc_text(ended + 120), f"EXP_END {end!r}")
        log = call.get("EXP_LOG", b"").decode()
        check(f"hook: {exp.entry} {event}: EXP_LOG names its log",
              os.path.exists(os.path.join(WORK, log)) and os.path.samefile(os.path.join(WORK, log), exp.log_path),
              f"EXP_LOG {log!r}")
        check(f"hook: {exp.entry} {event}: its output and its end are in the log",
              f"hook heard {event}\n".encode() in exp.log and
              f"==> expdeployd: notify command for the {event} event: ended 0\n".encode() in exp.log,
              repr(exp.log[-800:]))


# ------------------------------------------------------------- session --


def submit(exp):
    """exp's owner submits it from their home directory; the finished run."""
    return as_user(exp.owner, [tool("expcheck"), "-q", "--past", "--submit", exp.home_file], cwd=home(exp.owner))


# Every follower started, so that none outlives the session.
followers = []


def follow(user, target):
    """expq --follow target as user from their home directory, in the background."""
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen(["runuser", "-u", user, "--", tool("expq"), "--follow", target], cwd=home(user),
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, TZ="UTC0"), start_new_session=True)
    followers.append(proc)
    return proc, out


def end_follower(proc):
    """Ends runuser and the expq below it: its session's process group."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def followed(proc, out, limit=120):
    try:
        status = proc.wait(limit)
    except subprocess.TimeoutExpired:
        end_follower(proc)
        status = None
    out.seek(0)
    return status, out.read()


def outsider():
    """carl, outside the group, cannot submit; the file system says why."""
    carl = Exp("carl", "exp_carl", 103, "carl's try", [("led", "node5")], "#!/bin/sh\n")
    write_as("carl", carl.home_file, carl.text("2031-03-01T14:00"))
    r = as_user("carl", [tool("expcheck"), "-q", "--submit", carl.home_file], cwd=home("carl"))
    said = r.stdout + r.stderr
    check("carl: --submit outside the group fails", r.returncode != 0, f"status {r.returncode}: {said!r}")
    check("carl: refused by the file system (Permission denied)", b"Permission denied" in said, repr(said))
    check(f"carl: the message names the group {GROUP} and how to join it",
          f"only members of the group {GROUP} may submit there (an operator adds one with: adduser NAME {GROUP}"
          .encode() in said, repr(said))
    check_eq("carl: nothing of his is in the drop folder",
             [n for n in os.listdir(DROP) if "carl" in n], [])


def day():
    now = time.gmtime()
    date = time.strftime("%Y-%m-%dT%H:%M", now)
    for exp in (ben, ana):
        exp.date = date
        prepare(exp, date)

    before = time.time()
    ben_submit = submit(ben)
    follow_ben = follow("ben", str(ben.exp_id))
    ana_submit = submit(ana)
    follow_ana = follow("ana", ana.entry)
    for exp, r in ((ben, ben_submit), (ana, ana_submit)):
        check_eq(f"submit: {exp.owner}'s --submit from his or her home directory (status, message)",
                 (r.returncode, r.stdout.decode(errors="replace"), r.stderr),
                 (0, f"submitted as {DROP}/{exp.entry}; it is due and deployed at the first scan after 5 s "
                     "(the default settle time)\n", b""))
        placed = os.stat(os.path.join(DROP, exp.entry)) if os.path.exists(os.path.join(DROP, exp.entry)) else None
        check(f"submit: the copy of {exp.entry} in the drop folder is its owner's",
              placed is not None and placed.st_uid == os.stat(exp.home_file).st_uid)
    outsider()

    mine = {user: sorted(expq_json(user, "--mine")) for user in ("ben", "ana")}
    check_eq("expq --mine: ben's lists his only, ana's hers only (from their homes, before the deployments)",
             mine, {"ben": [ben.entry], "ana": [ana.entry]})
    listed = expq_json("root")
    check_eq("expq: each entry's owner", {e: listed.get(e, {}).get("owner") for e in (ben.entry, ana.entry)},
             {ben.entry: "ben", ana.entry: "ana"})

    status, out = followed(*follow_ben)
    check_eq("follow: ben's expq --follow 101 from his home ends with the playbook's status 0",
             (status, ben.footer_status()), (0, 0), repr(out[-600:]))
    check("follow: what ben saw is his log, from its first line to its footer at least",
          ben.footer() is not None and ben.footer() + b"\n" in out and ben.log.startswith(out) and
          out.startswith(b"==> expdeployd: deployment of exp_ben at "), repr(out[-800:]))
    status, out = followed(*follow_ana)
    check("follow: ana's expq --follow exp_shell from her home ends with her playbook's status, not 0",
          status not in (None, 0) and status == ana.footer_status(),
          f"follow status {status}, footer {ana.footer()!r}; {out[-600:]!r}")
    ended = time.time()

    mine = {user: sorted(expq_json(user, "--mine")) for user in ("ben", "ana")}
    check_eq("expq --mine: ben's lists his only, ana's hers only (once started)", mine,
             {"ben": [ben.entry + ".started"], "ana": [ana.entry + ".started"]})

    check("push: node3's push failed (its sshd is stopped)",
          b"==> expdeployd: push to node3: ended 255\n" in ana.log, repr(ana.log[-800:]))
    check("hook: every call has ended", wait_until(lambda: len(hook_calls()) >= 5 and
                                                   b"notify command for the ended event: ended" in ana.log and
                                                   b"notify command for the ended event: ended" in ben.log, 20))
    check_hook(ben, ["started", "ended"], {"ended": "ended 0"}, before, ended)
    check_hook(ana, ["failed", "started", "ended"],
               {"failed": "push to node3: ended 255", "ended": f"ended {ana.footer_status()}"}, before, ended,
               "node3 node4")
    per_node()
    check_eq("red team: the commands in ana's name never ran", [p for p in PWNED if os.path.exists(p)], [])

    # Both ended; the page and the metrics are written after the next scan.
    check("page: shows both ended", wait_until(
        lambda: bars(read(PAGE) or b"") == {"101": "state-ended-ok", "102": "state-ended-failed"}, 5 * SCAN + 5),
          repr(bars(read(PAGE) or b"")))
    check("metrics: show both playbooks ended", wait_until(
        lambda: metric(samples(read(METRICS) or b""), "expdeployd_playbook_ends_total", result="failed") == 1,
        5 * SCAN + 5))


def per_node():
    """What the playbook did on each node, as the plugin reported it and the daemon recorded it."""
    for line in (b"==> expdeployd: node3: ok 0, changed 0, failed 0, unreachable 1, skipped 0; "
                 b"first failed task 'Prepare the run directory': ", b": Connection refused\n",
                 b"==> expdeployd: node4: ok ", b"; first failed task 'Run the program",
                 b"==> expdeployd: node5: ok "):
        check(f"log: ana's log tells each node: {line!r}", line in ana.log, repr(ana.log[-1500:]))
    check("log: ben's playbook reported both his nodes fine", re.search(
        rb"==> expdeployd: node1: ok \d+, changed \d+, failed 0, unreachable 0, skipped \d+\n", ben.log) is not None and
        b"no per-host results" not in ben.log, repr(ben.log[-800:]))
    listed = expq_json("root")
    hosts = {h["host"]: h for h in listed.get(ana.entry + ".started", {}).get("playbook", {}).get("hosts", [])}
    check_eq("expq --json: ana's playbook's hosts", sorted(hosts), ["node3", "node4", "node5"])
    check("expq --json: node3 unreachable, its numbers numbers",
          hosts.get("node3", {}).get("unreachable") == 1 and hosts["node3"].get("ok") == 0, repr(hosts.get("node3")))
    check("expq --json: node4 failed at the program's task",
          hosts.get("node4", {}).get("failed") == 1 and
          (hosts["node4"].get("failed_task") or "").startswith("Run the program"), repr(hosts.get("node4")))
    check("expq --json: node5 fine", hosts.get("node5", {}).get("failed") == 0 and
          hosts["node5"].get("unreachable") == 0 and hosts["node5"].get("ok", 0) > 0, repr(hosts.get("node5")))
    ben_hosts = listed.get(ben.entry + ".started", {}).get("playbook", {}).get("hosts", [])
    check_eq("expq --json: ben's nodes, none failed", [(h["host"], h["failed"], h["unreachable"]) for h in ben_hosts],
             [("node1", 0, 0), ("node2", 0, 0)])
    text = as_user("root", [tool("expq")]).stdout.decode(errors="replace")
    check("expq: ana's line tells node3 unreachable and node4 failed at its task",
          f"ended {ana.footer_status()}: node3 unreachable; node4 failed at task 'Run the program" in text, text)
    nodes = {n["host"]: n for n in json.loads(
        as_user("root", [tool("expq"), "--nodes", "--json"]).stdout or b"[]")}
    check("expq --nodes: node4's last playbook failed at the program's task, counted in a row",
          (nodes.get("node4", {}).get("last_playbook") or {}).get("status", "").startswith(
              "playbook failed at task 'Run the program") and nodes["node4"].get("failed_in_a_row") == 1,
          repr(nodes.get("node4")))
    check("expq --nodes: node3's push and playbook both failed, two in a row",
          nodes.get("node3", {}).get("failed_in_a_row") == 2, repr(nodes.get("node3")))
    check("expq --nodes: node5 fine", nodes.get("node5", {}).get("failed_in_a_row") == 0 and
          (nodes["node5"].get("last_playbook") or {}).get("status") == "playbook ok", repr(nodes.get("node5")))


def page_followed(page):
    """The page's versions: each experiment shown before it ran, running,
    then ended."""
    say(f"  (the status page was seen in {len(page.seen)} versions)")
    for exp_id, last in (("101", "state-ended-ok"), ("102", "state-ended-failed")):
        states = []
        for version in page.seen:
            state = bars(version).get(exp_id)
            if state and (not states or states[-1] != state):
                states.append(state)
        check(f"page: {exp_id} shown waiting, due or settling, then running, then ended as it ended",
              len(states) >= 3 and states[0] in ("state-waiting", "state-due", "state-settling") and
              "state-running" in states and states[-1] == last, f"states seen {states}")


def metrics_followed(metrics):
    """The metrics' values as they changed: counters from 0, the running
    experiments seen, the pushes and ends by result."""
    versions = [samples(v) for v in metrics.seen]
    say(f"  (the metrics file was seen in {len(versions)} versions)")
    if not versions:
        check("metrics: the file was written", False)
        return
    first, last = versions[0], versions[-1]
    check_eq("metrics: the first version counts nothing yet (deployments, pushes ok)",
             (metric(first, "expdeployd_deployments_total"), metric(first, "expdeployd_pushes_total", result="ok")),
             (0.0, 0.0))
    running = [metric(v, "expdeployd_experiments_running") for v in versions]
    check("metrics: experiments running rose above 0 and came back to 0",
          any((r or 0) > 0 for r in running) and running[-1] == 0, f"running seen {running}")
    stamps = [metric(v, "expdeployd_last_scan_timestamp_seconds") for v in versions]
    check("metrics: the last scan's time moved on", len(set(stamps)) > 2, f"stamps {stamps[:5]}...")
    check_eq("metrics: at the end (deployments; pushes ok, failed, timeout; playbook ends ok, failed)",
             (metric(last, "expdeployd_deployments_total"),
              *[metric(last, "expdeployd_pushes_total", result=r) for r in ("ok", "failed", "timeout")],
              *[metric(last, "expdeployd_playbook_ends_total", result=r) for r in ("ok", "failed")]),
             (2.0, 4.0, 1.0, 0.0, 1.0, 1.0))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exporter_serves():
    """Debian's node exporter serves the metrics file: every sample of the
    file as it is now, and no error reading it."""
    if not os.access(EXPORTER, os.X_OK):
        say(f"  skip  node exporter: {EXPORTER} is not installed (Debian: prometheus-node-exporter)")
        return
    port = free_port()
    with open(os.path.join(BED, "node-exporter.out"), "wb") as out:
        proc = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                                 "--collector.textfile", f"--collector.textfile.directory={TEXTFILES}"],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        def scrape():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
                    return answer.read()
            except OSError:
                return None
        check("exporter: serves /metrics on a loopback port", wait_until(lambda: scrape() is not None, 20))
        served = samples(scrape() or b"")
        check_eq("exporter: node_textfile_scrape_error", metric(served, "node_textfile_scrape_error"), 0.0)
        # The daemon is stopped: the file no longer changes.
        written = samples(read(METRICS) or b"")
        check_eq("exporter: serves every sample of the file with its value",
                 {k: served.get(k) for k in written}, written)
    finally:
        proc.terminate()
        proc.wait(10)


def rendered():
    """The page as it ended, in headless chromium: a row per booked host, a
    bar per experiment with its state, no request made."""
    if not os.access(browser_test.CHROMIUM, os.X_OK):
        say(f"  skip  chromium: {browser_test.CHROMIUM} is not installed (Debian: chromium)")
        return
    keep = os.environ.get("E2E_LOG_DIR") or BED
    work = tempfile.mkdtemp(prefix="chromium.", dir=BED)
    page = os.path.join(work, "page.html")
    shutil.copyfile(PAGE, page)
    screenshot = os.path.join(keep, "e2e-day-status-page.png")
    net_log = os.path.join(work, "net.json")
    runs = {}
    for name, extra in (("screenshot", ["--screenshot=" + screenshot]),
                        ("dom", ["--dump-dom", "--log-net-log=" + net_log])):
        command = browser_test.chromium_command(os.path.join(work, "profile-" + name), "--window-size=1280,800",
                                                *extra, "file://" + page)
        runs[name] = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        check(f"chromium: the {name} run ends 0", runs[name].returncode == 0, runs[name].stderr[-1500:])
    check("chromium: a 1280x800 screenshot", os.path.exists(screenshot) and
          browser_test.png_size(screenshot) == (1280, 800), f"kept as {screenshot}")
    reader = browser_test.dom_reader()
    reader.feed(runs["dom"].stdout)
    check_eq("chromium: a row for each booked host", sorted(reader.hosts), sorted(ben.hosts + ana.hosts))
    check_eq("chromium: a bar for each experiment, with its end's state",
             {i: next((c for c in classes if c.startswith("state-")), None) for i, classes in reader.bars},
             {"101": "state-ended-ok", "102": "state-ended-failed"})
    check_eq("chromium: one time line", reader.now_lines, 1)
    check_eq("chromium: the page made no request", browser_test.page_requests(net_log) if os.path.exists(net_log)
             else ["no net log"], [])
    say(f"  (screenshot kept as {screenshot})")
    shutil.rmtree(work, ignore_errors=True)


def unwatched():
    """With the daemon stopped, the tools say that nobody watches the
    folder and promise nothing."""
    late = Exp("ben", "exp_late", 104, "ben's late one", [("led", "node5")], "#!/bin/sh\n")
    write_as("ben", late.home_file, late.text(time.strftime("%Y-%m-%dT%H:%M", time.gmtime())))
    r = submit(late)
    check_eq("no daemon: ben's --submit places it and says that no daemon watches (status, message)",
             (r.returncode, r.stdout.decode(errors="replace")),
             (0, f"submitted as {DROP}/exp_late; no daemon watches {DROP}/, so it is not deployed until one does\n"),
             r.stderr.decode(errors="replace"))
    # Once it has gone unchanged for the settle time, it would be due.
    time.sleep(6)
    r = as_user("ben", [tool("expq")], cwd=home("ben"))
    said = (r.stdout + r.stderr).decode(errors="replace")
    late_line = [line for line in said.split("\n") if "exp_late," in line]
    check_eq("no daemon: ben's expq from his home says so (on standard error)", r.stderr.decode(errors="replace"),
             f"expq: no daemon watches {DROP}/\n")
    check("no daemon: and of his due one promises no scan",
          len(late_line) == 1 and late_line[0].startswith(f"due; no daemon watches {DROP}/: exp_late,") and
          "scan" not in said, f"status {r.returncode}: {said!r}")


def main():
    t0 = time.monotonic()
    if os.geteuid() != 0:
        print("must run as root inside the test bed")
        return 1
    install_tools(BUILD)
    for d in (HOOK_CALLS, TEXTFILES, os.path.dirname(PAGE)):
        os.makedirs(d, exist_ok=True)
    with open(HOOK, "w") as f:
        f.write(HOOK_TEXT)
    os.chmod(HOOK, 0o755)
    subprocess.run(["bash", SCRIPT, "node-stop", "node3"], check=True)

    page, metrics = Watch(PAGE), Watch(METRICS)
    page.start()
    metrics.start()
    daemon = Daemon(DAEMON, [f"--scan-interval={SCAN}", f"--push-timeout={PUSH_LIMIT}", "--end-grace=5",
                             f"--notify-command={HOOK}", f"--status-page={PAGE}", f"--metrics-file={METRICS}",
                             f"--callback-plugins={os.path.join(REPO, 'ansible', 'callback')}"],
                    WORK, "day")
    try:
        check("daemon: writes its metrics file after its first scan", wait_until(lambda: read(METRICS), 15))
        day()
    except Exception as e:  # noqa: BLE001 - the session ends as a failed check, the rest still runs
        check("the day ran to its end", False, "".join(traceback.format_exception(e)).rstrip()[-3000:])
    for proc in followers:
        if proc.poll() is None:
            end_follower(proc)
    check("daemon: still running after the day", daemon.proc.poll() is None)
    daemon.stop(30)
    page.stop()
    metrics.stop()
    for name, part in (("page", lambda: page_followed(page)), ("metrics", lambda: metrics_followed(metrics)),
                       ("exporter", exporter_serves), ("chromium", rendered), ("no daemon", unwatched)):
        try:
            part()
        except Exception as e:  # noqa: BLE001
            check(f"{name}: ran to its end", False, "".join(traceback.format_exception(e)).rstrip()[-3000:])
    say(f"day session took {time.monotonic() - t0:.0f} s")
    if failures:
        show_log("day stdout", daemon.stdout())
        show_log("day stderr", daemon.stderr())
        for exp in (ben, ana):
            show_log(f"{exp.entry} log", exp.log)
    return summary()


if __name__ == "__main__":
    sys.exit(main())

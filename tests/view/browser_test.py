#!/usr/bin/env python3
"""The status page in a real browser: Debian's chromium, headless, renders a
sample page (view_sample_page) into a screenshot at 1280x800, kept in the
artefact folder, and dumps the rendered DOM, which must hold a row for every
host, a bar for every booking with its id and state class, and the time line.

That the page asks the network for nothing is read from chromium's own net
log, with every host name mapped to nothing (--host-resolver-rules), so that
no request could leave the machine anyway. The browser makes requests of
its own (its clock, its component updater, its accounts), whatever the
flags; the net log marks those with the initiator "not an origin", while
each request that a page makes carries the page's initiator and its file://
network isolation key. So the check is: no URL request that the page
initiated. A control page that loads an image and a stylesheet from
elsewhere shows that the check sees a page's requests.

Usage: browser_test.py VIEW_SAMPLE_PAGE ARTEFACT_DIR. Exits 77, saying why,
only when chromium is not installed or cannot start at all.
"""
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

CHROMIUM = "/usr/bin/chromium"
SKIP = 77


def chromium_command(profile, *extra):
    command = [
        CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile, "--host-resolver-rules=MAP * ~NOTFOUND",
    ]
    # Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command + list(extra)


def run_chromium(work, name, *extra):
    """Runs chromium with a fresh profile; answers its standard output."""
    profile = tempfile.mkdtemp(prefix="profile-" + name + ".", dir=work)
    try:
        done = subprocess.run(chromium_command(profile, *extra), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if done.returncode != 0:
        sys.exit("chromium (%s) exited with %d:\n%s" % (name, done.returncode, done.stderr[-4000:]))
    return done.stdout


def net_log_events(path):
    """The events of a net log, each with its type's name."""
    with open(path, encoding="utf-8") as log:
        text = log.read()
    try:
        log = json.loads(text)
    except json.JSONDecodeError:
        # A log that chromium could not close has no final brackets.
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    names = {number: name for name, number in log["constants"]["logEventTypes"].items()}
    for event in log["events"]:
        yield names.get(event["type"], str(event["type"])), event.get("params", {})


def page_requests(path):
    """The URLs of the requests that a page made, from the net log at path."""
    urls = []
    for kind, params in net_log_events(path):
        if kind != "URL_REQUEST_START_JOB" or "url" not in params:
            continue
        by_page = params.get("initiator") != "not an origin" or "file:" in params.get("network_isolation_key", "")
        if by_page:
            urls.append(params["url"])
    return urls


class dom_reader(html.parser.HTMLParser):
    """Collects the chart's rows, bars and time line from the dumped DOM."""

    def __init__(self):
        super().__init__()
        self.hosts = []
        self.bars = []  # (id, classes)
        self.now_lines = 0

    def handle_starttag(self, tag, attrs):
        values = dict(attrs)
        classes = (values.get("class") or "").split()
        if "host-row" in classes:
            self.hosts.append(values.get("data-host"))
        if "bar" in classes:
            self.bars.append((values.get("data-id"), classes))
        if tag == "line" and "now" in classes:
            self.now_lines += 1


def png_size(path):
    with open(path, "rb") as image:
        head = image.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def main():
    sample, artefacts = sys.argv[1], sys.argv[2]
    if not os.access(CHROMIUM, os.X_OK):
        print("SKIP: %s is not installed (Debian: chromium)" % CHROMIUM)
        return SKIP
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run.", dir=artefacts)
    try:
        probe = subprocess.run(chromium_command(os.path.join(work, "probe"), "--dump-dom", "about:blank"),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        if probe.returncode != 0 or "<html" not in probe.stdout:
            print("SKIP: chromium cannot start here:\n" + probe.stderr[-2000:])
            return SKIP
        return check(sample, artefacts, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(sample, artefacts, work):
    page = os.path.join(artefacts, "status-page.html")
    expected_path = os.path.join(artefacts, "expected.txt")
    subprocess.run([sample, page, expected_path], check=True)
    page_url = "file://" + page
    failures = []

    screenshot = os.path.join(artefacts, "status-page.png")
    if os.path.exists(screenshot):
        os.unlink(screenshot)
    shot_log = os.path.join(work, "screenshot-net.json")
    run_chromium(work, "screenshot", "--screenshot=" + screenshot, "--window-size=1280,800",
                 "--log-net-log=" + shot_log, page_url)
    if not os.path.exists(screenshot):
        failures.append("no screenshot was written")
    elif png_size(screenshot) != (1280, 800):
        failures.append("the screenshot is %dx%d, not 1280x800" % png_size(screenshot))

    dom_log = os.path.join(work, "dom-net.json")
    dom = run_chromium(work, "dom", "--dump-dom", "--window-size=1280,800", "--log-net-log=" + dom_log, page_url)
    with open(os.path.join(artefacts, "status-page.dom.html"), "w", encoding="utf-8") as kept:
        kept.write(dom)
    reader = dom_reader()
    reader.feed(dom)

    hosts, bars = [], []
    with open(expected_path, encoding="utf-8") as expected:
        for line in expected:
            words = line.split()
            if words[0] == "host":
                hosts.append(words[1])
            elif words[0] == "bar":
                bars.append((words[1], words[2]))
    if reader.hosts != hosts:
        failures.append("rows %s, expected %s" % (reader.hosts, hosts))
    for exp_id, state_class in bars:
        if not any(found_id == exp_id and state_class in classes for found_id, classes in reader.bars):
            failures.append("no bar for %s of class %s" % (exp_id, state_class))
    if reader.now_lines != 1:
        failures.append("%d time lines, expected 1" % reader.now_lines)

    for log in (shot_log, dom_log):
        requests = page_requests(log)
        if requests:
            failures.append("the page made requests: %s" % requests)

    # The control: a page that does load from elsewhere is caught.
    control = os.path.join(work, "control.html")
    with open(control, "w", encoding="utf-8") as out:
        out.write('<!DOCTYPE html><html><head><link rel="stylesheet" href="https://style.invalid/a.css">'
                  '</head><body><img src="http://image.invalid/x.png"></body></html>')
    control_log = os.path.join(work, "control-net.json")
    run_chromium(work, "control", "--dump-dom", "--log-net-log=" + control_log, "file://" + control)
    caught = page_requests(control_log)
    for url in ("https://style.invalid/a.css", "http://image.invalid/x.png"):
        if url not in caught:
            failures.append("the net log check missed the control page's request for %s (saw %s)" % (url, caught))

    if failures:
        print("\n".join(failures))
        return 1
    print("rendered %d rows and %d bars; screenshot in %s; no request by the page" %
          (len(reader.hosts), len(reader.bars), screenshot))
    return 0


if __name__ == "__main__":
    sys.exit(main())

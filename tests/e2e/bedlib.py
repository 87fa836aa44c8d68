"""Helpers shared by the scripts that run inside the test bed
(testbed/testbed.sh run ...): the bed's files and waiting on a condition."""

import os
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

#!/bin/bash
# CTest entry of the end-to-end scenarios: brings up the local test bed and
# runs tests/e2e/SCRIPT (scenarios.py by default) against the given daemon
# inside it.
# Exits 77 (skipped) when it cannot run here: not root, or no namespaces.
# Usage: run_e2e.sh DAEMON [SCRIPT]   (SCRIPT: scenarios.py by default)
set -u
daemon=$(readlink -f "${1:?usage: run_e2e.sh DAEMON [SCRIPT]}")
script=${2:-scenarios.py}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [ "$(id -u)" != 0 ]; then
    echo "e2e: skipped: the test bed needs root"
    exit 77
fi
if ! unshare -m -p -f --propagation private true 2>/dev/null; then
    echo "e2e: skipped: no mount and pid namespaces here"
    exit 77
fi
[ -x "$daemon" ] || { echo "e2e: no daemon at $daemon" >&2; exit 1; }

# Nodes 4 and 5 serve the hung-node and silent-node scenarios; a script that
# needs more sets TESTBED_NODE_COUNT.
export TESTBED_NODE_COUNT=${TESTBED_NODE_COUNT:-5}
# On failure the daemon's whole output is kept here.
export E2E_LOG_DIR=${E2E_LOG_DIR:-$PWD}
exec bash "$repo/testbed/testbed.sh" run /usr/bin/python3 -B -u "$repo/tests/e2e/$script" "$daemon" "$repo"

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
# The daemons of the scenarios make the cgroups of their runs in their own
# cgroup: a cgroup of this run's own, made under the one it started in and
# removed at the end with whatever is left in it.
cgroup_root=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2" && $4 == "/") print $5; break } }' /proc/self/mountinfo | head -n 1)
origin=$(sed -n 's/^0:://p' /proc/self/cgroup)
own=
if [ -n "$cgroup_root" ] && [ -n "$origin" ]; then
    origin=$cgroup_root${origin%/}
    own=$origin/expdeployd-e2e.$$
    mkdir "$own" && echo $$ > "$own/cgroup.procs" || own=
fi
remove_cgroup() {
    local dir=$1 child
    for child in "$dir"/*/; do [ -d "$child" ] && remove_cgroup "${child%/}"; done
    rmdir "$dir" 2>/dev/null && return
    echo 1 > "$dir/cgroup.kill"
    for _ in $(seq 500); do rmdir "$dir" 2>/dev/null && return; sleep 0.01; done
}
bash "$repo/testbed/testbed.sh" run /usr/bin/python3 -B -u "$repo/tests/e2e/$script" "$daemon" "$repo"
status=$?
if [ -n "$own" ]; then
    echo $$ > "$origin/cgroup.procs"
    remove_cgroup "$own"
fi
exit $status

#!/usr/bin/env bash
# Scale run of the deployment on the local test bed (as root): builds the
# daemon in Release mode in build-bench, brings up a bed of
# TESTBED_NODE_COUNT sshd nodes (default 128) and runs bench/testbed_scale.py
# in it, which prints the table of docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "testbed_scale: the test bed needs root" >&2; exit 1; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEXPDEPLOYD_BENCH=ON -DEXPDEPLOYD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target expdeployd bench_push_commands >/dev/null
export TESTBED_NODE_COUNT=${TESTBED_NODE_COUNT:-128}
exec bash testbed/testbed.sh run /usr/bin/python3 -B -u "$PWD/bench/testbed_scale.py" \
    "$PWD/build-bench/expdeployd" "$PWD/build-bench/bench/bench_push_commands"

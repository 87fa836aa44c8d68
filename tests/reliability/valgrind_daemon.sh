#!/bin/bash
# Runs the test-only daemon build under valgrind's memcheck for four scans,
# one second apart, over a folder holding due, waiting and refused
# descriptions. Fails on any memcheck error or leak, or when the due
# description was not deployed.
#   valgrind_daemon.sh RELIABILITY_DAEMON FAKES_DIR
set -euo pipefail
daemon=$1
fakes=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

bed=$(mktemp -d)
trap 'rm -rf "$bed"' EXIT
mkdir -p "$bed/toflash" "$bed/files" "$bed/ansible" "$bed/log"
cat > "$bed/toflash/due" <<'TEXT'
exp_id: 1
name: due
date: 2000-01-01T00:00
time: 00:10
arch: arm
file: main.c
dir: d1
nodes: [a@h1, b@h1, c@h2]
TEXT
sed -e 's/^exp_id: 1/exp_id: 2/' -e 's/^date: .*/date: 2099-01-01T00:00/' "$bed/toflash/due" > "$bed/toflash/waiting"
printf 'exp_id: 3\nname: refused\ntime: 12\n' > "$bed/toflash/refused"
head -c 4096 /dev/urandom > "$bed/toflash/binary"

cd "$bed"
status=0
PATH="$fakes:$PATH" FAKE_LOG="$bed/log" \
    valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --log-file="$bed/memcheck.log" \
    "$daemon" 4 1 "$bed/files/" "$bed/playbook.yml" "$bed/ansible/exp_%d.hosts" \
    >"$bed/out" 2>"$bed/err" || status=$?
cat "$bed/memcheck.log" >&2
if [ "$status" -ne 0 ]; then
    echo "daemon under valgrind ended with status $status" >&2
    cat "$bed/err" >&2
    exit 1
fi
[ -f toflash/due.started ] || { echo "due description not deployed" >&2; exit 1; }
[ -f toflash/waiting ] && [ -f toflash/refused ] || { echo "a description that is not due was touched" >&2; exit 1; }
grep -qx 'Starting deployment of "\[1\] due" ...' out || { echo "no start message" >&2; exit 1; }
# The last playbook may still be recording its call.
sleep 1
echo "memcheck: no errors over 4 scans"

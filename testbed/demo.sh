#!/bin/bash
# The demonstration run inside the test bed (started by `testbed.sh demo`):
# runs expdeployd in its working directory, drops the example description
# into toflash/, and shows what reaches the nodes.
# Arguments: the daemon's executable, the examples directory.
set -uo pipefail

daemon=${1:?daemon executable}
examples=${2:?examples directory}
work=$TESTBED_WORKDIR
files_root=/home/lorvan/vantle/files
exp_nodes="node1 node2 node3"

indent() { sed 's/^/      /'; }
node_home() { printf '%s/nodes/%s/home' "$TESTBED_DIR" "$1"; }

# Pids of every descendant of process $1.
descendants() {
    local parent=$1 stat pid ppid rest
    for stat in /proc/[0-9]*/stat; do
        read -r pid _ _ ppid rest <"$stat" 2>/dev/null || continue
        if [ "$ppid" = "$parent" ]; then
            printf '%s\n' "$pid"
            descendants "$pid"
        fi
    done
}

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
    local cond=$1 limit=$2 start=$SECONDS
    until eval "$cond"; do
        [ $((SECONDS - start)) -ge "$limit" ] && return 1
        sleep 0.5
    done
}

for endpoint in $TESTBED_ENDPOINTS; do
    printf '      %s: sshd on %s, account pi, own home\n' "${endpoint%%=*}" "${endpoint#*=}"
done

printf '[4/6] Example program: %s/blink/blink.c (out.bin not built yet)\n' "$files_root"
mkdir -p "$files_root/blink"
cp "$examples/blink/blink.c" "$files_root/blink/"
chown -R lorvan:lorvan "$files_root/blink"

printf '[5/6] Starting expdeployd in %s, then dropping toflash/exp12\n' "$work"
log=$TESTBED_DIR/daemon.log
(cd "$work" && exec env PATH="$TESTBED_BIN:$PATH" "$daemon" >"$log" 2>&1) &
daemon_pid=$!
sleep 2
cp "$examples/exp12" "$work/toflash/exp12"
sed 's/^/      | /' "$work/toflash/exp12"
t0=$SECONDS
failed=0
if wait_for '[ -e "$work/toflash/exp12.started" ]' 40; then
    printf '      deployed after %d s: toflash/exp12 is now toflash/exp12.started\n' $((SECONDS - t0))
else
    printf '      NOT deployed within 40 s\n'; failed=1
fi
all_finished() {
    local n
    for n in $exp_nodes; do [ -e "$(node_home "$n")/exp_12/run/finished" ] || return 1; done
}
if [ "$failed" = 0 ]; then
    if wait_for all_finished 90; then
        printf '      playbook finished on every node after %d s\n' $((SECONDS - t0))
    else
        printf '      playbook did NOT finish on every node within 90 s\n'; failed=1
    fi
fi

# The playbook runs in the background of the daemon: let it end before
# stopping the daemon.
running() {
    local pid state rest
    for pid in $(descendants "$daemon_pid"); do
        read -r _ _ state rest <"/proc/$pid/stat" 2>/dev/null || continue
        [ "$state" != Z ] && return 0
    done
    return 1
}
wait_for '! running' 60 || printf '      the playbook run did not end within 60 s\n'
exp_log=$work/logs/exp_12.log
# The daemon notes how the playbook ended when it collects it, at its next scan.
wait_for 'grep -q "^==> expdeployd: playbook ended" "$exp_log" 2>/dev/null' 15 ||
    printf '      how the playbook ended was not noted in logs/exp_12.log within 15 s\n'
kill "$daemon_pid" 2>/dev/null
wait "$daemon_pid" 2>/dev/null

# Ansible's output without its blank lines, star rules and per-host task lines.
condense() {
    grep -v '^$' |
        sed -e 's/ \*\**$//' -e '/^PLAY RECAP/d' -e 's/   */  /g' -e 's/ *$//' |
        awk '/^TASK \[/ { if ($0 == last) next; last = $0; print; next } /^(ok|changed|skipping):/ { next } { print }' |
        indent
}

# A note under each line that looks alarming but is expected here.
explain() {
    awk '{ print }
        /WARNING: IPv4 forwarding is disabled/ {
            print "        ^ expected: the bed'"'"'s engine gives its containers no network, and a compile needs none" }
        /SIGTERM received: stopping/ {
            print "        ^ expected: the demo stops the daemon itself, once the playbook has ended" }
        /^ *TASK \[Run the program for [0-9]+ s\]/ {
            print "        ^ the example program stops after two cycles of a second, so this run takes seconds" }'
}

printf '\n  -- daemon output --\n'
condense <"$log" | explain

printf '\n  -- the experiment'"'"'s log, logs/exp_12.log (playbook run condensed) --\n'
if [ -s "$exp_log" ]; then
    condense <"$exp_log" | explain
else
    printf '      (missing)\n'; failed=1
fi

printf '\n[6/6] On the nodes\n'
inventory=/etc/ansible/exp_12.hosts
printf '  inventory %s:\n' "$inventory"
indent <"$inventory" 2>/dev/null || { printf '      (missing)\n'; failed=1; }
ran=0
for node in $exp_nodes; do
    d=$(node_home "$node")/exp_12
    printf '  %s  ~pi/exp_12/config_experimentation.txt:\n' "$node"
    indent <"$d/config_experimentation.txt" 2>/dev/null || { printf '      (missing)\n'; failed=1; }
    printf '  %s  program output (~pi/exp_12/run/output.txt, exit status %s):\n' "$node" \
        "$(cat "$d/run/exit_status" 2>/dev/null || echo none)"
    indent <"$d/run/output.txt" 2>/dev/null || { printf '      (missing)\n'; failed=1; }
    [ "$(cat "$d/run/exit_status" 2>/dev/null)" = 0 ] && ran=$((ran + 1))
done

if [ "$TESTBED_ENGINE" = real ]; then
    printf '  images of the bed'"'"'s engine:\n'
    /usr/bin/docker images --format '{{.Repository}}:{{.Tag}}  {{.Size}}' | indent
fi

printf '\n== Summary ==\n'
printf '  deployment: %s\n' "$([ -e "$work/toflash/exp12.started" ] && echo 'description started and renamed' || echo 'NOT started')"
if [ ! -e "$files_root/blink/out.bin" ]; then
    printf '  compiled:   NO out.bin\n'; failed=1
elif [ "$(od -An -tu2 -j18 -N2 "$files_root/blink/out.bin" | tr -d ' ')" = 40 ]; then
    printf '  compiled:   %s (an ARM executable)\n' "$files_root/blink/out.bin"
else
    printf '  compiled:   %s is no ARM executable\n' "$files_root/blink/out.bin"; failed=1
fi
printf '  compile engine: %s\n' "$TESTBED_ENGINE_NOTE"
printf '  program ran on %d of 3 nodes\n' "$ran"
[ "$ran" = 3 ] || failed=1
exit "$failed"

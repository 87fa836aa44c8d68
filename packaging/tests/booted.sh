# The package in a booted Debian 12 root under a real systemd: installed,
# enabled, started with options from /etc/default/expdeployd, deploying over
# ssh to a node inside that root; its failures in the journal at priority err;
# a second daemon refused; the test bed's playbook run by ansible-playbook
# under the hardened unit; a stop and an upgrade that leave it running, where
# systemd puts it (a session scope of the deploy account), a run whose
# keeper was killed still ended by a cancel, all of its scope; the group
# expdeployd and the folders the package makes, a member submitting; no
# shared ssh connection under the example Ansible settings; its start line,
# and, built with libsystemd, its queue in "systemctl status", one
# experiment's lines under journalctl EXP_ID=, a restart by the watchdog of a
# daemon that hangs; old files aged by the system's clean service, waiting
# descriptions kept; enabled state kept across upgrade, removal and
# reinstallation.
# A boot that fails is tried again; skips, saying why, where such a root
# cannot boot.
build=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/booted_root.sh"

[ "$(id -u)" = 0 ] || skip "needs root to boot a container"
for tool in debootstrap systemd-nspawn unshare nsenter dpkg-deb ip; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done
systemd_tree=/sys/fs/cgroup/systemd unified_tree=/sys/fs/cgroup/unified
if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    systemd_tree="" unified_tree=/sys/fs/cgroup
fi
[ -w "$unified_tree" ] || skip "no writable cgroup tree at $unified_tree"
unshare -m true 2>/dev/null || skip "cannot make a mount namespace"

scratch
root=$work/root
nspawn_pid="" cgroups=()
# Powers the container off and removes its cgroups.
stop_container() {
    if [ -n "$nspawn_pid" ]; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true   # nspawn powers the root off
        for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
        nspawn_pid=""
    fi
    for cg in "${cgroups[@]}"; do
        # Whatever is still in a child cgroup after the power-off goes up first.
        find "$cg" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null || true
        rmdir "$cg" 2>/dev/null || true
    done
    cgroups=()
}
trap 'stop_container; rm -rf "$work"' EXIT

started=$(date +%s)
tarball=$(cached_root_tarball) || skip "debootstrap could not make a Debian 12 root"
mkdir "$root"
tar -C "$root" -xf "$tarball"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/log" 2>&1 ||
    fail "cpack failed: $(cat "$work/log")"
# /tmp is a tmpfs in the booted root.
cp "$work"/out/*.deb "$root/var/tmp/expdeployd.deb"

# The site: the deploy account lorvan, whose key reaches pi@node1 in the same
# root (its sshd in a network of its own, joined after the boot); the test bed's playbook, which runs the program out.bin on each node
# for the experiment's duration; a program that says it started and waits.
chroot "$root" useradd -m -s /bin/bash lorvan
chroot "$root" useradd -m -s /bin/bash pi
lorvan=$(stat -c %u "$root/home/lorvan") pi=$(stat -c %u "$root/home/pi")
chroot "$root" runuser -u lorvan -- ssh-keygen -q -t ed25519 -N "" -f /home/lorvan/.ssh/id_ed25519
install -d -m 700 -o "$pi" "$root/home/pi/.ssh"
install -m 600 -o "$pi" "$root/home/lorvan/.ssh/id_ed25519.pub" "$root/home/pi/.ssh/authorized_keys"
echo "10.201.0.2 node1" >>"$root/etc/hosts"
echo "node1 $(cat "$root/etc/ssh/ssh_host_ed25519_key.pub")" >"$root/etc/ssh/ssh_known_hosts"
# No toflash/ and no logs/: the package makes them.
install -d -o "$lorvan" "$root/home/lorvan/vantle" "$root/home/lorvan/vantle/files" "$root/home/lorvan/vantle/files/d"
install -m 644 -o "$lorvan" "$(dirname "$0")/../../testbed/ansible.yml" "$root/home/lorvan/vantle/ansible.yml"
printf '#!/bin/sh\ntouch started\nexec sleep "$1"\n' >"$root/home/lorvan/vantle/files/d/out.bin"
chmod 755 "$root/home/lorvan/vantle/files/d/out.bin"
mkdir -p "$root/etc/ansible"
due() { printf 'exp_id: %s\nname: %s\ndate: 2000-01-01T00:00\ntime: 00:10\narch: x86\ndir: d\nnodes: [%s]\n' "$@"; }

# The container's init: the process below systemd-nspawn that is process 1
# of a pid namespace of its own (the last field of its NSpid line is 1).
container_init() {
    local queue=("$1") p kid nspid
    while [ ${#queue[@]} -gt 0 ]; do
        p=${queue[0]}
        queue=("${queue[@]:1}")
        for kid in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
            nspid=$(sed -n 's/^NSpid:[[:space:]]*//p' /proc/"$kid"/status 2>/dev/null)
            if [[ $nspid == *[[:space:]]1 ]]; then
                echo "$kid"
                return 0
            fi
            queue+=("$kid")
        done
    done
    return 1
}

# Boots the root once, inside a mount namespace of its own, with /run on a
# tmpfs and a cgroup of its own in each tree, so that nothing of the
# container touches the host's. Sets pid1, or boot_fault and returns 1.
boot_once() {
    local attempt=$1 tree state
    for tree in $systemd_tree $unified_tree; do
        mkdir "$tree/expdeployd-test-$$-$attempt"
        cgroups+=("$tree/expdeployd-test-$$-$attempt")
    done
    unshare -m --propagation private bash -c '
        for cg; do echo $$ > "$cg/cgroup.procs"; done
        mount -t tmpfs tmpfs /run
        exec systemd-nspawn -q -D "$ROOT" -b --private-network --register=no --keep-unit \
            --console=read-only --link-journal=no' boot "${cgroups[@]}" \
        >"$work/console" 2>&1 </dev/null &
    nspawn_pid=$!
    pid1=""
    for _ in $(seq 300); do
        pid1=$(container_init "$nspawn_pid") && break
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$pid1" ]; then
        boot_fault="systemd-nspawn started no init within 30 s: $(tail -n 5 "$work/console")"
        return 1
    fi
    if ! await test -S /run/systemd/private; then
        boot_fault="systemd in the root (pid $pid1) opened no bus within a minute: $(tail -n 5 "$work/console")"
        return 1
    fi
    in_root timeout 60 systemctl is-system-running --wait >/dev/null || true
    state=$(in_root systemctl is-system-running || true)
    case $state in running | degraded) return 0 ;; esac
    boot_fault="the booted root is ${state:-unreachable}, not running: $(in_root systemctl --failed --no-legend 2>&1 | head -n 5)"
    return 1
}

# Boots the root, trying again after a failed boot; skips, saying why on the
# console, when three boots failed.
boot() {
    local attempt
    for attempt in 1 2 3; do
        boot_once "$attempt" && return 0
        echo "booted root: boot $attempt of 3 failed: $boot_fault"
        stop_container
    done
    skip "systemd-nspawn could not boot the root in 3 tries: $boot_fault"
}
in_root() {
    nsenter -t "$pid1" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Waits up to a minute for a command in the root to succeed.
await() {
    for _ in $(seq 600); do in_root "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
main_pid() { in_root systemctl show -P MainPID expdeployd.service; }
# The ansible-playbook process of experiment $1 (12 when not given; not its
# passing workers), as the root numbers it.
playbooks() {
    # The brackets keep the pattern from matching this very command.
    in_root sh -c 'hosts=$1
    is_playbook() { { tr "\0" " " <"/proc/$1/cmdline"; } 2>/dev/null | grep "^[/]usr/bin/python3 /usr/bin/ansible-playbook .*$hosts" >/dev/null; }
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        is_playbook "$p" || continue
        is_playbook "$(awk "/^PPid:/ { print \$2 }" /proc/$p/status 2>/dev/null)" || echo "$p"
    done; true' sh "exp_${1:-12}.hosts"
}
alive() { in_root kill -0 "$1" 2>/dev/null; }

# The host's pid of the root's process $1.
host_pid() {
    local p root_ns
    root_ns=$(readlink /proc/"$pid1"/ns/pid)
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p"/ns/pid 2>/dev/null)" = "$root_ns" ] || continue
        if [[ $(sed -n 's/^NSpid:[[:space:]]*//p' "$p"/status 2>/dev/null) == *[[:space:]]"$1" ]]; then
            echo "${p#/proc/}"
            return 0
        fi
    done
    return 1
}
# node1: the root's sshd once more, in a network namespace of its own joined
# to the root's by a veth pair. The daemon refuses a loopback address, or
# any other of the controller's, as a node.
start_node() {
    local node
    in_root systemd-run --quiet --unit=node1 -p PrivateNetwork=yes /usr/sbin/sshd -D -e ||
        fail "the node's sshd did not start"
    node=$(host_pid "$(in_root systemctl show -P MainPID node1.service)") || fail "the node's sshd has no pid"
    nsenter -t "$pid1" -n ip link add ve-ctl type veth peer name ve-node1 &&
        nsenter -t "$pid1" -n ip link set ve-node1 netns "$node" &&
        nsenter -t "$pid1" -n ip addr add 10.201.0.1/30 dev ve-ctl &&
        nsenter -t "$pid1" -n ip link set ve-ctl up &&
        nsenter -t "$node" -n ip addr add 10.201.0.2/30 dev ve-node1 &&
        nsenter -t "$node" -n ip link set ve-node1 up &&
        nsenter -t "$node" -n ip link set lo up || fail "the node's network could not be made"
}

export ROOT=$root
boot
booted=$(date +%s)
start_node

in_root dpkg -i /var/tmp/expdeployd.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
[ "$(in_root systemctl is-enabled expdeployd)" = enabled ] || fail "not enabled by the first installation"
[ "$(in_root systemctl is-active expdeployd || true)" = inactive ] || fail "started by the first installation"
in_root man -w 8 expdeployd >/dev/null 2>&1 || in_root test -f /usr/share/man/man8/expdeployd.8.gz ||
    fail "no manual page installed"
# The submitters' group, the default drop and log folders, the state folder.
in_root getent group expdeployd >/dev/null || fail "the package made no group expdeployd"
for folder in "/home/lorvan/vantle/toflash root:expdeployd 1775" "/home/lorvan/vantle/logs root:root 755" \
    "/var/lib/expdeployd root:root 755"; do
    read -r path want_owner want_mode <<<"$folder"
    got=$(in_root stat -c "%U:%G %a" "$path") || fail "the package did not make $path"
    [ "$got" = "$want_owner $want_mode" ] || fail "$path is $got, not $want_owner $want_mode"
done
# The deploy account takes the example Ansible settings, which share no
# connection beyond a playbook.
in_root install -m 644 -o lorvan /usr/share/doc/expdeployd/examples/ansible.cfg /home/lorvan/.ansible.cfg ||
    fail "the package carries no examples/ansible.cfg"

sed -i 's/^EXPDEPLOYD_OPTS=.*/EXPDEPLOYD_OPTS="--exclusive-nodes --scan-interval=1"/' "$root/etc/default/expdeployd"
drop() { in_root sh -c "cat > /home/lorvan/vantle/toflash/$1"; }
due 12 "blink test" "led@node1, button@node1" | drop exp12
due 13 "no node" "led@node2" | drop exp13
printf 'exp_id: 14\nname: half\n' | drop exp14
in_root systemctl start expdeployd
await test -e /home/lorvan/vantle/toflash/exp13.started || fail "exp13 was not deployed: $(in_root journalctl -u expdeployd -o cat)"
await test -e /home/lorvan/vantle/toflash/exp12.started || fail "exp12 was not deployed"

# A member of the group submits, and the daemon takes the file; nobody else
# may write there, and the sticky bit keeps a member from removing another's.
in_root useradd -m alice
in_root useradd -m bob
in_root adduser --quiet alice expdeployd
due 15 "from alice" "led@node2" | in_root runuser -u alice -- sh -c 'cat > /home/lorvan/vantle/toflash/exp15' ||
    fail "a member of expdeployd cannot write into toflash/"
if out=$(in_root runuser -u bob -- sh -c 'echo x > /home/lorvan/vantle/toflash/exp16' 2>&1); then
    fail "bob, outside the group, wrote into toflash/"
fi
grep -q 'Permission denied' <<<"$out" || fail "bob was refused with: $out"
in_root runuser -u alice -- rm -f /home/lorvan/vantle/toflash/exp14 2>/dev/null || true
in_root test -e /home/lorvan/vantle/toflash/exp14 || fail "alice removed root's exp14 from toflash/"
await test -e /home/lorvan/vantle/toflash/exp15.started || fail "alice's exp15 was not deployed: $(in_root journalctl -u expdeployd -o cat --no-pager | tail -n 5)"
echo "group expdeployd: a member submitted, a non-member was refused, the sticky bit held: ok"
await test -e /home/pi/exp_12/run/started ||
    fail "the playbook did not run the program on node1: $(in_root journalctl -u expdeployd -o cat --no-pager | tail -n 30)"
[ "$(in_root cat /home/pi/exp_12/run/config_experimentation.txt)" = "led
button" ] || fail "node1 runs without the configuration from the push"
[ "$(in_root cat /home/pi/exp_12/run/received/exp_duration)" = 600 ] || fail "the playbook did not get the duration"

# Where the children live: a session scope of lorvan, not the service; but
# in the service's file-system view, its private /tmp included.
status=$(in_root systemctl status expdeployd --no-pager 2>&1 || true)
grep -q 'Active: active (running)' <<<"$status" || fail "the service is not running: $status"
# (The daemon's keeper of the run stays in the service; its command line
# names the playbook, but the playbook's own process is not there.)
! grep -qE '─ *[0-9]+ (/usr/bin/python3 )?/usr/bin/ansible-playbook' <<<"$status" ||
    fail "systemctl status lists the playbook: $status"
playbook_pids=$(playbooks)
[ -n "$playbook_pids" ] || fail "no playbook of experiment 12 is running"
mux=$(in_root sh -c 'for c in /proc/[0-9]*/cmdline; do tr "\0" " " <"$c" 2>/dev/null; echo; done' | grep -F '[mux]' || true)
[ -z "$mux" ] || fail "the playbook's ssh shares its connection: $mux"
for pb in $playbook_pids; do
    cgroup=$(in_root cat /proc/"$pb"/cgroup)
    grep -q "/user.slice/user-$lorvan.slice/session-[^/]*.scope" <<<"$cgroup" ||
        fail "playbook $pb runs outside a session scope of lorvan: $cgroup"
done
pb=$(head -n 1 <<<"$playbook_pids")
in_root nsenter -t "$pb" -m -- sh -c 'ls /tmp/*.out.bin' >/dev/null 2>&1 ||
    fail "the playbook's staged program is not in the service's /tmp"

# The journal ranks the lines: the failed push is an error, the refusal a
# warning, the start messages information.
errors=$(in_root journalctl -u expdeployd -p err -o cat --no-pager)
grep -qF 'experiment 13 (no node): push to node2' <<<"$errors" ||
    fail "journalctl -p err misses the failed push: $errors"
! grep -qE 'Starting deployment|refused' <<<"$errors" || fail "journalctl -p err shows more than failures: $errors"
warnings=$(in_root journalctl -u expdeployd -p warning -o cat --no-pager)
grep -qF 'exp14: refused, not deployed' <<<"$warnings" || fail "journalctl -p warning misses the refusal: $warnings"
all=$(in_root journalctl -u expdeployd -o cat --no-pager)
grep -qF 'Starting deployment of "[12] blink test" ...' <<<"$all" || fail "no start message in the journal: $all"
! grep -q '^<[0-9]>' <<<"$all" || fail "a priority prefix reached the journal's text: $all"
grep -qF " starting: drop folder /home/lorvan/vantle/toflash/, logs /home/lorvan/vantle/logs/, inventories /etc/ansible/; changed from the defaults: --scan-interval=1" <<<"$all" ||
    fail "no start line with the folders and the changed setting in the journal: $all"

# What the daemon tells systemd and the journal when it is built with
# libsystemd: the unit's Type=notify with the status text, the watchdog, the
# journal fields of one experiment. A daemon built without gets a note.
check_status_text() {
    local text status
    [ "$(in_root systemctl show -P Type expdeployd)" = notify ] || fail "the unit is not Type=notify"
    text=$(in_root systemctl show -P StatusText expdeployd)
    # exp12's playbook runs; exp13 and exp15 went, exp14 is refused.
    grep -qE '^0 waiting, [1-9][0-9]* running, 0 held; last scan [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$' <<<"$text" ||
        fail "the status text is not the queue and the last scan: '$text'"
    status=$(in_root systemctl status expdeployd --no-pager 2>&1 || true)
    grep -qE 'Status: "0 waiting, [1-9][0-9]* running, 0 held; last scan [0-9:]{8}"' <<<"$status" ||
        fail "systemctl status does not show the status text: $status"
    echo "status text: $text"
}
check_watchdog() {
    local pid=$1 stopped
    stopped=$(date +%s)
    in_root kill -STOP "$pid"
    # systemd ends the stuck daemon after WatchdogSec= and starts it again
    # RestartSec= later.
    for _ in $(seq 1200); do
        [ "$(main_pid)" != "$pid" ] && [ "$(main_pid)" != 0 ] && in_root systemctl is-active --quiet expdeployd && break
        sleep 0.1
    done
    [ "$(main_pid)" != "$pid" ] || fail "systemd did not restart the daemon stopped with SIGSTOP within 2 minutes"
    in_root journalctl -u expdeployd --no-pager | grep 'Watchdog timeout' >/dev/null ||
        fail "the daemon was restarted, but not by the watchdog"
    echo "watchdog: the daemon stopped with SIGSTOP was restarted as pid $(main_pid) after $(($(date +%s) - stopped)) s"
}
check_journal_fields() {
    local lines push
    lines=$(in_root journalctl -u expdeployd EXP_ID=12 -o cat --no-pager)
    grep -qF 'Starting deployment of "[12] blink test" ...' <<<"$lines" ||
        fail "journalctl EXP_ID=12 misses experiment 12's start: $lines"
    ! grep -qE '\[1[345]\]|exp1[345]|experiment 1[345]' <<<"$lines" || fail "journalctl EXP_ID=12 lists other experiments: $lines"
    # The failed push of exp13 names its description, its node and its step.
    push=$(in_root journalctl -u expdeployd EXP_ID=13 EXP_ENTRY=exp13 HOST=node2 STEP=push -p err -o cat --no-pager)
    grep -qF 'experiment 13 (no node): push to node2' <<<"$push" ||
        fail "journalctl EXP_ID=13 HOST=node2 STEP=push misses the failed push: $push"
    echo "journal: EXP_ID=12 lists experiment 12's $(wc -l <<<"$lines") lines and no other's"
}
built_with_libsystemd=""
# Read whole before it is searched: grep -q would leave ldd writing into a
# closed pipe, and pipefail would take its SIGPIPE for "not linked".
if grep -q libsystemd <<<"$(ldd "$build/expdeployd")"; then
    built_with_libsystemd=yes
    in_root sh -c 'ldd /usr/sbin/expdeployd | grep -q libsystemd' || fail "the installed daemon does not use libsystemd"
    check_status_text
    check_journal_fields
else
    echo "note: the daemon was built without libsystemd: no status text, journal fields or watchdog to check"
fi

# A second daemon on the same folder is refused.
pid=$(main_pid)
if out=$(in_root sh -c 'cd /home/lorvan/vantle && expdeployd' 2>&1); then fail "a second daemon ran"; fi
[ "$(sed -n '2,$p' <<<"$out")" = "expdeployd: ./toflash/ is already watched by another daemon (pid $pid); not started" ] &&
    [[ $(head -n 1 <<<"$out") == "expdeployd "*" starting: drop folder /home/lorvan/vantle/toflash/, "* ]] ||
    fail "the second daemon said: $out"

if [ -n "$built_with_libsystemd" ]; then
    [ "$(in_root systemctl show -P WatchdogUSec expdeployd)" = 1min ] || fail "the unit's watchdog is not 1 min"
    check_watchdog "$pid"
    pid=$(main_pid)
fi

# An upgrade restarts the daemon; a stop ends it; the playbooks go on.
in_root dpkg -i /var/tmp/expdeployd.deb >"$work/dpkg.log" 2>&1 || fail "the upgrade failed: $(cat "$work/dpkg.log")"
await sh -c "[ \"\$(systemctl show -P MainPID expdeployd.service)\" != $pid ] && systemctl is-active expdeployd" ||
    fail "the upgrade did not restart the daemon (main pid still $pid)"
in_root systemctl stop expdeployd
[ "$(in_root systemctl is-active expdeployd || true)" = inactive ] || fail "the service did not stop"
for pb in $playbook_pids; do alive "$pb" || fail "playbook $pb ended with the service"; done
# systemd empties the private /tmp at the stop, under the running playbook.
! in_root nsenter -t "$pb" -m -- sh -c 'ls /tmp/*.out.bin' >/dev/null 2>&1 ||
    fail "the playbook's /tmp outlived the service"
# What the operator sees and does instead: the deploy account's sessions.
in_root loginctl list-sessions --no-legend | grep lorvan >/dev/null || fail "loginctl lists no session of lorvan"
in_root systemctl stop "user-$lorvan.slice"
await sh -c "! kill -0 $pb 2>/dev/null" || fail "stopping lorvan's slice did not end playbook $pb"

# A run whose keeper is killed stays the daemon's: its playbook, in the
# session scope runuser's login opened, runs on, and a cancel ends every
# process of that scope.
in_root systemctl start expdeployd
due 16 "keeper killed" "led@node1" | drop exp16
log16=/home/lorvan/vantle/logs/exp_16.log
taken="its run goes on in the session scope [^ ]*/user.slice/user-$lorvan.slice/session-[^/ ]*.scope\$"
for _ in $(seq 1200); do in_root grep -q "$taken" "$log16" 2>/dev/null && break; sleep 0.1; done
in_root grep -q "$taken" "$log16" ||
    fail "the daemon did not take experiment 16's session scope: $(in_root tail -n 5 "$log16" 2>&1)"
scope=$(in_root sed -n 's|.*its run goes on in the session scope ||p' "$log16" | head -n 1)
pb16=$(playbooks 16)
[ -n "$pb16" ] || fail "no playbook of experiment 16 is running"
# (The log names the folder, under the cgroup2 mount point.)
in_root grep -qxF "0::/user.slice${scope#*/user.slice}" "/proc/$pb16/cgroup" ||
    fail "playbook $pb16 is not in $scope: $(in_root cat "/proc/$pb16/cgroup")"
keeper=$(in_root sh -c 'for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = expdeployd-keep ] && { tr "\0" " " <"$p/cmdline"; } 2>/dev/null | grep exp_16.hosts >/dev/null &&
        echo "${p#/proc/}"; done; true')
[ "$(wc -w <<<"$keeper")" = 1 ] || fail "experiment 16 has not one keeper: '$keeper'"
in_root kill -KILL "$keeper"
await sh -c "! kill -0 $keeper 2>/dev/null" || fail "keeper $keeper outlived SIGKILL"
alive "$pb16" || fail "playbook $pb16 ended with its keeper"
out=$(in_root expcancel --wait 60 16 2>&1) || fail "the cancel of experiment 16, its keeper killed, said: $out"
! alive "$pb16" || fail "playbook $pb16 outlived the cancel"
left=$(in_root cat "$scope/cgroup.procs" 2>/dev/null || true)
[ -z "$left" ] || fail "processes of experiment 16 outlived the cancel in $scope: $left"
echo "keeper killed: experiment 16 ran on in $scope and its cancel ended it: ok"
in_root systemctl stop expdeployd

# Ageing, with the daemon stopped: the system's own clean service, then
# systemd-tmpfiles 91 days ahead of the clock. Logs and inventories count
# from their last write (set back with touch), started descriptions from
# their rename; a waiting description stays whatever its times.
vantle=/home/lorvan/vantle
due 91 "waiting, written long ago" led@node1 | drop exp91
in_root sh -c ": > $vantle/logs/exp_90.log && : > /etc/ansible/exp_90.hosts && : > /etc/ansible/ansible.cfg &&
    touch -d '100 days ago' $vantle/logs/exp_90.log /etc/ansible/exp_90.hosts /etc/ansible/ansible.cfg \
        $vantle/toflash/exp91 $vantle/toflash/exp12.started" || fail "the aged files could not be made"
in_root systemctl start systemd-tmpfiles-clean.service || fail "systemd-tmpfiles-clean.service failed"
aged() {
    local when=$1 path
    shift
    for path; do
        case $path in
            -*) ! in_root test -e "${path#-}" || fail "$when: ${path#-} is still there" ;;
            *) in_root test -e "$path" || fail "$when: $path was removed" ;;
        esac
    done
}
aged "cleaned now" -$vantle/logs/exp_90.log -/etc/ansible/exp_90.hosts $vantle/logs/exp_12.log /etc/ansible/exp_12.hosts \
    /etc/ansible/ansible.cfg $vantle/toflash/exp12.started $vantle/toflash/exp13.started $vantle/toflash/exp91 $vantle/toflash/exp14
in_root faketime -f +91d systemd-tmpfiles --clean expdeployd.conf || fail "systemd-tmpfiles --clean failed 91 days ahead"
aged "cleaned 91 days ahead" -$vantle/toflash/exp12.started -$vantle/toflash/exp13.started -$vantle/logs/exp_12.log \
    $vantle/toflash/exp91 $vantle/toflash/exp14 /etc/ansible/ansible.cfg
echo "ageing: old logs and inventories removed now, started descriptions 91 days after their start, waiting ones kept: ok"

# The operator's choice survives an upgrade, a removal and a reinstallation.
in_root systemctl disable --quiet expdeployd
in_root dpkg -i /var/tmp/expdeployd.deb >"$work/dpkg.log" 2>&1 || fail "the upgrade failed: $(cat "$work/dpkg.log")"
[ "$(in_root systemctl is-enabled expdeployd || true)" = disabled ] || fail "an upgrade enabled a disabled unit"
in_root systemctl enable --quiet expdeployd
in_root dpkg -r expdeployd >"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
in_root dpkg -i /var/tmp/expdeployd.deb >"$work/dpkg.log" 2>&1 || fail "the reinstallation failed: $(cat "$work/dpkg.log")"
[ "$(in_root systemctl is-enabled expdeployd || true)" = enabled ] || fail "removal lost the enabled state"

echo "booted root: cache and boot $((booted - started)) s, checks $(($(date +%s) - booted)) s: ok"

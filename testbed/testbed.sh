#!/bin/bash
# Local test bed for expdeployd: a controller and a few SSH nodes on one
# machine, for running the real daemon against the real runuser, ssh and
# ansible-playbook.
#
# Everything lives in a private mount and pid namespace.  /etc, /home, /run
# and /var/log are overlays whose upper layers sit in a temporary directory,
# so the accounts lorvan (deploy account), pi (node account), the
# experimenters ana and ben (members of the group expdeployd, as the package
# makes it; ana is also in the operators' group expdeployd-ops) and carl (a
# local user outside that group), /etc/ansible/, the files root /home/lorvan/vantle/files/, the
# playbook /home/lorvan/vantle/ansible.yml with its stop playbook stop.yml,
# and the daemon's working directory /home/lorvan/vantle with its drop folder
# toflash/ (root:expdeployd, mode 1775, as the package sets it up), and the
# site's node list /etc/expdeployd/nodes naming the bed's nodes, exist only
# inside and vanish at the end.  The bed's /etc/hosts maps this machine's
# host name to 127.0.0.1 and has Debian's ip6-localhost and ip6-loopback, so
# that the controller's other names can be tried as hosts.
# Each node is a real /usr/sbin/sshd in its own nested mount namespace, with a
# per-node directory bind-mounted over /home/pi, listening on its own loopback
# address.  The daemon's compile calls reach a dockerd private to the bed,
# which runs the arm_compiler image, or a stand-in that builds ARM programs
# with the host's cross compiler (TESTBED_DOCKER=auto|real|standin; see
# testbed/engine.sh).
#
# Usage (as root):
#   testbed.sh deps [PKG...]     install the Debian packages the bed needs (or
#                                those given), only when missing
#   testbed.sh run CMD [ARG...]  bring the bed up, run CMD inside it, tear down;
#                                exits with CMD's status (or 1 if the bed
#                                left something behind)
#   testbed.sh demo              install, build the daemon, run the example
#                                experiment on three nodes, show what happens
#                                (build directory: $EXPDEPLOYD_BUILD_DIR,
#                                default build/ in the repository)
# TESTBED_DOCKER=auto|real|standin chooses what runs the daemon's compile
# calls (testbed/engine.sh); the bed prints which it took.
# Inside a running bed (environment set by `run`):
#   testbed.sh node-stop NODE    stop a node's sshd
#   testbed.sh node-start NODE   start it again
#   testbed.sh node-hang-pushes NODE on|off
#                                restart a node's sshd so that the daemon's
#                                pushes to it never end (each one's pid is
#                                added to its home's hung-push.pids), or
#                                no longer; other commands run as asked
#
# CMD sees: TESTBED_DIR (the bed's private directory), TESTBED_NODES
# ("node1 node2 node3"), TESTBED_ENDPOINTS ("node1=127.A.B.11:2201 ..."),
# TESTBED_BIN (directory of the daemon's `docker`, to put first on the
# daemon's PATH), TESTBED_ENGINE (real or standin), TESTBED_ENGINE_NOTE
# (which engine, and why), DOCKER_HOST (the real engine's socket),
# TESTBED_WORKDIR (the daemon's working directory, holding toflash/),
# TESTBED_EXPERIMENTERS ("ana ben"), TESTBED_OUTSIDERS ("carl", accounts
# outside the group), TESTBED_OPERATORS ("ana", also in expdeployd-ops), TESTBED_SCRIPT (this script), and for
# each node its home as $TESTBED_DIR/nodes/<node>/home.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
HERE=$(dirname "$SELF")
REPO=$(dirname "$HERE")

DEPLOY_USER=lorvan
NODE_USER=pi
DEPLOY_HOME=/home/$DEPLOY_USER
FILES_ROOT=$DEPLOY_HOME/vantle/files
PLAYBOOK=$DEPLOY_HOME/vantle/ansible.yml
STOP_PLAYBOOK=$DEPLOY_HOME/vantle/stop.yml
WORKDIR=$DEPLOY_HOME/vantle
# Local accounts that submit experiments, members of the package's group.
EXPERIMENTERS="ana ben"
# Local accounts outside that group.
OUTSIDERS="carl"
# Experimenters who are also the site's operators, members of the group that
# may take nodes out of service (expnode drain and resume).
OPERATORS="ana"
OPERATORS_GROUP=expdeployd-ops
SITE_GROUP=expdeployd
NODE_COUNT=${TESTBED_NODE_COUNT:-3}
# Node N listens on $TESTBED_NET.(10+N), port 2200+N.  Each bed picks its
# own TESTBED_NET inside 127.0.0.0/8, so that beds can run side by side.
PORT_BASE=2200
OVERLAID="/etc /home /run /var/log /var/lib"

BED_PACKAGES="openssh-server openssh-client ansible-core gcc-arm-linux-gnueabihf
libc6-dev-armhf-cross qemu-user-static python3 util-linux passwd coreutils
procps docker.io debootstrap debian-archive-keyring"
# what configuring and building the repository needs (the demo builds it)
BUILD_PACKAGES="cmake g++ make libgtest-dev libgmock-dev"

say() { printf '%s\n' "$*"; }
die() { printf 'testbed: %s\n' "$*" >&2; exit 1; }
need_root() { [ "$(id -u)" = 0 ] || die "must be run as root"; }

# shellcheck source=engine.sh
. "$HERE/engine.sh"

# ---------------------------------------------------------------- packages --

# Installs whichever of the packages $@ (default: the bed's) are missing.
cmd_deps() {
    need_root
    # shellcheck disable=SC2086
    bash "$REPO/scripts/install-packages.sh" ${@:-$BED_PACKAGES} ||
        die "package installation failed"
}

# ------------------------------------------------------------------- nodes --

node_addr() { printf '%s.%d' "${TESTBED_NET:?}" $((10 + ${1#node})); }
node_port() { printf '%d' $((PORT_BASE + ${1#node})); }

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Chooses TESTBED_NET: a 127.A.B block derived from this process, moved on
# while any of its node ports is taken.
choose_net() {
    local n=$$ try i taken
    for try in $(seq 0 49); do
        TESTBED_NET=127.$((100 + (n / 250 + try) % 150)).$((n % 250 + 1))
        taken=""
        for i in $(seq "$NODE_COUNT"); do
            port_open "$(node_addr "node$i")" "$(node_port "node$i")" && taken=1
        done
        [ -z "$taken" ] && { export TESTBED_NET; return 0; }
    done
    die "no free loopback block found for the nodes"
}

node_start() {
    local node=$1 tb=${TESTBED_DIR:?}
    local nd=$tb/nodes/$node addr port
    addr=$(node_addr "$node") port=$(node_port "$node")
    port_open "$addr" "$port" && die "$addr:$port is already in use"
    rm -f "$nd/sshd.pid"
    # Own mount namespace per node: its directory becomes /home/pi there.
    unshare -m --propagation private /bin/sh -c \
        'mount --bind "$1" "$2" && exec /usr/sbin/sshd -f "$3"' \
        sh "$nd/home" "/home/$NODE_USER" "$nd/sshd_config"
    local i
    for i in $(seq 100); do
        [ -s "$nd/sshd.pid" ] && port_open "$addr" "$port" && return 0
        sleep 0.05
    done
    die "sshd of $node did not come up on $addr:$port"
}

node_stop() {
    local node=$1 tb=${TESTBED_DIR:?} pid i
    local pidfile=$tb/nodes/$node/sshd.pid
    [ -s "$pidfile" ] || return 0
    pid=$(<"$pidfile")
    kill "$pid" 2>/dev/null || true
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}

# A push writes config_experimentation.txt; only that command hangs.
HANG_PUSHES='ForceCommand case "$SSH_ORIGINAL_COMMAND" in *config_experimentation*) echo $$ >>~/hung-push.pids; exec sleep 3600 ;; *) eval "$SSH_ORIGINAL_COMMAND" ;; esac'

node_hang_pushes() {
    local node=$1 how=$2 config=${TESTBED_DIR:?}/nodes/$1/sshd_config
    sed -i '/^ForceCommand /d' "$config"
    case "$how" in
        on) printf '%s\n' "$HANG_PUSHES" >>"$config" ;;
        off) ;;
        *) die "usage: testbed.sh node-hang-pushes NODE on|off" ;;
    esac
    node_stop "$node"
    node_start "$node"
}

# ------------------------------------------------------------------- setup --

setup_overlays() {
    local tb=$1 d name
    for d in $OVERLAID; do
        name=${d//\//_}
        mkdir -p "$tb/overlay/$name/upper" "$tb/overlay/$name/work"
        mount -t overlay overlay \
            -o "lowerdir=$d,upperdir=$tb/overlay/$name/upper,workdir=$tb/overlay/$name/work" "$d"
    done
    mkdir -p /run/sshd && chmod 0755 /run/sshd
}

setup_accounts() {
    local who
    useradd -m -s /bin/bash "$DEPLOY_USER"
    useradd -m -s /bin/bash "$NODE_USER"
    # Key-only logins, but sshd refuses a locked account: unlock without a password.
    usermod -p '*' "$NODE_USER"
    getent group "$SITE_GROUP" >/dev/null || groupadd --system "$SITE_GROUP"
    for who in $EXPERIMENTERS; do useradd -m -s /bin/bash -G "$SITE_GROUP" "$who"; done
    for who in $OUTSIDERS; do useradd -m -s /bin/bash "$who"; done
    getent group "$OPERATORS_GROUP" >/dev/null || groupadd --system "$OPERATORS_GROUP"
    for who in $OPERATORS; do usermod -a -G "$OPERATORS_GROUP" "$who"; done
}

# The controller under its other names, as a Debian machine has them: its
# host name on a loopback address, and the IPv6 loopback's names.
setup_hosts_file() {
    local name
    name=$(hostname)
    awk -v n="$name" '$1 !~ /^#/ { for (i = 2; i <= NF; i++) if ($i == n) found = 1 } END { exit !found }' \
        /etc/hosts || printf '127.0.0.1\t%s\n' "$name" >>/etc/hosts
    grep -qw ip6-localhost /etc/hosts || printf '::1\tip6-localhost ip6-loopback\n' >>/etc/hosts
}

# The site's node list, where the daemon looks by default: every node of the
# bed, with where its sshd listens as an attribute.
setup_node_list() {
    local node
    install -d -m 0755 /etc/expdeployd
    {
        printf '# The test bed'"'"'s nodes (testbed/testbed.sh): one sshd each on a loopback address.\n'
        for node in $TESTBED_NODES; do
            printf '%s site=testbed kind=sshd addr=%s:%s\n' "$node" "$(node_addr "$node")" "$(node_port "$node")"
        done
    } >/etc/expdeployd/nodes
    chmod 0644 /etc/expdeployd/nodes
}

# The daemon's working directory, as the package prepares it: a drop folder
# that the group's members write in, each only their own files.
setup_workdir() {
    install -d -m 1775 -o root -g "$SITE_GROUP" "$WORKDIR/toflash"
}

setup_controller() {
    local tb=$1 node
    local ssh=$DEPLOY_HOME/.ssh
    install -d -m 0700 -o "$DEPLOY_USER" -g "$DEPLOY_USER" "$ssh"
    ssh-keygen -q -t ed25519 -N '' -C "$DEPLOY_USER@testbed" -f "$ssh/id_ed25519"
    {
        for node in $TESTBED_NODES; do
            printf 'Host %s\n  HostName %s\n  Port %s\n  HostKeyAlias %s\n' \
                "$node" "$(node_addr "$node")" "$(node_port "$node")" "$node"
        done
        printf 'Host *\n  IdentityFile ~/.ssh/id_ed25519\n  IdentitiesOnly yes\n'
        printf '  StrictHostKeyChecking yes\n  UserKnownHostsFile ~/.ssh/known_hosts\n'
        printf '  BatchMode yes\n  PasswordAuthentication no\n  LogLevel ERROR\n'
    } >"$ssh/config"
    for node in $TESTBED_NODES; do
        printf '%s %s\n' "$node" "$(cut -d' ' -f1,2 "$tb/nodes/$node/ssh_host_ed25519_key.pub")"
    done >"$ssh/known_hosts"
    chmod 0600 "$ssh/config" "$ssh/known_hosts"
    chown -R "$DEPLOY_USER:$DEPLOY_USER" "$ssh"

    # Ansible needs a UTF-8 locale; runuser -l starts from a clean environment.
    printf '\nexport LANG=C.UTF-8\n' >>"$DEPLOY_HOME/.profile"
    install -m 0644 -o "$DEPLOY_USER" -g "$DEPLOY_USER" "$HERE/ansible.cfg" "$DEPLOY_HOME/.ansible.cfg"

    install -d -m 0755 -o "$DEPLOY_USER" -g "$DEPLOY_USER" "$DEPLOY_HOME/vantle" "$FILES_ROOT"
    install -m 0644 -o "$DEPLOY_USER" -g "$DEPLOY_USER" "$HERE/ansible.yml" "$PLAYBOOK"
    install -m 0644 -o "$DEPLOY_USER" -g "$DEPLOY_USER" "$HERE/stop.yml" "$STOP_PLAYBOOK"
    install -d -m 0755 /etc/ansible
}

setup_nodes() {
    local tb=$1 node nd
    for node in $TESTBED_NODES; do
        nd=$tb/nodes/$node
        mkdir -p "$nd"
        install -d -m 0700 -o "$NODE_USER" -g "$NODE_USER" "$nd/home" "$nd/home/.ssh"
        ssh-keygen -q -t ed25519 -N '' -C "$node" -f "$nd/ssh_host_ed25519_key"
        cat >"$nd/sshd_config" <<EOF
ListenAddress $(node_addr "$node")
Port $(node_port "$node")
HostKey $nd/ssh_host_ed25519_key
PidFile $nd/sshd.pid
AllowUsers $NODE_USER
PermitRootLogin no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes yes
PrintMotd no
PrintLastLog no
LogLevel ERROR
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
    done
}

# The deploy account's key opens every node.
authorize_deploy_key() {
    local tb=$1 node
    for node in $TESTBED_NODES; do
        install -m 0600 -o "$NODE_USER" -g "$NODE_USER" \
            "$DEPLOY_HOME/.ssh/id_ed25519.pub" "$tb/nodes/$node/home/.ssh/authorized_keys"
    done
}

# Stops the nodes, then ends (and names) anything else still running in the
# bed's pid namespace, where this shell is process 1.  The list of processes
# is taken before anything is forked here, so helpers started while checking
# it are not in it.  Returns 1 if something had been left running.
teardown() {
    local node pid left=0 pids=()
    stop_engine || left=1
    for node in $TESTBED_NODES; do node_stop "$node"; done
    for pid in /proc/[0-9]*; do pids+=("${pid#/proc/}"); done
    for pid in "${pids[@]}"; do
        [ "$pid" = 1 ] && continue
        [ -r "/proc/$pid/cmdline" ] || continue
        printf 'testbed: still running at the end: pid %s: %s\n' "$pid" \
            "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        kill -KILL "$pid" 2>/dev/null || true
        left=1
    done
    return "$left"
}

cmd_inside() {
    local tb=$1
    shift
    export TESTBED_DIR=$tb
    export TESTBED_NODES=""
    local i
    for i in $(seq "$NODE_COUNT"); do TESTBED_NODES="$TESTBED_NODES node$i"; done
    TESTBED_NODES=${TESTBED_NODES# }
    export TESTBED_BIN=$tb/bin TESTBED_WORKDIR=$WORKDIR TESTBED_SCRIPT=$SELF
    export TESTBED_EXPERIMENTERS=$EXPERIMENTERS TESTBED_OUTSIDERS=$OUTSIDERS TESTBED_OPERATORS=$OPERATORS
    local node
    TESTBED_ENDPOINTS=""
    for node in $TESTBED_NODES; do
        TESTBED_ENDPOINTS="$TESTBED_ENDPOINTS $node=$(node_addr "$node"):$(node_port "$node")"
    done
    export TESTBED_ENDPOINTS=${TESTBED_ENDPOINTS# }

    setup_overlays "$tb"
    setup_accounts
    setup_hosts_file
    setup_nodes "$tb"
    setup_controller "$tb"
    setup_workdir
    setup_node_list
    authorize_deploy_key "$tb"
    for node in $TESTBED_NODES; do node_start "$node"; done

    local rc=0
    if setup_compile; then
        "$@" || rc=$?
    else
        rc=1
    fi
    teardown || { [ "$rc" != 0 ] || rc=1; }
    return "$rc"
}

# Checks from outside that the bed left nothing behind.  $1: accounts and
# /etc/ansible that existed before (so they are not held against the bed).
check_clean() {
    local before=$1 bad=0 what
    for what in "$DEPLOY_USER" "$NODE_USER" $EXPERIMENTERS $OUTSIDERS; do
        case " $before " in *" user:$what "*) continue ;; esac
        if getent passwd "$what" >/dev/null; then
            say "testbed: account $what left behind" >&2; bad=1
        fi
    done
    case " $before " in *" /etc/ansible "*) ;; *)
        [ -e /etc/ansible ] && { say "testbed: /etc/ansible left behind" >&2; bad=1; } ;;
    esac
    [ -e /run/sshd ] && [[ " $before " != *" /run/sshd "* ]] &&
        { say "testbed: /run/sshd left behind" >&2; bad=1; }
    check_engine_clean "$BED_DIR" || bad=1
    return "$bad"
}

state_before() {
    local s="" u
    for u in "$DEPLOY_USER" "$NODE_USER" $EXPERIMENTERS $OUTSIDERS; do getent passwd "$u" >/dev/null && s="$s user:$u"; done
    [ -e /etc/ansible ] && s="$s /etc/ansible"
    [ -e /run/sshd ] && s="$s /run/sshd"
    printf '%s' "$s"
}

cmd_run() {
    need_root
    [ $# -gt 0 ] || die "usage: testbed.sh run CMD [ARG...]"
    check_engine_mode
    cmd_deps
    local before rc=0
    before=$(state_before)
    case " $before " in *" user:"*)
        die "accounts named $DEPLOY_USER, $NODE_USER, ${EXPERIMENTERS// /, } or ${OUTSIDERS// /, } already exist on this machine; the bed creates its own" ;;
    esac
    choose_net
    BED_DIR=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-testbed.XXXXXX")
    trap 'remove_engine_cgroups "$BED_DIR" 2>/dev/null || true; rm -rf "$BED_DIR" || say "testbed: $BED_DIR could not be removed" >&2' EXIT
    trap 'exit 130' INT TERM
    # --kill-child: if this script is killed, the namespace's first process
    # goes too, and with it every process of the bed.
    unshare -m -p -f --kill-child --propagation private --mount-proc \
        "$BASH" "$SELF" __inside "$BED_DIR" "$@" || rc=$?
    check_clean "$before" || { [ "$rc" != 0 ] || rc=1; }
    return "$rc"
}

# -------------------------------------------------------------------- demo --

cmd_demo() {
    need_root
    local t0=$SECONDS
    printf '\n== expdeployd demo: the example experiment on a local test bed ==\n\n'
    printf '[1/6] Packages ... '
    cmd_deps $BED_PACKAGES $BUILD_PACKAGES
    say "ok"
    local build=${EXPDEPLOYD_BUILD_DIR:-$REPO/build}
    printf '[2/6] Building the daemon (cmake -S . -B %s && cmake --build %s --target expdeployd) ... ' \
        "${build#"$REPO"/}" "${build#"$REPO"/}"
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/expdeployd-demo-build.XXXXXX")
    if ! { cmake -S "$REPO" -B "$build" && cmake --build "$build" -j"$(nproc)" --target expdeployd; } >"$log" 2>&1; then
        say "failed"; tail -n 30 "$log" >&2; rm -f "$log"; exit 1
    fi
    rm -f "$log"
    [ -x "$build/expdeployd" ] || die "$build/expdeployd was not built"
    say "ok"
    printf '[3/6] Test bed: nodes and compile engine (TESTBED_DOCKER=%s)\n' "$(engine_mode)"
    local rc=0
    cmd_run "$BASH" "$HERE/demo.sh" "$build/expdeployd" "$REPO/examples" || rc=$?
    if [ "$rc" = 0 ]; then
        printf '\nTest bed torn down: no accounts, no /etc/ansible, no processes, containers, cgroups or mounts left.\n'
        printf 'Demo finished in %d s.\n\n' $((SECONDS - t0))
    else
        printf '\nDemo FAILED (status %d) after %d s.\n\n' "$rc" $((SECONDS - t0))
    fi
    return "$rc"
}

# -------------------------------------------------------------------- main --

verb=${1:-}
[ $# -gt 0 ] && shift
case "$verb" in
    deps) cmd_deps "$@" ;;
    run) cmd_run "$@" ;;
    demo) cmd_demo ;;
    __inside) cmd_inside "$@" ;;
    node-stop) node_stop "${1:?node name}" ;;
    node-start) node_start "${1:?node name}" ;;
    node-hang-pushes) node_hang_pushes "${1:?node name}" "${2:-}" ;;
    *) sed -n '2,/^set -euo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
esac

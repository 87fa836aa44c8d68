# shellcheck shell=bash
# The test bed's compile engine, sourced by testbed.sh.
#
# The daemon's compile call reaches either a real container engine, a dockerd
# private to the bed that runs the arm_compiler image built from
# docker/arm_compiler/, or the stand-in (docker-standin.sh) that runs the
# image's build script on the host.  TESTBED_DOCKER chooses:
#   auto     (default) the real engine when it comes up and the image builds,
#            else the stand-in, saying why
#   real     the real engine, or the bed fails saying why
#   standin  the stand-in only
#
# The engine keeps everything of its own under $TESTBED_DIR/engine (data,
# state, socket, configuration, log); /run/docker and /run/containerd land in
# the bed's /run overlay, and /etc/docker is left alone.  Its containers get
# no network of their own and live in cgroups below one parent named after
# the bed, which teardown removes.  The image is built by the package's own
# command, docker/expdeployd-image (debootstrap, docker import, docker build),
# against the bed's engine, and kept as a saved tarball in IMAGE_CACHE, keyed
# by the image's sources, so that only the first bed on a machine builds it.

ENGINE_DAEMON=/usr/sbin/dockerd
# docker.io's own client, whichever other docker is first on PATH
ENGINE_CLIENT=/usr/bin/docker
IMAGE=arm_compiler
IMAGE_DIR=$REPO/docker/arm_compiler
IMAGE_COMMAND=$REPO/docker/expdeployd-image
IMAGE_CACHE=/var/cache/expdeployd-testbed
ENGINE_START_SECONDS=30
ENGINE_STOP_SECONDS=20

ENGINE_PID=""
ENGINE_VERSION=""
ENGINE_REASON=""

note() { printf 'testbed: %s\n' "$*"; }

engine_mode() { printf '%s' "${TESTBED_DOCKER:-auto}"; }

check_engine_mode() {
    case "$(engine_mode)" in
        auto | real | standin) ;;
        *) die "TESTBED_DOCKER must be auto, real or standin, not '$(engine_mode)'" ;;
    esac
}

engine_client() { DOCKER_HOST="unix://$TESTBED_DIR/engine/docker.sock" "$ENGINE_CLIENT" "$@"; }

# The cgroup below which the engine of bed directory $1 puts its containers.
engine_cgroup() { printf '%s' "${1##*/}"; }

# Every cgroup directory of bed directory $1, deepest first.
engine_cgroup_dirs() {
    local name top
    name=$(engine_cgroup "$1")
    for top in /sys/fs/cgroup/"$name" /sys/fs/cgroup/*/"$name"; do
        [ -d "$top" ] && find "$top" -depth -type d
    done
    return 0
}

# Removes the cgroup directories of bed directory $1; names each one that
# cannot go (processes are still in it) and returns 1 then.
remove_engine_cgroups() {
    local dir left=0
    while IFS= read -r dir; do
        rmdir "$dir" 2>/dev/null || [ ! -d "$dir" ] || {
            say "testbed: cgroup $dir cannot be removed" >&2
            left=1
        }
    done < <(engine_cgroup_dirs "$1")
    return "$left"
}

alive() {
    local state
    read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 1
    [ "$state" != Z ]
}

# Last lines of log $1, indented, on standard error.
show_tail() { [ -s "$1" ] && tail -n "${2:-15}" "$1" | sed 's/\x1b\[[0-9;]*m//g; s/^/    | /' >&2; return 0; }

# The key of the image's sources: a built image is reused while they stay as they are.
image_key() { (cd "$IMAGE_DIR" && sha256sum Dockerfile build.sh) | sha256sum | cut -c1-16; }

# Starts the engine and waits until it answers.
start_engine() {
    local e=$TESTBED_DIR/engine
    [ -x "$ENGINE_DAEMON" ] && [ -x "$ENGINE_CLIENT" ] ||
        { ENGINE_REASON="$ENGINE_DAEMON or $ENGINE_CLIENT is missing (Debian package docker.io)"; return 1; }
    # The engine's longest socket path, $e/exec/containerd/containerd-debug.sock,
    # must fit the 108 bytes of a socket address.
    [ ${#e} -le 69 ] ||
        { ENGINE_REASON="the bed's directory $TESTBED_DIR is too long a path for the engine's sockets (TMPDIR)"; return 1; }
    mkdir -p "$e"
    # Without this dockerd writes its key.json into /etc/docker.
    printf '{ "deprecated-key-path": "%s/key.json" }\n' "$e" >"$e/daemon.json"
    "$ENGINE_DAEMON" --config-file "$e/daemon.json" --data-root "$e/data" --exec-root "$e/exec" \
        --pidfile "$e/dockerd.pid" -H "unix://$e/docker.sock" \
        --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "/$(engine_cgroup "$TESTBED_DIR")" \
        --bridge=none --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
        </dev/null >"$e/dockerd.log" 2>&1 &
    ENGINE_PID=$!
    for _ in $(seq $((ENGINE_START_SECONDS * 10))); do
        if engine_client info >/dev/null 2>&1; then
            ENGINE_VERSION=$(engine_client version --format '{{.Server.Version}}')
            note "compile engine: dockerd $ENGINE_VERSION up, socket $e/docker.sock"
            return 0
        fi
        alive "$ENGINE_PID" || break
        sleep 0.1
    done
    show_tail "$e/dockerd.log"
    if alive "$ENGINE_PID"; then
        ENGINE_REASON="dockerd did not answer within $ENGINE_START_SECONDS s"
    else
        ENGINE_REASON="dockerd ended while starting ($(tail -n 1 "$e/dockerd.log"))"
    fi
    return 1
}

# Builds the image, or loads it from the cache; a newly built one is cached.
provide_image() {
    local e=$TESTBED_DIR/engine key cached t0=$SECONDS
    key=$(image_key)
    cached=$IMAGE_CACHE/$IMAGE-$key.tar
    if [ -s "$cached" ]; then
        if engine_client load -q -i "$cached" >"$e/load.log" 2>&1 &&
            engine_client image inspect "$IMAGE" >/dev/null 2>&1; then
            note "compile engine: image $IMAGE loaded from $cached ($((SECONDS - t0)) s)"
            return 0
        fi
        show_tail "$e/load.log"
        note "compile engine: the cached image does not load; building it again"
        rm -f "$cached"
    fi
    # The operators' command, against the bed's engine; it makes the base
    # image with debootstrap, as the bed's engine starts empty.
    note "compile engine: building $IMAGE with expdeployd-image (the package's command)"
    if ! DOCKER_HOST="unix://$e/docker.sock" DOCKER=$ENGINE_CLIENT TMPDIR=$e \
        "$IMAGE_COMMAND" --tag "$IMAGE" --context "$IMAGE_DIR" 2>&1 | tee "$e/build.log" | sed -u 's/^/      /'; then
        ENGINE_REASON="expdeployd-image failed: $(tail -n 1 "$e/build.log")"
        return 1
    fi
    note "compile engine: image $IMAGE built ($((SECONDS - t0)) s)"
    cache_image "$cached"
}

# Saves the image to $1 for later beds, replacing older builds; a bed that
# cannot save it still goes on.
cache_image() {
    local cached=$1 part
    mkdir -p "$IMAGE_CACHE" && part=$(mktemp "$IMAGE_CACHE/.$IMAGE.XXXXXX") || {
        note "compile engine: cannot write to $IMAGE_CACHE; the image is not cached"
        return 0
    }
    if engine_client save -o "$part" "$IMAGE" 2>"$part.log" && mv -f "$part" "$cached"; then
        # older builds, and parts of saves that a killed bed left
        find "$IMAGE_CACHE" -maxdepth 1 \( -name "$IMAGE-*.tar" ! -path "$cached" \
            -o -name ".$IMAGE.*" -mmin +60 \) -delete
        note "compile engine: image saved to $cached"
    else
        note "compile engine: the image could not be saved: $(tail -n 1 "$part.log")"
        rm -f "$part"
    fi
    rm -f "$part.log"
}

# Stops the engine (containers still there and a dockerd that does not stop
# in time are named and count as left behind), unmounts what it left mounted
# and removes the bed's cgroups.  Returns 1 if anything was left.
stop_engine() {
    local e=$TESTBED_DIR/engine left=0 ids mnt
    [ -n "$ENGINE_PID" ] || return 0
    if alive "$ENGINE_PID"; then
        ids=$(engine_client ps -aq 2>/dev/null || true)
        if [ -n "$ids" ]; then
            say "testbed: containers still there at the end: ${ids//$'\n'/ }" >&2
            # shellcheck disable=SC2086
            engine_client rm -f $ids >/dev/null 2>&1 || true
            left=1
        fi
        kill -TERM "$ENGINE_PID" 2>/dev/null || true
        for _ in $(seq $((ENGINE_STOP_SECONDS * 10))); do
            alive "$ENGINE_PID" || break
            sleep 0.1
        done
        if alive "$ENGINE_PID"; then
            say "testbed: dockerd did not stop within $ENGINE_STOP_SECONDS s; killed" >&2
            kill -KILL "$ENGINE_PID" 2>/dev/null || true
            left=1
        fi
    fi
    wait "$ENGINE_PID" 2>/dev/null || true
    ENGINE_PID=""
    # dockerd leaves its own network namespace mounted; anything else still
    # mounted below $e was left by a container.  Deepest first.
    while IFS= read -r mnt; do
        if [ "$mnt" != "$e/exec/netns/default" ]; then
            say "testbed: still mounted at the end: $mnt" >&2
            left=1
        fi
        umount -l "$mnt" 2>/dev/null || true
    done < <(awk -v top="$e/" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
    remove_engine_cgroups "$TESTBED_DIR" || left=1
    return "$left"
}

# Brings the real engine up with the image, for the daemon's compile calls.
setup_real_engine() {
    start_engine && provide_image || return 1
    install -m 0755 "$HERE/docker-recorder.sh" "$TESTBED_BIN/docker"
    export DOCKER_HOST="unix://$TESTBED_DIR/engine/docker.sock"
    export TESTBED_ENGINE=real
    export TESTBED_ENGINE_NOTE="real: dockerd $ENGINE_VERSION of this bed, image $IMAGE"
}

setup_standin() {
    install -m 0755 "$HERE/docker-standin.sh" "$TESTBED_BIN/docker"
    install -m 0755 "$IMAGE_DIR/build.sh" "$TESTBED_BIN/arm-build"
    export TESTBED_ENGINE=standin
}

# Sets up what answers the daemon's docker calls, as TESTBED_DOCKER says;
# returns 1 when the real engine was asked for and cannot be had.
setup_compile() {
    mkdir -p "$TESTBED_BIN" "$TESTBED_DIR/docker-calls"
    if [ "$(engine_mode)" = standin ]; then
        setup_standin
        export TESTBED_ENGINE_NOTE="stand-in (TESTBED_DOCKER=standin)"
    elif ! setup_real_engine; then
        stop_engine || true
        rm -rf --one-file-system "$TESTBED_DIR/engine"
        if [ "$(engine_mode)" = real ]; then
            say "testbed: TESTBED_DOCKER=real: the real compile engine cannot be used: $ENGINE_REASON" >&2
            return 1
        fi
        setup_standin
        export TESTBED_ENGINE_NOTE="stand-in, as the real engine cannot be used here: $ENGINE_REASON"
    fi
    note "compile engine: $TESTBED_ENGINE_NOTE"
}

# Checks from outside bed directory $1 that its engine left no cgroup, mount
# or process behind, and wrote nothing into /etc/docker (whose changes the
# bed's /etc overlay holds).
check_engine_clean() {
    local tb=$1 bad=0 dir pid
    while IFS= read -r dir; do
        say "testbed: cgroup $dir left behind" >&2
        bad=1
    done < <(engine_cgroup_dirs "$tb")
    if [ -e "$tb/overlay/_etc/upper/docker" ]; then
        say "testbed: the engine wrote into /etc/docker: $(ls -A "$tb/overlay/_etc/upper/docker")" >&2
        bad=1
    fi
    if grep -qF " $tb/" /proc/self/mountinfo; then
        say "testbed: mounts below $tb left behind" >&2
        bad=1
    fi
    # (the list of /proc entries is made before grep starts, so grep's own
    # command line, which names the bed, is not in it)
    for pid in $(grep -laF -- "$tb/engine" /proc/[0-9]*/cmdline 2>/dev/null); do
        pid=${pid#/proc/}
        say "testbed: process ${pid%/cmdline} of the bed's engine left behind" >&2
        bad=1
    done
    return "$bad"
}

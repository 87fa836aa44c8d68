#!/bin/bash
# Test bed stand-in for `docker`: these machines have no container engine.
# It accepts exactly the calls expdeployd makes: the compile of an ARM program,
#   docker run --rm --name NAME --init -v /home/lorvan/vantle/files/:/exp -e SRC_NAME=<file> -e SRC_DIR=<dir> arm_compiler
# which runs the arm_compiler image's build script on the host instead, with
# the files root standing in for /exp; and the engine's end of a compile that
# must be stopped, `docker stop --time N NAME` and `docker rm --force NAME`,
# which end that build the way the engine ends its container.  Each accepted
# call is recorded, one file per call holding its arguments, each followed by
# a zero byte, in ../docker-calls/ beside this script's directory.  Any other
# call fails.
set -u
here=$(dirname "$(readlink -f "$0")")
files_root=/home/lorvan/vantle/files/
running=$here/../docker-running

refuse() {
    printf 'docker (test bed stand-in): refusing unexpected call:' >&2
    printf ' [%s]' "$@" >&2
    printf '\n' >&2
    exit 125
}

record() {
    local calls=$here/../docker-calls record
    mkdir -p "$calls"
    record=$(mktemp "$calls/call.XXXXXX")
    printf '%s\0' "$@" >"$record"
}

valid_name() { [[ "$1" =~ ^[a-zA-Z0-9][a-zA-Z0-9_.-]*$ ]]; }

case "${1:-}" in
stop)
    [ $# -eq 4 ] && [ "$2" = --time ] && [[ "$3" =~ ^[0-9]+$ ]] && valid_name "$4" || refuse "$@"
    record "$@"
    pid=$(cat "$running/$4" 2>/dev/null) || exit 0
    # The build runs in a process group of its own, as a container's processes do.
    kill -TERM -- "-$pid" 2>/dev/null
    for _ in $(seq $(($3 * 10))); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
    exit 0
    ;;
rm)
    [ $# -eq 3 ] && [ "$2" = --force ] && valid_name "$3" || refuse "$@"
    record "$@"
    rm -f "$running/$3"
    exit 0
    ;;
esac

[ $# -eq 12 ] || refuse "$@"
[ "$1" = run ] && [ "$2" = --rm ] && [ "$3" = --name ] && valid_name "$4" && [ "$5" = --init ] &&
    [ "$6" = -v ] && [ "$7" = "$files_root:/exp" ] &&
    [ "$8" = -e ] && [[ "$9" == SRC_NAME=* ]] && [ "${10}" = -e ] && [[ "${11}" == SRC_DIR=* ]] &&
    [ "${12}" = arm_compiler ] || refuse "$@"
record "$@"

# A compile stopped at its time limit or by a stopping daemon leaves the
# compiler's temporary files behind: they go into the bed, not the machine's.
scratch=$here/../compile-tmp
mkdir -p "$scratch" "$running"
name=$4
SRC_NAME=${9#SRC_NAME=} SRC_DIR=${11#SRC_DIR=} EXP_ROOT=$files_root TMPDIR=$scratch \
    setsid "$here/arm-build" &
build=$!
echo "$build" >"$running/$name"
# Passed on, as the container's init passes a stop on to the build.
trap 'kill -TERM -- "-$build" 2>/dev/null' TERM INT
while kill -0 "$build" 2>/dev/null; do wait "$build"; status=$?; done
rm -f "$running/$name"
exit "${status:-0}"

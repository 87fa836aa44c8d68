#!/bin/bash
# Test bed stand-in for `docker`: these machines have no container engine.
# It accepts exactly the call expdeployd makes to build an ARM program,
#   docker run --rm -v /home/lorvan/vantle/files/:/exp -e SRC_NAME=<file> -e SRC_DIR=<dir> arm_compiler
# and runs the arm_compiler image's build script on the host instead, with the
# files root standing in for /exp.  Each accepted call is recorded, one file
# per call holding its arguments, each followed by a zero byte, in
# ../docker-calls/ beside this script's directory.  Any other call fails.
set -u
here=$(dirname "$(readlink -f "$0")")
files_root=/home/lorvan/vantle/files/

refuse() {
    printf 'docker (test bed stand-in): refusing unexpected call:' >&2
    printf ' [%s]' "$@" >&2
    printf '\n' >&2
    exit 125
}

[ $# -eq 9 ] || refuse "$@"
[ "$1" = run ] && [ "$2" = --rm ] && [ "$3" = -v ] && [ "$4" = "$files_root:/exp" ] &&
    [ "$5" = -e ] && [[ "$6" == SRC_NAME=* ]] && [ "$7" = -e ] && [[ "$8" == SRC_DIR=* ]] &&
    [ "$9" = arm_compiler ] || refuse "$@"

calls=$here/../docker-calls
mkdir -p "$calls"
record=$(mktemp "$calls/call.XXXXXX")
printf '%s\0' "$@" >"$record"

# A compile stopped at its time limit or by a stopping daemon leaves the
# compiler's temporary files behind: they go into the bed, not the machine's.
scratch=$here/../compile-tmp
mkdir -p "$scratch"
SRC_NAME=${6#SRC_NAME=} SRC_DIR=${8#SRC_DIR=} EXP_ROOT=$files_root TMPDIR=$scratch exec "$here/arm-build"

#!/bin/bash
# Test bed wrapper for `docker` in front of the bed's real engine (first on
# the daemon's PATH; DOCKER_HOST names the engine's socket).  Each call is
# recorded, one file per call holding its arguments, each followed by a zero
# byte, in ../docker-calls/ beside this script's directory; then the engine's
# own client runs it unchanged.
set -u
calls=$(dirname "$(readlink -f "$0")")/../docker-calls
mkdir -p "$calls"
record=$(mktemp "$calls/call.XXXXXX")
printf '%s\0' "$@" >"$record"
exec /usr/bin/docker "$@"

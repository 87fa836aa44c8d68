# Sourced by the stand-in programs: records this call's arguments (each ended
# by a zero byte) and, unless told not to, its standard input, byte for byte,
# under $FAKE_LOG, in files named by the time of the call.
record_call() {
    prog=$1
    shift
    stamp=$(date +%s%N)
    # Without its log folder (the bed is being removed) a call records
    # nothing: an empty base would write ".argv" into the working directory,
    # which may be the bed itself, and keep it from being removed.
    base=$(mktemp "$FAKE_LOG/$stamp-$prog.XXXXXX" 2>/dev/null) || return 0
    printf '%s\0' "$@" > "$base.argv"
    if [ "$RECORD_STDIN" = yes ]; then cat > "$base.stdin"; fi
    rm -f "$base"
}

#!/bin/sh
# Build script of the arm_compiler image: builds one experiment's program for
# the ARM nodes.
#
#   SRC_DIR   the experiment's directory under the files root
#   SRC_NAME  the C source file in that directory
#   EXP_ROOT  where the files root is mounted (default /exp)
#
# Result: $EXP_ROOT/$SRC_DIR/out.bin, a static ARM (hard-float) executable.
# It replaces an older out.bin only when the build succeeds.  The values are
# used as they are: blanks, quotes or other special characters in them are
# part of the names.
set -eu

cc=${CC:-arm-linux-gnueabihf-gcc}
root=${EXP_ROOT:-/exp}
root=${root%/}

if [ -z "${SRC_NAME:-}" ] || [ -z "${SRC_DIR:-}" ]; then
    echo "arm_compiler: SRC_NAME and SRC_DIR must both be set" >&2
    exit 2
fi

dir=$root/$SRC_DIR
src=$dir/$SRC_NAME
if [ ! -f "$src" ]; then
    printf 'arm_compiler: no source file %s\n' "$src" >&2
    exit 1
fi

tmp=$(mktemp "$dir/.out.bin.XXXXXX")
trap 'rm -f "$tmp"' EXIT
# -x c: the source is C whatever its name ends in.
"$cc" -static -O2 -Wall -x c -o "$tmp" "$src"
chmod 0755 "$tmp"
mv -f "$tmp" "$dir/out.bin"
trap - EXIT
printf 'arm_compiler: built %s\n' "$dir/out.bin"

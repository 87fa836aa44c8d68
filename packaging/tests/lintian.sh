# lintian finds no error and no warning in the package.
build=$1
source "$(dirname "$0")/lib.sh"
command -v lintian >/dev/null || skip "lintian is not installed (Debian package lintian)"
scratch
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/log" 2>&1 ||
    fail "cpack failed: $(cat "$work/log")"
out=$(lintian --fail-on none "$work"/out/*.deb 2>&1) || fail "lintian did not run: $out"
if grep -E '^[EW]: ' <<<"$out"; then
    fail "lintian reports errors or warnings"
fi
echo "lintian: 0 errors, 0 warnings"

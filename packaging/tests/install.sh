# cmake --install puts the daemon in sbin/, expcheck in bin/ and the unit,
# naming the installed daemon, in lib/systemd/system/.
build=$1
source "$(dirname "$0")/lib.sh"
scratch
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/log" || fail "cmake --install failed: $(cat "$work/log")"
expect_executable "$prefix/sbin/expdeployd"
expect_executable "$prefix/bin/expcheck"
unit=$prefix/lib/systemd/system/expdeployd.service
[ -f "$unit" ] || fail "no unit at $unit"
expect_line "$unit" "ExecStart=$prefix/sbin/expdeployd"
expect_line "$unit" "WorkingDirectory=/home/lorvan/vantle"
grep -qF "$unit" "$build/install_manifest.txt" || fail "the unit is not in install_manifest.txt"
"$prefix/bin/expcheck" --help | grep -q '^usage: expcheck' || fail "the installed expcheck does not run"
echo "installed into $prefix: ok"

# cmake --install puts the daemon in sbin/, expcheck in bin/ and the unit,
# naming the installed daemon, in lib/systemd/system/.
build=$1
source "$(dirname "$0")/lib.sh"
scratch
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/log" || fail "cmake --install failed: $(cat "$work/log")"
expect_executable "$prefix/sbin/expdeployd"
expect_executable "$prefix/bin/expcheck"
expect_executable "$prefix/bin/expq"
expect_executable "$prefix/bin/expcancel"
expect_executable "$prefix/bin/expnode"
unit=$prefix/lib/systemd/system/expdeployd.service
[ -f "$unit" ] || fail "no unit at $unit"
expect_line "$unit" "ExecStart=$prefix/sbin/expdeployd \$EXPDEPLOYD_OPTS"
expect_line "$unit" "EnvironmentFile=-$prefix/etc/default/expdeployd"
[ -f "$prefix/etc/default/expdeployd" ] || fail "no defaults file under $prefix/etc/default"
for page in man8/expdeployd.8.gz man1/expcheck.1.gz man1/expq.1.gz man1/expcancel.1.gz man1/expnode.1.gz; do
    gzip -t "$prefix/share/man/$page" 2>/dev/null || fail "no compressed manual page $prefix/share/man/$page"
done
expect_line "$unit" "WorkingDirectory=/home/lorvan/vantle"
grep -qF "$unit" "$build/install_manifest.txt" || fail "the unit is not in install_manifest.txt"
"$prefix/bin/expq" --help | grep '^usage: expq' >/dev/null || fail "the installed expq does not run"
"$prefix/bin/expcheck" --help | grep '^usage: expcheck' >/dev/null || fail "the installed expcheck does not run"
"$prefix/bin/expcancel" --help | grep '^usage: expcancel' >/dev/null || fail "the installed expcancel does not run"
"$prefix/bin/expnode" --help | grep '^usage: expnode' >/dev/null || fail "the installed expnode does not run"
echo "installed into $prefix: ok"

# cpack -G DEB builds a package that installs the daemon, expcheck and the
# unit; it is unpacked into a scratch root and checked there.
build=$1
source "$(dirname "$0")/lib.sh"
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing (Debian package dpkg)"
scratch
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/log" 2>&1 ||
    fail "cpack failed: $(cat "$work/log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$work/out")"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = expdeployd ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6: $(dpkg-deb -f "$deb")"
for script in postinst prerm postrm; do
    dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "the package has no $script"
done

root=$work/root
dpkg -x "$deb" "$root"
expect_executable "$root/usr/sbin/expdeployd"
expect_executable "$root/usr/bin/expcheck"
unit=$root/usr/lib/systemd/system/expdeployd.service
[ -f "$unit" ] || fail "no unit at $unit; the package holds: $(dpkg-deb -c "$deb")"
expect_line "$unit" "ExecStart=/usr/sbin/expdeployd"

# Nothing but these files, and the directories leading to them.
files=$(cd "$root" && find . -type f | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/expcheck ./usr/lib/systemd/system/expdeployd.service ./usr/sbin/expdeployd " ] ||
    fail "unexpected files in the package: $files"

"$root/usr/bin/expcheck" --help | grep -q '^usage: expcheck' || fail "the packaged expcheck does not run"
if command -v systemd-analyze >/dev/null; then
    verify_unit "$root" "$unit"
else
    echo "note: systemd-analyze missing; the packaged unit is verified by packaging_unit only" >&2
fi
echo "package $(basename "$deb") installs into a scratch root: ok"

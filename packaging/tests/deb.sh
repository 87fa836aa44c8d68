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
dpkg-deb -f "$deb" Depends | grep libc6 >/dev/null || fail "no dependency on libc6: $(dpkg-deb -f "$deb")"
for script in postinst prerm postrm; do
    dpkg-deb --info "$deb" "$script" >/dev/null 2>&1 || fail "the package has no $script"
done

root=$work/root
dpkg -x "$deb" "$root"
expect_executable "$root/usr/sbin/expdeployd"
expect_executable "$root/usr/bin/expcheck"
expect_executable "$root/usr/bin/expq"
expect_executable "$root/usr/bin/expcancel"
expect_executable "$root/usr/bin/expnode"
expect_executable "$root/usr/share/doc/expdeployd/examples/notify-mail"
unit=$root/usr/lib/systemd/system/expdeployd.service
[ -f "$unit" ] || fail "no unit at $unit; the package holds: $(dpkg-deb -c "$deb")"
expect_line "$unit" "ExecStart=/usr/sbin/expdeployd \$EXPDEPLOYD_OPTS"

# Nothing but these files, and the directories leading to them.
files=$(cd "$root" && find . -type f | sort | tr '\n' ' ')
expected="./etc/default/expdeployd ./usr/bin/expcancel ./usr/bin/expcheck ./usr/bin/expnode ./usr/bin/expq ./usr/lib/systemd/system/expdeployd.service \
./usr/lib/tmpfiles.d/expdeployd.conf ./usr/libexec/expdeployd/expdeployd-keeper ./usr/sbin/expdeployd \
./usr/sbin/expdeployd-image \
./usr/share/doc/expdeployd/README.md ./usr/share/doc/expdeployd/changelog.gz ./usr/share/doc/expdeployd/copyright \
./usr/share/doc/expdeployd/docs/development.md ./usr/share/doc/expdeployd/docs/experimenting.md \
./usr/share/doc/expdeployd/docs/format.md ./usr/share/doc/expdeployd/docs/operating.md \
./usr/share/doc/expdeployd/docs/performance.md ./usr/share/doc/expdeployd/docs/refusals.md \
./usr/share/doc/expdeployd/docs/reliability.md ./usr/share/doc/expdeployd/docs/status-page.png \
./usr/share/doc/expdeployd/examples/ansible.cfg ./usr/share/doc/expdeployd/examples/ansible.yml \
./usr/share/doc/expdeployd/examples/blink/blink.c ./usr/share/doc/expdeployd/examples/exp12 \
./usr/share/doc/expdeployd/examples/nodes ./usr/share/doc/expdeployd/examples/notify-mail \
./usr/share/doc/expdeployd/examples/stop.yml ./usr/share/expdeployd/ansible/callback/expdeployd_hosts.py \
./usr/share/expdeployd/arm_compiler/Dockerfile ./usr/share/expdeployd/arm_compiler/build.sh \
./usr/share/man/man1/expcancel.1.gz ./usr/share/man/man1/expcheck.1.gz ./usr/share/man/man1/expnode.1.gz \
./usr/share/man/man1/expq.1.gz \
./usr/share/man/man8/expdeployd-image.8.gz \
./usr/share/man/man8/expdeployd.8.gz "
[ "$files" = "$expected" ] || fail "unexpected files in the package: $files"
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/default/expdeployd ] ||
    fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"
expect_line "$unit" "EnvironmentFile=-/etc/default/expdeployd"

# The defaults file and the manual page name every option that --help lists,
# and the defaults file sets nothing but the site's exclusive nodes and its drains.
options=$("$root/usr/sbin/expdeployd" --help | grep -o -- '--[a-z-]*' | sort -u)
[ -n "$options" ] || fail "expdeployd --help lists no option"
page=$(zcat "$root/usr/share/man/man8/expdeployd.8.gz" | sed 's/\\-/-/g')
for option in $options; do
    case $option in --help | --version) ;; *)
        grep -qE -- "^#   $option(=| )" "$root/etc/default/expdeployd" || fail "/etc/default/expdeployd lacks $option"
    esac
    grep -q -- "$option" <<<"$page" || fail "the manual page lacks $option"
done
[ "$(grep -v '^#' "$root/etc/default/expdeployd")" = 'EXPDEPLOYD_OPTS="--exclusive-nodes --drain-after=3"' ] ||
    fail "/etc/default/expdeployd sets more than --exclusive-nodes --drain-after=3"

# The maintainer scripts leave enabling, starting and stopping to Debian's helpers.
for script in postinst prerm postrm; do
    text=$(dpkg-deb --info "$deb" "$script")
    if grep -E '(^|[^-])systemctl' <<<"$text" | grep -v 'systemctl --system daemon-reload'; then
        fail "$script calls systemctl for more than a daemon-reload"
    fi
done
dpkg-deb --info "$deb" postinst | grep 'deb-systemd-helper enable' >/dev/null || fail "postinst does not enable the unit"
dpkg-deb --info "$deb" postinst | grep 'deb-systemd-invoke try-restart' >/dev/null || fail "postinst does not restart after an upgrade"
dpkg-deb --info "$deb" prerm | grep 'deb-systemd-invoke stop' >/dev/null || fail "prerm does not stop the service"
# The submitters' group and the default working directory (the booted test
# runs them).
dpkg-deb --info "$deb" postinst | grep 'addgroup --system --quiet expdeployd' >/dev/null || fail "postinst makes no group expdeployd"
dpkg-deb --info "$deb" postinst | grep -xF "    wd='/home/lorvan/vantle'" >/dev/null || fail "postinst does not name the working directory"
dpkg-deb -f "$deb" Depends | grep -w adduser >/dev/null || fail "postinst runs addgroup, but the package does not depend on adduser"

"$root/usr/bin/expcheck" --help | grep '^usage: expcheck' >/dev/null || fail "the packaged expcheck does not run"
if command -v systemd-analyze >/dev/null; then
    verify_unit "$root" "$unit"
else
    echo "note: systemd-analyze missing; the packaged unit is verified by packaging_unit only" >&2
fi
echo "package $(basename "$deb") installs into a scratch root: ok"

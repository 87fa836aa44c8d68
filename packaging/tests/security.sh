# systemd-analyze rates the installed unit's exposure at 5.0 or below; the
# figure is printed.
build=$1
source "$(dirname "$0")/lib.sh"
need_systemd_analyze
scratch
install_root "$build"
out=$(systemd-analyze security --offline=true --root="$root" expdeployd.service 2>&1) ||
    fail "systemd-analyze security failed: $out"
figure=$(sed -n 's/.*Overall exposure level for expdeployd.service: \([0-9.]*\).*/\1/p' <<<"$out")
[ -n "$figure" ] || fail "no exposure figure in: $out"
echo "exposure level of expdeployd.service: $figure (at most 5.0)"
awk -v f="$figure" 'BEGIN { exit !(f <= 5.0) }' || fail "exposure $figure is above 5.0:
$out"

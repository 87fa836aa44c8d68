# Helpers shared by the packaging checks. Each check gets its own scratch
# directory, removed when it ends.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}

scratch() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-packaging.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # The tools a check runs leave files in the temporary directory (lintian
    # does); these go with the scratch directory.
    mkdir "$work/tmp"
    export TMPDIR=$work/tmp
}

# Installs the build under $work/root with the prefix /usr, as a package
# would; sets root.
install_root() {
    root=$work/root
    DESTDIR=$root cmake --install "$1" --prefix /usr >"$work/log" || fail "cmake --install failed: $(cat "$work/log")"
}

expect_executable() {
    [ -f "$1" ] && [ -x "$1" ] || fail "$1 is missing or not executable"
}

# The unit must hold exactly this line.
expect_line() {
    grep -qxF -- "$2" "$1" || fail "$1 lacks the line '$2'; it holds:
$(cat "$1")"
}

# systemd-analyze, installed from Debian's archive when it is missing.
need_systemd_analyze() {
    if ! command -v systemd-analyze >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/install-packages.sh" systemd >&2 || true
    fi
    command -v systemd-analyze >/dev/null ||
        skip "systemd-analyze is not installed (Debian package systemd); the unit was not verified"
}

# Verifies the unit installed under root. systemd-analyze checks it against
# this machine's units, so the copy it reads names the daemon under root.
verify_unit() {
    local root=$1 unit=$2 out
    mkdir -p "$work/verify"
    sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$work/verify/expdeployd.service"
    grep -qxF "ExecStart=$root/usr/sbin/expdeployd \$EXPDEPLOYD_OPTS" "$work/verify/expdeployd.service" ||
        fail "the unit does not start /usr/sbin/expdeployd"
    # The manual page it names is in the scratch root, not on this machine.
    if ! out=$(systemd-analyze verify --man=no "$work/verify/expdeployd.service" 2>&1); then
        fail "systemd-analyze verify refused $unit:
$out"
    fi
    # verify also warns without failing; any word about our unit is a fault.
    if grep -F expdeployd <<<"$out" >&2; then
        fail "systemd-analyze verify complained about the unit"
    fi
}

# systemd-analyze verify accepts the unit as installed, with the settings
# that keep the service in the foreground, in the journal and out of a
# restart loop.
build=$1
source "$(dirname "$0")/lib.sh"
need_systemd_analyze
scratch
install_root "$build"
unit=/usr/lib/systemd/system/expdeployd.service
# A daemon built with libsystemd tells systemd when it is ready and that it
# lives; one without it cannot, and its unit has no watchdog.
# Read whole before it is searched: grep -q would leave ldd writing into a
# closed pipe, and pipefail would take its SIGPIPE for "not linked".
if grep -q libsystemd <<<"$(ldd "$build/expdeployd")"; then
    told=(Type=notify WatchdogSec=60s)
else
    told=(Type=simple)
    ! grep -q '^WatchdogSec=' "$root$unit" || fail "a daemon without libsystemd has a watchdog"
fi
for line in "${told[@]}" TimeoutAbortSec=30s User=root 'ExecStart=/usr/sbin/expdeployd $EXPDEPLOYD_OPTS' \
    EnvironmentFile=-/etc/default/expdeployd WorkingDirectory=/home/lorvan/vantle \
    StandardOutput=journal StandardError=journal Restart=on-failure RestartSec=30s \
    StartLimitIntervalSec=10min StartLimitBurst=5 KillMode=process Delegate=yes TimeoutStopSec=300s \
    'After=network-online.target docker.service time-sync.target' \
    'Wants=network-online.target docker.service time-sync.target' \
    'ReadWritePaths=-/etc/ansible -/home/lorvan/vantle' WantedBy=multi-user.target; do
    expect_line "$root$unit" "$line"
done
# The daemon makes its runs' cgroups and ends them with cgroup.kill.
! grep -q '^ProtectControlGroups=' "$root$unit" || fail "the unit keeps the cgroup file system read-only"
# A playbook's local "become" needs set-user-ID programs.
! grep -q '^NoNewPrivileges=yes' "$root$unit" || fail "the unit sets NoNewPrivileges"
verify_unit "$root" "$root$unit"

# The check has teeth: a unit whose program is missing is refused.
mkdir -p "$work/broken"
sed 's|^ExecStart=.*|ExecStart=/usr/sbin/no-such-daemon|' "$root$unit" >"$work/broken/expdeployd.service"
if systemd-analyze verify --man=no "$work/broken/expdeployd.service" >/dev/null 2>&1; then
    fail "systemd-analyze verify accepts a unit whose program is missing; it checks nothing here"
fi
# And a setting systemd cannot read is caught, although verify still exits 0.
sed 's|^Restart=.*|Restart=sometimes|' "$root$unit" >"$work/broken/bad-setting.service"
if (verify_unit "$root" "$work/broken/bad-setting.service") 2>/dev/null; then
    fail "a unit with Restart=sometimes passes the check"
fi
echo "unit verified: ok"

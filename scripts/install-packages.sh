#!/usr/bin/env bash
# Installs whichever of the Debian packages given as arguments are missing,
# asking the package archive only when something is missing.
#   install-packages.sh PKG...
# Prints "installing PKG... done" when it installs; on failure prints the tail
# of apt-get's log and exits 1. Needs root when anything is missing.
#
# While it installs, a policy-rc.d that refuses every service start keeps the
# packages' scripts from starting machine-wide daemons (openssh-server would
# start an sshd; the tests start their own, each on a loopback address). The
# guard goes away when this script ends, however it ends, unless it was there
# before.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: install-packages.sh PKG..." >&2; exit 2; }

missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
[ "$(id -u)" = 0 ] || { echo "install-packages: root is needed to install ${missing[*]}" >&2; exit 1; }

policy=/usr/sbin/policy-rc.d
added_policy=""
log=$(mktemp "${TMPDIR:-/tmp}/expdeployd-apt.XXXXXX")
cleanup() {
  [ -z "$added_policy" ] || rm -f "$policy"
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ ! -e "$policy" ]; then
  added_policy=yes
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)

failed() {
  tail -n 30 "$log" >&2
  echo "install-packages: $1" >&2
  exit 1
}

printf 'installing %s... ' "${missing[*]}"
# A mirror that is briefly out of step or unreachable is common; try again.
attempt=1
until "${apt[@]}" update >>"$log" 2>&1; do
  [ "$attempt" -lt 3 ] || { echo "failed"; failed "apt-get update failed $attempt times"; }
  sleep $((attempt * 10))
  attempt=$((attempt + 1))
done
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
  { echo "failed"; failed "installing ${missing[*]} failed"; }
echo "done"

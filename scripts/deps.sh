#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing expdeployd need,
# asking the package archive only when something is missing.
set -euo pipefail

packages=(
  cmake g++ make pkgconf libgtest-dev libgmock-dev libbenchmark-dev   # build and unit tests
  python3 python3-yaml tzdata                                       # YAML read-back, time zones in tests
  clang libclang-rt-14-dev valgrind                                 # fuzzing, sanitizers, memcheck
  openssh-server openssh-client ansible-core util-linux passwd      # the local test bed
  gcc-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user-static
  dpkg-dev file systemd                                             # packaging checks
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Installing openssh-server must not start a machine-wide sshd: the tests
  # start their own, each on a loopback address.
  policy=/usr/sbin/policy-rc.d
  added_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 0755 "$policy" && added_policy=yes
  fi
  log=$(mktemp)
  rc=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1 || rc=$?
  [ -n "$added_policy" ] && rm -f "$policy"
  if [ "$rc" != 0 ]; then
    tail -n 30 "$log" >&2
    echo "package installation failed" >&2
    exit 1
  fi
  rm -f "$log"
fi

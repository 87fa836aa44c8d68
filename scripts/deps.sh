#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing expdeployd need,
# asking the package archive only when something is missing.
set -euo pipefail

packages=(
  cmake g++ make pkgconf libgtest-dev libgmock-dev libbenchmark-dev   # build and unit tests
  nlohmann-json3-dev                                                # expq's JSON
  libsqlite3-dev                                                    # the daemon's record
  libsystemd-dev                                                    # the daemon's notices to systemd, its journal fields
  python3 python3-yaml tzdata                                       # YAML read-back, time zones in tests
  clang libclang-rt-14-dev valgrind                                 # fuzzing, sanitizers, memcheck
  openssh-server openssh-client ansible-core util-linux passwd procps  # the local test bed
  gcc-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user-static
  docker.io debian-archive-keyring                                  # the bed's compile engine, with debootstrap
  dpkg-dev file systemd lintian man-db groff-base                   # packaging checks
  debootstrap systemd-container faketime adduser iproute2           # the booted packaging test, the ageing check
  prometheus-node-exporter                                          # serves the metrics file in its test
  chromium                                                          # the status page in a real browser
)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"

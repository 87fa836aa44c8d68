#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit and
# process tests, the end-to-end tests on the local test bed, the reliability
# tests, the whole fast suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.
# Run as root on Debian 12 (the test bed needs root; without it those tests skip).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DEXPDEPLOYD_SANITIZE=ON >/dev/null
cmake --build build-san -j"$jobs"
ctest --test-dir build-san --output-on-failure -j"$jobs" -LE 'e2e|packaging|slow'

if [ -f fuzz/run.sh ]; then
  echo "== fuzzing, ${fuzz_seconds}s per target"
  bash fuzz/run.sh "$fuzz_seconds"
fi

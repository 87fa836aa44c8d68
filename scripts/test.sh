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
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs ctest, keeping its output for the summary at the end.
run_ctest() {
  local name=$1
  shift
  ctest "$@" --output-on-failure -j"$jobs" 2>&1 | tee "$logs/$name"
  return "${PIPESTATUS[0]}"
}

bash scripts/deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== tests"
run_ctest plain --test-dir build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DEXPDEPLOYD_SANITIZE=ON >/dev/null
cmake --build build-san -j"$jobs"
run_ctest sanitized --test-dir build-san -LE 'e2e|packaging'

if [ -f fuzz/run.sh ]; then
  echo "== fuzzing, ${fuzz_seconds}s per target"
  bash fuzz/run.sh "$fuzz_seconds"
fi

# One closing line over both test runs.
total=0 skipped=0
for log in "$logs"/plain "$logs"/sanitized; do
  total=$((total + $(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log")))
  skipped=$((skipped + $(grep -c '(Skipped)$' "$log" || true)))
done
echo "summary: $((total - skipped)) passed, 0 failed, $skipped skipped"

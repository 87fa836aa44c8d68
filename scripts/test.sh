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

# ---- The reader's portable paths -------------------------------------------
# The same reader tests, and the reader fuzz target for a short bounded time,
# on a build with the SSE2 separator search compiled out, so that the
# eight-bytes-at-a-time search the other machines use is exercised as well.
echo "== reader without SSE2"
cmake -S . -B build-nosimd -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXPDEPLOYD_NO_SIMD=ON >/dev/null
cmake --build build-nosimd -j"$jobs" --target unit_tests >/dev/null
ctest --test-dir build-nosimd -R '^(Reader|FastPath)' --output-on-failure -j"$jobs"
nosimd_fuzz_seconds=$(( fuzz_seconds < 30 ? fuzz_seconds : 30 ))
CXX=clang++ cmake -S . -B build-fuzz-nosimd -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXPDEPLOYD_FUZZ=ON \
  -DEXPDEPLOYD_SANITIZE=ON -DEXPDEPLOYD_TESTS=OFF -DEXPDEPLOYD_NO_SIMD=ON >/dev/null
cmake --build build-fuzz-nosimd -j"$jobs" --target fuzz_reader >/dev/null
nosimd_corpus=$(mktemp -d)
nosimd_status=0
build-fuzz-nosimd/fuzz/fuzz_reader -max_total_time="$nosimd_fuzz_seconds" -timeout=10 -max_len=20000 \
  -dict=fuzz/reader.dict -artifact_prefix=build-fuzz-nosimd/ "$nosimd_corpus" fuzz/corpus/reader \
  >build-fuzz-nosimd/fuzz_reader.log 2>&1 || nosimd_status=$?
rm -rf "$nosimd_corpus"
if [ "$nosimd_status" -ne 0 ]; then
  echo "fuzz_reader without SSE2 FAILED (status $nosimd_status); see build-fuzz-nosimd/fuzz_reader.log" >&2
  tail -20 build-fuzz-nosimd/fuzz_reader.log >&2
  exit 1
fi
echo "fuzz_reader without SSE2: ${nosimd_fuzz_seconds}s, no finding"
# ---- end of the reader's portable paths -----------------------------------

# One closing line over both test runs.
total=0 skipped=0
for log in "$logs"/plain "$logs"/sanitized; do
  total=$((total + $(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log")))
  skipped=$((skipped + $(grep -c '(Skipped)$' "$log" || true)))
done
echo "summary: $((total - skipped)) passed, 0 failed, $skipped skipped"

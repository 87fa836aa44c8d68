#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit and
# process tests, the end-to-end tests on the local test bed, the reliability
# tests, the whole fast suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target for a bounded time
# (FUZZ_SECONDS, default 60), and the reader's tests and fuzz target once more
# on a build without the SSE2 search. Last, it checks that the run left nothing behind
# in the temporary directory.
# Run as root on Debian 12 (the test bed needs root; without it those tests skip).
#
# Every part runs even when an earlier one failed. Build output goes to a log,
# printed only when the build fails. The last line counts every test, fuzz
# target and check of the run: "N passed, M failed, K skipped"; the exit status
# is 0 only when M is 0.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
logs=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-run-logs.XXXXXX") || exit 1
# Every test makes its scratch files under TMPDIR; a private one shows exactly
# what the run left behind.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-run-tmp.XXXXXX") || exit 1
trap 'rm -rf "$logs" "$run_tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$run_tmp

passed=0 failed=0 skipped=0
parts=()

# Records one part's counts for the summary.
tally() {
  local name=$1
  passed=$((passed + $2)) failed=$((failed + $3)) skipped=$((skipped + $4))
  parts+=("$(printf '%-16s %d passed, %d failed, %d skipped' "$name:" "$2" "$3" "$4")")
}

# Runs a command with its output in the log NAME; prints the log if it fails.
quietly() {
  local name=$1
  shift
  if "$@" >"$logs/$name.log" 2>&1; then return 0; fi
  echo "$name FAILED; its output:" >&2
  cat "$logs/$name.log" >&2
  return 1
}

configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j"$jobs" --target "$target"
}

# Configures DIR with the cmake options given and builds TARGET ("all" for
# everything); a failed build counts as one failure of the part NAME (as a
# failed package install counts as one).
build() {
  local name=$1 dir=$2 target=$3
  shift 3
  echo "== build: $name ($dir)"
  quietly "build-$name" configure_and_build "$dir" "$target" "$@" && return 0
  tally "$name" 0 1 0
  return 1
}

# Runs ctest in DIR with the arguments given and counts its results as the part
# NAME. ctest's closing lines give the counts: a test that could not run
# (program missing) is among the failed, a skipped one among the passed and
# listed "(Skipped)".
suite() {
  local name=$1 dir=$2
  shift 2
  local out=$logs/$name.out status=0
  echo "== tests: $name"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" 2>&1 | tee "$out" ||
    status=$?
  local summary total failures skips
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$out" | tail -1)
  total=${summary##* }
  failures=$(sed -E 's/.* ([0-9]+) tests? failed .*/\1/' <<<"$summary")
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \((Skipped|Disabled)\)$' "$out")
  [ -n "$summary" ] || total=0 failures=0
  # ctest failing without a failed test (no tests found, a broken test tree)
  # is a failure all the same.
  if [ "$status" -ne 0 ] && [ "$failures" -eq 0 ]; then failures=1; fi
  tally "$name" $((total - failures - skips > 0 ? total - failures - skips : 0)) "$failures" "$skips"
}

# Runs every fuzz target; counts each target that ran clean as passed.
fuzz() {
  echo "== fuzzing, ${fuzz_seconds}s per target"
  local status=0
  bash fuzz/run.sh "$fuzz_seconds" | tee "$logs/fuzz.log" || status=$?
  local ok bad
  ok=$(grep -cE '^[A-Za-z0-9_-]+ +[0-9-]+ +[0-9-]+ +ok$' "$logs/fuzz.log")
  bad=$(grep -cE '^[A-Za-z0-9_-]+ +[0-9-]+ +[0-9-]+ +FAILED$' "$logs/fuzz.log")
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  tally fuzz "$ok" "$bad" 0
}

# Anything a test left in the private TMPDIR is a failure. (The project makes
# every temporary file under TMPDIR; /tmp itself is shared with whatever else
# runs on the machine, so what appears there proves nothing about this run.)
check_leftovers() {
  echo "== leftovers in the temporary directory"
  local left
  left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 -printf 'left behind: %f\n')
  if [ -z "$left" ]; then
    echo "nothing left behind"
    tally leftovers 1 0 0
  else
    echo "$left" >&2
    # What is inside tells which test left it.
    find "$run_tmp" -mindepth 2 -maxdepth 3 | head -n 20 >&2
    tally leftovers 0 1 0
  fi
}

echo "== packages"
bash scripts/deps.sh || tally packages 0 1 0

build plain build all -DCMAKE_BUILD_TYPE=RelWithDebInfo && suite plain build
build sanitized build-san all -DCMAKE_BUILD_TYPE=Debug -DEXPDEPLOYD_SANITIZE=ON &&
  suite sanitized build-san -LE 'e2e|packaging'
[ -f fuzz/run.sh ] && fuzz

# ---- The reader's portable paths -------------------------------------------
# The same reader tests, and the reader fuzz target for a short bounded time,
# on a build with the SSE2 separator search compiled out, so that the
# eight-bytes-at-a-time search the other machines use is exercised as well.
build nosimd build-nosimd unit_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXPDEPLOYD_NO_SIMD=ON &&
  suite nosimd build-nosimd -R '^(Reader|FastPath)'
nosimd_fuzz() {
  local seconds=$(( fuzz_seconds < 30 ? fuzz_seconds : 30 )) corpus status=0
  echo "== fuzzing the reader without SSE2, ${seconds}s"
  corpus=$(mktemp -d)
  build-fuzz-nosimd/fuzz/fuzz_reader -max_total_time="$seconds" -timeout=10 -max_len=20000 \
    -dict=fuzz/reader.dict -artifact_prefix=build-fuzz-nosimd/ "$corpus" fuzz/corpus/reader \
    >build-fuzz-nosimd/fuzz_reader.log 2>&1 || status=$?
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    echo "fuzz_reader without SSE2 FAILED (status $status); see build-fuzz-nosimd/fuzz_reader.log" >&2
    tail -20 build-fuzz-nosimd/fuzz_reader.log >&2
    tally fuzz-nosimd 0 1 0
  else
    echo "fuzz_reader without SSE2: ${seconds}s, no finding"
    tally fuzz-nosimd 1 0 0
  fi
}
CXX=clang++ build fuzz-nosimd build-fuzz-nosimd fuzz_reader -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEXPDEPLOYD_FUZZ=ON -DEXPDEPLOYD_SANITIZE=ON -DEXPDEPLOYD_TESTS=OFF -DEXPDEPLOYD_NO_SIMD=ON &&
  nosimd_fuzz
# ---- end of the reader's portable paths -----------------------------------

check_leftovers

echo "== summary"
printf '%s\n' "${parts[@]}"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

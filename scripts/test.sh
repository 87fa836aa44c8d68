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
# Every part runs even when an earlier one failed. Each part prints one line
# when it ends, with its time and counts; a part still running after 15 s
# says so every 15 s (a suite names the tests still running and for how
# long). Nothing else is printed unless something fails: a failed build's or
# fuzz run's output, a failed test's output as ctest gives it. The summary
# names every failed test and every skipped one with the reason it printed;
# its last line counts every test, fuzz target and check of the run:
# "N passed, M failed, K skipped"; the exit status is 0 only when M is 0.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
beat_seconds=15
logs=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-run-logs.XXXXXX") || exit 1
# Every test makes its scratch files under TMPDIR; a private one shows exactly
# what the run left behind.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/expdeployd-run-tmp.XXXXXX") || exit 1
# Tests that ask the daemon as another user reach its socket through here:
# passable by all, listable by root alone.
chmod 0711 "$run_tmp" || exit 1
trap 'rm -rf "$logs" "$run_tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$run_tmp

passed=0 failed=0 skipped=0
failures=() skips=()
last_said=${EPOCHREALTIME//[!0-9]/}

# Prints a line of the run's own output and notes when (in microseconds).
say() {
  printf '%s\n' "$*"
  last_said=${EPOCHREALTIME//[!0-9]/}
}

# "7 s", "2 min 05 s": the time since the epoch second given.
since() {
  local seconds=$((EPOCHSECONDS - $1))
  if [ "$seconds" -lt 60 ]; then
    printf '%d s' "$seconds"
  else
    printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
  fi
}

# The line that ends a part: its name, its time since START, what came of it.
part_line() {
  local name=$1 start=$2 outcome=$3
  say "$(printf '%-18s %11s  %s' "$name" "$(since "$start")" "$outcome")"
}

# Counts one part's results into the run's.
tally() {
  passed=$((passed + $1)) failed=$((failed + $2)) skipped=$((skipped + $3))
}

# Runs a command with its standard output and error together, handing each
# line to the function ON_LINE; whenever 15 s have gone by without a line of
# the run's own, calls ON_BEAT. Returns the command's exit status.
watch() {
  local on_line=$1 on_beat=$2
  shift 2
  local status_file=$logs/status fd line chunk pending="" left wait_for status
  rm -f "$status_file"
  exec {fd}< <("$@" 2>&1; echo $? >"$status_file")
  while :; do
    left=$((last_said + beat_seconds * 1000000 - ${EPOCHREALTIME//[!0-9]/}))
    [ "$left" -gt 0 ] || { "$on_beat"; continue; }
    printf -v wait_for '%d.%06d' $((left / 1000000)) $((left % 1000000))
    if IFS= read -r -t "$wait_for" chunk <&"$fd"; then
      line=$pending$chunk pending=""
      "$on_line" "$line"
    elif [ $? -gt 128 ]; then
      # Timed out: what came of an unfinished line waits for its end. A
      # command that has ended while something it started still holds the
      # pipe open has said all it will.
      pending+=$chunk
      [ ! -s "$status_file" ] || break
    else
      pending+=$chunk
      break
    fi
  done
  [ -z "$pending" ] || "$on_line" "$pending"
  exec {fd}<&-
  status=$(cat "$status_file" 2>/dev/null) || status=1
  return "${status:-1}"
}

# ---- Parts whose output goes to a log --------------------------------------
part_name="" part_start=0 part_log=""

to_log() { printf '%s\n' "$1" >>"$part_log"; }

# "build plain: 30 s, 45 % built" from the build's latest progress line.
build_beat() {
  local done
  done=$(grep -oE '^\[ *[0-9]+%\]' "$part_log" | tail -1 | tr -dc '0-9')
  say "  $part_name: $(since "$part_start")${done:+, $done % built}"
}

plain_beat() { say "  $part_name: $(since "$part_start")"; }

# Runs a command as the part NAME, its lines handed to ON_LINE (to_log, or
# one that also notes what it needs), saying every 15 s how long it has been
# running (ON_BEAT). Returns the command's status.
quietly() {
  local name=$1 on_line=$2 on_beat=$3
  shift 3
  part_name=$name part_start=$EPOCHSECONDS part_log=$logs/$name.log
  : >"$part_log"
  watch "$on_line" "$on_beat" "$@"
}

show_log() {
  say "$part_name FAILED; its output:"
  cat "$part_log" >&2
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
  if quietly "build $name" to_log build_beat configure_and_build "$dir" "$target" "$@"; then
    part_line "build $name" "$part_start" "built in $dir"
    return 0
  fi
  show_log
  part_line "build $name" "$part_start" "FAILED"
  failures+=("build $name")
  tally 0 1 0
  return 1
}

packages() {
  local installed
  if quietly packages to_log plain_beat bash scripts/deps.sh; then
    installed=$(sed -n 's/^installing \(.*\)\.\.\. done$/\1/p' "$part_log")
    part_line packages "$part_start" "${installed:+installed $installed}${installed:-all present}"
  else
    show_log
    part_line packages "$part_start" FAILED
    failures+=(packages)
    tally 0 1 0
  fi
}

# ---- Suites -----------------------------------------------------------------
# ctest prints "Start N: NAME" when a test starts and
# "I/M Test #N: NAME ....   Passed    0.01 sec" when it ends; with
# --output-on-failure a failed test's output follows its line. Those lines
# tell which tests run; the rest is shown only for a failed test.
declare -A running_name running_since
suite_name="" suite_start=0 suite_passed=0 suite_failed=0 suite_skipped=0
suite_skipped_names=() showing_output=0 suite_over=0

suite_line() {
  local line=$1 number name outcome
  if [ "$suite_over" -eq 1 ]; then return; fi
  if [[ $line =~ ^\ *Start\ +([0-9]+):\ (.*)$ ]]; then
    running_name[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    running_since[${BASH_REMATCH[1]}]=$EPOCHSECONDS
    showing_output=0
  elif [[ $line =~ ^\ *[0-9]+/[0-9]+\ Test\ +#([0-9]+):\ (.*)$ ]]; then
    number=${BASH_REMATCH[1]}
    name=${running_name[$number]:-${BASH_REMATCH[2]%% *}}
    unset "running_name[$number]" "running_since[$number]"
    # What follows the name's dots: "Passed", "***Skipped", "***Failed", ...
    outcome=${BASH_REMATCH[2]#"$name"}
    outcome=${outcome#"${outcome%%[^ .*]*}"}
    showing_output=0
    case $outcome in
      Passed*) suite_passed=$((suite_passed + 1)) ;;
      Skipped* | "Not Run (Disabled)"*)
        suite_skipped=$((suite_skipped + 1))
        suite_skipped_names+=("$name")
        ;;
      *)
        suite_failed=$((suite_failed + 1))
        failures+=("$suite_name: $name (${outcome%%  *})")
        say "$line"
        showing_output=1
        ;;
    esac
  elif [[ $line =~ ^[0-9]+%\ tests\ passed, ]]; then
    # The closing lines repeat what the run's summary gives.
    suite_over=1
  elif [[ $line =~ ^(Test\ project\ |Internal\ ctest\ changing\ into\ directory) ]]; then
    :
  elif [ "$showing_output" -eq 1 ] || [ -n "$line" ]; then
    # A failed test's output, or ctest's word on a test it could not start.
    say "$line"
  fi
}

# "  tests plain: 1 min 15 s; running e2e_testbed (1 min 02 s), ..." with
# the three that run longest, and how many more run.
suite_beat() {
  local number text="" shown=0 order
  order=$(for number in "${!running_since[@]}"; do
            printf '%s %s\n' "${running_since[$number]}" "$number"
          done | sort -n | cut -d' ' -f2)
  for number in $order; do
    if [ "$shown" -lt 3 ]; then
      text+="${text:+, }${running_name[$number]} ($(since "${running_since[$number]}"))"
    fi
    shown=$((shown + 1))
  done
  [ "$shown" -le 3 ] || text+=" and $((shown - 3)) more"
  say "  tests $suite_name: $(since "$suite_start")${text:+; running $text}"
}

# The reason a skipped test gave, from ctest's record of every test's output
# in DIR: the message of a GoogleTest skip, else the last line that speaks of
# skipping, else the last line; its control characters escaped.
skip_reason() {
  local dir=$1 name=$2
  awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); here = ($0 == name); next }
    !here { next }
    /^<end of output>$/ { here = 0; inside = 0; next }
    /^Output:$/ { getline; inside = 1; next }
    !inside { next }
    /: Skipped$/ { gtest = 1; next }
    gtest && /^\[/ { gtest = 0; next }
    gtest { reason = reason (reason == "" ? "" : " ") $0; next }
    tolower($0) ~ /skip/ && !/^\[/ { said = $0 }
    NF { last = $0 }
    END { print reason != "" ? reason : said != "" ? said : last }
  ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | escape_controls
}

# Writes control characters (a console's colours, carriage returns) as \xNN.
escape_controls() {
  perl -pe 's/([\x00-\x08\x0b-\x1f\x7f])/sprintf("\\x%02X", ord $1)/ge'
}

# Runs ctest in DIR with the arguments given and counts its results as the part
# NAME. A test that could not run (program missing) is among the failed;
# ctest failing without a failed test (no tests found, a broken test tree) is
# a failure all the same.
suite() {
  local name=$1 dir=$2
  shift 2
  suite_name=$name suite_start=$EPOCHSECONDS suite_passed=0 suite_failed=0 suite_skipped=0
  suite_skipped_names=() showing_output=0 suite_over=0
  running_name=() running_since=()
  local status=0 test reason
  watch suite_line suite_beat \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" || status=$?
  if [ "$status" -ne 0 ] && [ "$suite_failed" -eq 0 ]; then
    say "ctest ended with status $status and no failed test"
    failures+=("$name: ctest ended with status $status")
    suite_failed=1
  fi
  for test in "${suite_skipped_names[@]}"; do
    reason=$(skip_reason "$dir" "$test")
    skips+=("$name: $test: ${reason:-(it printed no reason)}")
  done
  tally "$suite_passed" "$suite_failed" "$suite_skipped"
  part_line "tests $name" "$suite_start" \
    "$suite_passed passed, $suite_failed failed, $suite_skipped skipped"
}

# ---- Fuzzing ----------------------------------------------------------------
fuzzers_since=0

# Notes when fuzz/run.sh, its targets built, starts them.
fuzz_line() {
  to_log "$1"
  [[ $1 != "fuzzing "* ]] || fuzzers_since=$EPOCHSECONDS
}

fuzz_beat() {
  if [ "$fuzzers_since" -eq 0 ]; then
    say "  fuzzing: $(since "$part_start"), building the targets"
  else
    say "  fuzzing: $(since "$part_start"), the targets running for $(since "$fuzzers_since") of ${fuzz_seconds} s"
  fi
}

# Runs every fuzz target; counts each target that ran clean as passed.
fuzz() {
  local status=0 ok bad
  fuzzers_since=0
  quietly fuzzing fuzz_line fuzz_beat bash fuzz/run.sh "$fuzz_seconds" || status=$?
  local row='^[A-Za-z0-9_-]+ +[0-9-]+ +[0-9-]+ +' which
  ok=$(grep -cE "${row}ok$" "$part_log")
  bad=$(grep -cE "${row}FAILED$" "$part_log")
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  if [ "$bad" -ne 0 ]; then
    show_log
    which=$(grep -E "${row}FAILED$" "$part_log" | cut -d' ' -f1 | paste -sd, | sed 's/,/, /g')
    failures+=("fuzzing: ${which:-fuzz/run.sh ended with status $status}")
  fi
  tally "$ok" "$bad" 0
  part_line fuzzing "$part_start" "$ok passed, $bad failed, ${fuzz_seconds}s per target"
}

# Anything a test left in the private TMPDIR is a failure. (The project makes
# every temporary file under TMPDIR; /tmp itself is shared with whatever else
# runs on the machine, so what appears there proves nothing about this run.)
check_leftovers() {
  local start=$EPOCHSECONDS left
  left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 -printf 'left behind: %f\n')
  if [ -z "$left" ]; then
    tally 1 0 0
    part_line leftovers "$start" "nothing left behind"
  else
    echo "$left" >&2
    # What is inside tells which test left it.
    find "$run_tmp" -mindepth 2 -maxdepth 3 | head -n 20 >&2
    failures+=("leftovers in the temporary directory")
    tally 0 1 0
    part_line leftovers "$start" FAILED
  fi
}

packages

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
  corpus=$(mktemp -d)
  quietly fuzz-nosimd to_log plain_beat \
    build-fuzz-nosimd/fuzz/fuzz_reader -max_total_time="$seconds" -timeout=10 -max_len=20000 \
    -dict=fuzz/reader.dict -artifact_prefix=build-fuzz-nosimd/ "$corpus" fuzz/corpus/reader || status=$?
  cp "$part_log" build-fuzz-nosimd/fuzz_reader.log
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    say "fuzz_reader without SSE2 FAILED (status $status); see build-fuzz-nosimd/fuzz_reader.log"
    tail -20 "$part_log" >&2
    failures+=("fuzz-nosimd: fuzz_reader")
    tally 0 1 0
    part_line fuzz-nosimd "$part_start" FAILED
  else
    tally 1 0 0
    part_line fuzz-nosimd "$part_start" "fuzz_reader without SSE2: ${seconds}s, no finding"
  fi
}
CXX=clang++ build fuzz-nosimd build-fuzz-nosimd fuzz_reader -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEXPDEPLOYD_FUZZ=ON -DEXPDEPLOYD_SANITIZE=ON -DEXPDEPLOYD_TESTS=OFF -DEXPDEPLOYD_NO_SIMD=ON &&
  nosimd_fuzz
# ---- end of the reader's portable paths -----------------------------------

check_leftovers

for line in "${failures[@]}"; do say "failed: $line"; done
for line in "${skips[@]}"; do say "skipped: $line"; done
say "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

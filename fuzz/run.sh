#!/bin/bash
# Builds the fuzz targets into build-fuzz and runs each of them for SECONDS
# (default 60), all at the same time. Fails when any target reports a crash, a
# leak, a sanitizer finding or a timeout. The corpus in fuzz/corpus/ is only
# read: new inputs go to build-fuzz/corpus/, findings to build-fuzz/findings/.
# Prints a line when the targets, built, start ("fuzzing reader duration ...,
# 60 s each"), then one line per target: its executions, their rate and "ok"
# or "FAILED".
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=$source_dir/build-fuzz
targets=(reader duration start_time sh_quote yaml_quote escape)

mkdir -p "$build/logs" "$build/findings"
if ! { CXX=${CXX:-clang++} cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DEXPDEPLOYD_FUZZ=ON -DEXPDEPLOYD_SANITIZE=ON -DEXPDEPLOYD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"; } >"$build/logs/build.log" 2>&1; then
    cat "$build/logs/build.log" >&2
    echo "building the fuzz targets FAILED" >&2
    exit 1
fi

declare -A pids
# A fuzzer still running when this script ends (interrupted, or failing
# before it waited for all) is ended with it.
end_fuzzers() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap end_fuzzers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "fuzzing ${targets[*]}, ${seconds} s each"
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
    options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
             -artifact_prefix="$build/findings/$target-")
    [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
    case $target in
        reader) options+=(-max_len=20000) ;;
        *) options+=(-max_len=4096) ;;
    esac
    "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "$here/corpus/$target" \
        >"$build/logs/$target.log" 2>&1 &
    pids[$target]=$!
done

failed=0
printf '%-12s %14s %10s %s\n' target executions exec/min result
for target in "${targets[@]}"; do
    status=0
    wait "${pids[$target]}" || status=$?
    unset "pids[$target]"
    log=$build/logs/$target.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    per_minute=-
    if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then per_minute=$((runs * 60 / took)); fi
    result=ok
    if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer)|runtime error:' "$log"; then
        result=FAILED
    fi
    printf '%-12s %14s %10s %s\n' "$target" "${runs:--}" "$per_minute" "$result"
    if [ "$result" = FAILED ]; then
        echo "fuzz_$target FAILED (status $status); see $log and $build/findings/" >&2
        grep -E 'ERROR|runtime error|SUMMARY|fuzz_' "$log" | head -20 >&2 || true
        failed=1
    fi
done
exit $failed

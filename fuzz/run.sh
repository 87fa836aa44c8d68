#!/bin/bash
# Builds the fuzz targets into build-fuzz and runs each of them for SECONDS
# (default 60), all at the same time. Fails when any target reports a crash, a
# leak, a sanitizer finding or a timeout. The corpus in fuzz/corpus/ is only
# read: new inputs go to build-fuzz/corpus/, findings to build-fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=$source_dir/build-fuzz
targets=(reader duration start_time sh_quote yaml_quote)

CXX=${CXX:-clang++} cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DEXPDEPLOYD_FUZZ=ON -DEXPDEPLOYD_SANITIZE=ON -DEXPDEPLOYD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/logs" "$build/findings"
declare -A pids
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
printf '%-12s %14s %10s\n' target executions exec/min
for target in "${targets[@]}"; do
    status=0
    wait "${pids[$target]}" || status=$?
    log=$build/logs/$target.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    per_minute=-
    if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then per_minute=$((runs * 60 / took)); fi
    printf '%-12s %14s %10s\n' "$target" "${runs:--}" "$per_minute"
    if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer)|runtime error:' "$log"; then
        echo "fuzz_$target FAILED (status $status); see $log and $build/findings/" >&2
        grep -E 'ERROR|runtime error|SUMMARY|fuzz_' "$log" | head -20 >&2 || true
        failed=1
    fi
done
exit $failed

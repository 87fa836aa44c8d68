#!/usr/bin/env bash
# Builds the benchmarks in Release mode in build-bench and runs them all; the
# table at the end gives each figure next to its floor, measured in the same run.
# Extra arguments go to the benchmark program (for example
# --benchmark_filter=scan or --benchmark_out=results.json). The record's
# writes are measured after it, in each journal mode, then expq's runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DEXPDEPLOYD_BENCH=ON -DEXPDEPLOYD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target expdeployd_bench bench_record_writes bench_expq_runs >/dev/null
# Standard input from /dev/null: the stand-in commands must never wait on a terminal.
build-bench/bench/expdeployd_bench "$@" </dev/null
echo
build-bench/bench/bench_record_writes
echo
exec build-bench/bench/bench_expq_runs

#!/usr/bin/env bash
# Builds and runs the service benchmark (the service as a process on
# loopback, driven over its control API) and the hand-off micro-benchmark.
#   bench/service/run.sh [build-dir] [service_bench flags, e.g. -part=live]
# Other work on the machine skews the figures: the load average is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ $# -gt 0 ] && shift
source scripts/env.sh
cmake --build "$build" --target service_bench handoff_bench vidforge pipeworker >/dev/null
echo "== hand-off micro-benchmark (caller's cost of one bounded hand-off)"
"$build/bench/service/handoff_bench" --benchmark_min_time=1
echo
exec "$build/bench/service/service_bench" "$@"

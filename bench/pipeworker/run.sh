#!/usr/bin/env bash
# Builds and runs the worker / gst-launch-1.0 comparison.
#   bench/pipeworker/run.sh [build-dir] [-seconds=N] [-rounds=N] [-case=vp8-h264|h264-vp8|vp8-vp8]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ $# -gt 0 ] && shift
source scripts/env.sh
cmake --build "$build" --target pipeworker_bench pipeworker >/dev/null
exec "$build/bench/pipeworker/pipeworker_bench" "$@"

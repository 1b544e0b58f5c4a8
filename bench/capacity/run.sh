#!/usr/bin/env bash
# Builds and runs the capacity benchmark: the real worker on live RTP input
# for each output codec at three sizes, its CPU seconds per second, and the
# least-squares factors of the output cost model printed beside the ones
# the service uses.
#   bench/capacity/run.sh [build-dir] [-seconds=N] [-codecs=H264,VP8,...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ $# -gt 0 ] && shift
source scripts/env.sh
cmake --build "$build" --target capacity_bench pipeworker >/dev/null
exec "$build/bench/capacity/capacity_bench" "$@"

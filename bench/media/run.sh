#!/usr/bin/env bash
# Builds and runs the media benchmark: the service with each media profile
# and ffmpeg doing the same RTP transcode, side by side on loopback.
#   bench/media/run.sh [build-dir] [media_bench flags]
# e.g. a quick look:   bench/media/run.sh build -rows=vp8-h264 -seconds=5
#      the density:    bench/media/run.sh build -part=density
# Other work on the machine skews the figures: the load average is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
[ $# -gt 0 ] && shift
bench/media/install-ffmpeg.sh
source scripts/env.sh
cmake --build "$build" --target media_bench vidforge pipeworker >/dev/null
exec "$build/bench/media/media_bench" "$@"

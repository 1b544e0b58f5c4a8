#!/usr/bin/env bash
# The relay's bounds under hostile input, before and after, side by side in
# one run: builds bench/relay/relay_bounds_bench.cc against an older tree
# (default /work/main, built in its build/ folder) with -DVF_BENCH_BEFORE,
# runs it and this tree's build of it, and prints each figure with the ratio.
#
#   bench/relay/bounds.sh [BEFORE_TREE] [AFTER_BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
before_tree="${1:-/work/main}"
after_build="${2:-$here/build}"
b="$before_tree/build"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

[[ -f "$b/src/vidforge/transcoder/libvf_transcoder_relay.a" ]] ||
  { echo "missing $b: build the older tree first" >&2; exit 1; }
libs=()
for l in src/vidforge/transcoder/libvf_transcoder_relay.a src/vidforge/transcoder/libvf_transcoder_rtp.a \
         src/configs/libvf_configs.a src/tools/logger/libvf_logger.a src/tools/net/libvf_net.a \
         src/tools/text/libvf_text.a src/tools/sys/libvf_sys.a src/tools/errors/libvf_errors.a; do
  # A module the older tree does not have (or has header-only) is left out.
  if [[ -f "$b/$l" ]]; then libs+=("$b/$l"); fi
done
g++ -std=c++20 -O2 -DVF_BENCH_BEFORE -I"$before_tree/src" "$here/bench/relay/relay_bounds_bench.cc" \
  -Wl,--start-group "${libs[@]}" -Wl,--end-group \
  $(pkg-config --libs absl_status absl_statusor fmt uuid) -pthread -o "$work/before"
after="$after_build/bench/relay/relay_bounds_bench"
[[ -x "$after" ]] || { echo "missing $after: build the target relay_bounds_bench" >&2; exit 1; }

"$work/before" > "$work/before.txt"
"$after" > "$work/after.txt"
printf '%-20s %16s %16s %12s\n' figure before after before/after
join <(sort "$work/before.txt") <(sort "$work/after.txt") |
  awk '{ r = ($3 > 0) ? sprintf("%.1f", $2 / $3) : "-"; printf "%-20s %16s %16s %12s\n", $1, $2, $3, r }'

#!/usr/bin/env bash
# Memory footprint of the worker next to gst-launch-1.0 running the same
# pipeline text on the same live RTP input (one sender feeds every side).
#
#   bench/pipeworker/footprint.sh [-build=DIR] [-before=WORKER] [-seconds=N]
#                                 [-rounds=N] [-case=vp8-h264|h264-vp8]
#
# Sides: the worker of DIR (default build, built first), the worker binary
# given by -before (for example main's, for a before/after figure), and
# gst-launch-1.0. They start together, in a rotating order, and run for
# -seconds; after half of that (the warm-up) each side's resident set and
# proportional set are read, at the end its peak (VmHWM) and thread count.
# Prints each round, then the medians and the ratio of each side to
# gst-launch-1.0.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build before="" seconds=12 rounds=3 case=vp8-h264
for arg in "$@"; do
  case "$arg" in
    -build=*) build="${arg#*=}" ;;
    -before=*) before="${arg#*=}" ;;
    -seconds=*) seconds="${arg#*=}" ;;
    -rounds=*) rounds="${arg#*=}" ;;
    -case=*) case="${arg#*=}" ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -ge 2 && "$rounds" =~ ^[0-9]+$ && "$rounds" -ge 1 ]] || {
  echo "-seconds must be >= 2 and -rounds >= 1" >&2
  exit 2
}
source scripts/env.sh
cmake --build "$build" --target pipeworker >/dev/null
worker="$build/cmd/pipeworker/pipeworker"
[ -z "$before" ] || [ -x "$before" ] || { echo "no worker at $before" >&2; exit 2; }

# The service's texts (image freeze on, its default), 640x360 at 25 fps.
case "$case" in
  vp8-h264)
    enc=VP8 depay=rtpvp8depay dec=vp8dec
    sender="vp8enc deadline=1 keyframe-max-dist=25 ! rtpvp8pay pt=96"
    tail="x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=800 aud=false \
key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! \
video/x-h264,profile=baseline ! rtph264pay pt=96 ! \
application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,\
encoding-name=(string)H264 ! udpsink name=udpsink host=127.0.0.1 port=OUT" ;;
  h264-vp8)
    enc=H264 depay=rtph264depay dec=avdec_h264
    sender="x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay pt=96 \
config-interval=-1"
    tail="vp8enc name=encoder end-usage=cbr target-bitrate=800000 deadline=1 min-quantizer=40 \
max-quantizer=60 ! rtpvp8pay pt=96 ! \
application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,\
encoding-name=(string)VP8 ! udpsink name=udpsink host=127.0.0.1 port=OUT" ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
text() { # input port, output port
  local t="rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=$1 \
caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=$enc ! \
rtpbin. rtpbin. ! $depay name=rtpdepay ! $dec name=decoder ! queue ! \
imagefreeze allow-replace=true is-live=true ! videoconvert ! videoscale add-borders=true ! \
videorate ! video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! queue ! $tail"
  echo "${t/port=OUT/port=$2}"
}
# Ports the kernel just handed out on loopback (UDP for the media, TCP for
# the worker's control server).
freeports() { # count, SOCK_DGRAM|SOCK_STREAM
  python3 -c "
import socket
s=[socket.socket(socket.AF_INET, socket.$2) for _ in range($1)]
for x in s: x.bind(('127.0.0.1', 0))
print(' '.join(str(x.getsockname()[1]) for x in s))"
}

names=(pipeworker)
[ -n "$before" ] && names+=(before)
names+=(gst-launch-1.0)
n=${#names[@]}
tmp=$(mktemp -d)
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$tmp"' EXIT

kib() { awk -v k="$1" "/^$1:/ {print \$2}" "$2"; }
echo "case $case: input 640x360@25 live RTP, $seconds s per round (warm-up $((seconds / 2)) s)"
printf '%5s %15s %13s %12s %12s %8s\n' round program "peak RSS MiB" "RSS MiB" "PSS MiB" threads
declare -A peak rss pss thr
for ((r = 1; r <= rounds; r++)); do
  read -r -a in <<<"$(freeports "$n" SOCK_DGRAM)"
  read -r -a out <<<"$(freeports "$n" SOCK_DGRAM)"
  read -r -a ctl <<<"$(freeports "$n" SOCK_STREAM)"
  clients=$(for p in "${in[@]}"; do printf '127.0.0.1:%s,' "$p"; done)
  gst-launch-1.0 -q videotestsrc is-live=true pattern=ball ! \
    video/x-raw,width=640,height=360,framerate=25/1 ! $sender ! \
    multiudpsink "clients=${clients%,}" >"$tmp/sender.log" 2>&1 &
  pids+=($!)
  sleep 0.5 # the input is live before any side starts
  declare -A pid=()
  for ((k = 0; k < n; k++)); do
    i=$(((k + r - 1) % n)) # rotate the start order
    name=${names[$i]}
    t=$(text "${in[$i]}" "${out[$i]}")
    case "$name" in
      pipeworker) "$worker" "-port=${ctl[$i]}" "-pipeline=$t" -pingTimeout=0 >"$tmp/$name.log" 2>&1 & ;;
      before) "$before" "-port=${ctl[$i]}" "-pipeline=$t" -pingTimeout=0 >"$tmp/$name.log" 2>&1 & ;;
      # gst-launch-1.0 takes the description as words.
      *) gst-launch-1.0 $t >"$tmp/$name.log" 2>&1 & ;;
    esac
    pid[$name]=$!
    pids+=($!)
  done
  sleep $((seconds / 2))
  for name in "${names[@]}"; do
    p=${pid[$name]}
    kill -0 "$p" 2>/dev/null || { echo "$name ended early:" >&2; tail -5 "$tmp/$name.log" >&2; exit 1; }
    rss[$name,$r]=$(kib VmRSS /proc/$p/status)
    pss[$name,$r]=$(kib Pss /proc/$p/smaps_rollup)
  done
  sleep $((seconds - seconds / 2))
  for name in "${names[@]}"; do
    p=${pid[$name]}
    kill -0 "$p" 2>/dev/null || { echo "$name ended early:" >&2; tail -5 "$tmp/$name.log" >&2; exit 1; }
    peak[$name,$r]=$(kib VmHWM /proc/$p/status)
    thr[$name,$r]=$(kib Threads /proc/$p/status)
    printf '%5d %15s %13.1f %12.1f %12.1f %8d\n' "$r" "$name" \
      "$(echo "${peak[$name,$r]} / 1024" | bc -l)" "$(echo "${rss[$name,$r]} / 1024" | bc -l)" \
      "$(echo "${pss[$name,$r]} / 1024" | bc -l)" "${thr[$name,$r]}"
  done
  stop_all
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A med
for name in "${names[@]}"; do
  for m in peak rss pss thr; do
    declare -n arr=$m
    vals=()
    for ((r = 1; r <= rounds; r++)); do vals+=("${arr[$name,$r]}"); done
    med[$name,$m]=$(median "${vals[@]}")
    unset -n arr
  done
done
g=gst-launch-1.0
printf '\nmedian %15s %13s %12s %12s %8s   ratio to %s: peak RSS, RSS, PSS\n' \
  program "peak RSS MiB" "RSS MiB" "PSS MiB" threads "$g"
for name in "${names[@]}"; do
  printf 'median %15s %13.1f %12.1f %12.1f %8s   %.3f %.3f %.3f\n' "$name" \
    "$(echo "${med[$name,peak]} / 1024" | bc -l)" "$(echo "${med[$name,rss]} / 1024" | bc -l)" \
    "$(echo "${med[$name,pss]} / 1024" | bc -l)" "${med[$name,thr]}" \
    "$(echo "${med[$name,peak]} / ${med[$g,peak]}" | bc -l)" \
    "$(echo "${med[$name,rss]} / ${med[$g,rss]}" | bc -l)" \
    "$(echo "${med[$name,pss]} / ${med[$g,pss]}" | bc -l)"
done

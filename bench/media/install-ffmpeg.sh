#!/usr/bin/env bash
# Installs ffmpeg, the media benchmark's reference transcoder and its SSIM/PSNR
# measure, from the distribution's packages when it is missing (scripts/install-deps
# installs it too: the end-to-end tests send and receive with it).
set -euo pipefail
command -v ffmpeg >/dev/null && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends ffmpeg

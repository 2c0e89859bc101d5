#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the headless host need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev python3 \
    juce-modules-source juce-tools \
    libopus-dev libflac-dev libwebrtc-audio-processing-dev \
    libboost-dev libssl-dev openssl ca-certificates libcurl4-gnutls-dev libsecret-1-dev \
    libgtest-dev libgmock-dev libbenchmark-dev \
    xvfb xauth xdotool xclip libx11-dev gnome-keyring dbus-x11 dbus \
    pulseaudio pulseaudio-utils libasound2-plugins >/dev/null

#!/usr/bin/env bash
# The talk microphone on a real audio server: starts PulseAudio in a scratch runtime folder with a
# null sink whose monitor is the default source, plays a known tone into the sink, runs the talk-mic
# test (which opens ALSA's "pulse" device and listens as a peer in the loopback voice room) and stops
# the server.
#   tools/pulse-talk-mic.sh TESTS_BINARY
set -euo pipefail
tests="$1"
scratch=$(mktemp -d)
mkdir -m 0700 "$scratch/run" "$scratch/home"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" PULSE_RUNTIME_PATH="$scratch/run/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=stderr \
    -L "module-native-protocol-unix" -L "module-null-sink sink_name=talk rate=48000 channels=1" \
    > "$scratch/pulse.log" 2>&1 &
pulse_pid=$!
cleanup() { kill ${tone_pid:-} 2>/dev/null || true; kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null || { echo "PulseAudio did not start"; cat "$scratch/pulse.log"; exit 1; }
pactl set-default-source talk.monitor
pactl set-default-sink talk
# A 440 Hz tone at -10 dBFS that comes and goes twice a second, like speech, so that noise
# suppression does not take it for steady noise.
python3 -c '
import math, struct, sys
rate = 48000
out = sys.stdout.buffer
for second in range(60):
    frames = bytearray()
    for i in range(rate):
        t = second + i / rate
        env = 1.0 if (t * 2.0) % 1.0 < 0.6 else 0.0
        frames += struct.pack("<f", 0.3 * env * math.sin(2 * math.pi * 440.0 * t))
    out.write(frames)
' 2>/dev/null | pacat --playback -d talk --format=float32le --rate=48000 --channels=1 --latency-msec=50 &
tone_pid=$!
QW_PULSE_TEST=1 "$tests" --gtest_filter='TalkMicPulse.*'

#!/usr/bin/env bash
# The plug-in's main job, run headless: builds the bundle, starts local fakes of the service, the
# relay and the artist's app, loads the plug-in in the headless host like a DAW, plays a session in
# real time (the beat, the artist's returned audio and takes, the DAW script's link, a second
# prepare as after a render) and prints what the plug-in, the relay and the artist reported; then
# runs voice chat through the stand-in voice room with the artist's voice peer, and a cloud session:
# a beat recorded and uploaded to the fake service, the artist's takes of it downloaded as take
# files when the project opens again, and nothing downloaded on the next open.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh build >/dev/null
host=build/tools/quenwick_host_artefacts/RelWithDebInfo/quenwick-host
tools/session.sh "$host" build/tools/quenwick_fakes "$@"
echo
echo "== voice chat through the stand-in voice room"
tools/voice-session.sh "$host" build/tools/quenwick_fakes build/tools/quenwick_voice_peer
echo
echo "== a cloud session: the beat uploaded, the artist's takes downloaded when the project opens again"
tools/cloud-session.sh build/tools/quenwick_cloud_session

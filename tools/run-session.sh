#!/usr/bin/env bash
# The plug-in's main job, run headless: builds the bundle, starts local fakes of the service, the
# relay and the artist's app, loads the plug-in in the headless host like a DAW, plays a session in
# real time and prints what the plug-in, the relay and the artist reported.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh build >/dev/null
exec tools/session.sh build/tools/quenwick_host_artefacts/RelWithDebInfo/quenwick-host build/tools/quenwick_fakes "$@"

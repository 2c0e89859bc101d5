#!/usr/bin/env bash
# The plug-in's main job, run headless: builds the bundle, loads it in the headless host and
# plays a scripted transport through it, printing what the plug-in reports.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh build >/dev/null
exec tools/run-host.sh build/tools/quenwick_host_artefacts/RelWithDebInfo/quenwick-host "$@"

#!/usr/bin/env bash
# Runs the headless host under a virtual display when there is none, so that the editor paints.
set -euo pipefail
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
fi
exec "$@"

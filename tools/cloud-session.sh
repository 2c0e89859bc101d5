#!/usr/bin/env bash
# A cloud session end to end, headless: a beat is armed, played, recorded and uploaded to the fake
# service; the project opens again and downloads the fake artist's takes as take files; the next open
# downloads nothing.
#   tools/cloud-session.sh CLOUD_SESSION [--expect] [SECONDS]
# With --expect, fails unless the session's own checks passed, one bundle was uploaded, both takes
# were written as WAV files with sidecars in the takes folder, and the third open downloaded nothing.
set -euo pipefail
tool="$1"; shift
expect=0
if [ "${1:-}" = "--expect" ]; then expect=1; shift; fi
seconds="${1:-3}"

. "$(dirname "$0")/scratch-home.sh"
trap 'rm -rf "$scratch"' EXIT

status=0
"$tool" "$seconds" | tee "$scratch/cloud.log" || status=$?

if [ "$expect" = 1 ]; then
    [ "$status" = 0 ] && grep -q "cloud session: all checks passed" "$scratch/cloud.log" || { echo "FAIL: the cloud session's checks"; exit 1; }
    grep -Eq "^upload: 1 bundle\(s\), [1-9][0-9]* bytes, [1-9][0-9]* message\(s\) in it" "$scratch/cloud.log" \
        || { echo "FAIL: no beat bundle uploaded"; exit 1; }
    [ "$(grep -Ec "^take: .*/Quenwick/Takes/[^,]*\.wav, [1-9][0-9]* samples .*sidecar [^ ]*\.json$" "$scratch/cloud.log")" = 2 ] \
        || { echo "FAIL: the artist's takes as take files with sidecars"; exit 1; }
    grep -q "^third open: 0 take download(s)" "$scratch/cloud.log" || { echo "FAIL: the takes were downloaded again"; exit 1; }
    echo "cloud session: passed"
fi
exit "$status"

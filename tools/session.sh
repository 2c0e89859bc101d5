#!/usr/bin/env bash
# A whole session, headless: the fakes of the service, the relay and the artist's app on loopback,
# and the plug-in in the headless host, signed in with a token from its settings file.
#   tools/session.sh HOST FAKES [--expect] [SECONDS]
# With --expect, fails unless the artist joined, heard the welcome and decoded the beat over UDP, the
# beat streams on both sides of the host's second prepare arrived complete, the producer heard what
# the artist sent back, its first take became a WAV file with a sidecar that the DAW script was asked
# to place, and the DAW script's state reached the artist.
# With QW_SESSION_SNAPSHOT=FILE.png, the host shows the editor in a window after the session and
# writes what the screen shows of it to FILE.png (its check fails when the image is all one colour).
set -euo pipefail
host="$1"; fakes="$2"; shift 2
expect=0
if [ "${1:-}" = "--expect" ]; then expect=1; shift; fi
seconds="${1:-6}"

. "$(dirname "$0")/scratch-home.sh"
trap 'rm -rf "$scratch"' EXIT

"$fakes" "$scratch/ready" > "$scratch/fakes.log" 2>&1 &
fakes_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/ready" ] && break; sleep 0.05; done
[ -s "$scratch/ready" ] || { echo "the fakes did not start"; cat "$scratch/fakes.log"; exit 1; }
set -a; . "$scratch/ready"; set +a

snapshot=()
if [ -n "${QW_SESSION_SNAPSHOT:-}" ]; then
    mkdir -p "$(dirname "$QW_SESSION_SNAPSHOT")"
    snapshot=(--snapshot "$(realpath -m "$QW_SESSION_SNAPSHOT")")
fi
"$(dirname "$0")/run-host.sh" "$host" --session "$seconds" "${snapshot[@]}" | tee "$scratch/host.log"
kill -TERM "$fakes_pid"; wait "$fakes_pid" || true
cat "$scratch/fakes.log"

if [ "$expect" = 1 ]; then
    grep -q "artist: received RSWK RSAI RSSG RSFT RSNT first" "$scratch/fakes.log" || { echo "FAIL: the artist was not welcomed"; exit 1; }
    grep -q "result: all checks passed" "$scratch/host.log" || { echo "FAIL: the host's checks"; exit 1; }
    grep -Eq "beat over the relay's UDP: [1-9][0-9]* Opus .* 0 error" "$scratch/fakes.log" || { echo "FAIL: no beat over UDP"; exit 1; }
    grep -q "the artist's audio was heard from" "$scratch/host.log" || { echo "FAIL: the artist was not heard"; exit 1; }
    grep -Eq "^take: .*/Quenwick/Takes/take-1-bar1\.wav, [1-9][0-9]* samples .*sidecar take-1-bar1\.json" "$scratch/host.log" \
        || { echo "FAIL: the first take's file and sidecar"; exit 1; }
    grep -q '"cmd": "place", "note": "take-1-bar1.json"' "$scratch/fakes.log" || { echo "FAIL: the DAW script was not asked to place the take"; exit 1; }
    grep -Eq "artist: [1-9][0-9]* x RSTK" "$scratch/fakes.log" && grep -Eq "artist: [1-9][0-9]* x RSLP" "$scratch/fakes.log" \
        || { echo "FAIL: the DAW state did not reach the artist"; exit 1; }
    # The host prepared the plug-in again mid-session: the stream before it ended complete, and the
    # one after it arrived whole (every sample the host played since) and complete.
    second=$(sed -n 's/^session: beat stream 2 of \([0-9]*\) samples played$/\1/p' "$scratch/host.log")
    [ -n "$second" ] || { echo "FAIL: the host did not prepare the plug-in again"; exit 1; }
    awk -v n="$second" '/^beat stream [0-9]+ over the relay.s UDP: / {
            if ($0 ~ (": " n " samples, ") && $NF == "complete" && previous == "complete") found = 1
            previous = $NF
        } END { exit ! found }' "$scratch/fakes.log" \
        || { echo "FAIL: the beat streams before and after the second prepare did not both arrive complete"; exit 1; }
    echo "session: passed"
fi

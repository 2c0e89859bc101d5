#!/usr/bin/env bash
# Voice chat end to end, headless: the voice peer runs the stand-in's loopback voice room
# (standin+tcp://127.0.0.1:PORT) and joins it as the artist, sending a 330 Hz voice; the fakes of the service and the relay offer that room; the
# plug-in in the headless host joins it through the relay's voice answer, plays a session, then plays
# live with the transport stopped.
#   tools/voice-session.sh HOST FAKES PEER [--expect]
# With --expect, fails unless the peer heard the producer's live music (a 220 Hz tone) and the host
# heard the artist's voice in the plug-in's output.
set -euo pipefail
host="$1"; fakes="$2"; peer="$3"; shift 3
expect=0
if [ "${1:-}" = "--expect" ]; then expect=1; shift; fi

. "$(dirname "$0")/scratch-home.sh"
cleanup() { kill -TERM ${peer_pid:-} ${fakes_pid:-} 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT

wait_ready() { for _ in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }

"$peer" "$scratch/peer-ready" --tone 330 --record "$scratch/music.wav" > "$scratch/peer.log" 2>&1 &
peer_pid=$!
wait_ready "$scratch/peer-ready" || { echo "the voice peer did not start"; cat "$scratch/peer.log"; exit 1; }
set -a; . "$scratch/peer-ready"; set +a

"$fakes" "$scratch/ready" > "$scratch/fakes.log" 2>&1 &
fakes_pid=$!
wait_ready "$scratch/ready" || { echo "the fakes did not start"; cat "$scratch/fakes.log"; exit 1; }
set -a; . "$scratch/ready"; set +a

"$(dirname "$0")/run-host.sh" "$host" --session 3 --live 4 | tee "$scratch/host.log"
kill -TERM "$peer_pid"; wait "$peer_pid" || true
kill -TERM "$fakes_pid"; wait "$fakes_pid" || true
peer_pid=; fakes_pid=
cat "$scratch/fakes.log" "$scratch/peer.log"

if [ "$expect" = 1 ]; then
    grep -q "peer: the producer joined the room" "$scratch/peer.log" || { echo "FAIL: the producer did not join the voice room"; exit 1; }
    grep -Eq "peer: [1-9][0-9]+ music frame\(s\) from the producer, level -[0-9.]+ dBFS, about 2[0-9][0-9] Hz" "$scratch/peer.log" \
        || { echo "FAIL: the peer did not hear the producer's live music"; exit 1; }
    grep -q "live: the artist's voice was heard from" "$scratch/host.log" || { echo "FAIL: the artist's voice was not heard"; exit 1; }
    echo "voice session: passed"
fi

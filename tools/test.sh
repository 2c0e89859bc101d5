#!/usr/bin/env bash
# Builds the plug-in and runs every test: the unit tests and the headless host, the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, again under ThreadSanitizer, the benchmarks in a short mode, and the
# fuzz targets for a short time each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build"
tools/build.sh build
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== credential store and device sign-in against a real Secret Service"
# A private session bus and keyring in a scratch folder, so the user's own keyring is never touched.
# The device sign-in runs end to end here too, so that its token is kept by the keyring.
keyring_home=$(mktemp -d)
mkdir -m 0700 "$keyring_home/run"
HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
    dbus-run-session -- bash -c 'printf "quenwick-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null \
        && QW_SECRET_SERVICE_TEST=1 build/tests/qw_tests --gtest_filter="CredentialSecretService.*:DeviceSignInEndToEnd.*:*LocalSignOut.*:*RequestOrder.*"'
rm -rf "$keyring_home"

echo "== editor in a real window (Xvfb, xdotool, xclip)"
# A process of its own: the window test must be the first to open the display. Screenshots of the
# editor (this window's and the unit tests' table of states) land in build/screenshots.
QW_X11_TEST=1 xvfb-run -a -s "-screen 0 1024x768x24" build/tests/qw_tests --gtest_filter="ProducerViewWindow.*"
# The editor as the headless host shows it after a short session, read from the X server's screen.
QW_SESSION_SNAPSHOT=build/screenshots/host-live-editor.png xvfb-run -a -s "-screen 0 1024x768x24" \
    tools/session.sh build/tools/quenwick_host_artefacts/RelWithDebInfo/quenwick-host build/tools/quenwick_fakes 3

echo "== sanitizers (address, undefined)"
tools/build.sh build-asan -DQW_SANITIZE=ON -DQW_BUILD_PLUGIN=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 600)

# Every unit test: each threaded part (WebSocket and its network layer, relay client, UDP link and
# sender, capture queue and sender thread, player, account client, credential store, processor)
# is driven by one, with the fakes' own threads beside it.
echo "== thread sanitizer (every unit test)"
tools/build.sh build-tsan -DQW_TSAN=ON -DQW_BUILD_PLUGIN=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 600)

echo "== talk microphone on a real PulseAudio, heard by a peer in the loopback voice room"
tools/pulse-talk-mic.sh build/tests/qw_tests
# Again under ThreadSanitizer: the real ALSA device thread, the voice room's thread and the message
# thread. The suppressions cover races inside libpulse only (its own threads, out of the sanitizer's sight).
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan-pulse.supp" tools/pulse-talk-mic.sh build-tsan/tests/qw_tests

echo "== benchmarks (short)"
build/bench/qw_bench --benchmark_min_time=0.05 --benchmark_format=json --benchmark_out=build/bench.json \
    --benchmark_out_format=json >/dev/null
python3 tools/bench-ratios.py build/bench.json

if [ -d tests/fuzz ] && compgen -G "tests/fuzz/*.cpp" >/dev/null; then
    echo "== fuzz (short)"
    CC=clang CXX=clang++ tools/build.sh build-fuzz -DQW_FUZZ=ON -DQW_BUILD_PLUGIN=OFF
    for target in build-fuzz/tests/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        corpus="build-fuzz/corpus/$(basename "$target")"
        mkdir -p "$corpus"
        "$target" -max_total_time="${QW_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
            2>build-fuzz/$(basename "$target").log || { tail -40 build-fuzz/$(basename "$target").log; exit 1; }
        echo "$(basename "$target"): clean"
    done
fi
echo "all test stages passed"

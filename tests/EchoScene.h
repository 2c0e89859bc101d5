#pragma once

#include "tests/fakes/VoiceRoomHub.h"
#include "voice/VoiceChat.h"
#include "voice/VoiceChatRoomThread.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qw::test
{

/** A synthetic echo for the echo canceller: a speech-like far end (band-limited noise in syllables of
    about 200 ms with pauses), an echo path that delays it and decays (-6 dB in all), and the room's
    noise at -60 dBFS; optionally a near-end talker of its own in the second half. All at 48 kHz. */
struct EchoScene
{
    std::vector<float> farEnd, echo, nearEnd, microphone;

    static constexpr int rate = 48000;

    static std::vector<float> speechLike (int samples, uint32_t seed, float peak)
    {
        std::mt19937 random (seed);
        std::normal_distribution<float> noise (0.0f, 1.0f);
        std::vector<float> out ((size_t) samples);
        float low = 0.0f, band = 0.0f;
        for (int i = 0; i < samples; ++i)
        {
            // A two-pole band around 300..3000 Hz, and a syllable envelope of 4 Hz with pauses.
            low += 0.25f * (noise (random) - low);
            band += 0.5f * (low - band);
            const double t = (double) i / rate;
            const double syllable = std::sin (2.0 * M_PI * 2.0 * t + 0.7 * std::sin (2.0 * M_PI * 0.3 * t));
            const float envelope = syllable > 0.0 ? (float) std::pow (syllable, 0.5) : 0.0f;
            out[(size_t) i] = peak * 0.5f * (low - band) * envelope * 3.0f;
        }
        return out;
    }

    EchoScene (double seconds, int echoDelayMs, bool doubleTalk, uint32_t seed = 7)
    {
        const int n = (int) (seconds * rate);
        farEnd = speechLike (n, seed, 0.5f);
        // Echo path: the delay, then taps decaying over ~20 ms, summing to about -6 dB.
        const int delay = echoDelayMs * rate / 1000;
        std::vector<float> taps;
        float sum = 0.0f;
        for (int k = 0; k < 960; k += 48)
        {
            taps.push_back (std::exp (-(float) k / 240.0f));
            sum += taps.back();
        }
        for (auto& t : taps)
            t *= 0.5f / sum;
        echo.assign ((size_t) n, 0.0f);
        for (int i = 0; i < n; ++i)
            for (size_t k = 0; k < taps.size(); ++k)
            {
                const int from = i - delay - (int) k * 48;
                if (from >= 0)
                    echo[(size_t) i] += taps[k] * farEnd[(size_t) from];
            }
        nearEnd.assign ((size_t) n, 0.0f);
        if (doubleTalk)
        {
            const auto talker = speechLike (n, seed + 100, 0.3f);
            for (int i = n / 2; i < n; ++i)
                nearEnd[(size_t) i] = talker[(size_t) i];
        }
        std::mt19937 random (seed + 1);
        std::normal_distribution<float> hiss (0.0f, 0.001f); // -60 dBFS
        microphone.resize ((size_t) n);
        for (int i = 0; i < n; ++i)
            microphone[(size_t) i] = echo[(size_t) i] + nearEnd[(size_t) i] + hiss (random);
    }

    static double power (const std::vector<float>& v, size_t from, size_t to)
    {
        double sum = 0.0;
        for (size_t i = from; i < to && i < v.size(); ++i)
            sum += (double) v[i] * v[i];
        return sum / (double) std::max<size_t> (1, to - from);
    }
};

/** Plays the scene through one voice engine joined to the hub room `hubName`: every 10 ms the far
    end goes in as the echo reference and the microphone as the talk microphone, and the room thread
    makes one pass. Returns what reached the room's "voice" track. */
inline std::vector<float> runThroughEngine (const EchoScene& scene, bool echoCancellation, const std::string& hubName)
{
    auto hub = test::VoiceRoomHub::named (hubName);
    ManualClock clock;
    {
        VoiceChat voice ("artist", clock, VoiceChat::RoomStart::stepByHand);
        voice.echoCancellation = echoCancellation;
        voice.talk = true;
        voice.roomThread->begin();
        voice.open ("hub://" + hubName, "t");
        voice.roomThread->pass();
        for (size_t at = 0; at + 480 <= scene.farEnd.size(); at += 480)
        {
            const float* far[] = { scene.farEnd.data() + at };
            voice.pushReference (far, 1, 480, EchoScene::rate);
            voice.pushMic (scene.microphone.data() + at, 480, EchoScene::rate);
            voice.roomThread->pass();
            clock.advance (10.0);
        }
    }
    std::vector<float> out;
    for (const auto& frame : hub->framesOn ("voice"))
        for (auto s : frame.data())
            out.push_back ((float) s / 32768.0f);
    return out;
}

inline double decibels (double ratio) { return 10.0 * std::log10 (std::max (ratio, 1.0e-30)); }

} // namespace qw::test

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace qw
{

/** One piece of audio with its musical position. Move-only in use: it is moved from stage to
    stage and no stage copies it; a moved-from piece keeps its fields and has an empty `audio`. */
struct Piece
{
    Piece() = default;
    Piece (Piece&& other) noexcept { *this = std::move (other); }
    Piece& operator= (Piece&& other) noexcept
    {
        take = other.take;
        startSample = other.startSample;
        startPpq = other.startPpq;
        bar = other.bar;
        bpm = other.bpm;
        timeSigNumerator = other.timeSigNumerator;
        timeSigDenominator = other.timeSigDenominator;
        sampleRate = other.sampleRate;
        audio = std::move (other.audio);
        other.audio = juce::AudioBuffer<float>();
        return *this;
    }
    Piece (const Piece&) = delete;
    Piece& operator= (const Piece&) = delete;

    int32_t take = 0;
    int64_t startSample = 0;
    double startPpq = 0.0;
    int32_t bar = 0;
    double bpm = 120.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
    double sampleRate = 48000.0;
    juce::AudioBuffer<float> audio;
};

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

struct OpusDecoder;

namespace qw::test
{

/** The artist's side of the beat: takes the messages as they arrive and decodes their audio with
    libopus and libFLAC directly, not with the plug-in's own readers. Keeps the decoded left channel
    and what went wrong. One thread (the test's). */
class ArtistBeatDecoder
{
public:
    ArtistBeatDecoder();
    ~ArtistBeatDecoder();

    void add (const juce::MemoryBlock& message);

    int opusPieces = 0, flacPieces = 0, beatEnds = 0;
    int errors = 0;            // messages that did not decode, or an Opus stream entered without a key
    int64_t headerSamples = 0; // samples the piece headers announce
    std::vector<float> left;   // decoded audio of the first channel, in arrival order

private:
    void addOpus (const uint8_t* bytes, size_t size);
    void addFlac (const uint8_t* bytes, size_t size);

    OpusDecoder* opus = nullptr;
    bool inStream = false;

    JUCE_DECLARE_NON_COPYABLE (ArtistBeatDecoder)
};

} // namespace qw::test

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

    /** One beat stream as it arrived: from the first piece after the start or a beat end to its
        "RSBE". An Opus key message that follows a final one with no beat end between starts a
        new stream too, and leaves the one before it unended. */
    struct Stream
    {
        int64_t headerSamples = 0;  // samples its piece headers announce
        int64_t decodedSamples = 0; // decoded samples of the first channel (48 kHz for Opus)
        bool opusOpen = false;      // an Opus stream began in it and its final message has not come
        bool ended = false;         // its "RSBE" came

        /** Ended by its "RSBE", after the final message of any Opus stream in it. */
        bool complete() const noexcept { return ended && ! opusOpen; }
    };

    int opusPieces = 0, flacPieces = 0, beatEnds = 0;
    std::vector<Stream> streams; // in arrival order
    int errors = 0;            // messages that did not decode, or an Opus stream entered without a key
    int64_t headerSamples = 0; // samples the piece headers announce
    std::vector<float> left;   // decoded audio of the first channel, in arrival order

private:
    void addOpus (const uint8_t* bytes, size_t size);
    void addFlac (const uint8_t* bytes, size_t size);

    OpusDecoder* opus = nullptr;
    bool inStream = false;
    bool afterFinal = false;

    JUCE_DECLARE_NON_COPYABLE (ArtistBeatDecoder)
};

} // namespace qw::test

#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qw::test
{

/** The artist's app's side of the peer messages, written from the protocol's byte tables alone:
    it builds what the artist sends byte by byte and takes apart what the plug-in sends without
    any of the plug-in's own writers or readers. It has no transport of its own: `send` carries
    its messages (to a fake relay, or straight into the code under test) and `receive` takes the
    plug-in's. Used on one thread at a time. */
class FakeArtist
{
public:
    /** One message from the plug-in, as the artist's app sees it. */
    struct Received
    {
        std::string tag;                  // the four characters, in reading order ("RSWK")
        size_t size = 0;                  // the whole message, tag included
        bool wellFormed = false;          // the length and layout matched the tag's table row
        std::vector<std::string> strings; // the string fields, in order
        int flag = -1;                    // the bool field's byte, -1 when the tag has none
    };

    /** The artist's hello: "IHSR", the typed code's bytes and, unless told not to, one zero byte. */
    static juce::MemoryBlock hello (const std::string& typedCode, bool terminate = true);

    /** The artist's display name: "IASR", the name's bytes and one zero byte. */
    static juce::MemoryBlock name (const std::string& displayName);

    /** The position fields of a piece header (bytes 4 to 59), as the artist's app reads them. */
    struct PiecePosition
    {
        int32_t take = 0;
        int64_t startSample = 0;
        double startPpq = 0.0;
        int32_t bar = 0;
        double bpm = 120.0;
        int32_t numerator = 4, denominator = 4;
        double sampleRate = 48000.0;
        int32_t channels = 0, samples = 0;
    };

    /** The header of a piece message ("RSPO", "RSPF", "RSP2"); nothing when it is shorter than 60 bytes. */
    static std::optional<PiecePosition> readPieceHeader (const juce::MemoryBlock& message);

    /** A recorded stretch of a take: "RSTP" (take, seq) around "RSP2" with a mono float piece at `at`. */
    static juce::MemoryBlock takePiece (int32_t take, int32_t seq, const PiecePosition& at, const std::vector<float>& mono);

    /** An "RSP2" piece (float32 samples, channel after channel) at `at`, not wrapped. */
    static juce::MemoryBlock floatPiece (const PiecePosition& at, const std::vector<std::vector<float>>& channels);

    /** An "RSPF" piece at `at`: one 24-bit FLAC stream made with libFLAC, not wrapped. */
    static juce::MemoryBlock flacPiece (const PiecePosition& at, const std::vector<std::vector<float>>& channels);

    /** "RSTP" (take, seq) around any message. */
    static juce::MemoryBlock envelope (int32_t take, int32_t seq, const juce::MemoryBlock& inner);

    /** "RSTE": the end of a take, with its second field. */
    static juce::MemoryBlock takeEnd (int32_t take, int32_t info = 0);

    /** The wire bytes of a tag written as four characters in reading order ("RSHI" -> "IHSR"). */
    static std::string wireTag (const std::string& tag);

    /** Takes one message from the plug-in apart and keeps it in `received`. */
    void receive (const juce::MemoryBlock& message);

    /** Sends the hello (and, when given, the name) through `send`. */
    void join (const std::string& typedCode, const std::string& displayName = {});

    /** The tags received so far, in order. */
    std::vector<std::string> receivedTags() const;

    std::function<void (const juce::MemoryBlock&)> send;
    std::vector<Received> received;
};

} // namespace qw::test

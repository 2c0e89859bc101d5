#pragma once

#include "beat/BeatResampler.h"
#include "beat/Piece.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

struct OpusEncoder;

namespace qw
{

/** Turns beat pieces into peer messages: "RSPO" messages of one continuous 48 kHz stereo Opus
    stream while the quality is a bitrate and the pieces run at 44.1 or 48 kHz (resampled to 48 kHz
    from 44.1), and one 24-bit "RSPF" per piece otherwise. A piece that does not continue the
    timeline, or changes the rate, ends the stream with a final message and starts a new one with
    a key message.

    encode, flush and clearPrimed run on one thread (the sender thread); setBitrate may be called
    from any thread and applies from the next piece. Neither copied nor moved. */
class BeatEncoder
{
public:
    BeatEncoder();
    ~BeatEncoder();

    /** The messages of one piece in sending order: the final "RSPO" of a stream that ends, then
        the piece's own message. */
    std::vector<juce::MemoryBlock> encode (const Piece& piece);

    /** Ends the open Opus stream, if any, with a final message appended to messages. */
    void flush (std::vector<juce::MemoryBlock>& messages);

    /** Drops the open stream without a final message: the next Opus piece starts a new one. */
    void clearPrimed() noexcept { primed = false; }
    bool isPrimed() const noexcept { return primed; }

    /** Any thread: the quality in kbit/s; 0 is lossless. */
    void setBitrate (int newKbps) noexcept { kbps.store (newKbps); }
    int getBitrate() const noexcept { return kbps.load(); }

    /** The Opus encoder's lookahead in 48 kHz samples. */
    int getLookahead() const noexcept { return lookahead; }

    static constexpr int frameSamples = 960;
    static constexpr int maxPacketBytes = 1500;
    static constexpr double opusRate = 48000.0;

private:
    void encodeFrames (const float* left, const float* right, int n);
    juce::MemoryBlock writeOpusMessage (const Piece& piece, bool key, bool final);

    std::atomic<int> kbps { 256 };
    OpusEncoder* encoder = nullptr;
    int lookahead = 0;
    int appliedKbps = 0;
    bool primed = false;
    double inputRate = 48000.0;
    int64_t nextStartSample = 0;
    BeatResampler resampler;
    std::vector<float> pending[2];
    std::vector<float> zeros;
    float frame[2 * frameSamples] = {};
    unsigned char packetBuffer[maxPacketBytes] = {};
    std::vector<juce::MemoryBlock> packets;

    JUCE_DECLARE_NON_COPYABLE (BeatEncoder)
    JUCE_DECLARE_NON_MOVEABLE (BeatEncoder)
};

/** One piece as an "RSPF" message: the header, then a 24-bit FLAC stream at the piece's own rate
    and channel count. Empty when the FLAC writer cannot be made or fails. Any thread. */
juce::MemoryBlock encodeLosslessPiece (const Piece& piece);

} // namespace qw

#pragma once

#include "beat/Piece.h"
#include "relay/PeerMessage.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qw
{

/** The audio piece messages and the beat-end message: the one place that writes and reads them.

    Every piece message starts with the same 60-byte header (tag, take, startSample, startPpq, bar,
    bpm, time signature, sample rate, channels, samples; little-endian). "RSP2" carries float32
    samples channel after channel, "RSPF" one FLAC stream, "RSPO" packets of one continuous Opus
    stream. Readers accept a message only when every length and field is in range, and return
    nothing otherwise. Any thread; no shared state. */
namespace pieceMessages
{
constexpr int32_t opusTag = makeTag ("RSPO");
constexpr int32_t flacTag = makeTag ("RSPF");
constexpr int32_t pcmTag = makeTag ("RSP2");
constexpr int32_t beatEndTag = makeTag ("RSBE");

constexpr size_t headerSize = 60;
constexpr int maxChannels = 8;
constexpr int64_t maxSamples = 11'520'000; // 30 s at 384 kHz
constexpr double minSampleRate = 8000.0;
constexpr double maxSampleRate = 384000.0;
constexpr int64_t startSampleLimit = int64_t (1) << 40;
constexpr int64_t barLimit = int64_t (1) << 30;
constexpr int maxOpusPacketBytes = 1500;

// The most a returned "RSPF" may decode to, as 32-bit floats: 64 MiB.
constexpr int64_t maxDecodedFlacBytes = int64_t (64) << 20;

constexpr uint8_t opusKeyFlag = 1;
constexpr uint8_t opusFinalFlag = 2;
} // namespace pieceMessages

/** The ten fields of the piece header after the tag, as they were read: the position values in a
    piece without samples, and the channel and sample counts that the payload must hold. */
struct PieceHeader
{
    Piece piece;
    int32_t channels = 0;
    int32_t samples = 0;
};

/** An "RSPO" message as it was read: the header, the flags and the Opus packets it carries. */
struct OpusPieceMessage
{
    PieceHeader header;
    bool key = false;
    bool final = false;
    int lookahead = 0;
    std::vector<juce::MemoryBlock> packets;
};

/** Writes the tag and the header of `piece` (channels and samples from its audio). */
void writePieceHeader (juce::OutputStream& out, int32_t tag, const Piece& piece);

/** A whole "RSPO" message: header, flags, lookahead, then each packet with its int16 length. */
juce::MemoryBlock writeOpusPieceMessage (const Piece& piece, bool key, bool final, int lookahead,
                                         const std::vector<juce::MemoryBlock>& packets);

/** The 5-byte "RSBE" message. */
juce::MemoryBlock writeBeatEndMessage();

/** The header of a message with the given tag, when the message is long enough and every header
    field is in range; nothing otherwise. Does not look past byte 60. */
std::optional<PieceHeader> readPieceHeader (const void* data, size_t size, int32_t expectedTag);

/** An "RSP2" message as a piece, or nothing when any rule fails. */
std::optional<Piece> readPcmPiece (const juce::MemoryBlock& message);

/** What an "RSPF" message declares it decodes to, in bytes of 32-bit floats: the larger of its
    header's claim (channels x samples x 4) and its FLAC stream header's (STREAMINFO: channels x
    total samples x 4, when the stream opens with one). Nothing when the message has no valid
    "RSPF" header. Reads no further than the stream header. */
std::optional<int64_t> declaredDecodedBytes (const juce::MemoryBlock& message);

/** An "RSPF" message as a piece, or nothing when any rule fails. A message that declares more than
    maxDecodedFlacBytes is refused before any decoding. The FLAC stream must decode without error
    to exactly the header's channels and samples, and decoding stops at the first frame past that
    length; the output grows as frames decode, never to what the stream or header merely claims. */
std::optional<Piece> readFlacPiece (const juce::MemoryBlock& message);

/** An "RSPO" message, or nothing when its layout or a field is out of range. */
std::optional<OpusPieceMessage> readOpusPiece (const juce::MemoryBlock& message);

/** True for exactly the 5-byte "RSBE" message with its boolean 1. */
bool readBeatEnd (const juce::MemoryBlock& message) noexcept;

/** A message from which a receiver can start decoding: every "RSP2" and "RSPF", and an "RSPO"
    longer than 60 bytes whose flags byte has bit 0 set. */
bool isKeyMessage (const void* data, size_t size) noexcept;
inline bool isKeyMessage (const juce::MemoryBlock& m) noexcept { return isKeyMessage (m.getData(), m.getSize()); }

} // namespace qw

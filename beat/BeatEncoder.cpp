/*
 * Each piece either becomes a self-contained FLAC message or joins a running Opus stream. On the
 * Opus way samples go through the resampler when the rates differ, collect in pending, leave it in
 * whole frames as packets, and are gathered into a message by writeOpusMessage. The stream's state
 * (primed, inputRate, nextStartSample, resampler, pending) belongs together: a new stream renews
 * it as a whole, after flush has drained the old one. packets is empty between calls, because both
 * encode and flush finish by writing it out.
 */
#include "beat/BeatEncoder.h"

#include "beat/PieceMessages.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <opus/opus.h>

#include <cmath>

namespace qw
{
namespace
{
/** A float sample as a 24-bit value, left-justified in 32 bits as the format writers take it. */
int toLeftJustified24 (float x) noexcept
{
    if (! (x == x)) // NaN
        return 0;
    // The clamp matters at the top: 1.0 scales to 8388608, one more than 24 bits hold, and becomes
    // 8388607, while -1.0 fits exactly. Infinities clamp too, but a NaN would pass through and
    // make the integer cast undefined, hence the test before it. 0.5 gives 4194304, then
    // 1073741824 after the shift.
    const auto v = juce::jlimit (-8388608.0, 8388607.0, std::round ((double) x * 8388608.0));
    return (int) ((uint32_t) (int32_t) v << 8); // shifted unsigned: a negative value must not be shifted
}
} // namespace

void silenceNonFinite (float* samples, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;
}

BeatEncoder::BeatEncoder()
{
    int error = OPUS_OK;
    encoder = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    // Whatever fails here, encoder ends up null, which sends every later piece down the lossless
    // branch of encode.
    if (error != OPUS_OK && encoder != nullptr)
    {
        opus_encoder_destroy (encoder);
        encoder = nullptr;
    }
    if (encoder != nullptr)
    {
        opus_int32 value = 0;
        if (opus_encoder_ctl (encoder, OPUS_GET_LOOKAHEAD (&value)) == OPUS_OK)
            lookahead = (int) value;
    }
}

BeatEncoder::~BeatEncoder()
{
    if (encoder != nullptr)
        opus_encoder_destroy (encoder);
}

std::vector<juce::MemoryBlock> BeatEncoder::encode (const Piece& piece)
{
    std::vector<juce::MemoryBlock> messages;
    // Read once, so that a setBitrate from another thread in the middle of a piece cannot mix two
    // qualities.
    const int quality = kbps.load();

    // Without an Opus encoder the beat still goes out, losslessly.
    if (quality <= 0 || encoder == nullptr || (piece.sampleRate != 44100.0 && piece.sampleRate != 48000.0))
    {
        // The open stream's final message has to precede the lossless one. This also leaves primed
        // false, so the next Opus piece starts with a key message.
        flush (messages);
        auto message = encodeLosslessPiece (piece);
        if (message.getSize() > 0)
            messages.push_back (std::move (message));
        return messages;
    }

    const int numChannels = piece.audio.getNumChannels();
    const int n = numChannels > 0 ? piece.audio.getNumSamples() : 0;

    bool key = false;
    if (! primed || piece.startSample != nextStartSample || piece.sampleRate != inputRate)
    {
        // This must come before the lines below: the old stream is drained with its own inputRate,
        // resampler history and pending samples, all of which are then replaced.
        flush (messages);
        opus_encoder_ctl (encoder, OPUS_RESET_STATE);
        inputRate = piece.sampleRate;
        resampler.reset (inputRate, opusRate);
        // Up to 959 samples may be left from the old stream; they would otherwise open the new
        // one.
        for (auto& channel : pending)
            channel.clear();
        primed = true;
        key = true;
    }
    // Added unsigned so that a position near the limit wraps instead of overflowing.
    nextStartSample = (int64_t) ((uint64_t) piece.startSample + (uint64_t) n);

    if (quality != appliedKbps)
    {
        appliedKbps = quality;
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE ((opus_int32) quality * 1000));
    }

    if (n > 0)
    {
        const float* left = piece.audio.getReadPointer (0);
        const float* right = numChannels >= 2 ? piece.audio.getReadPointer (1) : left;
        encodeFrames (left, right, n);
    }
    // Written even when the piece completed no frame: 480 samples at 48 kHz may only wait in
    // pending, and their packet then travels with a later message.
    messages.push_back (writeOpusMessage (piece, key, false));
    return messages;
}

void BeatEncoder::flush (std::vector<juce::MemoryBlock>& messages)
{
    if (! primed)
        return;

    const double look = (double) lookahead;
    // Enough silence to push the encoder's lookahead and a partly filled frame out as packets.
    // With a lookahead of 312, a 48 kHz stream gets 312 + 1920 = 2232 samples; at 44.1 kHz it is
    // ceil (412 * 0.91875 + 100) + 1920 = 2399, the extra covering what the resampler holds back.
    const int pad = inputRate == opusRate
                        ? (int) std::ceil (look) + 2 * frameSamples
                        : (int) std::ceil ((look + 100.0) * inputRate / opusRate + 100.0) + 2 * frameSamples;
    zeros.assign ((size_t) pad, 0.0f);
    encodeFrames (zeros.data(), zeros.data(), pad);

    Piece finalPiece;
    finalPiece.sampleRate = inputRate;
    finalPiece.audio.setSize (2, 0);
    messages.push_back (writeOpusMessage (finalPiece, false, true));
    primed = false;
}

void BeatEncoder::encodeFrames (const float* left, const float* right, int n)
{
    if (inputRate != opusRate)
        resampler.process (left, right, n, pending[0], pending[1]);
    else
        for (int c = 0; c < 2; ++c)
        {
            const float* source = c == 0 ? left : right;
            auto& channel = pending[c];
            const auto start = channel.size();
            channel.insert (channel.end(), source, source + n);
            silenceNonFinite (channel.data() + start, n);
        }

    size_t used = 0;
    // Both channels grow by equal amounts, so testing one is enough. With 1500 samples waiting,
    // one frame of 960 is taken and 540 stay for the next call.
    while (pending[0].size() - used >= (size_t) frameSamples)
    {
        const float* l = pending[0].data() + used;
        const float* r = pending[1].data() + used;
        for (int i = 0; i < frameSamples; ++i)
        {
            frame[2 * i] = l[i];
            frame[2 * i + 1] = r[i];
        }
        used += (size_t) frameSamples;

        const auto bytes = opus_encode_float (encoder, frame, frameSamples, packetBuffer, maxPacketBytes);
        if (bytes > 0)
            packets.emplace_back (packetBuffer, (size_t) bytes);
    }
    // Erased once after the loop, so the remainder is moved only one time however many frames were
    // taken.
    for (auto& channel : pending)
        channel.erase (channel.begin(), channel.begin() + (std::ptrdiff_t) used);
}

juce::MemoryBlock BeatEncoder::writeOpusMessage (const Piece& piece, bool key, bool final)
{
    auto message = writeOpusPieceMessage (piece, key, final, lookahead, packets);
    packets.clear();
    return message;
}

//==============================================================================
juce::MemoryBlock encodeLosslessPiece (const Piece& piece)
{
    const int numChannels = piece.audio.getNumChannels();
    const int numSamples = piece.audio.getNumSamples();
    if (numChannels < 1)
        return {};

    juce::MemoryBlock flac;
    {
        juce::FlacAudioFormat format;
        auto stream = std::make_unique<juce::MemoryOutputStream> (flac, false);
        // On failure the format does not take the stream: it stays ours and is freed here.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), piece.sampleRate, (unsigned int) numChannels, 24, {}, 0));
        if (writer == nullptr)
            return {};
        // The writer owns the stream from here on; keeping it in the unique_ptr as well would free
        // it twice.
        stream.release();

        std::vector<std::vector<int>> ints ((size_t) numChannels, std::vector<int> ((size_t) numSamples));
        // One entry more than there are channels: the writer expects the list to end with a null
        // pointer.
        std::vector<const int*> pointers ((size_t) numChannels + 1, nullptr);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* source = piece.audio.getReadPointer (c);
            for (int i = 0; i < numSamples; ++i)
                ints[(size_t) c][(size_t) i] = toLeftJustified24 (source[i]);
            pointers[(size_t) c] = ints[(size_t) c].data();
        }
        if (numSamples > 0 && ! writer->write (pointers.data(), numSamples))
            return {};
    } // the writer completes the stream as it goes

    juce::MemoryBlock message (256);
    {
        // The scope matters: the stream trims the block from its initial 256 bytes to the written
        // size when it is destroyed, so message may be returned only after that.
        juce::MemoryOutputStream out (message, false);
        writePieceHeader (out, pieceMessages::flacTag, piece);
        out.write (flac.getData(), flac.getSize());
    }
    return message;
}

} // namespace qw

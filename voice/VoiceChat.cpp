/*
 * Passes audio through sample queues, so that the callers that push and play sound do not wait for
 * the room connection, which a thread of its own looks after. Microphone, reference and music each
 * go into their own queue, the last two mixed to mono first, with the caller's sample rate stored
 * beside it. The remote voice comes the other way and is added to the output once enough of it is
 * waiting. Opening and closing just give the room thread a new target.
 */
#include "voice/VoiceChat.h"
#include "voice/VoiceChatRoomThread.h"

#include "voice/MonoMix.h"

#include <cmath>

namespace qw
{

int VoiceChat::SampleFifo::write (const float* samples, int n) noexcept
{
    return writeWith (n, [samples] (float* dest, int first, int count) {
        std::copy (samples + first, samples + first + count, dest);
    });
}

// The queue is a ring, so the samples may lie in two pieces: with 3 left before the end and 5 at
// the start, the second copy goes to dest + 3. Returns less than n when less is held, and leaves
// the rest of dest untouched.
int VoiceChat::SampleFifo::read (float* dest, int n) noexcept
{
    if (n <= 0)
        return 0;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToRead (n, start1, size1, start2, size2);
    if (size1 > 0)
        std::copy (buffer.data() + start1, buffer.data() + start1 + size1, dest);
    if (size2 > 0)
        std::copy (buffer.data() + start2, buffer.data() + start2 + size2, dest + size1);
    fifo.finishedRead (size1 + size2);
    return size1 + size2;
}

// Drops the oldest samples by moving the read position on, without copying.
int VoiceChat::SampleFifo::discard (int n) noexcept
{
    if (n <= 0)
        return 0;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToRead (n, start1, size1, start2, size2);
    fifo.finishedRead (size1 + size2);
    return size1 + size2;
}

//==============================================================================
VoiceChat::VoiceChat (juce::String remoteIdentityIn, Clock& clockIn, RoomStart roomStart)
    : remoteIdentity (std::move (remoteIdentityIn)), clock (clockIn)
{
    roomThread.reset (new RoomThread (*this, roomStart));
}

VoiceChat::~VoiceChat()
{
    roomThread.reset(); // ends the room thread, which leaves the room, before any member it uses goes
}

void VoiceChat::open (const juce::String& url, const juce::String& token)
{
    roomThread->setTarget (url, token);
}

void VoiceChat::close()
{
    // An empty target stands for no room; the thread itself lives on until the destructor.
    roomThread->setTarget ({}, {});
}

namespace
{
    void raiseLevel (std::atomic<float>& level, const float* samples, int n) noexcept
    {
        // Keeps the larger of the stored level and this block's peak on either side of zero: with
        // 0.6 stored, a block from -0.8 to 0.5 gives 0.8. It does not lower the level.
        const auto range = juce::FloatVectorOperations::findMinAndMax (samples, n);
        const float peak = juce::jmax (level.load(), std::abs (range.getStart()), std::abs (range.getEnd()));
        level.store (peak);
    }
} // namespace

int VoiceChat::pushMic (const float* samples, int numSamples, double sampleRate) noexcept
{
    // Stored before the checks, so a call without samples still updates the rate.
    micRate = sampleRate;
    if (samples == nullptr || numSamples <= 0)
        return 0;
    raiseLevel (micLevel, samples, numSamples);
    return micFifo.write (samples, numSamples);
}

void VoiceChat::pushMix (const float* const* channels, int numChannels, int numSamples, double sampleRate,
                         std::atomic<double>& rate, SampleFifo& queue) noexcept
{
    rate = sampleRate;
    if (numSamples <= 0 || numChannels <= 0 || channels == nullptr)
        return;
    // The channels' mean, mixed in one pass straight into the queue's free space.
    const float scale = 1.0f / (float) numChannels;
    queue.writeWith (numSamples, [&] (float* dest, int first, int count) {
        mixToMono (dest, channels, numChannels, first, count, scale);
    });
}

void VoiceChat::pushReference (const float* const* channels, int numChannels, int numSamples, double sampleRate) noexcept
{
    pushMix (channels, numChannels, numSamples, sampleRate, referenceRate, referenceFifo);
}

void VoiceChat::pushMusic (const float* const* channels, int numChannels, int numSamples, double sampleRate) noexcept
{
    pushMix (channels, numChannels, numSamples, sampleRate, musicRate, liveMusicFifo);
}

void VoiceChat::readVoice (float* const* channels, int numChannels, int numSamples, double sampleRate, float gain) noexcept
{
    outputRate = sampleRate;
    if (numSamples <= 0 || channels == nullptr || ! std::isfinite (sampleRate) || sampleRate <= 0.0)
        return;
    // At 48000 Hz the target is 1920 samples (40 ms) and the limit 12000 (250 ms). With 13000
    // held, the oldest 11080 are dropped, which brings the delay back to the target in one step.
    const int target = (int) (sampleRate * 0.04);
    const int limit = (int) (sampleRate * 0.25);
    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        const int n = juce::jmin (blockSize, numSamples - offset);
        const int held = remoteVoiceFifo.getNumReady();
        if (held > limit)
            remoteVoiceFifo.discard (held - target);

        int got = 0;
        // Playback starts once the target is waiting and goes on below it until a read falls
        // short. Then it waits for the target again, so a thin queue gives one pause and not a
        // series of tiny gaps.
        if (voicePrimed || remoteVoiceFifo.getNumReady() >= target)
        {
            voicePrimed = true;
            got = remoteVoiceFifo.read (voicePlayBuffer.data(), n);
            if (got < n)
                voicePrimed = false;
        }
        if (got > 0)
        {
            // A queue that ran dry pads the chunk with silence; a chunk that plays nothing leaves
            // the block and the play buffer alone.
            juce::FloatVectorOperations::clear (voicePlayBuffer.data() + got, n - got);
            // Measured before the gain, so the level shows the voice as received; the voice is
            // then added to what the channels already hold.
            raiseLevel (remoteVoiceLevel, voicePlayBuffer.data(), n);
            for (int c = 0; c < numChannels; ++c)
                if (channels[c] != nullptr)
                    juce::FloatVectorOperations::addWithMultiply (channels[c] + offset, voicePlayBuffer.data(), gain, n);
        }
    }
}

} // namespace qw

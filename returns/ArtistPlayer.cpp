/*
 * Carries pieces of audio from one writer to one reader through two queues, one for samples and
 * one for a record of each piece. `push` publishes the record before the samples, so any sample
 * that `read` can see already has its record in place. While stopped, `read` asks `readyToStart`
 * until the ring holds `startThreshold` samples; it then plays until a block cannot be filled,
 * notes where the stream broke off and stops. Late arrivals, and breaks after which the same
 * stream goes on, raise the shared latency level.
 */
#include "returns/ArtistPlayer.h"

#include <algorithm>
#include <cmath>

namespace qw
{
namespace
{
constexpr std::array<double, 4> jitterThresholds { 0.25, 0.5, 1.0, 2.0 };
constexpr double jitterMargin = 1.25;
} // namespace

// The ring is allocated and never cleared: `read` only ever sees samples that `push` wrote, so the
// pages of an idle player stay untouched and cost no resident memory.
ArtistPlayer::ArtistPlayer() = default;

// Both threads may raise the level at once. A failed exchange reloads `held`, so the loop ends
// either with `wanted` stored or with a level at least as high already in place.
void ArtistPlayer::raiseLevel (int wanted) noexcept
{
    wanted = std::clamp (wanted, 0, maxLevel);
    int held = level.load();
    while (wanted > held && ! level.compare_exchange_weak (held, wanted))
    {
    }
}

bool ArtistPlayer::push (const Piece& piece, double nowMs)
{
    const int numSamples = piece.audio.getNumChannels() > 0 ? piece.audio.getNumSamples() : 0;
    if (numSamples <= 0)
        return true;

    const double rate = piece.sampleRate;
    // Both queues are checked before either is written, so a piece enters whole or not at all.
    // Only the reader takes from them, so the room found here cannot shrink before the writes
    // below.
    if (! std::isfinite (rate) || rate <= 0.0 || sampleFifo.getFreeSpace() < numSamples || pieceFifo.getFreeSpace() < 1)
    {
        droppedPieces.fetch_add (1);
        return false;
    }

    {
        int start1, size1, start2, size2;
        pieceFifo.prepareToWrite (1, start1, size1, start2, size2);
        auto& info = pieceInfos[(size_t) start1];
        info.startSample = piece.startSample;
        info.startPpq = piece.startPpq;
        info.bpm = piece.bpm;
        info.sampleRate = rate;
        info.timeSigNumerator = piece.timeSigNumerator;
        info.timeSigDenominator = piece.timeSigDenominator;
        info.numSamples = numSamples;
        pieceFifo.finishedWrite (1);
    }
    {
        int start1, size1, start2, size2;
        sampleFifo.prepareToWrite (numSamples, start1, size1, start2, size2);
        const int lastChannel = piece.audio.getNumChannels() - 1;
        for (int ch = 0; ch < 2; ++ch)
        {
            // A mono piece fills both ring channels from its channel 0; channels after the second
            // are not stored.
            const int from = std::min (ch, lastChannel);
            if (size1 > 0)
                ring.copyFrom (ch, start1, piece.audio, from, 0, size1);
            if (size2 > 0)
                ring.copyFrom (ch, start2, piece.audio, from, size1, size2);
        }
        sampleFifo.finishedWrite (size1 + size2);
    }

    lastPieceSamples.store (numSamples);
    ringSampleRate.store (rate);

    // The offset is arrival time minus the piece's place on its own timeline; its growth over the
    // smallest offset of the stream is the lateness. At 48000 Hz, start 48000 arriving at 5000 ms
    // gives 4000; start 96000 at 6300 ms gives 4300, so 0.3 s late, 0.375 s with the margin, which
    // passes 0.25 and asks for level 1.
    const double offset = nowMs - (double) piece.startSample * 1000.0 / rate;
    // A gap or jump in the sample positions starts a new baseline, since offsets of two different
    // timelines cannot be compared.
    if (! jitterPrimed || piece.startSample != expectedNextSample)
    {
        minArrivalOffsetMs = offset;
        jitterPrimed = true;
    }
    expectedNextSample = piece.startSample + numSamples;
    minArrivalOffsetMs = std::min (minArrivalOffsetMs, offset);
    const double jitter = (offset - minArrivalOffsetMs) / 1000.0 * jitterMargin;

    int wanted = 0;
    while (wanted < (int) jitterThresholds.size() && jitter > jitterThresholds[(size_t) wanted])
        ++wanted;
    raiseLevel (wanted);
    return true;
}

// At level 0, a last piece of 4800 samples at 48000 Hz gives 4800 + 12000 = 16800. Before the
// first `push` the huge initial `lastPieceSamples` is cut to the cap.
int ArtistPlayer::startThreshold() const noexcept
{
    // At the highest rates the top level's latency alone exceeds the ring: cap it so that a full
    // ring always starts.
    const double wanted = (double) lastPieceSamples.load()
                          + std::floor (ringSampleRate.load() * latencySeconds[(size_t) level.load()]);
    return (int) std::min (wanted, (double) maxWaitingSamples);
}

bool ArtistPlayer::readyToStart() noexcept
{
    if (underrunPending.load() && ! underrunExamined.load() && pieceFifo.getNumReady() > 0)
    {
        int start1, size1, start2, size2;
        pieceFifo.prepareToRead (1, start1, size1, start2, size2);
        const auto& next = pieceInfos[(size_t) start1];
        // Marks the underrun as examined, so that later blocks still waiting for audio do not
        // judge it again.
        underrunExamined.store (true);
        // Playback counts as continuing only if the next piece starts at the very sample where the
        // last one ran out; any other start is taken as a new stream and leaves the level alone.
        const bool continues = next.startSample == underrunSample;
        streamContinues.store (continues);
        if (continues)
            raiseLevel (std::min (levelAtUnderrun + 1, maxLevel));
    }
    return sampleFifo.getNumReady() >= startThreshold();
}

void ArtistPlayer::read (float* const* channels, int numChannels, int numSamples, bool add) noexcept
{
    if (numSamples <= 0)
        return;

    if (! playing.load())
    {
        // Nothing queued: nothing to examine or start (the common case of a session without
        // returned audio).
        if (sampleFifo.getNumReady() == 0 || ! readyToStart())
            return;
        playing.store (true);
        underrunPending.store (false);
    }

    const int toRead = std::min (sampleFifo.getNumReady(), numSamples);
    // With no output channels the samples are still consumed, so the stream position keeps moving.
    const int outChannels = channels != nullptr ? std::min (numChannels, 2) : 0;
    int done = 0;
    while (done < toRead)
    {
        if (currentRemaining == 0)
        {
            int start1, size1, start2, size2;
            pieceFifo.prepareToRead (1, start1, size1, start2, size2);
            if (size1 == 0)
                break;
            current = pieceInfos[(size_t) start1];
            pieceFifo.finishedRead (1);
            currentPlayed = 0;
            currentRemaining = current.numSamples;
        }

        // A chunk never crosses into the next piece, which keeps `currentPlayed` exact for the
        // underrun position. It may still wrap around the ring's end and then comes as two blocks.
        const int chunk = std::min (currentRemaining, toRead - done);
        int start1, size1, start2, size2;
        sampleFifo.prepareToRead (chunk, start1, size1, start2, size2);
        for (int ch = 0; ch < outChannels; ++ch)
        {
            float* out = channels[ch] + done;
            const float* first = ring.getReadPointer (ch, start1);
            if (add)
            {
                juce::FloatVectorOperations::add (out, first, size1);
                if (size2 > 0)
                    juce::FloatVectorOperations::add (out + size1, ring.getReadPointer (ch, start2), size2);
            }
            else
            {
                juce::FloatVectorOperations::copy (out, first, size1);
                if (size2 > 0)
                    juce::FloatVectorOperations::copy (out + size1, ring.getReadPointer (ch, start2), size2);
            }
        }
        sampleFifo.finishedRead (size1 + size2);
        done += size1 + size2;
        currentPlayed += size1 + size2;
        currentRemaining -= size1 + size2;
    }

    // A block that drains the ring exactly is not an underrun; the next block then finds nothing
    // and is counted here.
    if (done < numSamples)
    {
        playing.store (false);
        underrunExamined.store (false);
        streamContinues.store (false);
        underrunSample = current.startSample + currentPlayed;
        levelAtUnderrun = level.load();
        underrunPending.store (true);
        underruns.fetch_add (1);
    }
}

} // namespace qw

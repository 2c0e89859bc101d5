// The dispatcher of a joined artist's messages: returned audio pieces and take ends (acknowledged,
// de-duplicated, played while fresh, recorded, listed), reports and requests. Message thread only.

#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "returns/TakeList.h"

#include <array>
#include <new>

namespace
{
/** The first two channels of `piece` with its position: all that the player can play, so a piece
    of many channels never costs more than two to convert. */
qw::Piece playableCopy (const qw::Piece& piece)
{
    qw::Piece copy;
    copy.take = piece.take;
    copy.startSample = piece.startSample;
    copy.startPpq = piece.startPpq;
    copy.bar = piece.bar;
    copy.bpm = piece.bpm;
    copy.timeSigNumerator = piece.timeSigNumerator;
    copy.timeSigDenominator = piece.timeSigDenominator;
    copy.sampleRate = piece.sampleRate;

    const int channels = juce::jmin (2, piece.audio.getNumChannels());
    const int samples = piece.audio.getNumSamples();
    copy.audio.setSize (channels, samples);
    for (int c = 0; c < channels; ++c)
        copy.audio.copyFrom (c, 0, piece.audio, c, 0, samples);
    return copy;
}

/** Whether a piece of `samples` at `sourceRate` could fit the player's ring once converted to
    `targetRate`: one that could not is skipped before any conversion is allocated. */
bool mayFitRing (int samples, double sourceRate, double targetRate) noexcept
{
    if (! (sourceRate > 0.0) || ! (targetRate > 0.0))
        return true; // the resampler and the player decide on rates they cannot use
    return (double) samples * targetRate / sourceRate <= (double) qw::ArtistPlayer::maxWaitingSamples + 1.0;
}
} // namespace

void ProducerProcessor::handleSessionMessage (const juce::MemoryBlock& message)
{
    // A decoded or converted piece may be large: when memory runs out the message is dropped, and
    // every step before the failure (an acknowledgement, the gate) stands as it would for a duplicate.
    try
    {
        dispatchSessionMessage (message);
    }
    catch (const std::bad_alloc&)
    {
        ++messagesDroppedForMemory;
    }
}

void ProducerProcessor::dispatchSessionMessage (const juce::MemoryBlock& message)
{
    const auto envelope = qw::readTakeEnvelope (message);
    const juce::MemoryBlock& inner = envelope ? envelope->payload : message;
    const qw::TakeEnvelope* wrapped = envelope ? &*envelope : nullptr;

    bool isFloat = true;
    auto piece = qw::readPcmPiece (inner);
    if (! piece)
    {
        // A small message may claim a huge decoded piece: it is dropped unread, not decoded.
        if (const auto declared = qw::declaredDecodedBytes (inner);
            declared && *declared > qw::pieceMessages::maxDecodedFlacBytes)
        {
            ++flacPiecesTooLarge;
            return;
        }
        isFloat = false;
        piece = qw::readFlacPiece (inner);
    }
    if (piece && piece->take > 0)
    {
        takeArtistPiece (std::move (*piece), isFloat, wrapped);
        return;
    }

    if (const auto end = qw::readTakeEnd (inner))
    {
        takeTakeEnd (*end, wrapped);
        return;
    }

    takeArtistRequest (message);
}

void ProducerProcessor::takeArtistPiece (qw::Piece&& piece, bool isFloat, const qw::TakeEnvelope* envelope)
{
    sendToArtist (qw::writeAck (piece.take, envelope != nullptr ? (int64_t) envelope->seq : piece.startSample));

    if (envelope != nullptr && ! takeSequences.accept (envelope->take, envelope->seq))
        return;

    // Nothing the artist sends may reach the host's output or a take file as NaN or as a blast.
    returnedSamples.apply (piece.audio);

    if (transportPlaying.load()
        && qw::takeList::isFresh (transportPpq.load(), piece.startPpq, piece.bpm, artistReport.delayMs))
        playArtistPiece (piece);

    const bool saved = recordTakePiece (piece, isFloat);
    qw::takeList::addPiece (takeEntries, piece.take, piece.bar, artistName);
    if (! saved)
        qw::takeList::markUnsaved (takeEntries, piece.take);
}

void ProducerProcessor::playArtistPiece (const qw::Piece& piece)
{
    const double targetRate = hostSampleRate.load();
    if (! mayFitRing (piece.audio.getNumSamples(), piece.sampleRate, targetRate))
        return;

    if (auto converted = artistResampler.process (playableCopy (piece), targetRate))
        artistPlayer.push (*converted, clock.millisecondCounterHiRes());
}

bool ProducerProcessor::recordTakePiece (const qw::Piece& piece, bool isFloat)
{
    liveTakes.artistName = artistName;
    return liveTakes.write (piece, isFloat);
}

void ProducerProcessor::takeTakeEnd (const qw::TakeEnd& end, const qw::TakeEnvelope* envelope)
{
    sendToArtist (qw::writeAck (end.take, -1));

    const bool first = envelope != nullptr ? takeSequences.accept (envelope->take, envelope->seq)
                                           : endedTakes.insert (end.take).second;
    if (! first)
        return;

    liveTakes.finish (true);
    qw::takeList::endTake (takeEntries, end.take);
}

void ProducerProcessor::takeArtistRequest (const juce::MemoryBlock& message)
{
    if (const auto report = qw::readConnectionReport (message))
    {
        if (qw::takeList::applyReport (artistReport, artistReportValid, *report, cutOutBars))
            lowerBeatQuality();
        return;
    }
    if (const auto name = qw::readNameMessage (message))
    {
        artistName = *name;
        return;
    }
    if (qw::readBeatReset (message))
    {
        beatResetRequested.exchange (true);
        return;
    }
    if (const auto up = qw::readBeatQuality (message))
    {
        if (*up)
            raiseBeatQuality();
        else
            lowerBeatQuality();
        return;
    }
    if (const auto transport = qw::readTransportRequest (message))
    {
        if (artistCanPlay.load())
            sendDawCommand (qw::toDawCommand (*transport));
        return;
    }
    if (const auto mute = qw::readMuteRequest (message))
    {
        if (artistCanMute.load())
            sendDawCommand (qw::toDawCommand (*mute));
    }
}


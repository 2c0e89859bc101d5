// Takes the artist recorded to a cloud session, downloaded when the project was opened again: saved
// as take files by the cloud recorder and listed, never acknowledged or played. Message thread only.

#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "returns/TakeList.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace
{
/** A tempo as the note shows it: one decimal, then trailing zeros and a trailing point trimmed. */
juce::String shownTempo (double bpm)
{
    return juce::String (bpm, 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

/** A session code as it is shown: its first four characters, "-", the rest. */
juce::String shownCode (const juce::String& code)
{
    return code.substring (0, 4) + "-" + code.substring (4);
}

constexpr double tempoToleranceBpm = 0.05;

/** Decoded samples a downloaded take may hold per byte of its messages (beyond its least budget,
    `cloudTakeMinSamples`). */
constexpr int64_t cloudSamplesPerByte = 16;

/** The header of an "RSP2" or "RSPF" message, read before anything is decoded. */
std::optional<qw::PieceHeader> pieceHeaderOf (const juce::MemoryBlock& message)
{
    for (const auto tag : { qw::pieceMessages::pcmTag, qw::pieceMessages::flacTag })
        if (auto header = qw::readPieceHeader (message.getData(), message.getSize(), tag))
            return header;
    return std::nullopt;
}
} // namespace

bool ProducerProcessor::saveCloudTakes (const std::vector<juce::MemoryBlock>& messages, const qw::BeatLinks::Link& link)
{
    // A take the disk failed is fetched again later; one whose own bytes exceed what it may decode
    // or the files it may start would fail the same way at every download, so it is collected as it
    // is (its row NOT SAVED) rather than written again and again.
    bool diskFailed = false;
    const double projectBpm = transportBpm.load();
    if (std::abs (link.bpm - projectBpm) > tempoToleranceBpm)
        cloudNote = "Tempo changed since " + shownCode (link.code) + " was sent (" + shownTempo (link.bpm)
                    + juce::String (juce::CharPointer_UTF8 (" \xe2\x86\x92 ")) + shownTempo (projectBpm)
                    + " BPM): its takes may not line up.";

    // One downloaded take, whatever take numbers it carries: its files count together, and it may
    // decode only as much as its size warrants. Past that it is not saved and not written further.
    cloudTakes.beginTake();
    const juce::ScopedValueSetter<std::function<void (int)>> reportNotSaved (
        cloudTakes.onNotSaved,
        [this, &diskFailed] (int take) {
            qw::takeList::markUnsaved (takeEntries, take);
            diskFailed = true;
        },
        nullptr);
    int64_t bytes = 0;
    for (const auto& message : messages)
        bytes += (int64_t) message.getSize();
    const int64_t sampleBudget = std::max (cloudTakeMinSamples, bytes * cloudSamplesPerByte);
    int64_t samplesUsed = 0;

    juce::String takeArtist;
    for (const auto& message : messages)
    {
        if (const auto name = qw::readNameMessage (message))
        {
            takeArtist = *name;
            continue;
        }

        const auto envelope = qw::readTakeEnvelope (message);
        const juce::MemoryBlock& inner = envelope ? envelope->payload : message;

        if (const auto header = pieceHeaderOf (inner);
            header && samplesUsed + (int64_t) header->channels * header->samples > sampleBudget)
        {
            samplesUsed = sampleBudget; // nothing more of this take is decoded or written
            if (header->piece.take > 0)
            {
                qw::takeList::addCloudPiece (takeEntries, header->piece.take, header->piece.bar, takeArtist);
                qw::takeList::markUnsaved (takeEntries, header->piece.take);
            }
            continue;
        }

        bool isFloat = true;
        auto piece = qw::readPcmPiece (inner);
        if (! piece)
        {
            isFloat = false;
            piece = qw::readFlacPiece (inner);
        }
        if (piece && piece->take > 0)
        {
            samplesUsed += (int64_t) piece->audio.getNumChannels() * piece->audio.getNumSamples();
            cloudTakes.artistName = takeArtist;
            const auto overLimitBefore = cloudTakes.droppedOverFileLimit();
            const bool saved = cloudTakes.write (*piece, isFloat);
            qw::takeList::addCloudPiece (takeEntries, piece->take, piece->bar, takeArtist);
            if (! saved)
            {
                qw::takeList::markUnsaved (takeEntries, piece->take);
                diskFailed = diskFailed || cloudTakes.droppedOverFileLimit() == overLimitBefore;
            }
            continue;
        }

        if (const auto end = qw::readTakeEnd (inner); end && end->take >= 1 && end->endInfo >= 0)
            cloudTakes.finish (true);
    }
    cloudTakes.finish (true);
    return ! diskFailed;
}

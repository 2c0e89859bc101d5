// Takes the artist recorded to a cloud session, downloaded when the project was opened again: saved
// as take files by the cloud recorder and listed, never acknowledged or played. Message thread only.

#include "beat/PieceMessages.h"
#include "core/ProducerProcessor.h"
#include "returns/TakeList.h"

#include <cmath>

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
} // namespace

bool ProducerProcessor::saveCloudTakes (const std::vector<juce::MemoryBlock>& messages, const qw::BeatLinks::Link& link)
{
    bool allSaved = true;
    const double projectBpm = transportBpm.load();
    if (std::abs (link.bpm - projectBpm) > tempoToleranceBpm)
        cloudNote = "Tempo changed since " + shownCode (link.code) + " was sent (" + shownTempo (link.bpm)
                    + juce::String (juce::CharPointer_UTF8 (" \xe2\x86\x92 ")) + shownTempo (projectBpm)
                    + " BPM): its takes may not line up.";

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

        bool isFloat = true;
        auto piece = qw::readPcmPiece (inner);
        if (! piece)
        {
            isFloat = false;
            piece = qw::readFlacPiece (inner);
        }
        if (piece && piece->take > 0)
        {
            cloudTakes.artistName = takeArtist;
            const bool saved = cloudTakes.write (*piece, isFloat);
            qw::takeList::addCloudPiece (takeEntries, piece->take, piece->bar, takeArtist);
            if (! saved)
                qw::takeList::markUnsaved (takeEntries, piece->take);
            allSaved = allSaved && saved;
            continue;
        }

        if (const auto end = qw::readTakeEnd (inner); end && end->take >= 1 && end->endInfo >= 0)
            cloudTakes.finish (true);
    }
    cloudTakes.finish (true);
    return allSaved;
}

// The processor's side of the beat: the path of each piece (UDP or the relay WebSocket), re-keying
// the live encoder, the relay backlog, the beat end, the quality ladder and the connection
// statistics. sendBeatPiece, flushBeat and sendBeatMessage run on the sender thread only; the
// quality rules and the statistics on the message thread.

#include "core/ProducerProcessor.h"

#include "beat/PieceMessages.h"

#include <algorithm>
#include <array>

namespace
{
/** The beat qualities in kbit/s, best first; 0 is lossless. */
constexpr std::array<int, 4> qualityTable { 0, 256, 128, 64 };

// Ages in milliseconds beyond which an answer no longer counts as a sign of life.
// makeLinkStatsText uses the same two limits, so the reported state matches the path decision.
constexpr double directAnswerWindowMs = 3000.0;
constexpr double relayAnswerWindowMs = 6000.0;
constexpr int maxRelayBacklog = 400;
constexpr uint32_t qualityStepMs = 5000;

/** The entry of `kbps` in the quality table, -1 when it is not there. */
int qualityIndex (int kbps) noexcept
{
    for (size_t i = 0; i < qualityTable.size(); ++i)
        if (qualityTable[i] == kbps)
            return (int) i;
    // Callers must test for this before using the result as an index; a bitrate set to something
    // outside the table ends up here.
    return -1;
}
} // namespace

//==============================================================================
bool ProducerProcessor::beatPathIsUdp (double nowMs) const noexcept
{
    if (! beatUdpSender.running.load())
        return false;
    // A recent direct answer is enough by itself. Without one, the server must have replied
    // recently and artistUdp must be set: if both last answers are 4000 ms old, the direct test
    // fails, the server test passes, and artistUdp decides.
    if (nowMs - beatUdpSender.lastDirectMs.load() < directAnswerWindowMs)
        return true;
    return artistUdp.load() && nowMs - beatUdpSender.lastServerReplyMs.load() < relayAnswerWindowMs;
}

void ProducerProcessor::sendBeatPiece (qw::Piece&& piece)
{
    // Every piece goes to a cloud recording first, whether or not an artist listens.
    if (const auto state = cloudSendState.load();
        state == (int) CloudSendState::armed || state == (int) CloudSendState::recording)
        recordCloudPiece (piece);

    const bool useUdp = beatPathIsUdp (clock.millisecondCounterHiRes());
    // Stores the path for sendBeatMessage, which reads it for each message of this piece, and
    // yields the old one to detect a switch.
    const bool previous = beatOverUdp.exchange (useUdp);

    // The exchange consumes the request, so one request restarts the stream once.
    const bool resetAsked = beatResetRequested.exchange (false);
    // Has to happen before the return below: while no artist is there the encoder stays unprimed,
    // so the first Opus piece after a join begins with a key message. A change of path restarts
    // the stream in the same way, without a final message for the old one.
    if (resetAsked || ! artistJoined.load() || useUdp != previous)
        beatEncoder.clearPrimed();

    if (! artistJoined.load() || ! relay.peer.load())
        return;

    // A backlog of 400 still sends, 401 skips. The skipped piece never reaches encode, so the next
    // Opus piece with a later start no longer fits the expected position, and the encoder closes
    // the stream and opens a new one with a key message.
    if (! useUdp && relayBacklog() > maxRelayBacklog)
    {
        piecesSkipped.fetch_add (1);
        return;
    }

    for (const auto& message : beatEncoder.encode (piece))
    {
        // Checked again for each message, as the artist may leave while a piece is being encoded
        // or sent.
        if (! artistJoined.load())
            break;
        sendBeatMessage (message);
    }
}

void ProducerProcessor::recordCloudPiece (const qw::Piece& piece)
{
    if (cloudSendState.load() == (int) CloudSendState::armed)
    {
        // A new recording: a fresh stream from its first message on, and nothing of an older one,
        // its end included, before the timer can see it recording.
        cloudEncoder.clearPrimed();
        cloudBeatBpm = piece.bpm;
        cloudBeatEnded = false;
        cloudBytes = 0;
        std::vector<juce::MemoryBlock> older;
        {
            const std::lock_guard<std::mutex> lock (cloudLock);
            older.swap (cloudMessages);
        }
        int armed = (int) CloudSendState::armed;
        if (! cloudSendState.compare_exchange_strong (armed, (int) CloudSendState::recording))
            return; // cancelled meanwhile
    }
    else if (cloudSendState.load() != (int) CloudSendState::recording)
    {
        return;
    }

    cloudBeatEnded = false;
    auto messages = cloudEncoder.encode (piece);

    juce::int64 bytes = 0;
    {
        const std::lock_guard<std::mutex> lock (cloudLock);
        for (auto& message : messages)
        {
            bytes += (juce::int64) message.getSize();
            cloudMessages.push_back (std::move (message));
        }
    }
    cloudBytes.fetch_add (bytes);
}

void ProducerProcessor::sendBeatMessage (const juce::MemoryBlock& message)
{
    if (! artistJoined.load())
        return;

    // A message the link could not hand to a live socket (it stopped under us) goes on the relay,
    // so the last messages of a beat are not lost silently.
    if (beatOverUdp.load() && beatUdpSender.send (message))
        return;

    if (relay.connected.load())
        relayBeatOut (message);
}

void ProducerProcessor::flushBeat()
{
    // The recording is closed first and independently of the artist: its encoder has its own
    // stream and its own final message.
    if (cloudSendState.load() == (int) CloudSendState::recording)
    {
        std::vector<juce::MemoryBlock> cloudFinal;
        cloudEncoder.flush (cloudFinal);
        const std::lock_guard<std::mutex> lock (cloudLock);
        for (auto& message : cloudFinal)
            cloudMessages.push_back (std::move (message));
        // Set while cloudLock is still held, so whoever takes the lock and sees the flag also
        // finds the final messages in the list.
        cloudBeatEnded = true;
    }

    std::vector<juce::MemoryBlock> messages;
    beatEncoder.flush (messages);
    for (const auto& message : messages)
        sendBeatMessage (message);

    // Goes last, behind the final message of the Opus stream. When no stream is open, flush adds
    // nothing and this is the only message.
    sendBeatMessage (qw::writeBeatEndMessage());
}

//==============================================================================
void ProducerProcessor::lowerBeatQuality()
{
    const int index = qualityIndex (beatEncoder.getBitrate());
    // Stops at the bottom of the table and at a bitrate that is not in it. 256 is index 1 and
    // moves to 128; 64 is index 3, where index + 1 reaches the table size of 4.
    if (index < 0 || index + 1 >= (int) qualityTable.size())
        return;

    const auto now = clock.millisecondCounter();
    // lastQualityChange is shared with raiseBeatQuality, so a step in either direction holds off
    // the next one for 5000 ms.
    if (now - lastQualityChange < qualityStepMs)
        return;

    lastQualityChange = now;
    beatEncoder.setBitrate (qualityTable[(size_t) index + 1]);
    beatLowered = true;
}

void ProducerProcessor::raiseBeatQuality()
{
    const int index = qualityIndex (beatEncoder.getBitrate());
    const int chosen = qualityIndex (chosenBeatKbps);
    // A smaller index is a better quality, so index <= chosen means the chosen quality is already
    // reached; it is never exceeded.
    if (! beatLowered.load() || index < 0 || chosen < 0 || index <= chosen)
        return;

    const auto now = clock.millisecondCounter();
    if (now - lastQualityChange < qualityStepMs)
        return;

    lastQualityChange = now;
    beatEncoder.setBitrate (qualityTable[(size_t) index - 1]);
    // Stays set until the climb is complete. With 256 chosen (index 1) and 64 in use (index 3),
    // the first step goes to 128 and 2 > 1 keeps it true; the second reaches 256 and clears it.
    beatLowered = index - 1 > chosen;
}

//==============================================================================
juce::String ProducerProcessor::makeLinkStatsText() const
{
    const double now = clock.millisecondCounterHiRes();
    const bool linkRunning = beatUdpSender.running.load();
    const bool recording = std::any_of (takeEntries.begin(), takeEntries.end(),
                                        [] (const qw::TakeEntry& entry) { return entry.ongoing; });

    // Reference-counted: the var made from it below takes ownership, so it is not deleted by hand.
    auto* stats = new juce::DynamicObject();
    stats->setProperty ("app", "producer 0.2.15");
    stats->setProperty ("os", juce::SystemStats::getOperatingSystemName());
    stats->setProperty ("artist", artistJoined.load() && relay.peer.load());
    stats->setProperty ("beatPath", beatOverUdp.load() ? "udp" : "tcp");
    stats->setProperty ("udpAlive", linkRunning && now - beatUdpSender.lastServerReplyMs.load() < relayAnswerWindowMs);
    stats->setProperty ("artistUdp", artistUdp.load());
    stats->setProperty ("udpRttMs", juce::roundToInt (beatUdpSender.serverRttMs.load()));
    stats->setProperty ("direct", linkRunning && now - beatUdpSender.lastDirectMs.load() < directAnswerWindowMs);
    stats->setProperty ("directRttMs", juce::roundToInt (beatUdpSender.directRttMs.load()));
    stats->setProperty ("udpSent", (int) beatUdpSender.udpSent.load());
    stats->setProperty ("udpSentDirect", (int) beatUdpSender.udpSentDirect.load());
    stats->setProperty ("udpResent", (int) beatUdpSender.udpResent.load());
    stats->setProperty ("beatKbps", beatEncoder.getBitrate());
    stats->setProperty ("beatLowered", beatLowered.load());
    stats->setProperty ("piecesSkipped", piecesSkipped.load());
    stats->setProperty ("pendingSends", relayBacklog());
    // -1 stands for "no valid report" in these three, which keeps it apart from a real 0.
    stats->setProperty ("artistLevel", artistReportValid ? artistReport.level : -1);
    stats->setProperty ("artistDelayMs", artistReportValid ? artistReport.delayMs : -1);
    stats->setProperty ("artistCutOuts", artistReportValid ? artistReport.cutOuts : -1);
    stats->setProperty ("voice", (int) voiceChat.getState());
    stats->setProperty ("recording", recording);

    auto* outer = new juce::DynamicObject();
    outer->setProperty ("stats", juce::var (stats));
    return juce::JSON::toString (juce::var (outer), true, 15);
}

void ProducerProcessor::sendLinkStats()
{
    relayTextOut (makeLinkStatsText());
}

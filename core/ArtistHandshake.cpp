// The artist's hello and the messages the plug-in sends to a joined artist. Message thread.

#include "core/ProducerProcessor.h"
#include "relay/SessionCode.h"
#include "relay/PeerMessage.h"

qw::SessionFacts ProducerProcessor::sessionFacts() const
{
    qw::SessionFacts facts;
    facts.producerName = qw::sanitizeName (producerName);
    facts.projectId = getProjectId();
    facts.setName = dawState.setName;
    facts.artistCanPlay = artistCanPlay.load();
    facts.voiceUrl = voiceUrl;
    facts.artistVoiceToken = artistVoiceToken;
    return facts;
}

void ProducerProcessor::sendToArtist (const juce::MemoryBlock& message)
{
    // Built fresh and sent only to an accepted artist on an accepted relay; never queued.
    if (! artistJoined.load() || ! relay.connected.load())
        return;
    if (artistSendHookForTesting)
        artistSendHookForTesting (message);
    else
        relay.socket.sendBinary (message);
}

void ProducerProcessor::handlePeerMessage (const juce::MemoryBlock& message)
{
    if (artistJoined.load())
    {
        handleSessionMessage (message);
        return;
    }

    if (! qw::helloMatches (message, sessionCode))
        return;

    artistJoined = true;
    beatResetRequested = true;
    artistReportValid = false;
    artistName.clear();
    codeUsed = true;
    sendWelcome();
}

void ProducerProcessor::sendWelcome()
{
    for (auto& message : qw::makeWelcomeBurst (sessionFacts()))
        sendToArtist (message);
}

void ProducerProcessor::sendSessionMessages()
{
    for (auto& message : qw::makeSessionRepeat (sessionFacts()))
        sendToArtist (message);
}

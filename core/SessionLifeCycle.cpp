// The processor's session life cycle: the 100 ms housekeeping timer, the relay's events, the end of
// a session and the start of the next. Everything here runs on the message thread.

#include "core/ProducerProcessor.h"
#include "relay/SessionCode.h"

namespace
{
constexpr uint32_t endGraceMs = 1000;

/** Milliseconds from `then` to `now` on the wrapping 32-bit counter. */
uint32_t elapsed (uint32_t now, uint32_t then) noexcept { return now - then; }

/** The machine's first IPv4 address other than 127.0.0.1 (127.0.0.1 when there is none). */
juce::String localIPv4()
{
    return juce::IPAddress::getLocalAddress (false).toString();
}
} // namespace

//==============================================================================
void ProducerProcessor::connectRelay()
{
    if (! account.isSignedIn())
        return;

    relay.connectToRelay (endpoints.relayUrl, sessionCode, account.token());
}

void ProducerProcessor::requestEndSession()
{
    if (endRequestTime != 0)
        return;

    relay.sendEndSession();
    const auto now = clock.millisecondCounter();
    endRequestTime = now > 1 ? now : 1;
}

void ProducerProcessor::closeRelay()
{
    relay.close();
}

bool ProducerProcessor::isArtistPresent() const noexcept
{
    return artistJoined.load() && relay.peer.load();
}

bool ProducerProcessor::isDawLinkUp() const noexcept
{
    return lastDawMessage != 0 && elapsed (clock.millisecondCounter(), lastDawMessage) < qw::dawLink::linkWindowMs;
}

void ProducerProcessor::startNewSession()
{
    endRequestTime = 0;
    sendDawCommand ("restore");
    liveTakes.finish (true);
    for (auto& entry : takeEntries)
        entry.ongoing = false;

    closeRelay();
    voiceChat.close();
    beatUdpSender.stop();

    artistUdp = false;
    artistJoined = false;
    voiceOffered = false;
    voiceAvailable = false;
    artistReportValid = false;
    micLocked = false;
    artistName.clear();
    voiceUrl.clear();
    artistVoiceToken.clear();
    codeUsed = false;

    sessionCode = qw::makeSessionCode();
    connectRelay();
    fetchArtists();

    if (pendingInvite != 0)
    {
        const auto artistId = std::exchange (pendingInvite, 0);
        inviteArtist (artistId);
    }
}

//==============================================================================
void ProducerProcessor::handleRelayConnected()
{
    outOfHours = false;
    relay.sendVoiceRequest();
}

void ProducerProcessor::handleRelayHours (int seconds, bool counting)
{
    secondsLeft = juce::jmax (seconds, 0);
    hoursCounting = counting;
}

void ProducerProcessor::handleRelayVoice (const juce::String& url, const juce::String& producerToken,
                                          const juce::String& artistToken)
{
    voiceOffered = true;
    voiceAvailable = url.isNotEmpty();
    if (voiceAvailable)
        voiceChat.open (url, producerToken);
    else
        voiceChat.close(); // an offer without a room after one with a room leaves that room
    voiceUrl = url;
    artistVoiceToken = artistToken;
}

void ProducerProcessor::handleRelayPeer (bool)
{
    // After every presence change the artist's app says hello again.
    artistJoined = false;
}

void ProducerProcessor::handleRelayUdp (const juce::String& host, int port, const juce::MemoryBlock& linkId)
{
    beatUdpSender.start (host, port, linkId);
    // The relay waits for the answer; a link that did not start (bad port or link id, no socket)
    // answers with port 0 and leaves the beat on the relay.
    relay.sendUdpLocal (localIPv4(), beatUdpSender.boundPort());
}

void ProducerProcessor::handleRelayUdpPeer (bool viaRelay)
{
    artistUdp = viaRelay;
}

void ProducerProcessor::handleRelayUdpDirect (const juce::MemoryBlock& key,
                                              const std::vector<std::pair<juce::String, int>>& candidates)
{
    beatUdpSender.setDirectPeer (key, candidates);
}

void ProducerProcessor::handleRelayError (const juce::String& text, bool)
{
    if (text == "sign in" && account.isSignedIn())
        account.signOutLocally();

    outOfHours = (text == "out of hours");
    if (outOfHours)
        secondsLeft = 0;
    artistJoined = false;
}

void ProducerProcessor::handleAccountChange()
{
    if (account.isSignedIn())
    {
        if (! relay.socket.isOpen())
            connectRelay();
    }
    else
    {
        // A stale artist gate must not survive into the next sign-in.
        closeRelay();
        artistJoined = false;
        artistUdp = false;
    }
    fetchArtists();
}

//==============================================================================
void ProducerProcessor::timerCallback()
{
    readDawMessages();
    liveTakes.refreshHeader(); // a paused take's file stays as true as a running one's

    if (endRequestTime != 0
        && (! relay.peer.load() || elapsed (clock.millisecondCounter(), endRequestTime) > endGraceMs))
        startNewSession();

    if (isArtistPresent() && (! artistReportValid || artistReport.level == 0 || timerTicks % 5 == 0))
        sendDawState();

    if (++timerTicks % 10 != 0)
        return;

    if (timerTicks % 100 == 0 && relay.connected.load())
        sendLinkStats();

    if (cloudSendState.load() == (int) CloudSendState::recording
        && ((cloudBeatEnded.load() && ! transportPlaying.load()) || cloudBytes.load() > maxCloudBeatBytes))
        finishCloudBeat();

    if (timerTicks % 600 == 10)
        beatLinks.refresh();

    if (timerTicks % 300 == 20 && ! isArtistPresent())
        fetchArtists();

    if (! relay.socket.isOpen() && ++relayRetryTicks % 5 == 0)
        connectRelay();

    if (isArtistPresent())
    {
        sendSessionMessages();
        sessionWasLive = true;
    }
    else
    {
        if (sessionWasLive)
            sendDawCommand ("restore");
        sessionWasLive = false;
    }

    sendDawCommand ("hello");

    const bool linkUp = isDawLinkUp();
    if (linkUp && ! dawLinked)
        placeTakes();
    dawLinked = linkUp;

    scanTalkMics (false);
    if (voiceChat.getState() == qw::VoiceChat::State::connected)
        openTalkMic();
    else
        closeTalkMic();
}

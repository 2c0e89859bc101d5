// The status snapshot: everything the editor shows, built fresh at each of its polls. Message thread.

#include "core/ProducerProcessor.h"
#include "platform/SaturatingInt.h"

#include <cmath>

namespace
{
// Grace after createdMs: until it has passed, getStatus does not report a DAW link that is down as
// missing.
constexpr uint32_t dawLinkWindowMs = 3000;
constexpr uint32_t liveMusicWindowMs = 1500;
// A machine without input devices would otherwise be scanned at every poll of the editor.
constexpr double secondsPerDay = 86400.0;
constexpr auto version = "0.2.15";

/** Milliseconds from `then` to `now` on the wrapping 32-bit counter. */
uint32_t elapsed (uint32_t now, uint32_t then) noexcept { return now - then; }

// Maps the report's level to 1 (level 0), 2 (levels 1 and 2) or 3 (3 and above). It never returns
// 0, which getStatus keeps for no connected artist or no valid report.
int connectionQualityOf (const qw::ConnectionReport& report) noexcept
{
    if (report.level == 0)
        return 1;
    return report.level >= 3 ? 3 : 2;
}
} // namespace

namespace qw
{

int barAtPosition (double ppq, double quartersPerBar) noexcept
{
    const double q = juce::jmax (0.25, quartersPerBar);
    // The small addition lets a position a rounding error short of a bar line count as the new
    // bar: 7.9999999 quarters at 4 per bar give 2.000000975, floored to 2, so bar 3. Positions
    // before zero give bar 0 or below.
    const double bar = std::floor (ppq / q + 0.000001) + 1.0;
    return saturatingInt (bar);
}

int daysLeftUntil (double expiresSeconds, double nowSeconds) noexcept
{
    // Rounding up keeps a link with one second left at 1 day; 90000 s left are 1.04 days and give
    // 2.
    return juce::jmax (0, saturatingInt (std::ceil ((expiresSeconds - nowSeconds) / secondsPerDay)));
}

} // namespace qw

//==============================================================================
qw::ProducerStatus ProducerProcessor::getStatus()
{
    qw::ProducerStatus s;
    const auto now = clock.millisecondCounter();
    // Zero means no end was requested; requestEndSession stores at least 1 to keep that true.
    // While an end is pending, the artist already shows as gone and the code as unused, before
    // startNewSession resets them.
    const bool endPending = endRequestTime != 0;

    s.artistConnected = artistJoined.load() && relay.peer.load() && ! endPending;
    s.online = relay.connected.load();
    s.artistName = artistName;
    s.producerName = producerName;
    s.version = version;
    s.codeUsed = codeUsed && ! endPending;
    s.playing = transportPlaying.load();
    s.artistCanPlay = artistCanPlay.load();
    s.artistCanMute = artistCanMute.load();
    s.beatKbps = beatEncoder.getBitrate();
    s.beatLowered = beatLowered.load();
    s.connectionQuality = s.artistConnected && artistReportValid ? connectionQualityOf (artistReport) : 0;
    s.artistDelaySeconds = artistReport.delayMs / 1000.0;
    s.dawLinkMissing = ! isDawLinkUp() && elapsed (now, createdMs) > dawLinkWindowMs;

    // An offer without a room outranks the chat's own state. A state that is neither failed nor
    // connected leaves the default, connecting.
    if (voiceOffered && ! voiceAvailable)
        s.voiceState = qw::ProducerStatus::unavailable;
    else if (const auto state = voiceChat.getState(); state == qw::VoiceChat::State::failed)
        s.voiceState = qw::ProducerStatus::failing;
    else if (state == qw::VoiceChat::State::connected)
        s.voiceState = voiceChat.remotePresent.load() ? qw::ProducerStatus::onCall : qw::ProducerStatus::waiting;

    s.micLocked = micLocked.load();
    s.echoCancellation = echoCancellation.load();
    s.sendLive = sendLive.load();
    const auto lastMusic = voiceChat.lastMusicSentMs.load(); // 0: never
    // Without the zero test, a counter at 1000 would make "never" look like music sent one second
    // ago.
    s.liveMusicSent = lastMusic != 0 && elapsed (now, lastMusic) < liveMusicWindowMs;
    // Reading sets the level back to 0, so a second caller of getStatus would take levels away
    // from the editor.
    s.artistVoiceLevel = voiceChat.remoteVoiceLevel.exchange (0.0f);
    s.micLevel = voiceChat.micLevel.exchange (0.0f);

    if (auto* device = talkMicDevices.getCurrentAudioDevice())
    {
        s.talkMicName = device->getName();
        s.talkMicOpen = true;
    }
    else
    {
        // While nothing is found, looked for again at most every 5 s, not at the snapshot's rate.
        if (talkMicNames.isEmpty())
            scanTalkMics (false);
        // The saved choice may be unplugged or empty; it is shown only if the last scan lists that
        // exact name.
        const auto chosen = settings.getValue ("talkMic");
        s.talkMicName = talkMicNames.contains (chosen, false) ? chosen : defaultTalkMic;
    }
    s.talkMicNames = talkMicNames;

    s.bar = qw::barAtPosition (transportPpq.load(), transportQuartersPerBar.load());
    s.startBar = qw::barAtPosition (transportStartPpq.load(), transportQuartersPerBar.load());

    // The rows are changed below in the snapshot's copy, so takeEntries stays as it is.
    s.takes = takeEntries;
    for (auto& row : s.takes)
    {
        if (auto cutOuts = cutOutBars.find (row.take); cutOuts != cutOutBars.end())
            row.cutOutBars = cutOuts->second;
        if (row.ongoing)
        {
            s.recording = true;
            s.takeNumber = row.take;
        }
    }
    s.piecesSkipped = piecesSkipped.load();
    s.sessionCode = sessionCode;

    const bool signedIn = account.isSignedIn();
    const auto& accountFacts = account.getAccount();
    // Signing in is tested first, so it shows as 1 whatever isSignedIn says.
    if (account.isSigningIn())
        s.accountState = 1;
    else if (! signedIn)
        s.accountState = 0;
    else
        s.accountState = outOfHours.load() ? 3 : 2;
    s.plan = accountFacts.plan;
    s.signInError = account.getSignInError();

    // The relay's figure wins once it is 0 or more, so 0 is a real "none left". Otherwise the
    // account's figure serves, and when signed out the default -1 stays.
    if (const int relaySeconds = secondsLeft.load(); relaySeconds >= 0)
        s.secondsLeft = relaySeconds;
    else if (accountFacts.signedIn)
        s.secondsLeft = accountFacts.secondsLeft;
    s.hoursCounting = hoursCounting.load();

    const int sendState = cloudSendState.load();
    s.cloudSendState = sendState >= 1 && sendState <= 3 ? sendState : 0;

    const double nowSeconds = (double) juce::Time::currentTimeMillis() / 1000.0;
    s.links.reserve (beatLinks.links.size());
    const auto& collected = beatLinks.getCollectedTakes();
    for (const auto& link : beatLinks.links)
    {
        auto& row = s.links.emplace_back();
        row.id = link.id;
        row.code = link.code;
        row.name = link.name;
        row.takeCount = link.takes.size();
        // The slash keeps ids and takes apart: link 1 with take "2x" gives "1/2x", link 12 with
        // take "x" gives "12/x".
        const auto keyPrefix = juce::String (link.id) + "/";
        for (const auto& take : link.takes)
            if (collected.count (keyPrefix + take) == 0)
                ++row.newTakes;
        row.daysLeft = qw::daysLeftUntil (link.expires, nowSeconds);
    }
    s.cloudNote = beatLinks.error.isNotEmpty() ? beatLinks.error : cloudNote;

    if (signedIn)
        s.artists = artists;
    return s;
}

void ProducerProcessor::rescanTalkMics()
{
    // Forcing skips the 5 s limit between scans; with a device open, nothing is scanned here.
    if (talkMicDevices.getCurrentAudioDevice() == nullptr)
        scanTalkMics (true);
}

// What the editor's controls do. Each operation sets a flag or a setting, or sends one message,
// and returns at once. Everything here runs on the message thread.

#include "core/ProducerProcessor.h"
#include "relay/PeerMessage.h"
#include "relay/SessionCode.h"

void ProducerProcessor::saveSetting (const juce::String& key, const juce::var& value)
{
    // Written through even when the value is the one already held: another instance may have
    // changed the shared file since, and the user's latest choice is what it must hold.
    settings.setValue (key, value);
    settings.save();
}

void ProducerProcessor::setRecordTake (bool on)
{
    sendToArtist (qw::makeRecordMessage (on));
}

void ProducerProcessor::setArtistCanPlay (bool on)
{
    artistCanPlay = on;
    sendToArtist (qw::makePlayPermissionMessage (on));
}

void ProducerProcessor::setArtistCanMute (bool on)
{
    artistCanMute = on;
    // Every refusal hands the DAW's tracks back, also when muting was already refused.
    if (! on)
        sendDawCommand ("restore");
}

void ProducerProcessor::setBeatKbps (int kbps)
{
    beatLowered = false;
    chosenBeatKbps = kbps;
    beatEncoder.setBitrate (kbps);
    saveSetting ("beatKbps", kbps);
}

void ProducerProcessor::setProducerName (const juce::String& name)
{
    producerName = qw::sanitizeName (name);
    saveSetting ("producerName", producerName);
}

void ProducerProcessor::signOut()
{
    closeRelay();
    // The request takes the token now, so the service learns which one is being signed out.
    account.request ("/api/signout", juce::var (new juce::DynamicObject()), [] (int, const juce::var&) {});
    account.signOutLocally();
    secondsLeft = -1;
}

void ProducerProcessor::openAccountPage()
{
    if (account.openUrl)
        account.openUrl (juce::URL (account.baseUrl + "/account"));
}

void ProducerProcessor::setTalkHeld (bool held) noexcept
{
    talkHeld = held;
}

void ProducerProcessor::setMicLocked (bool on) noexcept
{
    micLocked = on;
}

void ProducerProcessor::setEchoCancellation (bool on) noexcept
{
    echoCancellation = on;
    voiceChat.setEchoCancellation (on);
}

void ProducerProcessor::setSendLive (bool on)
{
    sendLive = on;
    saveSetting ("sendLive", on);
}

void ProducerProcessor::setSendBeat (bool start)
{
    if (! start)
    {
        cloudSendState = (int) CloudSendState::idle;
        cloudNote.clear();
        return;
    }

    if (! account.isSignedIn())
        return;

    // Only an idle "Send beat" arms: a second click while a beat records or uploads must not
    // throw that beat away or re-key its encoder halfway.
    int expected = (int) CloudSendState::idle;
    if (cloudSendState.load() != expected)
        return;
    cloudEncoder.setBitrate (chosenBeatKbps);
    if (cloudSendState.compare_exchange_strong (expected, (int) CloudSendState::armed))
        cloudNote.clear();
}

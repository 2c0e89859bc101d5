#include "ui/ProducerEditor.h"

#include "core/ProducerProcessor.h"

ProducerEditor::ProducerEditor (ProducerProcessor& p)
    : juce::AudioProcessorEditor (p),
      view ([&p] { return statusOf (p); }, [&p] { return p.takeMainMixLevel(); })
{
    // Each callback captures only the processor and calls one of its operations.
    view.onEndSession = [&p] { p.requestEndSession(); };

    addAndMakeVisible (view);
    setSize (view.getWidth(), view.getHeight());
}

ProducerEditor::~ProducerEditor() = default;

void ProducerEditor::resized() { view.setBounds (getLocalBounds()); }

qw::ProducerStatus ProducerEditor::statusOf (ProducerProcessor& p)
{
    qw::ProducerStatus s;
    auto& account = p.getAccount();
    s.version = JucePlugin_VersionString;
    s.sessionCode = p.getSessionCode();
    s.producerName = p.getProducerName();
    s.artistConnected = p.isArtistJoined();
    s.online = p.getRelay().connected;
    s.codeUsed = p.isCodeUsed();
    s.playing = p.isTransportPlaying();
    s.beatKbps = p.getChosenBeatKbps();
    s.sendLive = p.getSendLive();
    s.dawLinkMissing = ! p.isDawLinkUp();
    s.secondsLeft = p.getSecondsLeft();
    s.plan = account.getAccount().plan;
    s.accountState = ! account.isSignedIn() ? 0 : p.isOutOfHours() ? 3 : 2;
    return s;
}

#include "ui/ProducerEditor.h"

#include "core/ProducerProcessor.h"

ProducerEditor::ProducerEditor (ProducerProcessor& p)
    : juce::AudioProcessorEditor (p),
      view ([&p] { return p.getStatus(); }, [&p] { return p.takeMainMixLevel(); })
{
    // Each callback captures only the processor and calls one of its operations (or one of its
    // clients') with the callback's arguments.
    view.onRecordTake = [&p] (bool on) { p.setRecordTake (on); };
    view.onArtistCanPlay = [&p] (bool on) { p.setArtistCanPlay (on); };
    view.onArtistCanMute = [&p] (bool on) { p.setArtistCanMute (on); };
    view.onBeatQuality = [&p] (int kbps) { p.setBeatKbps (kbps); };
    view.onEndSession = [&p] { p.requestEndSession(); };
    view.onProducerName = [&p] (const juce::String& name) { p.setProducerName (name); };
    view.onSignIn = [&p] { p.getAccount().signIn(); };
    view.onCancelSignIn = [&p] { p.getAccount().cancelSignIn(); };
    view.onSignOut = [&p] { p.signOut(); };
    view.onGetHours = [&p] { p.openAccountPage(); };
    view.onTalk = [&p] (bool held) { p.setTalkHeld (held); };
    view.onLock = [&p] (bool on) { p.setMicLocked (on); };
    view.onEchoCancellation = [&p] (bool on) { p.setEchoCancellation (on); };
    view.onSendLive = [&p] (bool on) { p.setSendLive (on); };
    view.onTalkMic = [&p] (const juce::String& deviceName) { p.setTalkMic (deviceName); };
    view.onSendBeat = [&p] (bool start) { p.setSendBeat (start); };
    view.onCloseLink = [&p] (int beatId) { p.getBeatLinks().close (beatId); };
    view.onInviteArtist = [&p] (int artistId) { p.inviteArtist (artistId); };
    view.onRemoveArtist = [&p] (int artistId) { p.removeArtist (artistId); };

    // A microphone plugged in since the last look is offered as soon as the menu opens.
    view.beforeTalkMicMenu = [&p] { p.rescanTalkMics(); };

    addAndMakeVisible (view);
    setSize (view.getWidth(), view.getHeight());
}

ProducerEditor::~ProducerEditor() = default;

void ProducerEditor::resized() { view.setBounds (getLocalBounds()); }

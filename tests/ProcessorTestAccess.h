#pragma once

#include "core/ProducerProcessor.h"
#include "tests/TestSupport.h"

/** Reaches the processor's timer and handlers directly, so a test drives the schedule tick by tick
    on an injected clock instead of waiting for the real timer. */
struct ProducerProcessorTestAccess
{
    static void tick (ProducerProcessor& p, qw::ManualClock& clock, int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i)
        {
            clock.advance (100.0);
            p.timerCallback();
        }
    }
    static void relayError (ProducerProcessor& p, const juce::String& text) { p.handleRelayError (text, true); }
    static void relayHours (ProducerProcessor& p, int s, bool counting) { p.handleRelayHours (s, counting); }
    static void relayPeer (ProducerProcessor& p, bool present) { p.handleRelayPeer (present); }
    static void relayVoice (ProducerProcessor& p, const juce::String& url) { p.handleRelayVoice (url, "producer", "artist"); }
    static qw::VoiceChat& voice (ProducerProcessor& p) { return p.voiceChat; }
    // The talk microphone.
    static void useTalkMicDevices (ProducerProcessor& p, std::function<std::unique_ptr<juce::AudioIODeviceType>()> make)
    {
        p.talkMicDeviceType = std::move (make);
    }
    /** The talk microphone feeds `voice` instead of the processor's voice chat, whose room thread
        drains its queue. */
    static void feedTalkMicTo (ProducerProcessor& p, qw::VoiceChat& voice) { p.talkMic.voice = &voice; }
    static void openTalkMic (ProducerProcessor& p) { p.openTalkMic(); }
    static void closeTalkMic (ProducerProcessor& p) { p.closeTalkMic(); }
    static void setTalkMic (ProducerProcessor& p, const juce::String& name) { p.setTalkMic (name); }
    static void scanTalkMics (ProducerProcessor& p, bool force) { p.scanTalkMics (force); }
    static bool talkMicRunning (ProducerProcessor& p) { return p.isTalkMicRunning(); }
    static const juce::StringArray& talkMicNames (ProducerProcessor& p) { return p.talkMicNames; }
    static juce::AudioIODevice* talkMicDevice (ProducerProcessor& p) { return p.talkMicDevices.getCurrentAudioDevice(); }
    static double talkMicRate (ProducerProcessor& p) { return p.talkMic.sampleRate.load(); }
    static void join (ProducerProcessor& p) { p.artistJoined = true; }
    static void requestEnd (ProducerProcessor& p) { p.requestEndSession(); }
    static void connectRelay (ProducerProcessor& p) { p.connectRelay(); }
    static int pendingInvite (ProducerProcessor& p) { return p.pendingInvite; }
    static void setCodeUsed (ProducerProcessor& p, bool used) { p.codeUsed = used; }

    /** Stops the real timer, so that only `tick` drives the schedule. */
    static void takeOverTimer (ProducerProcessor& p) { p.stopTimer(); }

    /** One tick of the schedule, then a short turn of the message loop for the network's events. */
    static void tickAndPump (ProducerProcessor& p, qw::ManualClock& clock, int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i)
        {
            tick (p, clock);
            qw::test::pumpFor (2);
        }
    }
};


#pragma once

#include "returns/TakeEntry.h"
#include "service/ArtistEntry.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace qw
{

/** One value snapshot of everything the editor shows, built by ProducerProcessor::getStatus on
    the message thread and kept by the view until its next poll. It holds no secret: no token,
    device code, voice credential or transfer address. */
struct ProducerStatus
{
    /** One cloud session as the view lists it. */
    struct LinkSummary
    {
        int id = 0;
        juce::String code;
        juce::String name;
        int takeCount = 0;
        int newTakes = 0;
        int daysLeft = 0;
    };

    enum VoiceState { connecting = 0, unavailable = 1, failing = 2, waiting = 3, onCall = 4 };

    bool artistConnected = false;
    bool online = false;
    juce::String artistName;
    juce::String producerName;
    juce::String version;
    bool codeUsed = false;
    bool playing = false;
    bool recording = false;
    bool artistCanPlay = true;
    bool artistCanMute = true;
    int beatKbps = 256;
    bool beatLowered = false;
    int connectionQuality = 0;
    double artistDelaySeconds = 0.0;
    bool dawLinkMissing = false;
    int voiceState = connecting;
    bool micLocked = false;
    bool echoCancellation = true;
    bool sendLive = true;
    bool liveMusicSent = false;
    float artistVoiceLevel = 0.0f;
    float micLevel = 0.0f;
    juce::String talkMicName;
    bool talkMicOpen = false;
    juce::StringArray talkMicNames;
    int bar = 1;
    int startBar = 1;
    int takeNumber = 0;
    int piecesSkipped = 0;
    std::vector<TakeEntry> takes;
    juce::String sessionCode;
    int accountState = 2;
    juce::String plan;
    juce::String signInError;
    int secondsLeft = -1;
    bool hoursCounting = false;
    int cloudSendState = 0;
    std::vector<LinkSummary> links;
    juce::String cloudNote;
    std::vector<ArtistEntry> artists;
};

/** The bar, counted from 1, that holds a host position in quarter notes; bars of fewer than 0.25
    quarter notes count as 0.25. A position too far out for an int gives the nearest int. */
int barAtPosition (double ppq, double quartersPerBar) noexcept;

/** Whole days, rounded up, from `nowSeconds` until `expiresSeconds` (both seconds since 1970);
    never below 0, and 0 for an expiry that is not a finite number. */
int daysLeftUntil (double expiresSeconds, double nowSeconds) noexcept;

} // namespace qw

#pragma once

#include "core/ProducerStatus.h"
#include "beat/BeatEncoder.h"
#include "beat/BeatUdpSender.h"
#include "beat/CaptureFifo.h"
#include "beat/PieceCutter.h"
#include "beat/SenderThread.h"
#include "platform/Clock.h"
#include "beat/PlayPosition.h"
#include "service/ServiceEndpoints.h"
#include "relay/PeerMessage.h"
#include "relay/RelayClient.h"
#include "returns/ArtistMessages.h"
#include "returns/ArtistPlayer.h"
#include "returns/ArtistResampler.h"
#include "returns/DawLink.h"
#include "returns/ReturnedSampleGuard.h"
#include "returns/TakeEntry.h"
#include "returns/TakeRecorder.h"
#include "service/AccountClient.h"
#include "service/ArtistEntry.h"
#include "service/BeatLinks.h"
#include "voice/VoiceChat.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

/** The audio processor the host creates for each instance of the plug-in. It owns every other
    part of the system by value.

    Threads: construction, destruction, the timer and every handler run on the message thread;
    prepareToPlay and releaseResources on a host thread with the audio callback stopped;
    processBlock on the audio thread; getStateInformation on any host thread. */
class ProducerProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    enum class CloudSendState { idle = 0, armed = 1, recording = 2, uploading = 3 };

    /** Audio callback of the talk-microphone device: hands input channel 0 to the voice engine.
        Threads: the device's audio thread; audioDeviceAboutToStart on the thread that starts it. */
    struct TalkMic : public juce::AudioIODeviceCallback
    {
        TalkMic (qw::VoiceChat* voiceIn, double rate) noexcept : voice (voiceIn), sampleRate (rate) {}

        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                               int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            if (numInputs > 0 && inputs != nullptr && inputs[0] != nullptr)
                voice->pushMic (inputs[0], numSamples, sampleRate.load());
            for (int c = 0; c < numOutputs; ++c)
                if (outputs[c] != nullptr)
                    juce::FloatVectorOperations::clear (outputs[c], numSamples);
        }
        void audioDeviceAboutToStart (juce::AudioIODevice* device) override
        {
            // A device that reports no usable rate keeps the last one.
            const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
            if (std::isfinite (rate) && rate > 0.0)
                sampleRate = rate;
        }
        void audioDeviceStopped() override {}

        qw::VoiceChat* voice;
        std::atomic<double> sampleRate;
    };

    ProducerProcessor();
    /** For tests: a processor on an injected clock. */
    explicit ProducerProcessor (qw::Clock& clockIn);
    ~ProducerProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Quenwick Producer"; }
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    /** Message thread: arms a cloud send from idle (while signed in) or cancels one from any state
        (core/ProducerOperations.cpp). */
    void setSendBeat (bool start);
    CloudSendState getCloudSendState() const noexcept { return (CloudSendState) cloudSendState.load(); }
    qw::BeatLinks& getBeatLinks() noexcept { return beatLinks; }

    /** The title of a cloud beat: its tempo ("120", "92.5") + " BPM · sent " + the local day of
        the month and the abbreviated English month name ("3 Jan"), whatever the locale. */
    static juce::String cloudBeatTitle (double bpm, juce::Time when);
    /** A recording that grows past this many bytes finishes while the transport still plays. */
    static constexpr juce::int64 maxCloudBeatBytes = 400000000;

    /** Message thread: the main-mix peak since the last call, reset to 0. */
    float takeMainMixLevel() noexcept { return mainMixLevel.exchange (0.0f); }

    /** Message thread: what the editor's controls do (core/ProducerOperations.cpp). Each one sets
        a flag or a setting, or sends one message, and returns at once. */
    void setRecordTake (bool on);
    void setArtistCanPlay (bool on);
    void setArtistCanMute (bool on);
    void setBeatKbps (int kbps);
    void setProducerName (const juce::String& name);
    void signOut();
    void openAccountPage();
    void setTalkHeld (bool held) noexcept;
    void setMicLocked (bool on) noexcept;
    void setEchoCancellation (bool on) noexcept;
    void setSendLive (bool on);
    /** Message thread: the talk microphone's device by name (empty: the default input), saved, and
        switched to at once while the microphone is open (core/TalkMicControl.cpp). */
    void setTalkMic (const juce::String& deviceName);

    /** Message thread, for one reader: everything the editor shows (core/ProducerStatusSnapshot.cpp).
        It takes the voice and microphone peaks, so each peak is shown once. */
    qw::ProducerStatus getStatus();
    /** Message thread: looks for talk microphones again now (unless one is open); the
        talk-microphone menu calls it as it opens, so a device plugged in since the last look is
        offered. Without it the snapshot looks only while it has no names, at most every 5 s. */
    void rescanTalkMics();

    /** Any thread: the host transport as the audio callback last published it. */
    bool isTransportPlaying() const noexcept { return transportPlaying.load(); }
    double getTransportPpq() const noexcept { return transportPpq.load(); }
    double getTransportStartPpq() const noexcept { return transportStartPpq.load(); }
    double getTransportBpm() const noexcept { return transportBpm.load(); }
    double getTransportQuartersPerBar() const noexcept { return transportQuartersPerBar.load(); }

    /** Message thread. */
    const juce::String& getSessionCode() const noexcept { return sessionCode; }
    juce::String getProjectId() const;
    const juce::String& getProducerName() const noexcept { return producerName; }
    int getChosenBeatKbps() const noexcept { return chosenBeatKbps; }
    bool getSendLive() const noexcept { return sendLive.load(); }
    const qw::ServiceEndpoints& getEndpoints() const noexcept { return endpoints; }
    juce::PropertiesFile& getSettings() noexcept { return settings; }

    /** The options the settings file is opened with. */
    static juce::PropertiesFile::Options settingsOptions();

    /** Reads the host's play head, with the defaults where it gives nothing or nonsense. */
    static qw::PlayPosition readPlayHead (juce::AudioPlayHead* playHead) noexcept;

    /** Audio thread counters, for tests and the status. */
    int getCaptureDrops() const noexcept { return captureDrops.load(); }

    /** Message thread: saves one take downloaded from a cloud session (its peer messages in the
        order of its bundle) as take files, lists it, and notes a tempo that changed since the beat
        was sent. False when a file-system failure lost any of its samples: the take is then not
        collected, and is downloaded again after the next list reply. A take that holds more than
        its size warrants, or would start more files than a take may, is listed NOT SAVED and
        collected (true): downloading it again would only write the same part again. */
    bool saveCloudTakes (const std::vector<juce::MemoryBlock>& messages, const qw::BeatLinks::Link& link);
    const juce::String& getCloudNote() const noexcept { return cloudNote; }

    /** Message thread: session operations. */
    void connectRelay();
    void requestEndSession();

    /** Message thread: the producer's artists (fetched again, or cleared while signed out), an
        invitation with the current session code or the next one, and a removal. */
    void fetchArtists();
    void inviteArtist (int artistId);
    void removeArtist (int artistId);
    const std::vector<qw::ArtistEntry>& getArtists() const noexcept { return artists; }

    /** Where DAW commands go: the control-surface script listens on 127.0.0.1:47801. Tests point
        new processors elsewhere before constructing them. */
    static constexpr int dawScriptPort = 47801;
    static void setDawPortForTesting (int port) noexcept { dawPortForNewInstances = port; }

    /** For tests: the processor's own state, read on the message thread. */
    bool isArtistJoined() const noexcept { return artistJoined.load(); }
    bool isCodeUsed() const noexcept { return codeUsed; }
    int getSecondsLeft() const noexcept { return secondsLeft.load(); }
    bool isOutOfHours() const noexcept { return outOfHours.load(); }
    bool isDawLinkUp() const noexcept;
    qw::RelayClient& getRelay() noexcept { return relay; }
    qw::AccountClient& getAccount() noexcept { return account; }

private:
    friend struct ProducerProcessorTestAccess;
    friend struct BeatPathTestAccess;
    friend struct DispatchTestAccess;
    friend struct ProcessorBenchAccess;
    friend struct CloudBeatTestAccess;
    friend struct TakeTestAccess;
    friend struct StatusTestAccess;

    void timerCallback() override;
    void drainCapture();
    /** Host thread, sender thread stopped: hands what the queue holds to the cutter and ends an
        open beat stream as a stop would. */
    void endBeatStream();
    // The beat path (sender thread) and the quality ladder (message thread): beat/BeatPath.cpp.
    void sendBeatPiece (qw::Piece&& piece);
    void recordCloudPiece (const qw::Piece& piece);
    void flushBeat();
    void sendBeatMessage (const juce::MemoryBlock& message);
    bool beatPathIsUdp (double nowMs) const noexcept;
    void lowerBeatQuality();
    void raiseBeatQuality();
    juce::String makeLinkStatsText() const;
    void readSettings();
    void applyState (const juce::String& text);

    // Session life cycle and the relay's events (message thread).
    void startNewSession();
    void closeRelay();
    bool isArtistPresent() const noexcept;
    void handleRelayConnected();
    void handleRelayHours (int seconds, bool counting);
    void handleRelayVoice (const juce::String& url, const juce::String& producerToken, const juce::String& artistToken);
    void handleRelayPeer (bool present);
    void handleRelayUdp (const juce::String& host, int port, const juce::MemoryBlock& linkId);
    void handleRelayUdpPeer (bool viaRelay);
    void handleRelayUdpDirect (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& candidates);
    void handleRelayError (const juce::String& text, bool fromRelay);
    void handleAccountChange();
    void handleArtistsReply (int status, const juce::var& reply);

    // The artist's peer messages (message thread).
    void handlePeerMessage (const juce::MemoryBlock& message);
    void handleSessionMessage (const juce::MemoryBlock& message);
    void dispatchSessionMessage (const juce::MemoryBlock& message);
    void takeArtistPiece (qw::Piece&& piece, bool isFloat, const qw::TakeEnvelope* envelope);
    void takeTakeEnd (const qw::TakeEnd& end, const qw::TakeEnvelope* envelope);
    void takeArtistRequest (const juce::MemoryBlock& message);
    void playArtistPiece (const qw::Piece& piece);
    /** The current take's recorder: takes every new piece, played or not. False when the piece's
        audio could not be saved. */
    bool recordTakePiece (const qw::Piece& piece, bool isFloat);
    void sendToArtist (const juce::MemoryBlock& message);
    void sendWelcome();
    void sendSessionMessages();
    qw::SessionFacts sessionFacts() const;

    // The DAW script (message thread).
    void readDawMessages();
    void sendDawCommand (const juce::String& cmd, const qw::DawArgs& args = {});
    void sendDawCommand (const qw::DawCommand& command);
    void sendDawState();
    void placeTakes();

    // Later duties of the once-a-second pass (message thread).
    void sendLinkStats();
    void finishCloudBeat();
    // The cloud sessions' callbacks (message thread, core/CloudBeat.cpp).
    void handleLinksChanged();
    void openTalkMic();
    void closeTalkMic();
    /** Message thread: lists the input devices into talkMicNames, at most every 5 s unless forced
        (when the talk-microphone menu opens). */
    void scanTalkMics (bool force);
    /** Message thread: whether the talk microphone's device is open and running. */
    bool isTalkMicRunning();

    // One scan of the talk microphones' device type (message thread).
    struct TalkMicScan
    {
        juce::StringArray names;
        int defaultIndex = -1;
    };
    TalkMicScan scanInputDevices();
    /** The tests' device type, when one is set, before the platform's; once. */
    void addTalkMicDeviceTypes();
    /** A user's choice into the settings file, saved at once. */
    void saveSetting (const juce::String& key, const juce::var& value);

    // Held from the first member to the end of the constructor when it runs off the message
    // thread (as on Linux, where the plug-in's message loop has a thread of its own), so that
    // nothing the members post runs before the constructor has wired them up.
    std::unique_ptr<juce::MessageManagerLock> constructionLock;

    qw::Clock& clock;
    const qw::ServiceEndpoints endpoints;

    double sampleRate = 48000.0;
    // The host rate as prepareToPlay last set it, for the message thread's resampling.
    std::atomic<double> hostSampleRate { 48000.0 };
    qw::CaptureFifo captureFifo { 48000.0, 512 };
    std::unique_ptr<qw::PieceCutter> pieceCutter;
    bool wasPlaying = false;
    qw::BeatEncoder beatEncoder;
    std::atomic<bool> beatResetRequested { false };
    SenderThread senderThread { [this] { drainCapture(); } };
    qw::ArtistPlayer artistPlayer;
    qw::ArtistResampler artistResampler;
    qw::TakeRecorder liveTakes;
    qw::TakeRecorder cloudTakes;
    // The least a downloaded take may decode to, whatever its size: what one live "RSPF" may hold.
    int64_t cloudTakeMinSamples = (int64_t (64) << 20) / 4;
    std::atomic<int> cloudSendState { 0 };
    qw::BeatEncoder cloudEncoder;
    std::mutex cloudLock;
    std::vector<juce::MemoryBlock> cloudMessages;
    std::atomic<bool> cloudBeatEnded { false };
    std::atomic<double> cloudBeatBpm { 120.0 };
    std::atomic<double> transportBpm { 120.0 };
    std::atomic<int64_t> cloudBytes { 0 };
    juce::String cloudNote;
    std::vector<qw::TakeEntry> takeEntries;
    std::map<int, std::vector<int>> cutOutBars;
    qw::SequenceGate takeSequences;
    std::set<int> endedTakes;
    qw::ConnectionReport artistReport;
    bool artistReportValid = false;
    std::atomic<bool> beatLowered { false };
    int chosenBeatKbps = 256;
    uint32_t lastQualityChange = 0;
    std::atomic<float> mainMixLevel { 0.0f };
    std::atomic<bool> transportPlaying { false };
    std::atomic<double> transportPpq { 0.0 };
    std::atomic<double> transportStartPpq { 0.0 };
    std::atomic<double> transportQuartersPerBar { 4.0 };
    juce::String sessionCode;
    uint32_t endRequestTime = 0;
    juce::String artistName;
    juce::String producerName;
    bool codeUsed = false;
    std::vector<qw::ArtistEntry> artists;
    int pendingInvite = 0;
    std::atomic<bool> artistJoined { false };
    std::atomic<int> piecesSkipped { 0 };
    int relayRetryTicks = 0;
    std::atomic<bool> artistCanPlay { true };
    std::atomic<bool> artistCanMute { true };
    juce::DatagramSocket dawSocket { false };
    std::vector<uint8_t> dawBuffer = std::vector<uint8_t> (qw::dawLink::datagramBytes, 0);
    qw::DawState dawState;
    juce::String projectId;
    double lastLoopStart = 0.0, lastLoopLength = 0.0;
    uint32_t lastDawMessage = 0;
    uint32_t createdMs;
    bool dawLinked = false;
    bool sessionWasLive = false;
    int timerTicks = 0;
    juce::PropertiesFile settings;
    std::atomic<bool> talkHeld { false };
    std::atomic<bool> micLocked { false };
    std::atomic<bool> echoCancellation { true };
    std::atomic<bool> sendLive { true };
    bool voiceOffered = false, voiceAvailable = false;
    bool talkMicOpen = false;
    juce::StringArray talkMicNames;
    juce::String defaultTalkMic;
    juce::String voiceUrl;
    juce::String artistVoiceToken;
    qw::AccountClient account;
    qw::BeatLinks beatLinks;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::atomic<int> secondsLeft { -1 };
    std::atomic<bool> hoursCounting { false };
    std::atomic<bool> outOfHours { false };
    qw::VoiceChat voiceChat;
    qw::BeatUdpSender beatUdpSender;
    std::atomic<bool> artistUdp { false };
    std::atomic<bool> beatOverUdp { false };
    TalkMic talkMic;
    juce::AudioDeviceManager talkMicDevices;
    // The talk microphone's device type for tests (none: the platform's types); its last attempt to
    // open and its last device scan, on the processor's clock.
    std::function<std::unique_ptr<juce::AudioIODeviceType>()> talkMicDeviceType;
    uint32_t talkMicAttemptMs = 0, talkMicScanMs = 0;
    bool talkMicScanned = false, talkMicTypesMade = false;
    qw::RelayClient relay;
    // Where the beat path's relay messages go and how many wait there: the relay socket, unless a
    // test replaces them before the sender thread starts.
    std::function<bool (const juce::MemoryBlock&)> relayBeatOut = [this] (const juce::MemoryBlock& m) {
        return relay.socket.sendBinary (m);
    };
    std::function<int()> relayBacklog = [this] { return relay.socket.pendingSends(); };
    std::function<bool (const juce::String&)> relayTextOut = [this] (const juce::String& t) {
        return relay.socket.sendText (t);
    };

    // Guards projectId, the cloud sessions' saved lines and pendingState against a host that
    // asks for the state on its own thread.
    mutable std::mutex stateLock;
    // A restored state not yet applied on the message thread; what getStateInformation returns until then.
    juce::String pendingState;
    std::atomic<int> captureDrops { 0 };
    // Artist messages dropped because processing them ran out of memory.
    int messagesDroppedForMemory = 0;
    // Returned "RSPF" pieces dropped unread because they declared more than the decode limit.
    int flacPiecesTooLarge = 0;
    // Repairs the returned samples and counts them (message thread).
    qw::ReturnedSampleGuard returnedSamples;
    // Tests capture what goes to the artist here instead of on the relay socket (same sending rule).
    std::function<void (const juce::MemoryBlock&)> artistSendHookForTesting;
    int dawPort = dawPortForNewInstances.load();
    // What runs the talk microphones' device scans (the device manager's device type, unless a test
    // replaces it).
    std::function<TalkMicScan()> talkMicScanner = [this] { return scanInputDevices(); };
    static inline std::atomic<int> dawPortForNewInstances { dawScriptPort };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProducerProcessor)
};

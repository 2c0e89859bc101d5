/*
 * Carries the host's audio through the plug-in and ties its parts together. The constructor wires
 * the callbacks of the relay, the account and the cloud links to the handlers, and only then
 * starts the timer. In processBlock the audio thread queues the playing mix in captureFifo; the
 * sender thread drains that queue into pieceCutter, whose pieces go to sendBeatPiece. The thread
 * must therefore be stopped before the queue or the cutter is rebuilt, as prepareToPlay does.
 * Saved state can arrive on a host thread, so it waits in pendingState under stateLock until the
 * message thread applies it.
 */
#include "core/ProducerProcessor.h"

#include "core/PluginStateText.h"
#include "beat/SamplePeak.h"
#include "relay/SessionCode.h"
#include "returns/TakeList.h"
#include "platform/UserFolders.h"
#include "ui/ProducerEditor.h"

#include <cmath>

namespace
{
/** The message manager's lock when the caller is not the message thread, else nothing. */
std::unique_ptr<juce::MessageManagerLock> lockMessageThreadIfNeeded()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager there is no message thread to hold off, and on the message thread
    // itself no callback can interrupt the constructor, so both cases return null.
    if (mm == nullptr || mm->isThisTheMessageThread())
        return {};
    return std::make_unique<juce::MessageManagerLock>();
}
} // namespace

ProducerProcessor::ProducerProcessor() : ProducerProcessor (qw::systemClock()) {}

// Members are built in the order the header declares them, not in the order of this list. The
// header must keep settings and endpoints before account, account before beatLinks, and voiceChat
// before talkMic, since each later one is given the earlier.
ProducerProcessor::ProducerProcessor (qw::Clock& clockIn)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      constructionLock (lockMessageThreadIfNeeded()),
      clock (clockIn),
      endpoints (qw::ServiceEndpoints::fromEnvironment()),
      liveTakes (qw::takesFolder(), clockIn),
      cloudTakes (qw::takesFolder(), clockIn),
      sessionCode (qw::makeSessionCode()),
      projectId (juce::Uuid().toDashedString()),
      createdMs (clockIn.millisecondCounter()),
      settings (qw::settingsFileLocation(), settingsOptions()),
      account (settings, "producer", endpoints.serviceBaseUrl, qw::CredentialBackend::automatic(), clockIn),
      beatLinks (account),
      voiceChat ("artist", clockIn),
      beatUdpSender (clockIn),
      talkMic (&voiceChat, 48000.0),
      relay ("producer")
{
    // The handlers are set before connectRelay() below, so that no relay event finds an empty one.
    // They capture a bare this, which is why the destructor closes the relay itself.
    relay.onConnected = [this] { handleRelayConnected(); };
    relay.onHours = [this] (int seconds, bool counting) { handleRelayHours (seconds, counting); };
    relay.onVoice = [this] (const juce::String& url, const juce::String& producer, const juce::String& artist) {
        handleRelayVoice (url, producer, artist);
    };
    relay.onPeer = [this] (bool present) { handleRelayPeer (present); };
    relay.onBinary = [this] (const juce::MemoryBlock& message) { handlePeerMessage (message); };
    relay.onUdp = [this] (const juce::String& host, int port, const juce::MemoryBlock& id) { handleRelayUdp (host, port, id); };
    relay.onUdpPeer = [this] (bool viaRelay) { handleRelayUdpPeer (viaRelay); };
    relay.onUdpDirect = [this] (const juce::MemoryBlock& key, const std::vector<std::pair<juce::String, int>>& candidates) {
        handleRelayUdpDirect (key, candidates);
    };
    relay.onError = [this] (const juce::String& text, bool fromRelay) { handleRelayError (text, fromRelay); };

    account.onChange = [this] { handleAccountChange(); };
    liveTakes.onNotSaved = [this] (int take) { qw::takeList::markUnsaved (takeEntries, take); };
    // A token read from the store after this constructor connects the relay as one held now does.
    account.onStoredTokenRead = [this] {
        if (! relay.socket.isOpen())
            connectRelay();
    };

    connectRelay();
    readSettings();

    // Test harnesses that run several sessions side by side give each its own script port.
    const auto portOverride = juce::SystemStats::getEnvironmentVariable ("QUENWICK_DAW_PORT", {}).getIntValue();
    // An unset variable or text without a number reads as 0 and keeps the port the member was
    // initialised with; so does a value beyond the port range, such as 70000.
    if (portOverride > 0 && portOverride < 65536)
        dawPort = portOverride;
    // Port 0 lets the system pick a free port, so instances running side by side do not compete
    // for one; the loopback address limits the socket to this machine.
    dawSocket.bindToPort (0, "127.0.0.1"); // a failed bind only means the DAW script is never heard
    sendDawCommand ("hello");

    beatLinks.onTakes = [this] (const std::vector<juce::MemoryBlock>& messages, const qw::BeatLinks::Link& link) {
        return saveCloudTakes (messages, link);
    };
    beatLinks.onChange = [this] { handleLinksChanged(); };
    // The cloud sessions' lines are part of the saved state, so the host is told that its project
    // has changed and needs saving, although no parameter moved.
    beatLinks.onSavedStateChanged = [this] {
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    };

    startTimer (100);
    constructionLock.reset();
}

ProducerProcessor::~ProducerProcessor()
{
    // A restore posted by setStateInformation may still be queued. It holds its own reference to
    // this flag and runs on the message thread, as this destructor does, so it sees false and
    // leaves the processor alone.
    alive->store (false);
    stopTimer();
    // The open take file is finished while the take list it reports to still exists.
    liveTakes.finish (true);
    // takeEntries is declared after liveTakes and so is destroyed before it; with the callback
    // cleared, the recorder's own destruction cannot reach a list that is gone.
    liveTakes.onNotSaved = nullptr;
    sendDawCommand ("restore");
    closeTalkMic();
    // The sender thread puts beat messages on the relay, so it is stopped, with a wait of up to 2
    // s, before the relay closes.
    senderThread.stopThread (2000);
    closeRelay();
}

//==============================================================================
juce::PropertiesFile::Options ProducerProcessor::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Quenwick Producer";
    options.folderName = "Quenwick";
    options.filenameSuffix = "settings";
    options.osxLibrarySubFolder = "Application Support";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A changed value reaches the disk about 3 s later by itself; saveSetting does not wait for
    // that and saves at once.
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.processLock = nullptr;
    return options;
}

void ProducerProcessor::readSettings()
{
    const bool lossless = settings.getBoolValue ("losslessBeat", false);
    // The older-style choice is only a default: with no "beatKbps" stored, "losslessBeat" gives 0
    // when true and 256 otherwise, while a stored "beatKbps" wins over both.
    chosenBeatKbps = settings.getIntValue ("beatKbps", lossless ? 0 : 256);
    beatEncoder.setBitrate (chosenBeatKbps);
    // This setting is not read from the file; the call only brings the voice engine in line with
    // the member's starting value.
    voiceChat.setEchoCancellation (echoCancellation.load());
    sendLive = settings.getBoolValue ("sendLive", true);
    producerName = qw::sanitizeName (settings.getValue ("producerName", juce::SystemStats::getLogonName()));
}

//==============================================================================
void ProducerProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    senderThread.stopThread (2000);
    endBeatStream();

    // NaN fails the comparison and infinity fails isfinite, so either one, like zero or a negative
    // rate, becomes 48000.
    sampleRate = newSampleRate > 0.0 && std::isfinite (newSampleRate) ? newSampleRate : 48000.0;
    captureFifo.setSampleRate (sampleRate);
    hostSampleRate.store (sampleRate);

    const int numChannels = juce::jmax (1, getTotalNumInputChannels());
    // The floors keep the queue's slots usable when the host announces a block size of 0 or no
    // input channels.
    const int blockSize = juce::jmax (64, maximumExpectedSamplesPerBlock);
    captureFifo.prepare (qw::CaptureFifo::slotsFor (sampleRate, blockSize), numChannels, blockSize);

    // The cutter's callbacks run on whichever thread drains the queue: normally the sender thread,
    // but the host thread when endBeatStream does it.
    pieceCutter = std::make_unique<qw::PieceCutter> (sampleRate, numChannels, 1.0,
                                                     [this] (qw::Piece&& piece) { sendBeatPiece (std::move (piece)); });
    // A piece holds at most 20 ms: 960 samples at 48000 Hz, 882 at 44100 Hz.
    pieceCutter->maxPieceSamples = (int) std::lround (sampleRate * 0.02);
    pieceCutter->onBreak = [this] { flushBeat(); };

    // If the transport is already running, the next block then counts as a start and publishes a
    // new start position. The plain bool may be written here because the audio callback is
    // stopped.
    wasPlaying = false;
    senderThread.startThread();
}

void ProducerProcessor::releaseResources()
{
    senderThread.stopThread (2000);
    endBeatStream();
}

void ProducerProcessor::endBeatStream()
{
    // A sender thread that did not stop in time still owns the queue and the cutter.
    if (senderThread.isThreadRunning() || pieceCutter == nullptr)
        return;

    // What the host played before it prepared again reaches the artist whole, then its end, as
    // after a stop; the next stream starts with a key message of its own.
    drainCapture();
    pieceCutter->endStream();
}

bool ProducerProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

// Each field is taken on its own, so a host that gives a tempo but no time signature still has its
// tempo used, and the rest keep the defaults of PlayPosition.
qw::PlayPosition ProducerProcessor::readPlayHead (juce::AudioPlayHead* playHead) noexcept
{
    qw::PlayPosition p;
    if (playHead == nullptr)
        return p;

    auto info = playHead->getPosition();
    if (! info.hasValue())
        return p;

    p.isPlaying = info->getIsPlaying();

    if (auto t = info->getTimeInSamples())
        p.timeInSamples = *t;

    // Negative positions pass, as a host may report them before the first bar; only NaN and
    // infinity are refused.
    if (auto ppq = info->getPpqPosition(); ppq && std::isfinite (*ppq))
        p.ppqPosition = *ppq;

    if (auto bpm = info->getBpm(); bpm && std::isfinite (*bpm) && *bpm > 0.0)
        p.bpm = *bpm;

    // Both numbers are accepted or refused together. The lower bound on the denominator also
    // protects the division in processBlock.
    if (auto sig = info->getTimeSignature();
        sig && sig->numerator >= 1 && sig->numerator <= 64 && sig->denominator >= 1 && sig->denominator <= 64)
    {
        p.timeSigNumerator = sig->numerator;
        p.timeSigDenominator = sig->denominator;
    }
    return p;
}

void ProducerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto position = readPlayHead (getPlayHead());
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // The main mix's peak is taken from the host's signal before anything is mixed into it; while
    // the transport plays, in the same pass that copies the block into the capture queue.
    const bool silent = buffer.hasBeenCleared();
    float peak = 0.0f;

    // The audio thread publishes with plain stores: readers want the latest value, not an order.
    constexpr auto relaxed = std::memory_order_relaxed;
    transportPlaying.store (position.isPlaying, relaxed);
    transportBpm.store (position.bpm, relaxed);
    // The bar length in quarter notes: 6/8 gives 6 * 4.0 / 8 = 3, and 7/8 gives 3.5.
    transportQuartersPerBar.store (position.timeSigNumerator * 4.0 / position.timeSigDenominator, relaxed);

    if (position.isPlaying)
    {
        transportPpq.store (position.ppqPosition, relaxed);
        if (! wasPlaying)
            transportStartPpq.store (position.ppqPosition, relaxed);

        // For a cleared buffer the null pointer skips the peak search and peak stays 0. A block
        // the queue refuses is counted and lost, since the audio thread cannot wait for room.
        if (! captureFifo.push (position, buffer.getArrayOfReadPointers(), numChannels, 0, numSamples,
                                silent ? nullptr : &peak))
            captureDrops.fetch_add (1, relaxed);
    }
    else
    {
        // The first stopped block after playback queues an entry without audio whose position says
        // "not playing", so the cutter learns of the stop. Later stopped blocks queue nothing.
        if (wasPlaying && ! captureFifo.push (position, nullptr, 0, 0, 0))
            captureDrops.fetch_add (1, relaxed);
        if (! silent)
            for (int c = 0; c < numChannels; ++c)
                peak = juce::jmax (peak, qw::peakMagnitude (buffer.getReadPointer (c), numSamples));
    }

    // Holds the highest peak until takeMainMixLevel resets it: blocks of 0.2, 0.7 and 0.5 between
    // two reads show 0.7.
    if (peak > mainMixLevel.load (relaxed))
        mainMixLevel.store (peak, relaxed);
    wasPlaying = position.isPlaying;

    // The mix leaves by one route at a time: through the capture queue while the transport plays,
    // through the voice engine while it stands still.
    voiceChat.sendMusic.store (! position.isPlaying && sendLive.load (relaxed), relaxed);
    if (! position.isPlaying)
        voiceChat.pushMusic (buffer.getArrayOfReadPointers(), numChannels, numSamples, sampleRate);

    // From here on the buffer also carries the artist's sound. Mixing it in before the push calls
    // above would send the artist's own playing and voice back.
    artistPlayer.read (buffer.getArrayOfWritePointers(), numChannels, numSamples, true);
    voiceChat.readVoice (buffer.getArrayOfWritePointers(), numChannels, numSamples, sampleRate, 1.0f);
    // The reference is taken last, so that the echo canceller is given the full output the
    // speakers will play, returned audio and voice included.
    voiceChat.pushReference (buffer.getArrayOfReadPointers(), numChannels, numSamples, sampleRate);
    voiceChat.talk.store (talkHeld.load (relaxed) || micLocked.load (relaxed), relaxed);
}

void ProducerProcessor::drainCapture()
{
    if (pieceCutter == nullptr)
        return;
    captureFifo.drain ([this] (const qw::CaptureBlock& block) {
        pieceCutter->addBlock (block, block.audio.getArrayOfReadPointers(), block.numSamples);
    });
}

//==============================================================================
juce::AudioProcessorEditor* ProducerProcessor::createEditor()
{
    return new ProducerEditor (*this);
}

// stateLock is not recursive: code that already holds it must read projectId directly, as
// getStateInformation does.
juce::String ProducerProcessor::getProjectId() const
{
    std::lock_guard<std::mutex> lock (stateLock);
    return projectId;
}

void ProducerProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::String text;
    {
        std::lock_guard<std::mutex> lock (stateLock);
        // A host that saves straight after restoring gets the restored text back unchanged, not
        // the fresh project id made in the constructor.
        text = pendingState.isNotEmpty() ? pendingState : qw::PluginStateText::write (projectId, beatLinks.save());
    }
    destData.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void ProducerProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A negative size becomes 0 instead of a huge size_t. A refused block leaves the current state
    // as it was.
    auto text = qw::PluginStateText::accept (data, sizeInBytes > 0 ? (size_t) sizeInBytes : 0);
    if (! text)
        return;

    {
        std::lock_guard<std::mutex> lock (stateLock);
        pendingState = *text;
    }

    juce::MessageManager::callAsync ([this, stillAlive = alive, restored = *text] {
        if (stillAlive->load())
            applyState (restored);
    });
}

void ProducerProcessor::applyState (const juce::String& text)
{
    std::lock_guard<std::mutex> lock (stateLock);
    // A later restore has replaced this one: only the newest is applied.
    if (pendingState != text)
        return;

    if (auto id = qw::PluginStateText::projectIdOf (text); id.isNotEmpty())
        projectId = id;
    beatLinks.restore (qw::PluginStateText::linkLinesOf (text));
    pendingState.clear();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ProducerProcessor();
}

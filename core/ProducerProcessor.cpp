#include "core/ProducerProcessor.h"

#include "core/PluginStateText.h"
#include "core/SessionCode.h"
#include "core/UserFolders.h"
#include "ui/ProducerEditor.h"

#include <cmath>

namespace
{
/** The constructor may run off the message thread (JUCE on Linux runs the plug-in's message loop
    on a thread of its own): hold the message manager's lock for it, so that nothing posted races it. */
std::unique_ptr<juce::MessageManagerLock> lockMessageThreadIfNeeded()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
        return {};
    return std::make_unique<juce::MessageManagerLock>();
}
} // namespace

ProducerProcessor::ProducerProcessor() : ProducerProcessor (qw::systemClock()) {}

ProducerProcessor::ProducerProcessor (qw::Clock& clockIn)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      clock (clockIn),
      endpoints (qw::ServiceEndpoints::fromEnvironment()),
      liveTakes (qw::takesFolder()),
      cloudTakes (qw::takesFolder()),
      sessionCode (qw::makeSessionCode()),
      projectId (juce::Uuid().toDashedString()),
      createdMs (clockIn.millisecondCounter()),
      settings (qw::settingsFileLocation(), settingsOptions()),
      account (settings, "producer"),
      beatLinks (account),
      voiceChat ("artist"),
      talkMic (&voiceChat, 48000.0),
      relay ("producer")
{
    auto messageLock = lockMessageThreadIfNeeded();

    relay.onConnected = [] {};
    relay.onHours = [] (int, bool) {};
    relay.onVoice = [] (const juce::String&, const juce::String&, const juce::String&) {};
    relay.onPeer = [] (bool) {};
    relay.onBinary = [] (const juce::MemoryBlock&) {};
    relay.onUdp = [] (const juce::String&, int, const juce::String&) {};
    relay.onUdpPeer = [] (bool) {};
    relay.onUdpDirect = [] (const juce::String&, const std::vector<std::pair<juce::String, int>>&) {};
    relay.onError = [] (const juce::String&, bool) {};

    account.onChange = [] {};

    connectRelay();
    readSettings();

    dawSocket.bindToPort (0, "127.0.0.1"); // a failed bind only means the DAW script is never heard
    sendDawCommand ("hello");

    beatLinks.onTakes = [] (const juce::var&) {};
    beatLinks.onChange = [] {};

    startTimer (100);
}

ProducerProcessor::~ProducerProcessor()
{
    alive->store (false);
    stopTimer();
    sendDawCommand ("restore");
    senderThread.stopThread (2000);
    relay.close();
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
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.processLock = nullptr;
    return options;
}

void ProducerProcessor::readSettings()
{
    const bool lossless = settings.getBoolValue ("losslessBeat", false);
    chosenBeatKbps = settings.getIntValue ("beatKbps", lossless ? 0 : 256);
    beatEncoder.setBitrate (chosenBeatKbps);
    voiceChat.setEchoCancellation (echoCancellation.load());
    sendLive = settings.getBoolValue ("sendLive", true);
    producerName = qw::sanitizeName (settings.getValue ("producerName", juce::SystemStats::getLogonName()));
}

//==============================================================================
void ProducerProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    senderThread.stopThread (2000);

    sampleRate = newSampleRate > 0.0 && std::isfinite (newSampleRate) ? newSampleRate : 48000.0;
    captureFifo.setSampleRate (sampleRate);

    const int numChannels = juce::jmax (1, getTotalNumInputChannels());
    const int blockSize = juce::jmax (64, maximumExpectedSamplesPerBlock);
    captureFifo.prepare (16 + (int) (4.0 * sampleRate / blockSize), numChannels, blockSize);

    pieceCutter = std::make_unique<qw::PieceCutter> (sampleRate, numChannels, 1.0,
                                                     [this] (qw::Piece&& piece) { sendBeatPiece (std::move (piece)); });
    pieceCutter->maxPieceSamples = (int) std::lround (sampleRate * 0.02);
    pieceCutter->onBreak = [this] { flushBeat(); };

    wasPlaying = false;
    senderThread.startThread();
}

void ProducerProcessor::releaseResources()
{
    senderThread.stopThread (2000);
}

bool ProducerProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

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

    if (auto ppq = info->getPpqPosition(); ppq && std::isfinite (*ppq))
        p.ppqPosition = *ppq;

    if (auto bpm = info->getBpm(); bpm && std::isfinite (*bpm) && *bpm > 0.0)
        p.bpm = *bpm;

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
    juce::ScopedNoDenormals noDenormals;
    const auto position = readPlayHead (getPlayHead());
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    float peak = 0.0f;
    if (! buffer.hasBeenCleared())
        for (int c = 0; c < numChannels; ++c)
        {
            auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (c), numSamples);
            peak = juce::jmax (peak, std::abs (range.getStart()), std::abs (range.getEnd()));
        }

    if (peak > mainMixLevel.load())
        mainMixLevel.store (peak);

    transportPlaying = position.isPlaying;
    transportBpm = position.bpm;
    transportQuartersPerBar = position.timeSigNumerator * 4.0 / position.timeSigDenominator;

    if (position.isPlaying)
    {
        transportPpq = position.ppqPosition;
        if (! wasPlaying)
            transportStartPpq = position.ppqPosition;

        if (! captureFifo.push (position, buffer.getArrayOfReadPointers(), numChannels, 0, numSamples))
            captureDrops.fetch_add (1);
    }
    else if (wasPlaying)
    {
        if (! captureFifo.push (position, nullptr, 0, 0, 0))
            captureDrops.fetch_add (1);
    }
    wasPlaying = position.isPlaying;

    voiceChat.sendMusic = ! position.isPlaying && sendLive.load();
    if (! position.isPlaying)
        voiceChat.pushMusic (buffer.getArrayOfReadPointers(), numChannels, numSamples, sampleRate);

    artistPlayer.read (buffer.getArrayOfWritePointers(), numChannels, numSamples, true);
    voiceChat.readVoice (buffer.getArrayOfWritePointers(), numChannels, numSamples, sampleRate, 1.0f);
    voiceChat.pushReference (buffer.getArrayOfReadPointers(), numChannels, numSamples, sampleRate);
    voiceChat.talk = talkHeld.load() || micLocked.load();
}

void ProducerProcessor::drainCapture()
{
    if (pieceCutter == nullptr)
        return;
    captureFifo.drain ([this] (const qw::CaptureBlock& block) {
        pieceCutter->addBlock (block, block.audio.getArrayOfReadPointers(), block.numSamples);
    });
}

void ProducerProcessor::sendBeatPiece (qw::Piece&& piece)
{
    const auto messages = beatEncoder.encode (piece);
    juce::ignoreUnused (messages);
}

void ProducerProcessor::flushBeat()
{
    std::vector<juce::MemoryBlock> messages;
    beatEncoder.flush (messages);
}

//==============================================================================
juce::AudioProcessorEditor* ProducerProcessor::createEditor()
{
    return new ProducerEditor (*this);
}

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
        text = pendingState.isNotEmpty() ? pendingState : qw::PluginStateText::write (projectId, beatLinks.save());
    }
    destData.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void ProducerProcessor::setStateInformation (const void* data, int sizeInBytes)
{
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
void ProducerProcessor::timerCallback()
{
    ++timerTicks;
    if (timerTicks % 10 == 0)
        sendDawCommand ("hello");
}

void ProducerProcessor::sendDawCommand (const juce::String& cmd)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("cmd", cmd);
    auto json = juce::JSON::toString (juce::var (object), true);
    dawSocket.write ("127.0.0.1", dawPort, json.toRawUTF8(), (int) json.getNumBytesAsUTF8());
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ProducerProcessor();
}

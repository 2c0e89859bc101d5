// The talk microphone: the processor's own input device, open while voice chat is connected.
#include "core/ProducerProcessor.h"
#include "platform/TalkMicInputs.h"

namespace
{
constexpr uint32_t talkMicRetryMs = 5000;
constexpr uint32_t talkMicScanEveryMs = 5000;
} // namespace

void ProducerProcessor::openTalkMic()
{
    const uint32_t now = clock.millisecondCounter();
    if (talkMicOpen)
    {
        if (isTalkMicRunning())
            return;
        // A device that stopped by itself (unplugged, taken by another program) is let go at once,
        // so the status shows the microphone as not open.
        if (talkMicDevices.getCurrentAudioDevice() != nullptr)
            talkMicDevices.closeAudioDevice();
        // One that does not run (busy, unplugged, a failed switch, stopped) is tried again no
        // sooner than 5 s after the last attempt, on a fresh list: it may be gone or back.
        if ((uint32_t) (now - talkMicAttemptMs) < talkMicRetryMs)
            return;
        closeTalkMic();
        scanTalkMics (true);
    }
    talkMicOpen = true;
    talkMicAttemptMs = now;
    addTalkMicDeviceTypes();
    talkMicDevices.initialise (1, 0, nullptr, true, {}, nullptr);

    const auto chosen = settings.getValue ("talkMic");
    if (chosen.isNotEmpty())
        if (auto* type = talkMicDevices.getCurrentDeviceTypeObject())
            if (type->getDeviceNames (true).contains (chosen))
                setTalkMic (chosen);
    talkMicDevices.addAudioCallback (&talkMic);
}

void ProducerProcessor::closeTalkMic()
{
    if (! talkMicOpen)
        return;
    talkMicOpen = false;
    talkMicDevices.removeAudioCallback (&talkMic);
    talkMicDevices.closeAudioDevice();
}

void ProducerProcessor::setTalkMic (const juce::String& deviceName)
{
    settings.setValue ("talkMic", deviceName);
    settings.saveIfNeeded();
    if (! talkMicOpen)
        return;
    auto setup = talkMicDevices.getAudioDeviceSetup();
    setup.inputDeviceName = deviceName;
    // An empty choice is the default input, as at opening: the device manager would open nothing.
    if (auto* type = talkMicDevices.getCurrentDeviceTypeObject(); type != nullptr && deviceName.isEmpty())
        setup.inputDeviceName = type->getDeviceNames (true)[juce::jmax (0, type->getDefaultDeviceIndex (true))];
    setup.useDefaultInputChannels = true;
    talkMicDevices.setAudioDeviceSetup (setup, true);
}

void ProducerProcessor::addTalkMicDeviceTypes()
{
    // The tests' type, else this platform's own, which offers only the inputs a person would talk
    // into; with neither, the device manager makes its usual types.
    if (! talkMicTypesMade)
        if (auto type = talkMicDeviceType ? talkMicDeviceType() : qw::makeTalkMicDeviceType())
            talkMicDevices.addAudioDeviceType (std::move (type));
    talkMicTypesMade = true;
}

void ProducerProcessor::scanTalkMics (bool force)
{
    const uint32_t now = clock.millisecondCounter();
    if (talkMicScanned && ! force && (uint32_t) (now - talkMicScanMs) < talkMicScanEveryMs)
        return;
    talkMicScanned = true;
    talkMicScanMs = now;
    auto found = talkMicScanner();
    talkMicNames = std::move (found.names);
    // A negative default index means the first name; no names give an empty one.
    defaultTalkMic = talkMicNames[juce::jmax (0, found.defaultIndex)];
}

ProducerProcessor::TalkMicScan ProducerProcessor::scanInputDevices()
{
    addTalkMicDeviceTypes();
    TalkMicScan scan;
    auto* type = talkMicDevices.getCurrentDeviceTypeObject();
    if (type == nullptr && ! talkMicDevices.getAvailableDeviceTypes().isEmpty())
        type = talkMicDevices.getAvailableDeviceTypes().getFirst();
    if (type == nullptr)
        return scan;
    type->scanForDevices();
    scan.names = type->getDeviceNames (true);
    scan.defaultIndex = type->getDefaultDeviceIndex (true);
    return scan;
}

bool ProducerProcessor::isTalkMicRunning()
{
    auto* device = talkMicOpen ? talkMicDevices.getCurrentAudioDevice() : nullptr;
    return device != nullptr && device->isOpen() && device->isPlaying();
}

#include "platform/TalkMicInputs.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

#include <atomic>
#include <cstdlib>

namespace qw
{

namespace
{

const juce::StringArray soundServerPcms { "pulse", "pipewire" };

// What the framework's ALSA device type lists for PCMs it finds by opening them, not by a hint.
const juce::String probedDefaultInput ("Default ALSA Input"), probedPulseInput ("Pulseaudio input");

/** Whether the device type lists the hinted PCM among its inputs: it leaves out the null PCM, the
    per-card defaults and the converting hardware PCMs, and takes a mixing PCM for an output only. */
bool listedAsInput (const SoundPcmHint& hint)
{
    const auto& id = hint.id;
    if (id.isEmpty() || id == "null" || id.startsWith ("default:") || id.startsWith ("sysdefault:")
        || id.startsWith ("plughw:"))
        return false;
    return hint.direction != "Output" && ! id.startsWith ("dmix");
}

/** For each hint, the input name the device type lists it under (its description on one line,
    else its id; repeated names numbered as the type numbers them), or empty when not an input. */
std::vector<juce::String> listedNames (const std::vector<SoundPcmHint>& hints)
{
    juce::StringArray names;
    for (const auto& hint : hints)
        if (listedAsInput (hint))
            names.add (hint.description.isEmpty() ? hint.id : hint.description.replace ("\n", "; "));
    names.appendNumbersToDuplicates (false, true);

    std::vector<juce::String> out;
    int next = 0;
    for (const auto& hint : hints)
        out.push_back (listedAsInput (hint) ? names[next++] : juce::String());
    return out;
}

} // namespace

std::vector<TalkMicInput> talkMicInputs (const std::vector<SoundPcmHint>& hints, const juce::String& defaultPcmType,
                                         const juce::StringArray& deviceNames)
{
    const auto listed = listedNames (hints);
    std::vector<TalkMicInput> inputs;
    const auto offer = [&] (const juce::String& name, const juce::String& deviceName) {
        if (name.isNotEmpty() && deviceNames.contains (deviceName))
            inputs.push_back ({ name, deviceName });
    };
    // A hinted PCM's listed name; for one that is not hinted, `otherwise`: what the type names
    // it once it has opened it.
    const auto listedAs = [&] (const juce::String& id, const juce::String& otherwise) {
        for (size_t i = 0; i < hints.size(); ++i)
            if (hints[i].id == id && listed[i].isNotEmpty())
                return listed[i];
        return otherwise;
    };

    // The default input first: the sound server's own PCM when the default goes to it (the
    // default PCM would be the same input twice), else the system's default.
    auto first = soundServerPcms.contains (defaultPcmType) ? listedAs (defaultPcmType, {}) : juce::String();
    if (first.isEmpty() && defaultPcmType == "pulse" && deviceNames.contains (probedPulseInput))
        first = probedPulseInput;
    if (first.isEmpty())
        first = listedAs ("default", probedDefaultInput);
    offer (first, first);

    // Then the capture devices of the hardware, by card and device name; the other PCMs of a card
    // (its mixing, snooping and channel-layout ones) are the same capture device again.
    juce::StringArray names;
    for (size_t i = 0; i < hints.size(); ++i)
    {
        if (! hints[i].id.startsWith ("hw:") || listed[i].isEmpty())
            continue;
        const auto name = hints[i].description.upToFirstOccurrenceOf ("\n", false, false).trim();
        if (name.isEmpty() || ! deviceNames.contains (listed[i]))
            continue;
        int copies = 1;
        for (const auto& taken : names)
            copies += taken == name ? 1 : 0;
        names.add (name);
        offer (copies == 1 ? name : name + " (" + juce::String (copies) + ")", listed[i]);
    }
    return inputs;
}

#if JUCE_LINUX
namespace
{

juce::String hintField (const void* hint, const char* field)
{
    char* text = snd_device_name_get_hint (hint, field);
    auto s = juce::String::fromUTF8 (text);
    ::free (text);
    return s;
}

std::vector<SoundPcmHint> readPcmHints()
{
    std::vector<SoundPcmHint> out;
    void** hints = nullptr;
    if (snd_device_name_hint (-1, "pcm", &hints) != 0 || hints == nullptr)
        return out;
    for (auto** h = hints; *h != nullptr; ++h)
        out.push_back ({ hintField (*h, "NAME"), hintField (*h, "DESC"), hintField (*h, "IOID") });
    snd_device_name_free_hint (hints);
    return out;
}

/** The plug-in type of the sound system's default PCM ("pulse" while PulseAudio runs and takes
    the default), empty when it has none. */
juce::String defaultPcmType()
{
    snd_config_t* top = nullptr;
    if (snd_config_update_ref (&top) < 0)
        return {};
    juce::String type;
    snd_config_t* pcm = nullptr;
    if (snd_config_search_definition (top, "pcm", "default", &pcm) >= 0)
    {
        snd_config_t* field = nullptr;
        const char* text = nullptr;
        if (snd_config_search (pcm, "type", &field) >= 0 && snd_config_get_string (field, &text) >= 0 && text != nullptr)
            type = text;
        snd_config_delete (pcm);
    }
    snd_config_unref (top);
    return type;
}

/** A device of the sound system's type under the name it is offered as; everything else is the
    device's own. Its callback is handed this device, so that what it reads (the name, the rate)
    comes from here. */
class OfferedDevice final : public juce::AudioIODevice, private juce::AudioIODeviceCallback
{
public:
    OfferedDevice (const juce::String& offeredName, const juce::String& typeOfDevice, std::unique_ptr<juce::AudioIODevice> d,
                   std::shared_ptr<juce::AudioIODeviceType> madeBy)
        : juce::AudioIODevice (offeredName, typeOfDevice), origin (std::move (madeBy)), device (std::move (d))
    {
    }

    ~OfferedDevice() override { device.reset(); }

    juce::StringArray getOutputChannelNames() override { return device->getOutputChannelNames(); }
    juce::StringArray getInputChannelNames() override { return device->getInputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return device->getAvailableSampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return device->getAvailableBufferSizes(); }
    int getDefaultBufferSize() override { return device->getDefaultBufferSize(); }
    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int block) override
    {
        return device->open (ins, outs, rate, block);
    }
    void close() override { device->close(); }
    bool isOpen() override { return device->isOpen(); }
    void start (juce::AudioIODeviceCallback* callback) override
    {
        client = callback;
        device->start (callback != nullptr ? this : nullptr);
    }
    void stop() override
    {
        device->stop();
        client = nullptr;
    }
    bool isPlaying() override { return device->isPlaying(); }
    juce::String getLastError() override { return device->getLastError(); }
    int getCurrentBufferSizeSamples() override { return device->getCurrentBufferSizeSamples(); }
    double getCurrentSampleRate() override { return device->getCurrentSampleRate(); }
    int getCurrentBitDepth() override { return device->getCurrentBitDepth(); }
    juce::BigInteger getActiveOutputChannels() const override { return device->getActiveOutputChannels(); }
    juce::BigInteger getActiveInputChannels() const override { return device->getActiveInputChannels(); }
    int getOutputLatencyInSamples() override { return device->getOutputLatencyInSamples(); }
    int getInputLatencyInSamples() override { return device->getInputLatencyInSamples(); }
    int getXRunCount() const noexcept override { return device->getXRunCount(); }

private:
    // The device's own thread.
    void audioDeviceIOCallbackWithContext (const float* const* ins, int numIns, float* const* outs, int numOuts,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override
    {
        if (auto* c = client.load())
            c->audioDeviceIOCallbackWithContext (ins, numIns, outs, numOuts, numSamples, context);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override
    {
        if (auto* c = client.load())
            c->audioDeviceAboutToStart (this);
    }
    void audioDeviceStopped() override
    {
        if (auto* c = client.load())
            c->audioDeviceStopped();
    }
    void audioDeviceError (const juce::String& message) override
    {
        if (auto* c = client.load())
            c->audioDeviceError (message);
    }

    // The system's type that made the device outlives it: that type's end releases the sound
    // system's shared configuration, which a running device must not see go.
    std::shared_ptr<juce::AudioIODeviceType> origin;
    std::unique_ptr<juce::AudioIODevice> device;
    // Set on the message thread before the device starts, cleared once it has stopped.
    std::atomic<juce::AudioIODeviceCallback*> client { nullptr };
};

/** The sound system's device type with only the offered inputs. Message thread. */
class TalkMicDeviceType final : public juce::AudioIODeviceType
{
public:
    TalkMicDeviceType() : juce::AudioIODeviceType ("ALSA") {}

    void scanForDevices() override
    {
        // The system's type looks for devices once in its life: a fresh one finds what was
        // plugged in since. A device the last one made keeps that one until it goes.
        system.reset();
        system.reset (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
        inputs.clear();
        if (system == nullptr)
            return;
        system->scanForDevices();
        inputs = talkMicInputs (readPcmHints(), defaultPcmType(), system->getDeviceNames (true));
    }

    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        juce::StringArray names;
        if (wantInputNames)
            for (const auto& input : inputs)
                names.add (input.name);
        return names;
    }

    int getDefaultDeviceIndex (bool) const override { return 0; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr && asInput ? getDeviceNames (true).indexOf (device->getName()) : -1;
    }

    bool hasSeparateInputsAndOutputs() const override { return true; }

    juce::AudioIODevice* createDevice (const juce::String&, const juce::String& inputName) override
    {
        if (system != nullptr)
            for (const auto& input : inputs)
                if (input.name == inputName)
                    if (auto* device = system->createDevice ({}, input.deviceName))
                        return new OfferedDevice (input.name, getTypeName(), std::unique_ptr<juce::AudioIODevice> (device), system);
        return nullptr;
    }

private:
    std::shared_ptr<juce::AudioIODeviceType> system;
    std::vector<TalkMicInput> inputs;
};

} // namespace

std::unique_ptr<juce::AudioIODeviceType> makeTalkMicDeviceType()
{
    return std::make_unique<TalkMicDeviceType>();
}
#else
std::unique_ptr<juce::AudioIODeviceType> makeTalkMicDeviceType()
{
    return {};
}
#endif

} // namespace qw

#pragma once

// The inputs offered for the talk microphone on this platform. The sound system lists every PCM
// it knows as a device, plug-ins included (rate converters, channel mixers): only the inputs a
// person would pick are kept, under names a person reads.

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <vector>

namespace qw
{

/** One PCM as the sound system's name hints give it: its id ("pulse", "hw:CARD=USB,DEV=0"), its
    description (lines joined by "\n") and its direction ("Input", "Output", or empty for both). */
struct SoundPcmHint
{
    juce::String id, description, direction;
};

/** An input offered for the talk microphone: the name shown, chosen and saved, and the name under
    which the sound system's own device type lists it. */
struct TalkMicInput
{
    juce::String name, deviceName;
};

/** The inputs to offer, first the default:
    - the sound server's own input, when the sound system's default PCM is the sound server
      (`defaultPcmType` "pulse" or "pipewire"), under the server's own description; else the
      sound system's default input;
    - then each hardware capture device, named by the first line of its description (card and
      device names), a repeated name numbered.
    `hints` are in the order the sound system lists them; `deviceNames` are the input names the
    device type lists, of which only those listed are offered. Message thread. */
std::vector<TalkMicInput> talkMicInputs (const std::vector<SoundPcmHint>& hints, const juce::String& defaultPcmType,
                                         const juce::StringArray& deviceNames);

/** The talk microphone's device type on this platform: the sound system's own device type with its
    inputs cut down to talkMicInputs, each device named as offered; every scan looks afresh. Null
    where the platform's device types need no such filter. Message thread. */
std::unique_ptr<juce::AudioIODeviceType> makeTalkMicDeviceType();

} // namespace qw

// Which of the sound system's PCMs the talk-microphone menu offers, from name hints and device
// names written out as the sound system and its device type give them.
#include "platform/TalkMicInputs.h"

#include <gtest/gtest.h>

namespace
{

using namespace qw;

// The PCMs of a desktop with PulseAudio's and the usual plug-ins' configuration, as listed.
const std::vector<SoundPcmHint> pluginHints {
    { "null", "Discard all samples (playback) or generate zero samples (capture)", "" },
    { "lavrate", "Rate Converter Plugin Using Libav/FFmpeg Library", "" },
    { "samplerate", "Rate Converter Plugin Using Samplerate Library", "" },
    { "speexrate", "Rate Converter Plugin Using Speex Resampler", "" },
    { "jack", "JACK Audio Connection Kit", "" },
    { "oss", "Open Sound System", "" },
    { "pulse", "PulseAudio Sound Server", "" },
    { "speex", "Plugin using Speex DSP (resample, agc, denoise, echo, dereverb)", "" },
    { "upmix", "Plugin for channel upmix (4,6,8)", "" },
    { "vdownmix", "Plugin for channel downmix (stereo) with a simple spacialization", "" },
};
// The descriptions from pluginHints, without the "null" entry, so ten hints become nine names. The
// order differs too, with PulseAudio first here and seventh there, so a hint and its device name
// can be matched by text but not by index.
const juce::StringArray pluginNames { "PulseAudio Sound Server",
                                      "Rate Converter Plugin Using Libav/FFmpeg Library",
                                      "Rate Converter Plugin Using Samplerate Library",
                                      "Rate Converter Plugin Using Speex Resampler",
                                      "JACK Audio Connection Kit",
                                      "Open Sound System",
                                      "Plugin using Speex DSP (resample, agc, denoise, echo, dereverb)",
                                      "Plugin for channel upmix (4,6,8)",
                                      "Plugin for channel downmix (stereo) with a simple spacialization" };

// A built-in card (analog capture and playback, digital playback only) and a USB interface.
const std::vector<SoundPcmHint> cardHints {
    { "sysdefault:CARD=PCH", "HDA Intel PCH, ALC892 Analog\nDefault Audio Device", "" },
    { "front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nFront output / input", "" },
    { "dmix:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample mixing device", "Output" },
    { "dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample snooping device", "Input" },
    { "hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect hardware device without any conversions", "" },
    { "plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nHardware device with all software conversions", "" },
    { "hw:CARD=PCH,DEV=1", "HDA Intel PCH, ALC892 Digital\nDirect hardware device without any conversions", "Output" },
    { "hw:CARD=USB,DEV=0", "Scarlett 18i20 USB, USB Audio\nDirect hardware device without any conversions", "" },
    { "dsnoop:CARD=USB,DEV=0", "Scarlett 18i20 USB, USB Audio\nDirect sample snooping device", "Input" },
};
// A two-line description appears here on one line, with "; " in place of the newline. Five of the
// nine card hints have a name: the two marked "Output" are absent, and so are the sysdefault and
// plughw entries. The front and dsnoop names are listed, yet no case expects them to be offered.
const juce::StringArray cardNames { "HDA Intel PCH, ALC892 Analog; Front output / input",
                                    "HDA Intel PCH, ALC892 Analog; Direct sample snooping device",
                                    "HDA Intel PCH, ALC892 Analog; Direct hardware device without any conversions",
                                    "Scarlett 18i20 USB, USB Audio; Direct hardware device without any conversions",
                                    "Scarlett 18i20 USB, USB Audio; Direct sample snooping device" };

// Takes the first list by value, so the shared fixtures stay unchanged from case to case. A braced
// first argument such as { pulseDefault } gives the compiler nothing to deduce T from; T comes
// from the second argument.
template <typename T>
std::vector<T> joined (std::vector<T> a, const std::vector<T>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// The same for device names. A StringArray is not a std::vector, so the template above cannot
// match it and this overload is needed.
juce::StringArray joined (juce::StringArray a, const juce::StringArray& b)
{
    a.addArray (b);
    return a;
}

TEST (TalkMicInputs, TheSoundServerFirstThenTheHardwareAndNoPlugins)
{
    // Both hints carry the PCM name "default"; the description and the default type given with the
    // case tell them apart.
    const SoundPcmHint pulseDefault { "default", "Playback/recording through the PulseAudio sound server", "" };
    const SoundPcmHint alsaDefault { "default", "Default ALSA Output", "" };
    const juce::String pulseDefaultName ("Playback/recording through the PulseAudio sound server");
    const TalkMicInput pulse { "PulseAudio Sound Server", "PulseAudio Sound Server" };
    // The name is the first line of the hint's description, and the device name is the full entry
    // as cardNames spells it. Several PCMs of one card share that first line, so the second field
    // shows which of them was picked: the direct hardware one.
    const TalkMicInput analog { "HDA Intel PCH, ALC892 Analog",
                                "HDA Intel PCH, ALC892 Analog; Direct hardware device without any conversions" };
    const TalkMicInput usb { "Scarlett 18i20 USB, USB Audio",
                             "Scarlett 18i20 USB, USB Audio; Direct hardware device without any conversions" };

    struct Case
    {
        const char* what;
        std::vector<SoundPcmHint> hints;
        // Empty in the cases whose hints contain no "default" PCM.
        juce::String defaultType;
        // Names that would be equal carry a number, as in the case with two identical interfaces:
        // " (1)" and " (2)".
        juce::StringArray deviceNames;
        // Order counts, since the loop below compares by index: the sound server or system default
        // comes first, then the hardware.
        std::vector<TalkMicInput> offered;
    };
    // Some cases pick hints by position: pluginHints[6] is "pulse", cardHints[4] the built-in
    // card's analog hw PCM and cardHints[7] the USB interface's. Inserting or reordering fixture
    // entries changes what those cases test. With two identical interfaces, the first keeps its
    // plain name and the second gets " (2)", while both device names keep the numbered form from
    // the list.
    const Case cases[] = {
        { "PulseAudio running, no cards", joined ({ pulseDefault }, pluginHints), "pulse",
          joined ({ pulseDefaultName }, pluginNames), { pulse } },
        { "PulseAudio running, two cards", joined (joined ({ pulseDefault }, pluginHints), cardHints), "pulse",
          joined (joined ({ pulseDefaultName }, pluginNames), cardNames), { pulse, analog, usb } },
        { "no sound server: the system's default input", joined (joined ({ alsaDefault }, pluginHints), cardHints), "hw",
          joined (joined ({ "Default ALSA Output" }, pluginNames), cardNames),
          { { "Default ALSA Output", "Default ALSA Output" }, analog, usb } },
        { "no sound server, its default found by opening it", joined (pluginHints, cardHints), "",
          joined (joined ({ "Default ALSA Input" }, pluginNames), cardNames),
          { { "Default ALSA Input", "Default ALSA Input" }, analog, usb } },
        { "nothing to open: the plug-ins alone are no microphones", pluginHints, "", pluginNames, {} },
        { "PipeWire takes the default",
          { { "default", "Default ALSA Output (currently PipeWire Media Server)", "" },
            { "pipewire", "PipeWire Sound Server", "" }, pluginHints[6], cardHints[4] },
          "pipewire",
          { "Default ALSA Output (currently PipeWire Media Server)", "PipeWire Sound Server", "PulseAudio Sound Server",
            analog.deviceName },
          { { "PipeWire Sound Server", "PipeWire Sound Server" }, analog } },
        { "the server's own PCM not hinted: its default stands for it", joined ({ pulseDefault }, cardHints), "pulse",
          joined ({ pulseDefaultName }, cardNames), { { pulseDefaultName, pulseDefaultName }, analog, usb } },
        { "the same interface twice, and a device with no description",
          { cardHints[7], { "hw:CARD=USB_1,DEV=0", "Scarlett 18i20 USB, USB Audio\nDirect hardware device without any conversions", "" },
            { "hw:CARD=X,DEV=0", "", "Input" } },
          "",
          { usb.deviceName + " (1)", usb.deviceName + " (2)", "hw:CARD=X,DEV=0" },
          { { usb.name, usb.deviceName + " (1)" }, { usb.name + " (2)", usb.deviceName + " (2)" } } },
        { "a device the type does not list is not offered", cardHints, "", { analog.deviceName }, { analog } },
    };
    for (const auto& c : cases)
    {
        const auto offered = talkMicInputs (c.hints, c.defaultType, c.deviceNames);
        // Must be an ASSERT: the loop below indexes both lists up to offered.size(), so a longer
        // result would read past the end of c.offered. A failure here ends the whole test, and the
        // later cases do not run.
        ASSERT_EQ (offered.size(), c.offered.size()) << c.what;
        for (size_t i = 0; i < offered.size(); ++i)
        {
            EXPECT_EQ (offered[i].name, c.offered[i].name) << c.what << " input " << i;
            EXPECT_EQ (offered[i].deviceName, c.offered[i].deviceName) << c.what << " input " << i;
        }
    }
}

} // namespace

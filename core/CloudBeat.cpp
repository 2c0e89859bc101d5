// "Send beat": arming and cancelling, finishing a recorded cloud beat into a bundle and sending
// it, and the return to idle when the sending is over. All on the message thread; the recording
// itself runs on the sender thread (beat/BeatPath.cpp).

#include "core/ProducerProcessor.h"

#include "service/MessageBundle.h"

#include <array>

juce::String ProducerProcessor::cloudBeatTitle (double bpm, juce::Time when)
{
    // Fixed English names: the title reads the same on every machine, whatever its locale.
    static constexpr std::array<const char*, 12> months { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    auto tempo = juce::String (bpm, 1, false);
    while (tempo.endsWithChar ('0'))
        tempo = tempo.dropLastCharacters (1);
    while (tempo.endsWithChar ('.'))
        tempo = tempo.dropLastCharacters (1);

    return tempo + " BPM" + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 sent ")) + juce::String (when.getDayOfMonth())
           + " " + months[(size_t) juce::jlimit (0, 11, when.getMonth())];
}

void ProducerProcessor::finishCloudBeat()
{
    std::vector<juce::MemoryBlock> taken;
    {
        const std::lock_guard<std::mutex> lock (cloudLock);
        taken.swap (cloudMessages);
    }
    cloudSendState = (int) CloudSendState::uploading;

    const double bpm = cloudBeatBpm.load();
    auto title = cloudBeatTitle (bpm, juce::Time::getCurrentTime());
    // The messages move into the bundle, each freed as it is copied: one copy of the beat at a time.
    auto bundle = qw::writeMessageBundle (std::move (taken));
    beatLinks.send (std::move (bundle), title, producerName, bpm, getProjectId(), dawState.setName);
}

void ProducerProcessor::handleLinksChanged()
{
    if (beatLinks.sending)
        return;
    int uploading = (int) CloudSendState::uploading;
    cloudSendState.compare_exchange_strong (uploading, (int) CloudSendState::idle);
}

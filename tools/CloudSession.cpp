// A cloud session end to end, headless, in one process: the fake service and the fake transfer
// storage on loopback, and real plug-in instances driven the way a DAW drives them.
//
//   quenwick-cloud-session [SECONDS]
//
// The first instance, signed in with a test token, is armed to send its beat, plays SECONDS (3 by
// default) of a tone through processBlock at about real time under a scripted play head, stops,
// and uploads the recording; its state is saved. The fake artist then records two takes to that
// cloud session. A second instance restores the state (the project opens again), lists the
// project's cloud sessions and downloads the takes into take files; a third restores the second's
// state and must download nothing. Prints a report; exits 1 when a step fails.
//
// Run it with HOME, XDG_CONFIG_HOME and XDG_MUSIC_DIR pointing at a scratch folder (the takes and
// the account token go there): tools/cloud-session.sh does.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "service/MessageBundle.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeArtist.h"
#include "tests/fakes/FakeCloudService.h"
#include "tests/fakes/ScriptedPlayHead.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 480;

using qw::test::ScriptedPlayHead;

/** One plug-in instance as a DAW holds it: prepared, on the scripted play head, signed in. */
struct Instance
{
    explicit Instance (ScriptedPlayHead& head)
    {
        processor.setPlayHead (&head);
        processor.prepareToPlay (rate, blockSize);
        processor.getAccount().storeToken ("session-token");
    }
    ~Instance() { processor.releaseResources(); }

    ProducerProcessor processor;
};

/** Plays `seconds` of blocks at about real time, turning the message loop between them. */
void play (ProducerProcessor& processor, ScriptedPlayHead& head, double seconds, double& phase)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const int blocks = (int) std::lround (seconds * rate / blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto v = head.playing ? (float) (0.3 * std::sin (phase)) : 0.0f;
            phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / rate;
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        processor.processBlock (buffer, midi);
        if (head.playing)
            head.time += blockSize;
        const auto due = start + (b + 1) * 1000.0 * blockSize / rate;
        const auto wait = due - juce::Time::getMillisecondCounterHiRes();
        qw::test::pumpFor (juce::jmax (1, (int) wait));
    }
}

/** A take the fake artist recorded: `seconds` of a tone at `hz`, in pieces of 100 ms. */
std::string artistTake (int take, double seconds, double hz)
{
    std::vector<juce::MemoryBlock> messages;
    const int pieceSamples = 4800;
    const int pieces = (int) std::lround (seconds * rate / pieceSamples);
    double phase = 0.0;
    for (int p = 0; p < pieces; ++p)
    {
        qw::test::FakeArtist::PiecePosition at;
        at.take = take;
        at.channels = 1;
        at.samples = pieceSamples;
        at.startSample = (int64_t) p * pieceSamples;
        at.startPpq = (double) at.startSample / rate * 2.0;
        std::vector<float> tone ((size_t) pieceSamples);
        for (auto& v : tone)
        {
            v = (float) (0.25 * std::sin (phase));
            phase += 2.0 * juce::MathConstants<double>::pi * hz / rate;
        }
        messages.push_back (qw::test::FakeArtist::floatPiece (at, { tone }));
    }
    const auto bundle = qw::writeMessageBundle (std::move (messages));
    return { static_cast<const char*> (bundle.getData()), bundle.getSize() };
}

size_t downloads (const qw::test::FakeTransferServer& transfer)
{
    size_t n = 0;
    for (auto& r : transfer.requests())
        n += r.method == "GET" ? 1 : 0;
    return n;
}

juce::Array<juce::File> takeFiles()
{
    auto files = qw::takesFolder().findChildFiles (juce::File::findFiles, false, "*.wav");
    files.sort();
    return files;
}

/** Opens the project again: restores `state` into `instance` and waits for its cloud sessions'
    list and every take download it starts. */
bool openAgain (Instance& instance, const juce::MemoryBlock& state)
{
    auto& p = instance.processor;
    p.setStateInformation (state.getData(), (int) state.getSize());
    if (! qw::test::pumpUntil ([&] { return p.getBeatLinks().links.size() == 1; }, 15000))
        return false;
    const bool settled = qw::test::pumpUntil ([&] { return p.getBeatLinks().getPendingTakes().empty(); }, 15000);
    qw::test::pumpFor (500); // a download started late, or a second list, would show by now
    return settled;
}

int fail (const juce::String& why)
{
    std::cout << "FAIL: " << why << std::endl;
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? juce::jlimit (1.0, 30.0, std::atof (argv[1])) : 3.0;
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::signal (SIGPIPE, SIG_IGN);

    qw::test::FakeApiServer api;
    qw::test::FakeApiServer::Reply me;
    me.body = R"({"email": "producer@example.com", "plan": "studio", "seconds_left": 36000})";
    api.script ("/api/me", me);
    qw::test::FakeTransferServer transfer;
    qw::test::FakeCloudService cloud { api, transfer };
    setenv ("QUENWICK_SERVICE_URL", api.baseUrl().c_str(), 1);
    setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1); // no relay: the beat goes to the cloud only

    ScriptedPlayHead head;
    head.playing = false;
    head.bpm = 96.0;
    double phase = 0.0;
    juce::MemoryBlock saved;
    {
        Instance first (head);
        auto& p = first.processor;
        qw::test::pumpFor (300);
        p.setSendBeat (true);
        if (p.getCloudSendState() != ProducerProcessor::CloudSendState::armed)
            return fail ("\"Send beat\" did not arm");
        std::cout << "send beat: armed" << std::endl;

        play (p, head, 0.5, phase); // stopped: armed, not recording
        head.playing = true;
        play (p, head, seconds, phase);
        const auto recording = p.getCloudSendState();
        head.playing = false;
        std::cout << "send beat: played " << juce::String ((double) head.time / rate, 2) << " s at " << head.bpm
                  << " BPM, " << (recording == ProducerProcessor::CloudSendState::recording ? "recording" : "NOT recording")
                  << " while playing" << std::endl;

        // Stopped: the recording finishes, is packed and uploaded; the DAW goes on calling
        // processBlock meanwhile.
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        while ((p.getCloudSendState() != ProducerProcessor::CloudSendState::idle || p.getBeatLinks().links.empty())
               && juce::Time::getMillisecondCounter() < until)
            play (p, head, 0.1, phase);
        if (p.getBeatLinks().links.empty())
            return fail ("the beat was not uploaded: " + p.getCloudNote());

        const auto& link = p.getBeatLinks().links.front();
        long long uploaded = 0;
        int puts = 0;
        for (auto& r : transfer.requests())
            if (r.method == "PUT" && r.complete)
            {
                uploaded += r.bytesReceived;
                ++puts;
            }
        std::optional<std::vector<juce::MemoryBlock>> messages;
        for (auto& r : transfer.requests())
            if (r.method == "PUT" && r.complete)
                messages = qw::readMessageBundle (juce::MemoryBlock (r.body.data(), r.body.size()));
        std::cout << "upload: " << puts << " bundle(s), " << uploaded << " bytes, "
                  << (messages ? juce::String ((int) messages->size()) + " message(s) in it" : juce::String ("NOT a message bundle"))
                  << std::endl;
        std::cout << "cloud session: id " << link.id << ", code " << link.code << ", \"" << link.name << "\"" << std::endl;
        if (puts != 1 || ! messages || messages->empty())
            return fail ("the uploaded bundle");
        p.getStateInformation (saved);
        std::cout << "state saved: " << saved.toString().fromFirstOccurrenceOf ("\n", false, false).replace ("\n", " | ")
                  << std::endl;
    }

    // The artist records to the cloud session while the project is closed.
    const int beatId = cloud.beats().empty() ? 0 : cloud.beats().front().id;
    cloud.addTake (beatId, "t1", artistTake (1, 1.5, 660.0));
    cloud.addTake (beatId, "t2", artistTake (2, 0.8, 440.0));
    std::cout << "artist: recorded takes t1 (1.5 s) and t2 (0.8 s) to cloud session " << beatId << std::endl;

    juce::MemoryBlock reopened;
    {
        Instance second (head);
        if (! openAgain (second, saved))
            return fail ("the second open did not list the cloud session and settle its downloads");
        second.processor.getStateInformation (reopened);
    }
    const auto firstDownloads = downloads (transfer);
    std::cout << "second open: " << firstDownloads << " take download(s)" << std::endl;
    const auto files = takeFiles();
    juce::WavAudioFormat wav;
    int withSidecars = 0;
    for (auto& f : files)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
        const auto sidecar = f.withFileExtension ("json");
        withSidecars += sidecar.existsAsFile() ? 1 : 0;
        std::cout << "take: " << f.getFullPathName() << ", "
                  << (reader != nullptr ? juce::String (reader->lengthInSamples) + " samples ("
                                              + juce::String ((double) reader->lengthInSamples / reader->sampleRate, 2) + " s)"
                                        : juce::String ("not a WAV file"))
                  << ", sidecar " << (sidecar.existsAsFile() ? sidecar.getFileName() : juce::String ("MISSING")) << std::endl;
    }
    std::cout << "state after the second open: "
              << reopened.toString().fromFirstOccurrenceOf ("\n", false, false).replace ("\n", " | ") << std::endl;

    {
        Instance third (head);
        if (! openAgain (third, reopened))
            return fail ("the third open did not list the cloud session");
    }
    const auto again = downloads (transfer) - firstDownloads;
    std::cout << "third open: " << again << " take download(s), " << takeFiles().size() << " take file(s)" << std::endl;

    if (firstDownloads != 2 || files.size() != 2 || withSidecars != 2)
        return fail ("the second open should have written both takes, each with its sidecar, from one download each");
    if (again != 0 || takeFiles().size() != 2)
        return fail ("the third open downloaded or wrote takes again");
    std::cout << "cloud session: all checks passed" << std::endl;
    return 0;
}

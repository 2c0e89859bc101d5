// The other side of voice chat, for end-to-end runs on loopback: runs the stand-in's TCP voice room,
// joins it as the artist, publishes a "voice" track (a generated tone, or a WAV file), and records
// what the producer publishes.
//
//   quenwick-voice-peer READY_FILE [--tone HZ] [--wav FILE] [--record FILE.wav]
//
// Writes "QUENWICK_FAKE_VOICE_URL=standin+tcp://127.0.0.1:PORT" to READY_FILE once the room listens
// (the stand-in's own loopback framing, platform/VoiceRoomWire.h, not WebSocket). The room
// knows two tokens: "producer-room-token" (the producer) and "artist-room-token" (this peer). On
// SIGTERM or SIGINT prints what it heard from the producer.

#include "platform/VoiceRoom.h"
#include "tests/fakes/FakeVoiceRoomServer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <csignal>
#include <iostream>
#include <thread>

namespace
{
// The signal handler does nothing but set this flag. The sending loop in main() checks it once per
// 10 ms frame, so leaving the room, printing and writing the WAV file all happen in ordinary code.
std::atomic<bool> stopRequested { false };
void requestStop (int) { stopRequested = true; }

/** What arrived on one of the producer's tracks. */
struct Heard
{
    // add() runs from the room's audio callbacks and print() from main(). Both hold this lock, so
    // a summary never mixes the counts of a half-added frame.
    std::mutex lock;
    int frames = 0;
    double sumSquares = 0.0;
    int64_t samples = 0, risingCrossings = 0;
    // Kept from one frame to the next, so a crossing that falls between two frames is still
    // counted.
    float last = 0.0f;
    std::vector<float> recording;

    void add (const qw::voiceroom::AudioFrame& f)
    {
        if (! f.isWellFormed())
            return;
        std::lock_guard<std::mutex> g (lock);
        ++frames;
        for (int i = 0; i < f.samplesPerChannel(); ++i)
        {
            // Only the first channel is measured: with two channels the indices are 0, 2, 4 and so
            // on. Dividing by 32768 maps -32768 to exactly -1.0.
            const float v = (float) f.data()[(size_t) (i * f.numChannels())] / 32768.0f;
            sumSquares += (double) v * v;
            // A tone crosses zero upwards once per cycle, which is what print() turns into a
            // frequency. Zero counts as positive, so -0.1, 0.0, 0.1 is one crossing, not two.
            risingCrossings += (last < 0.0f && v >= 0.0f) ? 1 : 0;
            last = v;
            ++samples;
            // The recording stops growing at 10 minutes of 48 kHz audio (28,800,000 samples),
            // while the level and pitch counts go on.
            if (recording.size() < 48000u * 600u)
                recording.push_back (v);
        }
    }

    void print (const char* what)
    {
        std::lock_guard<std::mutex> g (lock);
        // A sine of amplitude 0.25 has an RMS of about 0.177 and prints as -15.1 dBFS. The 1.0e-9
        // floor below makes pure silence print as -180 dBFS instead of minus infinity.
        const double rms = samples > 0 ? std::sqrt (sumSquares / (double) samples) : 0.0;
        std::cout << "peer: " << frames << " " << what << " frame(s) from the producer";
        if (samples > 0)
            std::cout << ", level " << juce::String (20.0 * std::log10 (std::max (rms, 1.0e-9)), 1) << " dBFS, about "
                      << juce::roundToInt ((double) risingCrossings * 48000.0 / (double) samples) << " Hz";
        std::cout << "\n";
    }
};

// Returns an empty vector for a file with no WAV reader, another sample rate or more than 10
// minutes of audio. A WAV file without samples comes back empty too, so main() needs a single
// check.
std::vector<float> loadWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr || reader->sampleRate != 48000.0 || reader->lengthInSamples > 48000 * 600)
        return {};
    juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples);
    // Reads the left channel only, so a stereo file is sent as its left side and not as a mix.
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, false);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

void saveWav (const juce::File& file, const std::vector<float>& samples)
{
    // A JUCE file output stream appends to a file that exists, so an old recording has to go
    // first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), 48000.0, 1, 16, {}, 0));
    if (writer == nullptr)
        return;
    const float* channel = samples.data();
    writer->writeFromFloatArrays (&channel, 1, (int) samples.size());
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: quenwick-voice-peer READY_FILE [--tone HZ] [--wav FILE] [--record FILE.wav]\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::signal (SIGPIPE, SIG_IGN);
    double toneHz = 330.0;
    juce::File wavIn, recordTo;
    // Flags are read in pairs with their values. A last flag without a value is ignored, and an
    // unknown flag is skipped together with its value.
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i];
        if (flag == "--tone")
            toneHz = juce::jlimit (20.0, 20000.0, std::atof (argv[i + 1]));
        else if (flag == "--wav")
            wavIn = juce::File::getCurrentWorkingDirectory().getChildFile (argv[i + 1]);
        else if (flag == "--record")
            recordTo = juce::File::getCurrentWorkingDirectory().getChildFile (argv[i + 1]);
    }
    std::vector<float> voice;
    if (wavIn != juce::File())
    {
        voice = loadWav (wavIn);
        if (voice.empty())
        {
            std::cerr << "peer: " << wavIn.getFullPathName() << " is not a 48 kHz WAV file of at most 10 minutes\n";
            return 1;
        }
    }

    qw::test::FakeVoiceRoomServer server (std::map<std::string, std::string> {
        { "producer-room-token", "producer" }, { "artist-room-token", "artist" } });
    // Installed before READY_FILE is written, so a script that stops the peer as soon as the file
    // appears still gets the report.
    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    qw::voiceroom::loadLibrary();
    qw::voiceroom::initialize (3);
    Heard music, producerVoice;
    bool producerSeen = false;
    {
        qw::voiceroom::Room room;
        // Registered before connect(), so the callbacks are in place before any frame can come in.
        // They hold references to `music` and `producerVoice`, which therefore must be declared
        // outside the room's scope.
        room.setOnAudioFrameCallback ("producer", "music", [&] (const auto& f) { music.add (f); }, {});
        room.setOnAudioFrameCallback ("producer", "voice", [&] (const auto& f) { producerVoice.add (f); }, {});
        if (! room.connect (server.url(), "artist-room-token", {}))
        {
            std::cerr << "peer: could not join its own room\n";
            return 1;
        }
        auto source = std::make_shared<qw::voiceroom::AudioSource> (48000, 1, 0);
        room.localParticipant().lock()->publishTrack (qw::voiceroom::LocalAudioTrack::createLocalAudioTrack ("voice", source), {});
        std::cout << "peer: joined as the artist, sending " << (voice.empty() ? juce::String (toneHz) + " Hz" : wavIn.getFileName())
                  << std::endl;
        // Written only after the join and the publishing of the track, so whoever waits for this
        // file finds the artist already in the room.
        juce::File (juce::String (argv[1])).replaceWithText ("QUENWICK_FAKE_VOICE_URL=" + juce::String (server.url()) + "\n", false, false, "\n");

        // The deadline moves on by exactly 10 ms per frame whatever the loop itself took, so a
        // late round shortens the next wait and the error does not add up.
        auto next = juce::Time::getMillisecondCounterHiRes();
        int64_t at = 0;
        while (! stopRequested)
        {
            std::vector<int16_t> frame (480);
            for (auto& s : frame)
            {
                // `at` counts samples across frames, which keeps the tone free of clicks at frame
                // borders and makes a WAV file loop: with 1000 samples, sample 1000 is sample 0
                // again.
                const float v = voice.empty() ? 0.25f * (float) std::sin (2.0 * M_PI * toneHz * (double) at / 48000.0)
                                              : voice[(size_t) (at % (int64_t) voice.size())];
                s = (int16_t) juce::jlimit (-32768.0f, 32767.0f, v * 32767.0f);
                ++at;
            }
            // A frame that cannot be handed over is dropped, and the loop keeps its pace with the
            // next one.
            try
            {
                source->captureFrame (qw::voiceroom::AudioFrame (std::move (frame), 48000, 1, 480), 20);
            }
            catch (const std::exception&)
            {
            }
            // The pointer expires again if the producer leaves, so the first sighting is
            // remembered for the report.
            producerSeen = producerSeen || ! room.remoteParticipant ("producer").expired();
            next += 10.0;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 1.0)
                std::this_thread::sleep_for (std::chrono::milliseconds ((int) wait));
        }
        // The callbacks are removed and the room is closed and destroyed before shutdown() and
        // before the results are read.
        room.clearOnAudioFrameCallback ("producer", "music");
        room.clearOnAudioFrameCallback ("producer", "voice");
        room.disconnect (1);
    }
    qw::voiceroom::shutdown();

    std::cout << "peer: the producer " << (producerSeen ? "joined" : "never joined") << " the room\n";
    music.print ("music");
    producerVoice.print ("voice");
    if (recordTo != juce::File())
        saveWav (recordTo, music.recording);
    return 0;
}

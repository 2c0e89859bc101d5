// The maker's service, the relay and the artist's app, faked on loopback for a headless session:
//
//   quenwick-fakes READY_FILE
//
// Seeds the settings file (in $XDG_CONFIG_HOME) with an account token, starts the fake API server,
// the fake relay with an artist who joins with the room's code and the fake DAW script, writes
// "QUENWICK_SERVICE_URL=... QUENWICK_RELAY_URL=... QUENWICK_DAW_PORT=..." to READY_FILE, and on
// SIGTERM or SIGINT prints what the relay, the artist and the DAW script saw.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/fakes/ArtistBeatDecoder.h"
#include "tests/fakes/FakeApiServer.h"
#include "tests/fakes/FakeDawScript.h"
#include "tests/fakes/FakeRelay.h"
#include "tests/fakes/FakeRelayUdp.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

namespace
{
std::atomic<bool> stopRequested { false };

void requestStop (int) { stopRequested = true; }

void report (qw::test::FakeRelay& relay, qw::test::FakeRelayUdp& relayUdp, qw::test::FakeArtistUdp& artistUdp,
             qw::test::FakeApiServer& api, qw::test::FakeDawScript& daw)
{
    std::cout << "daw script: " << daw.received (true).size() - daw.received().size() << " hello(s)";
    for (const auto& command : daw.received())
        std::cout << "; " << command;
    std::cout << "\n";

    const auto log = relay.log();
    std::cout << "relay: " << log.hellos.size() << " hello(s)";
    if (! log.hellos.empty())
        std::cout << ", room " << log.hellos.front()["room"].toString() << ", role "
                  << log.hellos.front()["role"].toString()
                  << (log.hellos.front().hasProperty ("token") ? ", with the account token" : "");
    std::cout << "; " << log.voiceRequests << " voice request(s), " << log.stats.size() << " statistics report(s)\n";

    std::cout << "artist: received";
    for (size_t i = 0; i < log.artistTags.size() && i < 5; ++i)
        std::cout << " " << log.artistTags[i];
    std::cout << " first\n";

    std::map<std::string, int> counts;
    std::map<std::string, size_t> bytes;
    for (size_t i = 0; i < log.artistTags.size(); ++i)
    {
        ++counts[log.artistTags[i]];
        bytes[log.artistTags[i]] += log.artistBinaries[i].getSize();
    }
    for (auto& [tag, n] : counts)
        std::cout << "artist: " << n << " x " << tag << " (" << bytes[tag] << " bytes)\n";
    // The beat as the artist's app decodes it: what came over the relay's UDP, then the relay socket.
    qw::test::ArtistBeatDecoder overUdp, overRelay;
    for (auto& message : artistUdp.messages())
        overUdp.add (message);
    for (size_t i = 0; i < log.artistTags.size(); ++i)
        if (log.artistTags[i] == "RSPO" || log.artistTags[i] == "RSPF" || log.artistTags[i] == "RSBE")
            overRelay.add (log.artistBinaries[i]);

    auto describe = [] (const char* path, const qw::test::ArtistBeatDecoder& d) {
        std::cout << "beat over " << path << ": " << d.opusPieces << " Opus and " << d.flacPieces << " FLAC piece(s), "
                  << d.beatEnds << " beat end(s), " << juce::String ((double) d.left.size() / 48000.0, 2)
                  << " s decoded, " << d.errors << " error(s)\n";
    };
    describe ("the relay's UDP", overUdp);
    describe ("the relay socket", overRelay);
    // Each beat stream over the UDP path: complete when its "RSBE" came after the final message of
    // its Opus stream.
    for (size_t i = 0; i < overUdp.streams.size(); ++i)
    {
        const auto& s = overUdp.streams[i];
        std::cout << "beat stream " << i + 1 << " over the relay's UDP: " << s.headerSamples << " samples, "
                  << juce::String ((double) s.decodedSamples / 48000.0, 2) << " s decoded, "
                  << (s.complete() ? "complete" : s.ended ? "ended without its final message" : "not ended") << "\n";
    }
    std::cout << "relay UDP endpoint: " << relayUdp.keepalives() << " keepalive(s), " << relayUdp.chunkCount()
              << " chunk(s)\n";
    std::cout << "service: " << api.requests().size() << " API request(s)\n";
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: quenwick-fakes READY_FILE\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    std::signal (SIGPIPE, SIG_IGN); // a peer that hung up is a failed write, not a signal

    {
        qw::settingsFileLocation().getParentDirectory().createDirectory();
        juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
        settings.setValue ("accountToken", "session-token");
        settings.setValue ("producerName", "Headless Producer");
        if (! settings.save())
        {
            std::cerr << "could not write " << qw::settingsFileLocation().getFullPathName() << "\n";
            return 1;
        }
    }

    qw::test::FakeApiServer api;
    qw::test::FakeApiServer::Reply me;
    me.body = R"({"email": "producer@example.com", "plan": "studio", "seconds_left": 36000})";
    api.script ("/api/me", me);

    // The relay's UDP endpoint forwards the beat's chunks to the artist's UDP socket.
    qw::test::FakeArtistUdp artistUdp ({ 1, 2, 3, 4, 5, 6, 7, 8 }, true);
    qw::test::FakeRelayUdp relayUdp (true);
    relayUdp.forwardChunksTo (artistUdp.port());

    qw::test::FakeRelay::Options options;
    options.udpIp = "127.0.0.1";
    options.udpPort = relayUdp.port();
    options.artistOnRelayUdp = true;
    // The voice room the relay offers, when a voice peer runs one (tools/VoicePeer.cpp).
    if (const char* voiceUrl = std::getenv ("QUENWICK_FAKE_VOICE_URL"))
        options.voiceUrl = voiceUrl;
    qw::test::FakeRelay relay (options);

    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    // The DAW script on a free port, silent until the artist's first take has ended.
    qw::test::FakeDawScript daw (0);

    const juce::File ready { juce::String (argv[1]) };
    ready.replaceWithText ("QUENWICK_SERVICE_URL=" + juce::String (api.baseUrl()) + "\nQUENWICK_RELAY_URL=" + relay.url()
                           + "\nQUENWICK_DAW_PORT=" + juce::String (daw.port()) + "\n");

    // The artist records to the beat as it arrives: every piece of the beat comes back as a take
    // piece at the same position, carrying a 660 Hz tone, so the producer hears the artist. Take 1
    // ends after two seconds of audio and take 2 goes on; a second after take 1 ends, the DAW script
    // starts answering with its state five times a second.
    size_t beatPiecesSeen = 0;
    int32_t seq = 0, take = 1;
    double phase = 0.0, recordedSeconds = 0.0;
    uint32_t takeOneEnded = 0, lastState = 0;
    const auto dawState = qw::test::FakeDawScript::state (true, 2.0, 8.0, 4.0, "Headless Song",
                                                          { { 0, "Beat", 0x3366FF, false, false, 0.8 },
                                                            { 1, "Vocal", 0xFF0000, false, true, 0.5 } });
    while (! stopRequested)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        daw.poll();
        const auto now = juce::Time::getMillisecondCounter();
        if (takeOneEnded != 0 && now - takeOneEnded > 1000 && now - lastState >= 200)
        {
            daw.send (dawState);
            lastState = now;
        }
        if (take == 1 && recordedSeconds >= 2.0)
        {
            relay.sendFromArtist (qw::test::FakeArtist::envelope (1, seq++, qw::test::FakeArtist::takeEnd (1)));
            take = 2;
            seq = 0;
            takeOneEnded = juce::jmax<uint32_t> (1, now);
        }
        const auto messages = artistUdp.messages();
        for (; beatPiecesSeen < messages.size(); ++beatPiecesSeen)
        {
            const auto& message = messages[beatPiecesSeen];
            auto at = qw::test::FakeArtist::readPieceHeader (message);
            if (! at || at->samples <= 0 || at->samples > 48000 || ! (at->sampleRate > 0.0))
                continue;
            std::vector<float> tone ((size_t) at->samples);
            for (auto& v : tone)
            {
                v = (float) (0.25 * std::sin (phase));
                phase += 2.0 * juce::MathConstants<double>::pi * 660.0 / at->sampleRate;
            }
            at->take = take;
            relay.sendFromArtist (qw::test::FakeArtist::takePiece (take, seq++, *at, tone));
            recordedSeconds += at->samples / at->sampleRate;
        }
    }

    daw.poll (100);
    report (relay, relayUdp, artistUdp, api, daw);
    return 0;
}

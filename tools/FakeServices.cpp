// The maker's service, the relay and the artist's app, faked on loopback for a headless session:
//
//   quenwick-fakes READY_FILE
//
// Seeds the settings file (in $XDG_CONFIG_HOME) with an account token, starts the fake API server and
// the fake relay with an artist who joins with the room's code, writes
// "QUENWICK_SERVICE_URL=... QUENWICK_RELAY_URL=..." to READY_FILE, and on SIGTERM or SIGINT prints what
// the relay and the artist saw.

#include "core/ProducerProcessor.h"
#include "core/UserFolders.h"
#include "tests/fakes/FakeApiServer.h"
#include "tests/fakes/FakeRelay.h"

#include <csignal>
#include <iostream>
#include <map>
#include <thread>

namespace
{
std::atomic<bool> stopRequested { false };

void requestStop (int) { stopRequested = true; }

void report (qw::test::FakeRelay& relay, qw::test::FakeApiServer& api)
{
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

    qw::test::FakeRelay relay;

    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    const juce::File ready { juce::String (argv[1]) };
    ready.replaceWithText ("QUENWICK_SERVICE_URL=" + juce::String (api.baseUrl()) + "\nQUENWICK_RELAY_URL=" + relay.url() + "\n");

    while (! stopRequested)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    report (relay, api);
    return 0;
}

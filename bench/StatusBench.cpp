// The status snapshot that every open editor polls 15 times a second, on a busy processor (20
// artists, 50 takes, 10 cloud sessions), against copying a finished snapshot of the same size.
#include "core/ProducerProcessor.h"
#include "tests/StatusTestAccess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{

using Access = StatusTestAccess;

/** A processor signed in to nowhere, with a full session's worth of lists. */
struct BusyProcessor
{
    BusyProcessor()
    {
        // Both variables are set before the processor is constructed, so whatever it reads from
        // then on points at the loopback address. The last argument overwrites a value already in
        // the environment.
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        setenv ("QUENWICK_SERVICE_URL", "http://127.0.0.1:9", 1);
        processor = std::make_unique<ProducerProcessor> (clock);
        auto& p = *processor;
        Access::stopTimer (p);
        // A fixed list of three names stands in for a real device scan, so the result does not
        // depend on the machine.
        Access::scanner (p, [] { return Access::Scan { juce::StringArray ({ "Built-in", "USB Mic", "Headset" }), 0 }; });
        p.getAccount().storeToken ("bench-token");

        std::vector<qw::ArtistEntry> artists;
        // Ids run from 1 to 20, and the last field is true for every third entry from the first: 7
        // of the 20.
        for (int i = 0; i < 20; ++i)
            artists.push_back ({ i + 1, "Artist number " + juce::String (i + 1), i, i % 3 == 0 });
        Access::artists (p, std::move (artists));

        std::vector<qw::TakeEntry> takes;
        std::map<int, std::vector<int>> cutOuts;
        for (int t = 1; t <= 50; ++t)
        {
            // Take 1 gets 8 and 15, take 2 gets 16 and 23, and take 50 gets 400 and 407, so
            // neighbours never overlap. Only take 50 has its flag set. The two cut-outs lie
            // between a take's own numbers: 9 and 11 for take 1.
            takes.push_back ({ t, t * 8, t * 8 + 7, t == 50, {}, "Artist number 1" });
            cutOuts[t] = { t * 8 + 1, t * 8 + 3 };
        }
        Access::takes (p, std::move (takes), std::move (cutOuts));

        auto& links = Access::links (p);
        const double now = (double) juce::Time::currentTimeMillis() / 1000.0;
        juce::StringArray savedLines;
        for (int i = 0; i < 10; ++i)
        {
            // Ids are 100 to 109. The times are in seconds and one day apart, from now for the
            // first link to nine days ahead for the last.
            qw::BeatLinks::Link link { 100 + i, "ABCDEFG" + juce::String (i), "Beat " + juce::String (i), 90.0,
                                       now + 86400.0 * i, {} };
            for (int t = 0; t < 5; ++t)
            {
                link.takes.add ("take" + juce::String (t));
                // Takes 0, 2 and 4 of each link get a saved line such as "T100/take0", which makes
                // 30 lines for 50 takes.
                if (t % 2 == 0)
                    savedLines.add ("T" + juce::String (link.id) + "/take" + juce::String (t));
            }
            links.links.push_back (link);
        }
        links.restore (savedLines.joinIntoString ("\n"));
    }

    ~BusyProcessor()
    {
        // The token stored by the constructor is dropped first, while the processor that owns the
        // account still exists. The variables go last, so they stay set through the processor's
        // destruction.
        processor->getAccount().signOutLocally();
        processor.reset();
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
    }

    // Declared before the processor, which is constructed with it, so that the clock is created
    // first and destroyed last.
    qw::ManualClock clock;
    std::unique_ptr<ProducerProcessor> processor;
};

void copySnapshot (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    BusyProcessor busy;
    const auto snapshot = busy.processor->getStatus();
    for (auto _ : state)
    {
        // The copy dies at the end of each pass, so freeing its lists is timed too, as it is in
        // buildSnapshot.
        auto copy = snapshot;
        benchmark::DoNotOptimize (copy);
    }
}

void buildSnapshot (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    BusyProcessor busy;
    const auto first = busy.processor->getStatus();
    // A snapshot with shorter lists would be cheaper to build and make the comparison meaningless,
    // so the run is reported as an error and the loop is skipped.
    if (first.artists.size() != 20 || first.takes.size() != 50 || first.links.size() != 10)
        state.SkipWithError ("the processor is not as busy as it should be");
    for (auto _ : state)
    {
        auto snapshot = busy.processor->getStatus();
        benchmark::DoNotOptimize (snapshot);
    }
}

} // namespace

BENCHMARK (copySnapshot)->Name ("statusSnapshot/baseline");
BENCHMARK (buildSnapshot)->Name ("statusSnapshot/getStatus");

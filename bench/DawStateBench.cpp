// One DAW state datagram read with an ordinary set name against the same datagram with a 64,000-
// character one: reading the name stops at what it keeps, so the long one should cost little more
// than the JSON parser's pass over it.
#include "returns/DawLink.h"

#include <benchmark/benchmark.h>

namespace
{

std::string datagramWithSetName (const std::string& setName)
{
    std::string tracks;
    for (int i = 0; i < 16; ++i)
        tracks += (i > 0 ? "," : "") + std::string (R"({"i": )") + std::to_string (i)
                  + R"(, "name": "Track", "color": 16711680, "mute": false, "group": false, "level": 0.8})";
    return R"({"playing": true, "pos": 12.5, "loop": [8, 4], "set": ")" + setName + R"(", "tracks": [)" + tracks + "]}";
}

void readDatagram (benchmark::State& state, const std::string& datagram)
{
    for (auto _ : state)
    {
        auto parsed = qw::parseDawState (datagram.data(), datagram.size());
        benchmark::DoNotOptimize (parsed);
    }
    state.SetBytesProcessed (state.iterations() * (int64_t) datagram.size());
}

void shortSetName (benchmark::State& state) { readDatagram (state, datagramWithSetName ("Song")); }

void longSetName (benchmark::State& state)
{
    std::string name;
    while (name.size() < 64000)
        name += "Song ";
    readDatagram (state, datagramWithSetName (name));
}

} // namespace

BENCHMARK (shortSetName)->Name ("dawState/baseline");
BENCHMARK (longSetName)->Name ("dawState/setName64000");

// The beat link's datagram throughput to a loopback fake relay against bare socket writes of the
// same datagrams, and the cost of one resend request for 361 seq numbers against 361 bare writes.
#include "beat/BeatUdpSender.h"
#include "tests/fakes/FakeRelayUdp.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace
{
const uint8_t linkIdBytes[] = { 1, 2, 3, 4, 5, 6, 7, 8 };

// Datagrams sent before each wait for the relay to catch up.
constexpr size_t burst = 32;

/** Waits (on the real clock, at most a second) for the fake relay to have read `expected` chunks:
    the next burst goes out only when the last one has arrived, so the rate is one kept without loss. */
size_t waitForChunks (const qw::test::FakeRelayUdp& relay, size_t expected)
{
    // The count returned may be below `expected` after the timeout; callers report the difference
    // as lost.
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    while (relay.chunkCount() < expected && juce::Time::getMillisecondCounter() < end)
        std::this_thread::yield();
    return relay.chunkCount();
}

void bareWrites (benchmark::State& state)
{
    const auto size = (size_t) state.range (0);
    qw::test::FakeRelayUdp relay { true };
    juce::DatagramSocket socket;
    // Port 0 lets the system pick a free local port.
    socket.bindToPort (0);
    std::vector<uint8_t> chunk (qw::UdpDatagram::chunkHeaderSize + size, 0x5A);
    // The header is written once and every datagram repeats it, so the loop times socket writes
    // without any framing work.
    qw::UdpDatagram::writeChunkHeader (chunk.data(), {}, 1, 0, 0, 0, 1);
    size_t sent = 0;
    for (auto _ : state)
    {
        for (size_t i = 0; i < burst; ++i)
            benchmark::DoNotOptimize (socket.write ("127.0.0.1", relay.port(), chunk.data(), (int) chunk.size()));
        sent += burst;
        // The total is cumulative, as is the relay's count: after three bursts this waits for 96.
        // The wait is timed, so the rate includes reception. A datagram that never arrives leaves
        // the count short for good, and every later wait then lasts the full second.
        waitForChunks (relay, sent);
    }
    state.SetItemsProcessed ((int64_t) sent);
    state.counters["lost"] = (double) (sent - waitForChunks (relay, sent));
}

void senderChunks (benchmark::State& state)
{
    const auto size = (size_t) state.range (0);
    qw::test::FakeRelayUdp relay { true };
    relay.setReplies (qw::test::FakeRelayUdp::Replies::drop);
    qw::BeatUdpSender sender;
    sender.start ("127.0.0.1", relay.port(), juce::MemoryBlock (linkIdBytes, sizeof linkIdBytes));
    const std::vector<uint8_t> message (size, 0x5A);
    for (auto _ : state)
    {
        for (size_t i = 0; i < burst; ++i)
            benchmark::DoNotOptimize (sender.send (message.data(), message.size(), false));
        // The target is the sender's own count of datagrams sent, not the number of calls to send.
        waitForChunks (relay, (size_t) sender.udpSent.load());
    }
    // Read before the sender is stopped, then used for the rate and the loss alike.
    const auto sent = (size_t) sender.udpSent.load();
    sender.stop();
    state.SetItemsProcessed ((int64_t) sent);
    state.counters["lost"] = (double) (sent - waitForChunks (relay, sent));
    state.counters["chunksPerSecond"] = benchmark::Counter ((double) sent, benchmark::Counter::kIsRate);
}

void bareResendWrites (benchmark::State& state)
{
    // Nothing waits for the relay in this loop, so only the cost of the 361 write calls is
    // measured.
    qw::test::FakeRelayUdp relay { true };
    juce::DatagramSocket socket;
    socket.bindToPort (0);
    std::vector<uint8_t> chunk (qw::UdpDatagram::maxChunkSize, 0x5A);
    for (auto _ : state)
        for (int i = 0; i < 361; ++i)
            benchmark::DoNotOptimize (socket.write ("127.0.0.1", relay.port(), chunk.data(), (int) chunk.size()));
}

void senderResendRequest (benchmark::State& state)
{
    qw::test::FakeRelayUdp relay { true };
    relay.setReplies (qw::test::FakeRelayUdp::Replies::drop);
    qw::ManualClock clock;
    // The sender is driven by its caller and its manual clock is never advanced during the run.
    qw::BeatUdpSender sender (clock, qw::UdpLink::Drive::byCaller);
    sender.start ("127.0.0.1", relay.port(), juce::MemoryBlock (linkIdBytes, sizeof linkIdBytes));
    const std::vector<uint8_t> message (qw::UdpDatagram::maxPayload, 0x5A);
    // These sends happen before timing starts and give the sender a history of 2048 messages to
    // resend from.
    for (int i = 0; i < 2048; ++i)
        sender.send (message.data(), message.size(), false);
    std::vector<uint32_t> seqs;
    // Runs down in steps of 5 from 2047 to 2047 - 5 * 360 = 247, so no two requested numbers are
    // adjacent and none falls below zero.
    for (uint32_t s = 0; s < 361; ++s)
        seqs.push_back (2047 - 5 * s);
    const auto request = qw::UdpDatagram::makeResendRequest ({}, sender.currentStreamId(), seqs);
    // The request is built once and handed straight to the handler, so neither its encoding nor
    // its trip over a socket is timed.
    for (auto _ : state)
        benchmark::DoNotOptimize (sender.handleResendRequest (request.data(), request.size()));
    // A value of 361 means every requested number was resent each time; a lower one means less
    // work was done than in the baseline.
    state.counters["resentPerRequest"] = (double) sender.udpResent.load() / (double) state.iterations();
}

} // namespace

// Wall time is used because part of the work is waiting for the relay, which CPU time of this
// thread would not show properly.
BENCHMARK (bareWrites)->Name ("udpChunks/baseline")->Arg (1200)->UseRealTime();
BENCHMARK (senderChunks)->Name ("udpChunks/sender")->Arg (1200)->UseRealTime();
BENCHMARK (bareResendWrites)->Name ("udpResend361/baseline/361")->UseRealTime();
BENCHMARK (senderResendRequest)->Name ("udpResend361/sender/361")->UseRealTime();

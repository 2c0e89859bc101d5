/*
 * Pushes audio blocks into the capture queue as the audio side does and drains them as the sender
 * side does, first on one thread and then on two. A push cuts its block into slots of the prepared
 * capacity, each with its own timeline position, and may store only part of it when the queue
 * fills. The tests compare the drained slots sample by sample with what went in. The last test
 * runs the sender's worker thread on its own.
 */
#include "beat/CaptureFifo.h"
#include "beat/SenderThread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace
{

struct Seen
{
    qw::PlayPosition position;
    int numSamples;
    std::vector<float> first;
};

// Copies the position and the first channel of each slot, because the block is only lent to the
// callback and the tests look at it after drain has returned.
std::vector<Seen> drainAll (qw::CaptureFifo& fifo)
{
    std::vector<Seen> seen;
    fifo.drain ([&] (const qw::CaptureBlock& b) {
        seen.push_back ({ b.position, b.numSamples,
                          std::vector<float> (b.audio.getReadPointer (0), b.audio.getReadPointer (0) + b.numSamples) });
    });
    return seen;
}

TEST (CaptureFifo, SplitsALongBlockWithPositionsAdvanced)
{
    qw::CaptureFifo fifo;
    fifo.setSampleRate (48000.0);
    // 16 slots of 2 channels and 512 samples each, enough for the four slots this block needs.
    fifo.prepare (16, 2, 512);

    std::vector<float> left (2000), right (2000);
    for (int i = 0; i < 2000; ++i)
        left[(size_t) i] = (float) i, right[(size_t) i] = (float) -i;
    const float* channels[] = { left.data(), right.data() };
    ASSERT_TRUE (fifo.push ({ true, 1000, 3.0, 120.0, 4, 4 }, channels, 2, 0, 2000));

    const auto seen = drainAll (fifo);
    ASSERT_EQ (seen.size(), 4u);
    const int sizes[] = { 512, 512, 512, 464 };
    for (size_t s = 0; s < 4; ++s)
    {
        EXPECT_EQ (seen[s].numSamples, sizes[s]);
        EXPECT_EQ (seen[s].position.timeInSamples, 1000 + 512 * (int64_t) s);
        // The beat position moves with the samples: at 120 BPM and 48 kHz, 512 samples are about
        // 0.0213 quarter notes, so the second slot starts near 3.0213. The rate is the one given
        // to setSampleRate, as the position itself carries none.
        EXPECT_DOUBLE_EQ (seen[s].position.ppqPosition, 3.0 + 512.0 * (double) s * 120.0 / (48000.0 * 60.0));
        EXPECT_EQ (seen[s].first.front(), (float) (512 * s));
        EXPECT_TRUE (seen[s].position.isPlaying);
    }
}

TEST (CaptureFifo, StopMarkersMissingChannelsAndOffsets)
{
    qw::CaptureFifo fifo;
    fifo.prepare (8, 3, 64);
    std::vector<float> mono (100, 0.25f);
    // Marks the sample at the push's offset of 10; it must come out as sample 0.
    mono[10] = 0.75f;
    const float* channels[] = { mono.data() };

    ASSERT_TRUE (fifo.push ({ true, 0, 0.0, 120.0, 4, 4 }, channels, 1, 10, 20));
    // A stop marker has no samples and no channel pointers, yet it takes a slot, so it keeps its
    // place behind the audio that was pushed before it.
    ASSERT_TRUE (fifo.push ({ false, 20, 0.0, 120.0, 4, 4 }, nullptr, 0, 0, 0));

    int index = 0;
    fifo.drain ([&] (const qw::CaptureBlock& b) {
        if (index++ == 0)
        {
            EXPECT_EQ (b.numSamples, 20);
            EXPECT_EQ (b.audio.getSample (0, 0), 0.75f);
            EXPECT_EQ (b.audio.getSample (0, 1), 0.25f);
            // Only one channel was given, so the slot's other two must be silent rather than hold
            // what an earlier block left there.
            for (int c = 1; c < 3; ++c)
                for (int i = 0; i < 20; ++i)
                    EXPECT_EQ (b.audio.getSample (c, i), 0.0f);
        }
        else
        {
            EXPECT_FALSE (b.position.isPlaying);
            EXPECT_EQ (b.numSamples, 0);
        }
    });
    EXPECT_EQ (index, 2);
}

TEST (CaptureFifo, AFullQueueDropsAndRecovers)
{
    qw::CaptureFifo fifo;
    EXPECT_FALSE (fifo.push ({ true, 0, 0.0, 120.0, 4, 4 }, nullptr, 0, 0, 0)) << "nothing fits before prepare";

    fifo.prepare (4, 1, 64);
    std::vector<float> samples (200, 1.0f);
    const float* channels[] = { samples.data() };
    // Three slots can wait; a block of 200 needs four.
    EXPECT_FALSE (fifo.push ({ true, 0, 0.0, 120.0, 4, 4 }, channels, 1, 0, 200));
    // A push that returns false is not undone: 200 samples need slots of 64, 64, 64 and 8, and the
    // first three stay in the queue.
    EXPECT_EQ (fifo.getNumReady(), 3);
    EXPECT_FALSE (fifo.push ({ false, 0, 0.0, 120.0, 4, 4 }, nullptr, 0, 0, 0)) << "the stop marker is lost too";

    EXPECT_EQ (drainAll (fifo).size(), 3u);
    EXPECT_TRUE (fifo.push ({ true, 200, 0.0, 120.0, 4, 4 }, channels, 1, 0, 64));

    fifo.prepare (4, 1, 64);
    EXPECT_EQ (fifo.getNumReady(), 0) << "prepare empties the queue";
}

// One producer and one consumer on two threads: every slot that arrives holds exactly the samples
// of its position, slots arrive in timeline order, and every sample not dropped arrives. Seeded.
// The peak that the push takes while copying must be the peak of every given sample, whether the
// samples were copied or not (a full queue, channels the slots do not hold).
TEST (CaptureFifo, ThePeakCoversEveryGivenSample)
{
    struct Case
    {
        const char* name;
        int slots, slotChannels, capacity;
        int channels, offset, samples;
        int loudChannel, loudIndex; // where the one loud sample sits, relative to the offset
        bool stored;
    };
    const Case cases[] = {
        { "fits one slot, loud in the SIMD body", 8, 2, 512, 2, 0, 512, 1, 100, true },
        { "fits one slot, loud in the scalar tail", 8, 2, 512, 2, 0, 509, 0, 507, true },
        { "length under one vector", 8, 2, 512, 2, 0, 3, 1, 2, true },
        { "split over slots, loud in the last slot", 8, 2, 100, 2, 0, 350, 0, 333, true },
        { "with an offset into the host's buffer", 8, 2, 512, 2, 37, 200, 1, 199, true },
        { "queue full: loud in the part not copied", 3, 2, 100, 2, 0, 350, 1, 290, false },
        { "a channel the slots do not hold", 8, 2, 512, 3, 0, 256, 2, 17, true },
    };
    for (const auto& c : cases)
    {
        qw::CaptureFifo fifo;
        // With 3 slots of 100 only two can wait, so in the "queue full" row the loud sample 290
        // belongs to the third part, which is never copied but must still count.
        fifo.prepare (c.slots, c.slotChannels, c.capacity);
        // Eight samples longer than the push reads, which leaves room for the loud sample just
        // past its end.
        std::vector<std::vector<float>> data ((size_t) c.channels, std::vector<float> ((size_t) (c.offset + c.samples + 8)));
        std::vector<const float*> channels;
        for (auto& d : data)
        {
            for (size_t i = 0; i < d.size(); ++i)
                d[i] = 0.25f * std::sin (0.3f * (float) i);
            channels.push_back (d.data());
        }
        // Loud samples just outside the given range must not count.
        data[0][(size_t) (c.offset + c.samples)] = 9.0f;
        if (c.offset > 0)
            data[0][(size_t) c.offset - 1] = 9.0f;
        // Negative, so the peak has to be taken from the absolute value. The other samples in
        // range stay within 0.25.
        data[(size_t) c.loudChannel][(size_t) (c.offset + c.loudIndex)] = -3.5f;

        // Starts at a value no peak can have, so a push that leaves it alone is noticed.
        float peak = -1.0f;
        EXPECT_EQ (fifo.push ({ true, 0, 0.0, 120.0, 4, 4 }, channels.data(), c.channels, c.offset, c.samples, &peak),
                   c.stored)
            << c.name;
        EXPECT_EQ (peak, 3.5f) << c.name;

        // And what was stored is the samples themselves.
        int at = 0;
        fifo.drain ([&] (const qw::CaptureBlock& b) {
            for (int ch = 0; ch < c.slotChannels; ++ch)
                for (int i = 0; i < b.numSamples; ++i)
                    ASSERT_EQ (b.audio.getSample (ch, i), ch < c.channels ? data[(size_t) ch][(size_t) (c.offset + at + i)] : 0.0f)
                        << c.name;
            // Carries the offset from slot to slot, so that a split block is compared as one run.
            at += b.numSamples;
        });
    }
}

TEST (CaptureFifo, ProducerAndConsumerThreadsKeepOrder)
{
    const unsigned seed = 20261221;
    std::mt19937 random (seed);
    qw::CaptureFifo fifo;
    fifo.prepare (8, 1, 32);

    std::atomic<bool> done { false };
    std::atomic<bool> corrupt { false };
    // Plain variables: the consumer alone writes them, and the main thread reads them only after
    // join.
    int64_t lastTime = -1, receivedSamples = 0;
    std::thread consumer ([&] {
        auto check = [&] (const qw::CaptureBlock& b) {
            // Slots may be lost when the queue is full, so gaps in time are fine, but time must
            // rise strictly.
            if (b.position.timeInSamples <= lastTime)
                corrupt = true;
            lastTime = b.position.timeInSamples;
            // Each sample's value follows from its place on the timeline, so the consumer can
            // check it without seeing the source. The remainder keeps values below a million,
            // where a float holds every whole number exactly.
            for (int i = 0; i < b.numSamples; ++i)
                if (b.audio.getSample (0, i) != (float) ((b.position.timeInSamples + i) % 1000000))
                    corrupt = true;
            receivedSamples += b.numSamples;
        };
        while (! done.load())
            fifo.drain (check);
        // Picks up what was pushed between the loop's last drain and the moment done was set.
        fifo.drain (check);
    });

    std::vector<float> source (100);
    int64_t time = 0, droppedSamples = 0;
    for (int b = 0; b < 20000; ++b)
    {
        // 1 to 99 samples, so a block takes between one and four slots of 32.
        const int n = 1 + (int) (random() % 99);
        for (int i = 0; i < n; ++i)
            source[(size_t) i] = (float) ((time + i) % 1000000);
        const float* channels[] = { source.data() };
        if (! fifo.push ({ true, time, 0.0, 120.0, 4, 4 }, channels, 1, 0, n))
            droppedSamples += n; // an upper bound: part of the block may have gone in
        // Time moves on after a refused push too, as a host's timeline would.
        time += n;
    }
    done = true;
    consumer.join();

    EXPECT_FALSE (corrupt.load()) << "seed " << seed;
    // Since the drop count can be too high but not too low, this is a lower bound. Samples that
    // arrived from a refused block push the sum above it.
    EXPECT_GE (receivedSamples, time - droppedSamples) << "seed " << seed;
    EXPECT_LE (receivedSamples, time) << "seed " << seed;
}

TEST (SenderThread, RunsItsJobUntilStopped)
{
    std::atomic<int> runs { 0 };
    SenderThread thread ([&] { runs.fetch_add (1); });
    EXPECT_EQ (thread.getThreadName(), juce::String ("Quenwick sender"));
    thread.startThread();
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return runs.load() >= 3; }));
    EXPECT_TRUE (thread.stopThread (2000));
    // Read after stopThread has returned true, so no run can still be under way and a later change
    // would mean that the job ran again.
    const int after = runs.load();
    qw::test::pumpFor (20);
    EXPECT_EQ (runs.load(), after);
}

} // namespace

/*
 * Feeds made-up timeline blocks to a PieceCutter and checks the pieces that come out. CutterRig
 * turns a position into a block, passes it in and logs pieces and breaks in the order they happen,
 * so tests can compare both content and sequence. Pieces must end at quarter-note lines or at a 20
 * ms cap, a stop or a jump must flush what is held, and no position, however odd, may lose
 * samples. Samples still held at the end of a run appear only after finishPiece, a stop or
 * endStream.
 */
#include "beat/PieceCutter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

// What the tests keep of a piece. firstValue is the first audio sample, which the rig sets to its
// timeline position, so comparing it with startSample shows whether audio and position still
// belong together.
struct Cut
{
    int64_t startSample;
    int samples;
    double startPpq;
    int bar;
    float firstValue;
};

/** Feeds blocks to a cutter as the capture queue would and records the pieces and breaks. */
struct CutterRig
{
    CutterRig (double rate, int channels = 1)
        : cutter (rate, channels, 1.0, [this] (qw::Piece&& p) {
              // Each piece goes into both logs: cuts holds its content, events its place among the
              // breaks.
              cuts.push_back ({ p.startSample, p.audio.getNumSamples(), p.startPpq, p.bar, p.audio.getSample (0, 0) });
              events.push_back ('p');
              // The take stays 0 even in pieces cut after a break, so a break by itself does not
              // start a new take.
              EXPECT_EQ (p.take, 0);
          })
    {
        cutter.onBreak = [this] { events.push_back ('b'); };
        // The cap is 20 ms: 960 samples at 48000 Hz and 882 at 44100. Rounding keeps a product
        // that falls just below a whole number from losing a sample.
        cutter.maxPieceSamples = (int) std::lround (rate * 0.02);
    }

    /** A played block whose sample values are their timeline positions. */
    void play (int64_t time, double ppq, int n, double bpm = 120.0, int num = 4, int den = 4)
    {
        qw::CaptureBlock block;
        block.position = { true, time, ppq, bpm, num, den };
        // An empty block still gets one sample of storage, so the channel pointer handed over is
        // valid while the sample count is 0.
        block.audio.setSize (1, juce::jmax (1, n));
        // A float holds whole numbers exactly up to 16,777,216, far above the positions used here,
        // so the later comparisons can be exact.
        for (int i = 0; i < n; ++i)
            block.audio.setSample (0, i, (float) (time + i));
        block.numSamples = n;
        cutter.addBlock (block, block.audio.getArrayOfReadPointers(), n);
    }

    // A default block without audio stands for a halted transport; the cutter answers with a break
    // if something was playing.
    void stop()
    {
        qw::CaptureBlock block;
        cutter.addBlock (block, nullptr, 0);
    }

    qw::PieceCutter cutter;
    std::vector<Cut> cuts;
    std::string events;
};

TEST (PieceCutter, WorkedExampleAt130Bpm)
{
    CutterRig rig (48000.0);
    // At 130 BPM a quarter lasts 48000 * 60 / 130 = 22153.85 samples, so the first sample at or
    // past the line is 22154. Twenty-three full pieces reach 22080, the next holds the remaining
    // 74, and a new one starts on the line.
    const double ppqPerSample = 130.0 / (48000.0 * 60.0);
    for (int64_t t = 0; t < 30000; t += 512)
        rig.play (t, (double) t * ppqPerSample, 512, 130.0);

    ASSERT_GE (rig.cuts.size(), 25u);
    for (size_t i = 0; i < 23; ++i)
        EXPECT_EQ (rig.cuts[i].samples, 960) << i;
    EXPECT_EQ (rig.cuts[23].samples, 74);
    EXPECT_EQ (rig.cuts[24].startSample, 22154);
    EXPECT_EQ (rig.cuts[24].samples, 960);
    EXPECT_EQ (rig.cuts[24].firstValue, 22154.0f);
}

// The pieces of a steady stream: contiguous, within the cap, never across a quarter-note line,
// and each line starts a piece at the first sample at or past it. The lines are found here by
// exact integer arithmetic over the tempo as a fraction, not by the cutter's formula.
struct SteadyCase
{
    double rate;
    int bpmNumerator, bpmDenominator; // tempo as a fraction
    int num, den;
    int blockSize;
    int64_t startSample;
};

TEST (PieceCutter, SteadyStreamsCutAtEveryLineAndCap)
{
    // Tempos such as 1000/7 have no exact double, so rounding in the positions is part of the
    // test. At 999 BPM the first line falls at sample 2883, which leaves a piece of 3 samples
    // after three full ones. Some streams start between lines, and block sizes lie both below and
    // above the cap.
    const SteadyCase cases[] = {
        { 48000.0, 120, 1, 4, 4, 512, 0 },        { 48000.0, 130, 1, 4, 4, 512, 0 },
        { 44100.0, 120, 1, 4, 4, 441, 0 },        { 44100.0, 137, 1, 7, 8, 256, 12345 },
        { 96000.0, 1747, 10, 3, 4, 1024, 96000 }, { 48000.0, 90, 1, 6, 8, 2000, 4800 },
        { 48000.0, 999, 1, 4, 4, 64, 0 },         { 88200.0, 1000, 7, 5, 4, 300, 7 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz " << c.bpmNumerator << "/" << c.bpmDenominator << " BPM "
                                         << c.num << "/" << c.den << " blocks " << c.blockSize);
        const double bpm = (double) c.bpmNumerator / c.bpmDenominator;
        const int64_t rate = (int64_t) c.rate;
        // Quarter q lies at sample q * 60 * rate * den / num, as a fraction.
        const int64_t lineNumerator = 60 * rate * c.bpmDenominator, lineDenominator = c.bpmNumerator;
        // Integer division rounded up, valid as q is never negative here. For 130 BPM and q = 1 it
        // gives (2880000 + 129) / 130 = 22154.
        auto firstSampleAtOrPast = [&] (int64_t q) { return (q * lineNumerator + lineDenominator - 1) / lineDenominator; };

        CutterRig rig (c.rate);
        const double ppqPerSample = bpm / (c.rate * 60.0);
        const int64_t total = (int64_t) (c.rate * 3);
        for (int64_t t = c.startSample; t < c.startSample + total; t += c.blockSize)
            rig.play (t, (double) t * ppqPerSample, c.blockSize, bpm, c.num, c.den);
        // Without this the last samples would stay inside the cutter and the total below would
        // fall short.
        rig.cutter.finishPiece();

        const int cap = (int) std::lround (c.rate * 0.02);
        int64_t expectedStart = c.startSample;
        int64_t nextLineQuarter = 0;
        // A line exactly on the first sample is skipped too, because the first piece begins there
        // and cannot end there.
        while (firstSampleAtOrPast (nextLineQuarter) <= c.startSample)
            ++nextLineQuarter;
        for (const auto& cut : rig.cuts)
        {
            ASSERT_EQ (cut.startSample, expectedStart);
            ASSERT_EQ (cut.firstValue, (float) cut.startSample);
            ASSERT_GE (cut.samples, 1);
            ASSERT_LE (cut.samples, cap);
            const int64_t line = firstSampleAtOrPast (nextLineQuarter);
            const int64_t end = cut.startSample + cut.samples;
            ASSERT_LE (end, line) << "crosses the line at " << line;
            // A piece may be shorter than the cap only if it ends at a line or is the last.
            // Reaching a line moves the expectation on to the next one, also when a full piece
            // happens to end there.
            const bool endsAtLine = end == line;
            if (! endsAtLine && &cut != &rig.cuts.back()) // the stream's end cuts the last one short
                ASSERT_EQ (cut.samples, cap);
            else
                ++nextLineQuarter;
            // The bar counts from 0 in quarters: 7/8 has 3.5 to the bar. The small addition keeps
            // a position computed as 3.4999999999 in bar 1, where it belongs.
            const double quartersPerBar = c.num * 4.0 / c.den;
            ASSERT_EQ (cut.bar, (int) std::floor (cut.startPpq / quartersPerBar + 1e-6));
            expectedStart = end;
        }
        // Blocks are fed whole, so the stream runs past three seconds: 144000 samples in blocks of
        // 512 take 282 blocks, or 144384 samples.
        EXPECT_EQ (expectedStart, c.startSample + ((total + c.blockSize - 1) / c.blockSize) * c.blockSize);
        EXPECT_EQ (rig.events.find ('b'), std::string::npos);
    }
}

// A quarter is 24000 samples, exactly 25 caps, so line and cap coincide and must cause one cut,
// not an extra empty piece. All 50 pieces arrive without finishPiece, since a full piece is sent
// at once.
TEST (PieceCutter, At120BpmEveryQuarterIsTwentyFivePiecesOf960)
{
    CutterRig rig (48000.0);
    for (int64_t t = 0; t < 48000; t += 480)
        rig.play (t, (double) t / 24000.0, 480);
    ASSERT_EQ (rig.cuts.size(), 50u);
    for (size_t i = 0; i < rig.cuts.size(); ++i)
    {
        EXPECT_EQ (rig.cuts[i].samples, 960);
        EXPECT_EQ (rig.cuts[i].startSample, (int64_t) i * 960);
    }
    EXPECT_EQ (rig.cuts[25].startPpq, 1.0);
}

TEST (PieceCutter, CapAt44100With441SampleBlocks)
{
    CutterRig rig (44100.0);
    std::vector<size_t> piecesAfterBlock;
    for (int64_t t = 0; t < 441 * 20; t += 441)
    {
        rig.play (t, (double) t * 2.0 / 44100.0, 441);
        piecesAfterBlock.push_back (rig.cuts.size());
    }
    // Two blocks of 441 fill a piece of 882, so the count rises with each second block: 0, 1, 1,
    // 2. The piece must come out during the block that fills it, not when the following one
    // arrives.
    for (size_t b = 0; b < piecesAfterBlock.size(); ++b)
        EXPECT_EQ (piecesAfterBlock[b], (b + 1) / 2) << b;
    for (const auto& cut : rig.cuts)
        EXPECT_EQ (cut.samples, 882);
}

TEST (PieceCutter, StopsAndJumps)
{
    struct Case
    {
        const char* name;
        // The calls made on a fresh rig; the outcome is read from the log and from getNextSample.
        std::function<void (CutterRig&)> run;
        std::string events;
        int64_t nextSample;
    };
    // A jump breaks only while samples are held: after 100 samples the log reads "pbp", but after
    // a full 960 nothing is open and it reads "pp". An empty played block sets the next expected
    // sample without cutting or breaking, so 100 samples, an empty block at 100 and 860 more still
    // form one piece. Ending a stream is idempotent and does nothing if a stop has already broken
    // it or nothing was played.
    const Case cases[] = {
        { "stop with samples held emits, then breaks",
          [] (CutterRig& r) {
              r.play (0, 0.0, 100);
              r.stop();
          },
          "pb", 100 },
        { "stop with no piece open still breaks",
          [] (CutterRig& r) {
              r.play (0, 0.0, 960);
              r.stop();
          },
          "pb", 960 },
        { "jump while a piece is open emits and breaks before the new block",
          [] (CutterRig& r) {
              r.play (0, 0.0, 100);
              r.play (5000, 5000 / 24000.0, 960);
          },
          "pbp", 5960 },
        { "jump exactly at a piece boundary does not break",
          [] (CutterRig& r) {
              r.play (0, 0.0, 960);
              r.play (5000, 5000 / 24000.0, 960);
          },
          "pp", 5960 },
        { "empty played block moves the timeline only",
          [] (CutterRig& r) {
              r.play (0, 0.0, 960);
              r.play (7000, 0.0, 0);
          },
          "p", 7000 },
        { "empty played block, then the block it announced",
          [] (CutterRig& r) {
              r.play (0, 0.0, 100);
              r.play (100, 100 / 24000.0, 0);
              r.play (100, 100 / 24000.0, 860);
          },
          "p", 960 },
        { "ending the stream while playing emits the open piece, then breaks",
          [] (CutterRig& r) {
              r.play (0, 0.0, 100);
              r.cutter.endStream();
              r.cutter.endStream();
          },
          "pb", 100 },
        { "ending the stream after a jump still breaks once more",
          [] (CutterRig& r) {
              r.play (0, 0.0, 100);
              r.play (5000, 5000 / 24000.0, 960);
              r.cutter.endStream();
          },
          "pbpb", 5960 },
        { "ending a stream that a stop already ended does nothing",
          [] (CutterRig& r) {
              r.play (0, 0.0, 960);
              r.stop();
              r.cutter.endStream();
          },
          "pb", 960 },
        { "ending before anything played does nothing",
          [] (CutterRig& r) { r.cutter.endStream(); },
          "", 0 },
    };
    for (const auto& c : cases)
    {
        CutterRig rig (48000.0);
        c.run (rig);
        EXPECT_EQ (rig.events, c.events) << c.name;
        EXPECT_EQ (rig.cutter.getNextSample(), c.nextSample) << c.name;
    }
}

TEST (PieceCutter, AfterAJumpThePieceStartsAtTheNewPosition)
{
    CutterRig rig (48000.0);
    rig.play (0, 0.0, 100);
    rig.play (48000, 2.0, 200);
    // The 200 samples after the jump are below the cap and reach no line, so they must be flushed
    // by hand.
    rig.cutter.finishPiece();
    ASSERT_EQ (rig.cuts.size(), 2u);
    EXPECT_EQ (rig.cuts[1].startSample, 48000);
    EXPECT_EQ (rig.cuts[1].startPpq, 2.0);
    EXPECT_EQ (rig.cuts[1].firstValue, 48000.0f);
    EXPECT_EQ (rig.cuts[1].samples, 200);
}

TEST (PieceCutter, NonFiniteOrHugePositionsNeverStallOrCrash)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double ppq, bpm;
        int num, den;
    };
    // At 1e18 neighbouring doubles are 128 apart, so adding a quarter changes nothing and a search
    // for the next line could make no progress. NaN fails ordinary comparisons, and the zero meter
    // would divide by zero when a bar is worked out.
    const Case cases[] = {
        { nan, 120.0, 4, 4 }, { inf, 120.0, 4, 4 }, { 0.0, nan, 4, 4 },   { 0.0, inf, 4, 4 },  { 0.0, 0.0, 0, 0 },
        { 1e300, 120.0, 4, 4 }, { -1e300, 120.0, 4, 4 }, { 0.0, 1e-300, 4, 4 }, { 0.0, 1e300, 4, 4 }, { 1e18, 120.0, 4, 4 },
    };
    for (const auto& c : cases)
    {
        CutterRig rig (48000.0);
        rig.play (0, c.ppq, 2048, c.bpm, c.num, c.den);
        rig.cutter.finishPiece();
        int total = 0;
        for (const auto& cut : rig.cuts)
            total += cut.samples;
        // Where the cuts fall is left open for such input; what counts is that the call returns
        // and that all 2048 samples come out.
        EXPECT_EQ (total, 2048) << c.ppq << " " << c.bpm;
    }
}

} // namespace

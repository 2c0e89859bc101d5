#include "returns/TakeList.h"

#include <gtest/gtest.h>

TEST (TakeList, PiecesExtendTheOngoingRowAndANewTakeClosesIt)
{
    std::vector<qw::TakeEntry> rows;
    for (int bar : { 4, 5, 6 })
        qw::takeList::addPiece (rows, 3, bar, "Ann");
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].take, 3);
    EXPECT_EQ (rows[0].firstBar, 5);
    EXPECT_EQ (rows[0].lastBar, 7);
    EXPECT_TRUE (rows[0].ongoing);
    EXPECT_EQ (rows[0].artist, "Ann");

    qw::takeList::addPiece (rows, 4, 0, "Ann");
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_FALSE (rows[0].ongoing);
    EXPECT_TRUE (rows[1].ongoing);
    EXPECT_EQ (rows[1].firstBar, 1);

    // An ended take that comes back gets a new row; the bar is clamped, never wrapped.
    qw::takeList::endTake (rows, 4);
    EXPECT_FALSE (rows[1].ongoing);
    qw::takeList::addPiece (rows, 4, 2147483647, "Ann");
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[2].firstBar, 2147483647);
}

TEST (TakeList, ReportRules)
{
    struct Step
    {
        qw::ConnectionReport report;
        bool lower;
        std::vector<int> barsOfTake2;
    };
    const Step steps[] = {
        { { 0, 100, 5, 2, 2, 9 }, false, {} },     // first after the hello: only stored
        { { 0, 100, 6, 2, 2, 11 }, false, { 11 } }, // cut-outs grew: one bar
        { { 0, 100, 9, 4, 2, 12 }, true, { 11, 12 } }, // grew by three: still one bar; lower once
        { { 0, 100, 9, 4, 2, 13 }, false, { 11, 12 } },
        { { 0, 100, 10, 4, 0, 14 }, false, { 11, 12 } }, // no take: no bar
    };
    qw::ConnectionReport held;
    bool valid = false;
    std::map<int, std::vector<int>> bars;
    for (const auto& s : steps)
    {
        EXPECT_EQ (qw::takeList::applyReport (held, valid, s.report, bars), s.lower);
        EXPECT_EQ (bars[2], s.barsOfTake2);
        EXPECT_EQ (held.bar, s.report.bar);
        EXPECT_TRUE (valid);
    }
}

TEST (TakeList, FreshnessWindowIsDelayPlusFourSeconds)
{
    struct Case
    {
        double pieceppq;
        bool fresh;
    };
    // DAW at quarter note 100, 120 BPM, delay 1500 ms: a window of 5.5 s (11 quarter notes).
    const Case cases[] = { { 89.0, false }, { 89.5, true }, { 100.0, true }, { 150.0, true }, { 10.0, false } };
    for (const auto& c : cases)
        EXPECT_EQ (qw::takeList::isFresh (100.0, c.pieceppq, 120.0, 1500), c.fresh) << c.pieceppq;
    // A tempo below 1 counts as 1: 0.1 quarter notes behind at bpm 0 is 6 s late.
    EXPECT_FALSE (qw::takeList::isFresh (100.0, 99.9, 0.0, 1500));
}

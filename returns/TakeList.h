#pragma once

#include "returns/TakeEntry.h"

#include <map>
#include <vector>

namespace qw
{

/** The dispatcher's bookkeeping of the artist's takes, kept in the processor's members and run on
    the message thread: the take list, the cut-out bars and the held connection report. */
namespace takeList
{
/** A piece of `take` at zero-based `bar` arrived: extends the ongoing last row or appends a new
    ongoing row (clearing `ongoing` everywhere else). Bars are shown from 1, clamped to int. */
void addPiece (std::vector<TakeEntry>& entries, int take, int bar, const juce::String& artist);

/** A piece of a downloaded take: extends the last row when it holds this take of this artist
    (its last bar only grows), else appends a finished row. Bars are shown from 1. */
void addCloudPiece (std::vector<TakeEntry>& entries, int take, int bar, const juce::String& artist);

/** Some audio of `take` was not saved: its last row says so. */
void markUnsaved (std::vector<TakeEntry>& entries, int take);

/** The take ended: every row of it stops being ongoing. */
void endTake (std::vector<TakeEntry>& entries, int take);

/** Applies an accepted report to the held one: while a report of this artist is held, a grown
    cut-out count adds the report's bar to its take (take > 0), and a grown lower count asks for
    one quality step down. The first report is only stored. Returns whether to lower the quality. */
bool applyReport (ConnectionReport& held, bool& heldValid, const ConnectionReport& next,
                  std::map<int, std::vector<int>>& cutOutBars);

/** Whether a piece at `pieceStartPpq` is still worth hearing at `transportPpq`: it lies less than
    the artist's reported delay plus 4 s behind (a piece ahead of the DAW always is). */
bool isFresh (double transportPpq, double pieceStartPpq, double pieceBpm, int reportDelayMs) noexcept;
} // namespace takeList

} // namespace qw

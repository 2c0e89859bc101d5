/*
 * Keeps the take list, the cut-out bars and the last connection report in containers the caller
 * owns, and judges whether a late piece is still worth playing. A live take grows through its
 * ongoing last row until the take ends or another take's piece arrives. A downloaded take grows
 * through a last row that matches both take and artist. One take can therefore have several rows.
 */
#include "returns/TakeList.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace qw::takeList
{
namespace
{
int shownBar (int bar) noexcept
{
    // The sum is made in 64 bits: bar 0 shows as 1, and INT_MAX stays INT_MAX.
    return (int) std::clamp<int64_t> ((int64_t) bar + 1, INT_MIN, INT_MAX);
}

constexpr double freshMarginSeconds = 4.0;
} // namespace

void addPiece (std::vector<TakeEntry>& entries, int take, int bar, const juce::String& artist)
{
    const int shown = shownBar (bar);
    if (! entries.empty() && entries.back().take == take && entries.back().ongoing)
    {
        entries.back().lastBar = shown;
        return;
    }
    for (auto& e : entries)
        e.ongoing = false;
    TakeEntry row;
    row.take = take;
    row.firstBar = shown;
    row.lastBar = shown;
    row.ongoing = true;
    row.artist = artist;
    entries.push_back (std::move (row));
}

void addCloudPiece (std::vector<TakeEntry>& entries, int take, int bar, const juce::String& artist)
{
    const int shown = shownBar (bar);
    if (! entries.empty() && entries.back().take == take && entries.back().artist == artist)
    {
        entries.back().lastBar = std::max (entries.back().lastBar, shown);
        return;
    }
    TakeEntry row;
    row.take = take;
    row.firstBar = shown;
    row.lastBar = shown;
    row.artist = artist;
    entries.push_back (std::move (row));
}

void markUnsaved (std::vector<TakeEntry>& entries, int take)
{
    // Searched from the back, so the newest of the take's rows is marked.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (e->take == take)
        {
            e->saved = false;
            return;
        }
}

void endTake (std::vector<TakeEntry>& entries, int take)
{
    for (auto& e : entries)
        if (e.take == take)
            e.ongoing = false;
}

bool applyReport (ConnectionReport& held, bool& heldValid, const ConnectionReport& next,
                  std::map<int, std::vector<int>>& cutOutBars)
{
    bool lower = false;
    if (heldValid)
    {
        if (next.cutOuts > held.cutOuts && next.take > 0)
            cutOutBars[next.take].push_back (next.bar);
        lower = next.lowerCount > held.lowerCount;
    }
    // Stored even when its counts fell, so later growth is measured from the newest report.
    held = next;
    heldValid = true;
    return lower;
}

bool isFresh (double transportPpq, double pieceStartPpq, double pieceBpm, int reportDelayMs) noexcept
{
    // The floor of 1 keeps a zero tempo from dividing by zero. Eight quarter notes behind at 120
    // bpm is 4 s, still fresh with a reported delay of 500 ms, whose bound is 4.5 s.
    const double bpm = std::max (1.0, pieceBpm);
    const double lateSeconds = (transportPpq - pieceStartPpq) * 60.0 / bpm;
    return lateSeconds < reportDelayMs / 1000.0 + freshMarginSeconds;
}
} // namespace qw::takeList

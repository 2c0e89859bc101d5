#pragma once

#include <cstdint>
#include <map>

namespace qw
{

/** Duplicate filter of the artist's enveloped take messages: per take, the next expected sequence
    number (0 for a take not yet seen). Gaps are allowed; anything below the next expected is a
    repeat. The next expected is held in 64 bits, so a sequence of INT32_MAX cannot wrap it.
    Message thread only. */
class SequenceGate
{
public:
    bool accept (int take, int seq)
    {
        auto& next = nextExpected[take];
        if ((int64_t) seq < next)
            return false;
        next = (int64_t) seq + 1;
        return true;
    }

    int64_t nextExpectedFor (int take) const
    {
        const auto it = nextExpected.find (take);
        return it == nextExpected.end() ? 0 : it->second;
    }

private:
    std::map<int, int64_t> nextExpected;
};

} // namespace qw

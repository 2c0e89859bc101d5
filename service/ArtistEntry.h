#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace qw
{

/** One of the producer's artists, as the service lists them. */
struct ArtistEntry
{
    int id = 0;
    juce::String name;
    int daysSinceLast = 0;
    bool invited = false;
};

/** The artists calls of the service's API: the list ("/api/artists"), an invitation
    ("/api/invites") and a removal ("/api/artists/" + id). Any thread. */
namespace ArtistsApi
{
    inline constexpr const char* listPath = "/api/artists";
    inline constexpr const char* invitePath = "/api/invites";

    /** "/api/artists/" followed by the id in decimal. */
    juce::String removalPath (int artistId);

    /** {"artist": id, "code": session code, "producer": name}, members in this order. */
    juce::var inviteBody (int artistId, const juce::String& sessionCode, const juce::String& producerName);

    /** The entries of a 200 reply of "/api/artists", in the service's order, with the days since
        "last" (seconds since 1970) counted from `nowMs` (milliseconds since 1970). A reply without
        an "artists" array gives none; elements that are not objects are skipped; numbers are
        range-checked and names lose their control characters. */
    std::vector<ArtistEntry> readList (const juce::var& reply, juce::int64 nowMs);
} // namespace ArtistsApi

} // namespace qw

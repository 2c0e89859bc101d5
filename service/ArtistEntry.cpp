/*
 * Builds the path and body of the artists calls and turns a list reply into ArtistEntry values.
 * Nothing is shared or kept between calls: each function works only on its arguments, and readList
 * takes the current time from its caller.
 */
#include "service/ArtistEntry.h"

#include "platform/SaturatingInt.h"
#include "service/ServiceValues.h"

namespace qw::ArtistsApi
{

juce::String removalPath (int artistId)
{
    return "/api/artists/" + juce::String (artistId);
}

juce::var inviteBody (int artistId, const juce::String& sessionCode, const juce::String& producerName)
{
    auto* object = new juce::DynamicObject();
    // This var takes the first reference, so the object has an owner before its properties are
    // set.
    const juce::var holder (object);
    object->setProperty ("artist", artistId);
    object->setProperty ("code", sessionCode);
    object->setProperty ("producer", producerName);
    return holder;
}

std::vector<ArtistEntry> readList (const juce::var& reply, juce::int64 nowMs)
{
    std::vector<ArtistEntry> entries;
    const auto* list = reply.getProperty ("artists", {}).getArray();
    if (list == nullptr)
        return entries;

    const double nowSeconds = (double) nowMs / 1000.0;
    entries.reserve ((size_t) list->size());
    for (const auto& element : *list)
    {
        const auto* object = element.getDynamicObject(); // null for arrays too
        if (object == nullptr)
            continue;
        ArtistEntry entry;
        entry.id = intFromService (element.getProperty ("id", {}));
        entry.name = textFromService (element.getProperty ("name", {}));
        // Both times are in seconds: with nowMs 1000000000 and "last" 740800 the gap is 259200, or
        // 3 days.
        entry.daysSinceLast = saturatingInt ((nowSeconds - numberFromService (element.getProperty ("last", {}))) / 86400.0);
        // Present and not null counts, whatever the value ("invited": false included).
        entry.invited = object->hasProperty ("invited") && ! object->getProperty ("invited").isVoid();
        entries.push_back (std::move (entry));
    }
    return entries;
}

} // namespace qw::ArtistsApi

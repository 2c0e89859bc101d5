// The processor's list of the producer's artists and its invitations: the list fetched from the
// service, an invitation sent with the current session code or kept for the next one, and a
// removal. Message thread only; the requests run on the account client's pool.

#include "core/ProducerProcessor.h"

void ProducerProcessor::fetchArtists()
{
    if (! account.isSignedIn())
    {
        artists.clear();
        return;
    }
    account.request (qw::ArtistsApi::listPath, juce::var(),
                     [this] (int status, const juce::var& reply) { handleArtistsReply (status, reply); });
}

void ProducerProcessor::handleArtistsReply (int status, const juce::var& reply)
{
    if (status != 200)
        return;
    artists = qw::ArtistsApi::readList (reply, juce::Time::currentTimeMillis());
}

void ProducerProcessor::inviteArtist (int artistId)
{
    if (codeUsed && ! isArtistPresent())
    {
        // The code has been used by an artist who is gone: the invitation goes with the next one.
        pendingInvite = artistId;
        requestEndSession();
        return;
    }

    account.request (qw::ArtistsApi::invitePath, qw::ArtistsApi::inviteBody (artistId, sessionCode, producerName),
                     [this] (int, const juce::var&) { fetchArtists(); });
    for (auto& entry : artists)
        if (entry.id == artistId)
            entry.invited = true;
}

void ProducerProcessor::removeArtist (int artistId)
{
    artists.erase (std::remove_if (artists.begin(), artists.end(),
                                   [artistId] (const qw::ArtistEntry& entry) { return entry.id == artistId; }),
                   artists.end());
    account.request (qw::ArtistsApi::removalPath (artistId), juce::var(),
                     [this] (int, const juce::var&) { fetchArtists(); }, "DELETE");
}

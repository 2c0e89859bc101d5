#pragma once

#include "platform/VoiceRoom.h"

#include <memory>
#include <string>
#include <vector>

namespace qw::test
{

/** The in-process voice room behind the stand-in's "hub://NAME" addresses: tests script
    participants, join outcomes, kicks and frames, and read back what was joined, published and
    sent. The scheme is added to the stand-in when this file is linked. Any thread. */
class VoiceRoomHub
{
public:
    static std::shared_ptr<VoiceRoomHub> named (const std::string& name);
    /** Forgets every hub (between tests). */
    static void resetAll();

    enum class JoinOutcome
    {
        join,
        refuse,
        /** Blocks until cancelled, the join time limit passes or the outcome changes. */
        hang,
        throwError,
        /** Breaks the client's contract: ignores the cancel and the time limit, and blocks until the
            outcome changes (then joins or fails as the new outcome says). */
        hangPastItsLimit
    };
    void setJoinOutcome (JoinOutcome outcome);
    void setLocalParticipantMissing (bool missing);
    void setPublishFails (const std::string& trackName, bool fails);
    void setCaptureStalled (bool stalled);
    void addRemote (const std::string& identity);
    void removeRemote (const std::string& identity);
    /** Drops every joined room (their connection state becomes 0). */
    void kick();
    /** Delivers a frame of that participant's track to every joined room that registered for it, on
        the calling thread. Returns the number of rooms that took it. */
    int sendFrame (const std::string& identity, const std::string& trackName, const voiceroom::AudioFrame& frame);

    struct Join
    {
        std::string url, token;
        voiceroom::RoomOptions options;
    };
    struct Publication
    {
        std::string trackName;
        voiceroom::TrackPublishOptions options;
    };
    std::vector<Join> joins() const;
    std::vector<Publication> publications() const;
    std::vector<voiceroom::AudioFrame> framesOn (const std::string& trackName) const;
    std::vector<voiceroom::AudioStreamOptions> subscriptions() const;
    std::vector<int> disconnectReasons() const;
    int roomsInside() const;
    /** Whether a join is blocked in one of the two hanging outcomes. */
    bool isHanging() const;

    struct State;
    std::shared_ptr<State> state;
};

/** The stand-in's library as tests see it: whether loadLibrary succeeds, and what initialize and
    shutdown were called since the process started. Any thread. */
struct LibraryRecord
{
    int initializeCalls = 0, shutdownCalls = 0, lastLogLevel = -1;
};
void setLibraryLoadable (bool loadable);
LibraryRecord libraryRecord();

} // namespace qw::test

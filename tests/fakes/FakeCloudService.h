#pragma once

#include "tests/fakes/FakeApiServer.h"
#include "tests/fakes/FakeTransferServer.h"

#include <mutex>
#include <string>
#include <vector>

namespace qw::test
{

/** The cloud-session endpoints of the service, kept as state on a FakeApiServer: create answers
    with an upload address on a FakeTransferServer, confirm lists the beat, the list carries each
    beat's takes, a take address points at the take's bundle on the transfer server, close forgets
    the beat. Faults are scripted by setting the statuses and bodies below before the requests.

    Threads: the test thread sets it up and reads it; the API server's threads answer through it. */
class FakeCloudService
{
public:
    struct Beat
    {
        int id = 0;
        std::string code, name;
        double bpm = 120.0;
        double expires = 1.9e9;
        std::vector<std::string> takes;
        bool confirmed = false;
    };

    FakeCloudService (FakeApiServer& api, FakeTransferServer& transfer);

    /** A beat the service already holds (confirmed), for instance one another project sent. */
    void addBeat (Beat beat);
    /** A take recorded to `beatId`, its bundle stored on the transfer server. */
    void addTake (int beatId, const std::string& name, std::string bundle);
    std::vector<Beat> beats() const;

    /** The path on the transfer server of a take's bundle. */
    static std::string takePath (int beatId, const std::string& name);

    // Scripted answers (set before the request is made).
    int createStatus = 200;
    std::string createErrorBody;  // the body of a create answered other than 200
    std::string uploadAddress;    // when set, create hands out this address in place of the transfer server's
    int doneStatus = 200;
    int takeUrlStatus = 200;
    int listStatus = 200;
    std::string listBody;         // when set, the list answers with this body as it is

private:
    FakeApiServer::Reply answer (const FakeApiServer::Recorded& request);
    std::string listJson() const;

    FakeTransferServer& transfer;
    mutable std::mutex lock;
    std::vector<Beat> held;
    int nextId = 41;
};

} // namespace qw::test

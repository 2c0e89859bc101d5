#pragma once

#include "tests/fakes/FakeApiServer.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qw::test
{

/** The service's account and artists endpoints on a FakeApiServer, with the state a real service
    keeps: the device-code sign-in ("/api/device/start", then "/api/device/poll" answering
    "pending" a number of times before its final reply), the tokens it handed out (revoked by
    "/api/signout"), the account ("/api/me": plan and hours, 401 for a token it does not know), and
    the producer's artists ("/api/artists", "/api/invites", DELETE "/api/artists/ID", all 401
    without a known token). Any reply can be replaced per path, with a delay, a status or a raw
    body; every request stays recorded, exactly as it came, by the FakeApiServer.

    Threads: the test thread scripts and reads; the server's threads answer, under one lock. */
class FakeAccountService
{
public:
    struct Artist
    {
        int id = 0;
        std::string name;
        double last = 0.0;    // seconds since 1970
        bool invited = false; // sent as "invited": true, or left out
    };

    struct DeviceFlow
    {
        std::string deviceCode = "dev-code-1";
        std::string url = "https://quenwick.test/device?code=WXYZ-2345";
        std::string interval = "2";     // JSON text of "interval", left out when empty
        std::string expiresIn = "600";  // JSON text of "expires_in", left out when empty
        int pendingPolls = 2;           // "pending" answers before the final one
        std::string token = "tok-device-1";
        std::string finalStatus = "ok"; // "ok" (with the token), "expired", or anything else
    };

    explicit FakeAccountService (FakeApiServer& server);
    ~FakeAccountService();

    void setDeviceFlow (const DeviceFlow& flow);
    /** A token the service already knows (as from an earlier sign-in). */
    void acceptToken (const std::string& token);
    void setAccount (const std::string& plan, int secondsLeft);
    void setArtists (std::vector<Artist> artists);

    /** Replaces the answer of one path (the target up to "?"), whatever the state says. */
    void override (const std::string& path, FakeApiServer::Reply reply);
    void clearOverride (const std::string& path);

    std::vector<Artist> artists() const;
    bool knowsToken (const std::string& token) const;
    int polls() const;

private:
    FakeApiServer::Reply answer (const FakeApiServer::Recorded& request);
    bool authorised (const FakeApiServer::Recorded& request) const;
    void eraseOverride (const std::string& path); // under the lock

    FakeApiServer& server;
    mutable std::mutex lock;
    DeviceFlow flow;
    int pollCount = 0;
    std::set<std::string> tokens;
    std::string plan = "pro";
    int secondsLeft = 7200;
    std::vector<Artist> artistList;
    std::vector<std::pair<std::string, FakeApiServer::Reply>> overrides;
};

} // namespace qw::test

/*
 * Answers account requests from state held in memory. The constructor installs `answer` as the
 * server's handler; a request is matched against the overrides, then the endpoints that need no
 * token, then passes the token check to reach the rest, and ends in a 404 if nothing fits. Polling
 * adds a token to the same set that the check reads, and signing out removes it. One mutex is held
 * for the whole of an answer, so the test thread sees the state before or after a request, not
 * halfway through.
 */
#include "tests/fakes/FakeAccountService.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace qw::test
{

namespace
{
using Reply = FakeApiServer::Reply;

// Lets the JSON writer add the quotes and escapes, so a name containing a quotation mark cannot
// break the bodies joined by hand below.
std::string jsonText (const std::string& text)
{
    return juce::JSON::toString (juce::var (juce::String (text))).toStdString();
}

const FakeApiServer::Reply unauthorised = Reply::json (401, R"({"error": "sign in"})");
} // namespace

FakeAccountService::FakeAccountService (FakeApiServer& serverIn) : server (serverIn)
{
    server.setHandler ([this] (const FakeApiServer::Recorded& request) { return answer (request); });
}

FakeAccountService::~FakeAccountService()
{
    // The installed handler points at this object, so the server is stopped while the members
    // still exist, even though the caller owns it.
    server.stop();
}

void FakeAccountService::setDeviceFlow (const DeviceFlow& newFlow)
{
    std::lock_guard<std::mutex> g (lock);
    flow = newFlow;
    // A new flow starts its "pending" answers afresh; tokens handed out by an earlier flow stay
    // accepted.
    pollCount = 0;
}

void FakeAccountService::acceptToken (const std::string& token)
{
    std::lock_guard<std::mutex> g (lock);
    tokens.insert (token);
}

void FakeAccountService::setAccount (const std::string& newPlan, int seconds)
{
    std::lock_guard<std::mutex> g (lock);
    plan = newPlan;
    secondsLeft = seconds;
}

void FakeAccountService::setArtists (std::vector<Artist> list)
{
    std::lock_guard<std::mutex> g (lock);
    artistList = std::move (list);
}

void FakeAccountService::override (const std::string& path, FakeApiServer::Reply reply)
{
    std::lock_guard<std::mutex> g (lock);
    // Removing the old entry first keeps at most one override per path, which matters because the
    // lookup takes the first match.
    eraseOverride (path);
    overrides.emplace_back (path, std::move (reply));
}

void FakeAccountService::clearOverride (const std::string& path)
{
    std::lock_guard<std::mutex> g (lock);
    eraseOverride (path);
}

// The caller must already hold the lock, which is not recursive. A path with no override is left
// as it is.
void FakeAccountService::eraseOverride (const std::string& path)
{
    overrides.erase (std::remove_if (overrides.begin(), overrides.end(), [&] (auto& o) { return o.first == path; }),
                     overrides.end());
}

std::vector<FakeAccountService::Artist> FakeAccountService::artists() const
{
    std::lock_guard<std::mutex> g (lock);
    return artistList;
}

bool FakeAccountService::knowsToken (const std::string& token) const
{
    std::lock_guard<std::mutex> g (lock);
    return tokens.count (token) != 0;
}

int FakeAccountService::polls() const
{
    std::lock_guard<std::mutex> g (lock);
    return pollCount;
}

// Runs with the lock held by `answer`, so it reads the set directly; calling `knowsToken` here
// would lock twice. "Bearer tok-device-1" looks up "tok-device-1".
bool FakeAccountService::authorised (const FakeApiServer::Recorded& request) const
{
    const auto header = request.header ("authorization");
    const std::string prefix = "Bearer ";
    return header.rfind (prefix, 0) == 0 && tokens.count (header.substr (prefix.size())) != 0;
}

FakeApiServer::Reply FakeAccountService::answer (const FakeApiServer::Recorded& request)
{
    std::lock_guard<std::mutex> g (lock);
    // "/api/me?x=1" becomes "/api/me"; with no "?" the whole target is kept.
    const auto path = request.target.substr (0, request.target.find ('?'));
    for (auto& [overridden, reply] : overrides)
        if (overridden == path)
        {
            // An overridden poll still counts for `polls`, but it hands out no token. Overrides
            // apply to any method and come before the token check.
            if (path == "/api/device/poll")
                ++pollCount;
            return reply;
        }

    const auto& method = request.method;
    if (method == "POST" && path == "/api/device/start")
    {
        std::string body = "{\"device_code\": " + jsonText (flow.deviceCode) + ", \"url\": " + jsonText (flow.url);
        // Inserted as raw JSON, not quoted: "2" is sent as a number, and a test can put any other
        // JSON value here.
        if (! flow.interval.empty())
            body += ", \"interval\": " + flow.interval;
        if (! flow.expiresIn.empty())
            body += ", \"expires_in\": " + flow.expiresIn;
        return Reply::json (200, body + "}");
    }
    if (method == "POST" && path == "/api/device/poll")
    {
        // With `pendingPolls` at 2, the first and second polls answer "pending" and the third
        // gives the final status, which later polls repeat.
        if (++pollCount <= flow.pendingPolls)
            return Reply::json (200, R"({"status": "pending"})");
        if (flow.finalStatus == "ok")
        {
            // Known before the reply leaves, so the client can use the token at once.
            tokens.insert (flow.token);
            return Reply::json (200, "{\"status\": \"ok\", \"token\": " + jsonText (flow.token) + "}");
        }
        return Reply::json (200, "{\"status\": " + jsonText (flow.finalStatus) + "}");
    }
    if (method == "POST" && path == "/api/signout")
    {
        const auto header = request.header ("authorization");
        // Seven is the length of "Bearer ". Sign-out sits ahead of the token check, so an unknown
        // token also gets a 200.
        if (header.size() > 7)
            tokens.erase (header.substr (7));
        return Reply::json (200, "{}");
    }

    // Everything below needs a known token; without one, even a path that does not exist gets 401
    // and not 404.
    if (! authorised (request))
        return unauthorised;

    if (method == "GET" && path == "/api/me")
        return Reply::json (200, "{\"producer\": {\"plan\": " + jsonText (plan) + ", \"seconds_left\": " + std::to_string (secondsLeft) + "}}");
    if (method == "GET" && path == "/api/artists")
    {
        std::string body = "{\"artists\": [";
        for (size_t i = 0; i < artistList.size(); ++i)
        {
            const auto& a = artistList[i];
            body += (i == 0 ? "" : ", ");
            body += "{\"id\": " + std::to_string (a.id) + ", \"name\": " + jsonText (a.name)
                    + ", \"last\": " + juce::String (a.last, 3).toStdString() + (a.invited ? ", \"invited\": true" : "") + "}";
        }
        return Reply::json (200, body + "]}");
    }
    if (method == "POST" && path == "/api/invites")
    {
        const auto invite = juce::JSON::parse (juce::String (request.body));
        const int id = (int) invite.getProperty ("artist", 0);
        // An id that is not in the list changes nothing and still gets a 200.
        for (auto& a : artistList)
            if (a.id == id)
                a.invited = true;
        return Reply::json (200, R"({"ok": true})");
    }
    const std::string artistPrefix = "/api/artists/";
    if (method == "DELETE" && path.rfind (artistPrefix, 0) == 0)
    {
        // "/api/artists/12" leaves "12", parsed as 12. Deleting an id that is not there also
        // succeeds.
        const int id = std::atoi (path.substr (artistPrefix.size()).c_str());
        artistList.erase (std::remove_if (artistList.begin(), artistList.end(), [id] (auto& a) { return a.id == id; }),
                          artistList.end());
        return Reply::json (200, "{}");
    }
    return Reply::json (404, R"({"error": "not found"})");
}

} // namespace qw::test

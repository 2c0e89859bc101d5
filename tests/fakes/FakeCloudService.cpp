/*
 * Answers the cloud-session requests from a list of beats kept in memory. The constructor installs
 * answer as the API server's handler, so this object and the transfer server must outlive the
 * requests. A beat goes from created to confirmed to deleted; the list shows it only while
 * confirmed. One mutex guards the beats and the next id, while the scripted statuses and bodies
 * are read as they stand and must be set beforehand.
 */
#include "tests/fakes/FakeCloudService.h"

#include <algorithm>
#include <cstdio>

namespace qw::test
{

namespace
{
using Reply = FakeApiServer::Reply;

// Escapes only quotes and backslashes; control characters pass through as they are.
std::string quoted (const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Percent-encodes byte by byte, so "Take 1" becomes "Take%201". The unsigned char keeps bytes
// above 127 from reaching isalnum as negative values.
std::string escaped (const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        if (std::isalnum (c) || std::string ("_-.~()").find ((char) c) != std::string::npos)
            out += (char) c;
        else
        {
            char hex[4];
            std::snprintf (hex, sizeof (hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}
} // namespace

FakeCloudService::FakeCloudService (FakeApiServer& api, FakeTransferServer& transferIn) : transfer (transferIn)
{
    api.setHandler ([this] (const FakeApiServer::Recorded& request) { return answer (request); });
}

void FakeCloudService::addBeat (Beat beat)
{
    beat.confirmed = true;
    std::lock_guard<std::mutex> g (lock);
    held.push_back (std::move (beat));
}

void FakeCloudService::addTake (int beatId, const std::string& name, std::string bundle)
{
    // The bundle is stored before the name is listed, so a client that sees the take can already
    // fetch it. With an unknown beatId the bundle is stored but no beat lists it.
    transfer.put (takePath (beatId, name), std::move (bundle));
    std::lock_guard<std::mutex> g (lock);
    for (auto& beat : held)
        if (beat.id == beatId)
            beat.takes.push_back (name);
}

std::vector<FakeCloudService::Beat> FakeCloudService::beats() const
{
    std::lock_guard<std::mutex> g (lock);
    return held;
}

std::string FakeCloudService::takePath (int beatId, const std::string& name)
{
    return "/take/" + std::to_string (beatId) + "/" + escaped (name);
}

// The caller must hold the lock; taking it here again would deadlock, as answer already has it.
std::string FakeCloudService::listJson() const
{
    std::string out = "{\"beats\":[";
    bool first = true;
    for (const auto& beat : held)
    {
        if (! beat.confirmed)
            continue;
        // The comma depends on what was written, not on the index, because unconfirmed beats are
        // skipped.
        out += first ? "" : ",";
        first = false;
        out += "{\"id\":" + std::to_string (beat.id) + ",\"code\":" + quoted (beat.code) + ",\"name\":" + quoted (beat.name)
               + ",\"bpm\":" + std::to_string (beat.bpm) + ",\"expires\":" + std::to_string (beat.expires) + ",\"takes\":[";
        for (size_t i = 0; i < beat.takes.size(); ++i)
            out += (i > 0 ? ",{\"name\":" : "{\"name\":") + quoted (beat.takes[i]) + "}";
        out += "]}";
    }
    return out + "]}";
}

FakeApiServer::Reply FakeCloudService::answer (const FakeApiServer::Recorded& request)
{
    const auto path = request.target.substr (0, request.target.find ('?'));
    const auto query = request.target.find ('?') == std::string::npos ? std::string()
                                                                       : request.target.substr (request.target.find ('?') + 1);
    std::lock_guard<std::mutex> g (lock);

    if (path == "/api/me")
        return Reply::json (200, "{\"producer\":{\"plan\":\"pro\",\"seconds_left\":3600}}");

    if (path == "/api/beats" && request.method == "GET")
        return listBody.empty() ? Reply::json (listStatus, listJson()) : Reply::json (listStatus, listBody);

    if (path == "/api/beats" && request.method == "POST")
    {
        // A refused create stores no beat and uses up no id.
        if (createStatus != 200)
            return Reply::json (createStatus, createErrorBody);
        Beat beat;
        beat.id = nextId++;
        char code[16];
        std::snprintf (code, sizeof (code), "CLD%05d", beat.id);
        beat.code = code;
        beat.name = "beat " + std::to_string (beat.id);
        // Held unconfirmed, so the list leaves it out until "done" arrives. The first beat gets id
        // 41, code "CLD00041" and an upload path ending in "/up/41".
        held.push_back (beat);
        const auto address = uploadAddress.empty() ? transfer.baseUrl() + "/up/" + std::to_string (beat.id) : uploadAddress;
        return Reply::json (200, "{\"id\":" + std::to_string (beat.id) + ",\"url\":" + quoted (address) + "}");
    }

    int id = 0;
    char tail[32] = {};
    // Both fields must match: "/api/beats/41/done" gives 41 and "done", while "/api/beats/41"
    // gives one field and falls through to the delete below. The width 31 leaves room for the
    // closing zero in `tail`.
    if (std::sscanf (path.c_str(), "/api/beats/%d/%31s", &id, tail) == 2)
    {
        if (std::string (tail) == "done" && request.method == "POST")
        {
            // Any other status leaves the beat unconfirmed, and so unlisted.
            if (doneStatus == 200)
                for (auto& beat : held)
                    if (beat.id == id)
                        beat.confirmed = true;
            return Reply::json (doneStatus, "{}");
        }
        if (std::string (tail) == "take" && request.method == "GET")
        {
            // The name stays percent-encoded as it came, to match the path from takePath. Whether
            // the take exists is not checked here.
            const auto name = query.substr (query.find ('=') + 1);
            return Reply::json (takeUrlStatus, "{\"url\":" + quoted (transfer.baseUrl() + "/take/" + std::to_string (id) + "/" + name) + "}");
        }
    }
    if (std::sscanf (path.c_str(), "/api/beats/%d", &id) == 1 && request.method == "DELETE")
    {
        // Deleting an unknown id also answers 200. Bundles on the transfer server are not touched.
        held.erase (std::remove_if (held.begin(), held.end(), [id] (const Beat& b) { return b.id == id; }), held.end());
        return Reply::json (200, "{}");
    }
    return Reply::json (404, "{\"error\":\"not found\"}");
}

} // namespace qw::test

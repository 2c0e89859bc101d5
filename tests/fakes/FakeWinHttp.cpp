/*
 * Plays network sessions from scripts held in memory, with no real connection. Session,
 * connection, request and socket handles all map to an index into one list of sessions, which
 * holds the script to follow and a record of what was asked. A session gets its script at open,
 * may swap it when the request is opened, and after the upgrade hands out its receipts one by one.
 * One mutex guards this state, and closing a handle wakes the calls blocked on it.
 */
#include "tests/fakes/FakeWinHttp.h"

#include <chrono>
#include <cstring>

namespace qw::test
{
namespace
{
// Kept per thread, as the Windows last error is, so one thread's failure does not show in another.
// Successful calls do not clear it.
thread_local std::uint32_t fakeLastError = 0;
}

void FakeWinHttp::addScript (Script script)
{
    std::lock_guard<std::mutex> guard (lock);
    scripts.push_back (std::move (script));
}

void FakeWinHttp::addScriptForPath (const juce::String& path, Script script)
{
    std::lock_guard<std::mutex> guard (lock);
    pathScripts[path] = std::move (script);
}

// The release is permanent: responses held by later scripts pass straight through as well.
void FakeWinHttp::releaseResponses()
{
    std::lock_guard<std::mutex> guard (lock);
    responsesReleased = true;
    changed.notify_all();
}

// Positions match Sent::session. Sessions are never removed, so one whose open failed is listed
// too.
std::vector<FakeWinHttp::Target> FakeWinHttp::targets()
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<Target> out;
    for (auto& s : sessions)
        out.push_back (s.target);
    return out;
}

std::vector<FakeWinHttp::Sent> FakeWinHttp::sent()
{
    std::lock_guard<std::mutex> guard (lock);
    return sentMessages;
}

// Closing a handle does not close those opened from it, so this reaches 0 only when each one has
// been closed.
int FakeWinHttp::openHandles()
{
    std::lock_guard<std::mutex> guard (lock);
    return static_cast<int> (live.size());
}

int FakeWinHttp::receiveCalls()
{
    std::lock_guard<std::mutex> guard (lock);
    return receives;
}

// done is called without the lock because it uses the locking accessors, such as targets(). A
// change can therefore slip in before the wait starts, and the 2 ms limit makes the loop look
// again. done runs at least once, even with a zero time-out.
bool FakeWinHttp::waitFor (const std::function<bool (FakeWinHttp&)>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done (*this))
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::unique_lock<std::mutex> guard (lock);
        changed.wait_for (guard, std::chrono::milliseconds (2));
    }
    return true;
}

// The pointer goes into a vector that open() may reallocate, so it is valid only while the lock
// stays held. After a wait it must be fetched again.
FakeWinHttp::Session* FakeWinHttp::sessionOf (Handle handle)
{
    auto it = live.find (handle);
    if (it == live.end())
    {
        fakeLastError = errorInvalidHandle;
        return nullptr;
    }
    return &sessions[static_cast<size_t> (it->second)];
}

bool FakeWinHttp::failsAt (Session& s, Step step)
{
    if (s.script.failAt != step)
        return false;
    fakeLastError = s.script.failCode;
    return true;
}

// Numbers start at 1 and are not reused, so 0 can mean failure and a closed handle stays invalid.
WinHttp::Handle FakeWinHttp::newHandle (int session)
{
    live[++lastHandle] = session;
    changed.notify_all();
    return lastHandle;
}

WinHttp::Handle FakeWinHttp::open (const juce::String& userAgent)
{
    std::lock_guard<std::mutex> guard (lock);
    Session s;
    // Scripts are used up in the order of open() calls. With none left the default applies: no
    // step fails, the status is 101 and receives block until the handle is closed.
    if (! scripts.empty())
    {
        s.script = std::move (scripts.front());
        scripts.pop_front();
    }
    s.target.agent = userAgent;
    // Recorded before the failure check, so a refused open still shows in targets().
    sessions.push_back (std::move (s));
    auto& added = sessions.back();
    if (failsAt (added, Step::open))
        return 0;
    return newHandle (static_cast<int> (sessions.size() - 1));
}

bool FakeWinHttp::setTimeouts (Handle session, int resolveMs, int connectMs, int sendMs, int receiveMs)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (session);
    if (s == nullptr)
        return false;
    s->target.timeouts = { resolveMs, connectMs, sendMs, receiveMs };
    return true;
}

WinHttp::Handle FakeWinHttp::connect (Handle session, const juce::String& host, std::uint16_t port)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (session);
    if (s == nullptr || failsAt (*s, Step::connect))
        return 0;
    s->target.host = host;
    s->target.port = port;
    return newHandle (live[session]);
}

WinHttp::Handle FakeWinHttp::openRequest (Handle connection, const juce::String& verb, const juce::String& path, bool secure)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (connection);
    if (s == nullptr || failsAt (*s, Step::openRequest))
        return 0;
    // The session's own script has already passed open, connect and openRequest, so a path
    // script's failAt takes effect from upgradeOption onwards.
    auto byPath = pathScripts.find (path);
    if (byPath != pathScripts.end())
        s->script = byPath->second;
    s->target.verb = verb;
    s->target.path = path;
    s->target.secure = secure;
    return newHandle (live[connection]);
}

bool FakeWinHttp::setUpgradeToWebSocket (Handle request)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    if (s == nullptr || failsAt (*s, Step::upgradeOption))
        return false;
    s->target.upgradeAsked = true;
    return true;
}

bool FakeWinHttp::sendRequest (Handle request)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    return s != nullptr && ! failsAt (*s, Step::sendRequest);
}

bool FakeWinHttp::receiveResponse (Handle request)
{
    std::unique_lock<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    if (s == nullptr)
        return false;
    if (s->script.holdResponse)
    {
        // The wait lets go of the lock, so closeHandle can run. The closed handle is tested first:
        // a request both released and closed reports errorCancelled.
        changed.wait (guard, [this, request] { return responsesReleased || live.count (request) == 0; });
        if (live.count (request) == 0)
        {
            fakeLastError = errorCancelled;
            return false;
        }
        // sessions may have grown during the wait, which would leave the old pointer dangling.
        s = sessionOf (request);
    }
    return ! failsAt (*s, Step::receiveResponse);
}

bool FakeWinHttp::queryStatusCode (Handle request, std::uint32_t& status)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    // A scripted query failure leaves the thread's last error as it was.
    if (s == nullptr || s->script.statusQueryFails)
        return false;
    status = s->script.status;
    return true;
}

bool FakeWinHttp::setReceiveTimeout (Handle request, int receiveMs)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    if (s == nullptr)
        return false;
    s->target.receiveTimeout = receiveMs;
    return true;
}

WinHttp::Handle FakeWinHttp::completeUpgrade (Handle request)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (request);
    if (s == nullptr || failsAt (*s, Step::completeUpgrade))
        return 0;
    // As WinHTTP does: the socket keeps the request's receive time-out, else the session's.
    auto& t = s->target;
    // With a session receive time-out of 30000, a request value of 0 gives 0, an unset one (-1)
    // gives 30000, and with neither set the result is -1. The value is only recorded; no receive
    // here times out.
    t.socketReceiveTimeout = t.receiveTimeout >= 0 ? t.receiveTimeout : (t.timeouts.size() == 4 ? t.timeouts[3] : -1);
    return newHandle (live[request]);
}

std::uint32_t FakeWinHttp::webSocketReceive (Handle socket, void* buffer, std::uint32_t size, std::uint32_t& bytesRead,
                                             BufferType& type)
{
    std::unique_lock<std::mutex> guard (lock);
    // Counted and announced before anything can block, so a test can wait until a reader has
    // arrived. Calls on a closed handle count too.
    ++receives;
    changed.notify_all();
    auto* s = sessionOf (socket);
    if (s == nullptr)
        return errorInvalidHandle;
    // s is not used after this wait, since its pointer may no longer be valid.
    if (s->nextReceipt >= s->script.receipts.size())
    {
        changed.wait (guard, [this, socket] { return live.count (socket) == 0; });
        return errorCancelled;
    }
    // The receipt is used up even when it carries an error, so the next call moves on. On an error
    // bytesRead and type stay untouched.
    const auto& r = s->script.receipts[s->nextReceipt++];
    if (r.code != errorNone)
        return r.code;
    // A receipt longer than the buffer is cut: 5 bytes into a size of 4 deliver 4, and the fifth
    // is not kept for the next call. Script longer data as several receipts.
    bytesRead = static_cast<std::uint32_t> (std::min<size_t> (size, r.bytes.size()));
    std::memcpy (buffer, r.bytes.data(), bytesRead);
    type = r.type;
    return errorNone;
}

std::uint32_t FakeWinHttp::webSocketSend (Handle socket, BufferType type, const void* data, std::size_t size)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* s = sessionOf (socket);
    if (s == nullptr)
        return errorInvalidHandle;
    // Applies to each send of the session, and a failed send is not recorded.
    if (s->script.sendError != errorNone)
        return s->script.sendError;
    sentMessages.push_back ({ live[socket], type, std::string (static_cast<const char*> (data), size) });
    changed.notify_all();
    return errorNone;
}

bool FakeWinHttp::closeHandle (Handle handle)
{
    std::lock_guard<std::mutex> guard (lock);
    const bool known = live.erase (handle) > 0;
    // Wakes a receive with no receipts left and a held response, which then report errorCancelled.
    changed.notify_all();
    return known;
}

std::uint32_t FakeWinHttp::lastError() { return fakeLastError; }

juce::String FakeWinHttp::errorMessage (std::uint32_t code)
{
    std::lock_guard<std::mutex> guard (lock);
    auto it = texts.find (code);
    return it != texts.end() ? it->second : juce::String();
}

} // namespace qw::test

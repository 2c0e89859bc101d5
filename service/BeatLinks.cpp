#include "service/BeatLinks.h"

#include "platform/HttpClient.h"
#include "platform/SaturatingInt.h"
#include "service/MessageBundle.h"
#include "service/ServiceValues.h"
#include "service/WebRequest.h"

#include <limits>
#include <optional>

namespace qw
{

namespace
{
/** One transfer on the cloud sessions' pool. It stops early when the pool asks it to or its owner
    is gone, and deletes itself when finished. */
class TransferJob final : public juce::ThreadPoolJob
{
public:
    using Body = std::function<void (const std::function<bool()>& shouldStop)>;

    TransferJob (Body bodyIn, std::shared_ptr<std::atomic<bool>> aliveIn)
        : juce::ThreadPoolJob ("Quenwick transfer"), body (std::move (bodyIn)), alive (std::move (aliveIn))
    {
    }

    JobStatus runJob() override
    {
        // Two separate signals end a transfer: the pool's exit request, and the owner's flag,
        // which the job shares and can therefore still read once the owner is gone.
        body ([this] { return shouldExit() || ! alive->load(); });
        return jobHasFinished;
    }

private:
    Body body;
    std::shared_ptr<std::atomic<bool>> alive;
};

/** An id from the service as an int: a number out of the int range saturates, never wraps. */
int idOf (const juce::var& value)
{
    if (value.isDouble())
        return saturatingInt ((double) value);
    if (value.isInt64())
        return (int) juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                                (juce::int64) value);
    return (int) value;
}

/** A take name that could break a state line (or anything else that reads it line by line). */
bool hasControlCharacter (const juce::String& text)
{
    // Take names are saved as "T" lines, so a name such as "t1\nL9" would come back from restore
    // as the take "t1" and a cloud session 9.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

/** The rest of an "L" line read the way atoi reads it (leading blanks and a sign allowed, reading
    stops at the first other character, 0 without digits); no result when the number does not fit an int. */
std::optional<int> readDecimal (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    juce::int64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (juce::int64) (*p - '0');
        // One more than the largest int is let through because "-2147483648" needs it; the range
        // check below refuses it without the minus. Stopping here also keeps the 64-bit value from
        // overflowing, however many digits follow.
        if (value > (juce::int64) std::numeric_limits<int>::max() + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return (int) value;
}

juce::var emptyObject() { return juce::var (new juce::DynamicObject()); }
} // namespace

juce::String BeatLinks::takeKey (int beatId, const juce::String& takeName)
{
    return juce::String (beatId) + "/" + takeName;
}

BeatLinks::BeatLinks (AccountClient& accountIn) : account (accountIn) {}

BeatLinks::~BeatLinks()
{
    // The flag falls first, so that callbacks already posted to the message thread find it false
    // and do nothing. removeAllJobs then waits up to 20 seconds for the running jobs.
    alive->store (false);
    // Running transfers see the flag (or the pool's request to stop) within a second and end.
    pool.removeAllJobs (true, 20000);
}

//==============================================================================
template <typename Work, typename Done>
void BeatLinks::run (Work work, Done done)
{
    auto flag = alive;
    auto body = [flag, work = std::move (work), done = std::move (done)] (const std::function<bool()>& shouldStop) {
        // Shared, so that a large download is handed over without being copied.
        auto result = std::make_shared<decltype (work (shouldStop))> (work (shouldStop));
        // The result is posted even when the transfer was stopped. The flag is tested on the
        // message thread, where the object is also destroyed, so it can't go between the test and
        // the call of done.
        juce::MessageManager::callAsync ([flag, done, result] {
            if (flag->load())
                done (*result);
        });
    };
    pool.addJob (new TransferJob (std::move (body), flag), true);
}

void BeatLinks::ask (const juce::String& path, const juce::var& body, std::function<void (int, const juce::var&)> handler,
                     const juce::String& method)
{
    auto flag = alive;
    account.request (path, body, [flag, handler = std::move (handler)] (int status, const juce::var& reply) {
        if (flag->load() && handler)
            handler (status, reply);
    }, method);
}

juce::MemoryBlock BeatLinks::downloadTake (const juce::String& address, const std::function<bool()>& shouldStop)
{
    // A refused address gives an empty block, as does any status other than 200. readMessageBundle
    // finds no header in it, so the take stays uncollected.
    if (! HttpClient::isSecureOrLoopback (address))
        return {};
    int status = 0;
    auto body = webRequest ("GET", address, juce::MemoryBlock(), {}, &status, transferTimeoutMs, maxTakeBytes, shouldStop);
    return status == 200 ? std::move (body) : juce::MemoryBlock();
}

int BeatLinks::uploadBeat (const juce::String& address, std::shared_ptr<const juce::MemoryBlock> bundle,
                           const std::function<bool()>& shouldStop)
{
    // Status 0 lies outside 200 to 299, so handleUploadResult treats a refused address as an
    // upload that didn't finish.
    if (! HttpClient::isSecureOrLoopback (address))
        return 0;
    int status = 0;
    webRequest ("PUT", address, std::move (bundle), "Content-Type: application/octet-stream", &status,
                transferTimeoutMs, HttpClient::apiReplyLimit, shouldStop);
    return status;
}

//==============================================================================
void BeatLinks::refresh()
{
    if (! account.isSignedIn() || beatIds.empty())
    {
        changed();
        return;
    }
    ask ("/api/beats", {}, [this] (int status, const juce::var& reply) { handleBeatsReply (status, reply); });
}

void BeatLinks::handleBeatsReply (int status, const juce::var& reply)
{
    if (status != 200 || reply.getDynamicObject() == nullptr)
        return;

    links.clear();
    std::set<int> listed;
    if (auto* beats = reply["beats"].getArray())
    {
        for (const auto& beat : *beats)
        {
            const int id = idOf (beat["id"]);
            listed.insert (id);
            if (beatIds.count (id) == 0)
                continue;

            Link link;
            link.id = id;
            link.code = textFromService (beat["code"]);
            link.name = textFromService (beat["name"]);
            link.bpm = (double) beat["bpm"];
            link.expires = (double) beat["expires"];
            if (auto* takes = beat["takes"].getArray())
                for (const auto& take : *takes)
                    if (auto name = take["name"].toString(); ! hasControlCharacter (name))
                        link.takes.add (name);
            links.push_back (std::move (link));
        }
    }

    const auto before = beatIds.size();
    for (auto it = beatIds.begin(); it != beatIds.end();)
        it = listed.count (*it) != 0 ? std::next (it) : beatIds.erase (it);
    if (beatIds.size() != before)
        savedStateChanged();

    for (const auto& link : links)
        for (const auto& name : link.takes)
            if (auto key = takeKey (link.id, name); collectedTakes.count (key) == 0 && pendingTakes.count (key) == 0)
                collect (link, key);

    changed();
}

void BeatLinks::collect (const Link& link, const juce::String& key)
{
    // The key stays pending through the address request and the download, until handleTakeUrlReply
    // fails or handleTakeDownloaded runs.
    pendingTakes.insert (key);
    // The id is a plain number, so the first slash ends it and any later one belongs to the name:
    // "42/a/b" gives "a/b".
    const auto name = key.fromFirstOccurrenceOf ("/", false, false);
    // The link is captured by value, because the next list reply clears links and would leave a
    // reference dangling.
    ask ("/api/beats/" + juce::String (link.id) + "/take?name=" + juce::URL::addEscapeChars (name, true, true), {},
         [this, link, key] (int status, const juce::var& reply) { handleTakeUrlReply (status, reply, link, key); });
}

void BeatLinks::handleTakeUrlReply (int status, const juce::var& reply, const Link& link, const juce::String& key)
{
    if (status != 200)
    {
        pendingTakes.erase (key);
        return;
    }
    const auto address = reply["url"].toString();
    run ([address] (const std::function<bool()>& shouldStop) { return downloadTake (address, shouldStop); },
         [this, link, key] (const juce::MemoryBlock& data) { handleTakeDownloaded (data, link, key); });
}

void BeatLinks::handleTakeDownloaded (const juce::MemoryBlock& data, const Link& link, const juce::String& key)
{
    // Erased ahead of the early returns, so a take that couldn't be read or saved is no longer
    // pending and the next list reply asks for it again.
    pendingTakes.erase (key);
    auto messages = readMessageBundle (data);
    if (! messages)
        return;
    // Only a take that reached its files counts as collected; any other is fetched again later.
    if (! onTakes || ! onTakes (*messages, link))
        return;
    collectedTakes.insert (key);
    savedStateChanged();
    changed();
}

//==============================================================================
void BeatLinks::send (juce::MemoryBlock bundle, const juce::String& name, const juce::String& producer, double bpm,
                      const juce::String& project, const juce::String& song)
{
    sending = true;
    error.clear();
    changed();

    // The create and upload steps pass this pointer along, so the bundle lives until the last of
    // them lets go of it.
    auto shared = std::make_shared<const juce::MemoryBlock> (std::move (bundle));
    auto* body = new juce::DynamicObject();
    body->setProperty ("name", name);
    body->setProperty ("producer", producer);
    body->setProperty ("bpm", bpm);
    body->setProperty ("project", project);
    body->setProperty ("song", song);
    body->setProperty ("size", (juce::int64) shared->getSize());
    ask ("/api/beats", juce::var (body),
         [this, shared] (int status, const juce::var& reply) { handleCreateReply (status, reply, shared); });
}

void BeatLinks::handleCreateReply (int status, const juce::var& reply, Bundle bundle)
{
    if (status != 200)
    {
        sending = false;
        error = status == 402 ? textFromService (reply["error"])
                              : juce::String ("Couldn't send the beat. Check your internet and try again.");
        changed();
        return;
    }
    const int id = idOf (reply["id"]);
    const auto address = reply["url"].toString();
    run ([address, bundle] (const std::function<bool()>& shouldStop) { return uploadBeat (address, bundle, shouldStop); },
         [this, id] (int uploadStatus) { handleUploadResult (uploadStatus, id); });
}

void BeatLinks::handleUploadResult (int status, int beatId)
{
    if (status < 200 || status >= 300)
    {
        sending = false;
        error = "The beat didn't finish uploading. Try again.";
        changed();
        return;
    }
    ask ("/api/beats/" + juce::String (beatId) + "/done", emptyObject(),
         [this, beatId] (int doneStatus, const juce::var&) { handleDoneReply (doneStatus, beatId); });
}

void BeatLinks::handleDoneReply (int status, int beatId)
{
    sending = false;
    if (status != 200)
    {
        error = "The beat didn't finish uploading. Try again.";
        changed();
        return;
    }
    // The id is recorded only once the service has confirmed the upload. It must go in before
    // refresh, which asks nothing while beatIds is empty, and handleBeatsReply passes over ids
    // that aren't in the set.
    beatIds.insert (beatId);
    savedStateChanged();
    refresh(); // its list reply, or refresh itself, reports the change
}

void BeatLinks::close (int beatId)
{
    // With the id gone, a list reply still on its way can't bring the cloud session back into
    // links.
    if (beatIds.erase (beatId) != 0)
        savedStateChanged();
    links.erase (std::remove_if (links.begin(), links.end(), [beatId] (const Link& l) { return l.id == beatId; }),
                 links.end());
    changed();
    // The empty handler makes ask drop the reply, so the local removal stands whatever the service
    // answers.
    ask ("/api/beats/" + juce::String (beatId), emptyObject(), {}, "DELETE");
}

//==============================================================================
juce::String BeatLinks::writeLines() const
{
    // Ids come first in ascending order, then the take keys: ids 42 and 3 with the take "42/t1"
    // give "L3", "L42" and "T42/t1".
    juce::StringArray lines;
    for (int id : beatIds)
        lines.add ("L" + juce::String (id));
    // std::set<juce::String> orders by code point, as the lines are specified.
    for (const auto& key : collectedTakes)
        lines.add ("T" + key);
    return lines.joinIntoString ("\n");
}

juce::String BeatLinks::save() const
{
    const std::lock_guard<std::mutex> lock (linesLock);
    return savedLines;
}

void BeatLinks::restore (const juce::String& text)
{
    beatIds.clear();
    collectedTakes.clear();

    juce::StringArray lines;
    lines.addLines (text);
    for (const auto& line : lines)
    {
        if (line.startsWithChar ('L'))
        {
            if (auto id = readDecimal (line.substring (1)))
                beatIds.insert (*id);
        }
        else if (line.startsWithChar ('T'))
        {
            if (auto key = line.substring (1); ! hasControlCharacter (key))
                collectedTakes.insert (key);
        }
    }

    {
        // The lines are written afresh from the sets, not copied from the text, so duplicates and
        // unreadable lines are gone from what save returns.
        const std::lock_guard<std::mutex> lock (linesLock);
        savedLines = writeLines();
    }
    refresh();
}

void BeatLinks::changed()
{
    if (onChange)
        onChange();
}

void BeatLinks::savedStateChanged()
{
    {
        // The lock ends with this block, before the callback runs: the mutex isn't recursive, and
        // a callback that calls save on this thread would otherwise lock it twice.
        const std::lock_guard<std::mutex> lock (linesLock);
        savedLines = writeLines();
    }
    if (onSavedStateChanged)
        onSavedStateChanged();
}

} // namespace qw

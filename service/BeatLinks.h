#pragma once

#include "service/AccountClient.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace qw
{

/** The project's cloud sessions: a beat recorded once and uploaded under a code of its own, so
    that the artist can record takes to it later. Sends a recorded beat (create, upload, confirm),
    lists the project's cloud sessions, downloads every take the artist recorded to them and hands
    each one over, closes a cloud session on request, and saves and restores the project's
    cloud-session ids and collected takes as "L" and "T" lines of the plug-in state.

    Threads: every member is used on the message thread, and every callback runs there, except
    `save`, which any thread may call. API calls go through the account client; the uploads and
    downloads run on this object's pool of two threads, on copies of what they need, and stop
    early when this object goes. */
class BeatLinks
{
public:
    /** One cloud session as the service lists it. */
    struct Link
    {
        int id = 0;
        juce::String code;
        juce::String name;
        double bpm = 0.0;
        double expires = 0.0; // seconds since 1970
        juce::StringArray takes;
    };

    /** The largest take bundle downloaded; a larger one (announced or not) fails its download. */
    static constexpr size_t maxTakeBytes = 1073741824;
    static constexpr int transferTimeoutMs = 120000;

    /** The key of one take of one cloud session: "42/t1". */
    static juce::String takeKey (int beatId, const juce::String& takeName);

    explicit BeatLinks (AccountClient& accountIn);
    ~BeatLinks();

    /** Asks for the project's cloud sessions, when signed in and anything was sent from it. */
    void refresh();
    /** Forgets a cloud session at once and asks the service to close it. */
    void close (int beatId);
    /** Sends a beat bundle as a new cloud session. The bundle is kept once and shared, never copied. */
    void send (juce::MemoryBlock bundle, const juce::String& name, const juce::String& producer, double bpm,
               const juce::String& project, const juce::String& song);

    /** Any thread: the "L" and "T" lines, joined by "\n". */
    juce::String save() const;
    /** Reads the lines back (the state text after its first line) and refreshes. */
    void restore (const juce::String& text);

    /** Hands one downloaded take (its messages and the cloud session it belongs to) to the
        processor; true when the take was saved. A take that was not is fetched again later. */
    std::function<bool (const std::vector<juce::MemoryBlock>&, const Link&)> onTakes;
    /** After a change of `links`, `sending` or `error`. */
    std::function<void()> onChange;
    /** After a change of what `save` returns, other than by `restore`: the project should be saved. */
    std::function<void()> onSavedStateChanged;

    // Read by the status snapshot; changed only by this object.
    std::vector<Link> links;
    juce::String error;
    bool sending = false;

    const std::set<int>& getBeatIds() const noexcept { return beatIds; }
    const std::set<juce::String>& getCollectedTakes() const noexcept { return collectedTakes; }
    const std::set<juce::String>& getPendingTakes() const noexcept { return pendingTakes; }

    /** The transfers, as the pool runs them; `shouldStop` is polled during the exchange. */
    static juce::MemoryBlock downloadTake (const juce::String& address, const std::function<bool()>& shouldStop);
    static int uploadBeat (const juce::String& address, std::shared_ptr<const juce::MemoryBlock> bundle,
                           const std::function<bool()>& shouldStop);

private:
    using Bundle = std::shared_ptr<const juce::MemoryBlock>;

    void handleBeatsReply (int status, const juce::var& reply);
    void collect (const Link& link, const juce::String& key);
    void handleTakeUrlReply (int status, const juce::var& reply, const Link& link, const juce::String& key);
    void handleTakeDownloaded (const juce::MemoryBlock& data, const Link& link, const juce::String& key);
    void handleCreateReply (int status, const juce::var& reply, Bundle bundle);
    void handleUploadResult (int status, int beatId);
    void handleDoneReply (int status, int beatId);

    /** An API call whose reply is dropped once this object is gone. */
    void ask (const juce::String& path, const juce::var& body, std::function<void (int, const juce::var&)> handler,
              const juce::String& method = {});
    /** Queues `work` on the pool; its result reaches `done` on the message thread while this object lives. */
    template <typename Work, typename Done>
    void run (Work work, Done done);

    void changed();
    void savedStateChanged();
    juce::String writeLines() const;

    AccountClient& account;
    std::set<int> beatIds;
    std::set<juce::String> collectedTakes;
    std::set<juce::String> pendingTakes;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    // What `save` returns, kept up to date on the message thread for readers on other threads.
    mutable std::mutex linesLock;
    juce::String savedLines;
    juce::ThreadPool pool { 2 };

    JUCE_DECLARE_NON_COPYABLE (BeatLinks)
};

} // namespace qw

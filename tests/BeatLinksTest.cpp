/*
 * Drives a BeatLinks through its whole life against fake API and transfer servers on the loopback:
 * sending a beat, listing, fetching takes, restoring, saving and closing. The fixture signs an
 * account in with a temporary folder for its files, and its callbacks count changes and record the
 * messages handed over. Replies are handled only while a test pumps, so a test starts an action,
 * pumps until it has settled, and then checks the public state, the text from save and the
 * requests the servers recorded. That text holds an L line per beat id and a T line per collected
 * take, and much of the checking goes through it.
 */
#include "service/BeatLinks.h"
#include "service/MessageBundle.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeCloudService.h"

#include <gtest/gtest.h>

#include <algorithm>

using qw::BeatLinks;
using qw::test::FakeApiServer;
using qw::test::FakeCloudService;
using qw::test::FakeTransferServer;

namespace
{
// Packs the messages into one bundle with the program's own writer and returns its bytes as a
// string, the form in which the fake servers hold bodies. The length is passed along, so zero
// bytes inside survive.
std::string bundleOf (std::vector<std::string> messages)
{
    std::vector<juce::MemoryBlock> blocks;
    for (auto& m : messages)
        blocks.emplace_back (m.data(), m.size());
    const auto bundle = qw::writeMessageBundle (std::move (blocks));
    return { static_cast<const char*> (bundle.getData()), bundle.getSize() };
}

juce::MemoryBlock blockOf (const std::string& s) { return { s.data(), s.size() }; }

// Keeps the recorded requests, in order of arrival, whose method is equal and whose target starts
// with the prefix. A prefix also matches longer paths: "/api/beats" takes in "/api/beats/41/done",
// while "/api/beats/" with GET finds the take address requests but not the list request.
std::vector<FakeApiServer::Recorded> requestsTo (const FakeApiServer& api, const std::string& method, const std::string& prefix)
{
    std::vector<FakeApiServer::Recorded> out;
    for (auto& r : api.requests())
        if (r.method == method && r.target.rfind (prefix, 0) == 0)
            out.push_back (r);
    return out;
}
} // namespace

class BeatLinksTest : public testing::Test
{
protected:
    // The account is built on settings and BeatLinks on the account, so they are made in that
    // order. The token is stored before makeLinks because a signed-out BeatLinks asks the server
    // for nothing.
    void SetUp() override
    {
        folder = juce::File::createTempFile ("beat-links");
        folder.createDirectory();
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("settings.xml"), juce::PropertiesFile::Options());
        account = std::make_unique<qw::AccountClient> (*settings, "producer", juce::String (api.baseUrl()),
                                                       qw::CredentialBackend::file (folder.getChildFile ("token")));
        ASSERT_TRUE (account->storeToken ("secret-token"));
        makeLinks();
    }

    // Takes things down in reverse: links refers to the account and may still have requests under
    // way, so it goes first, then the account, then the servers. The folder with the settings and
    // token files goes last, when nothing uses it any more.
    void TearDown() override
    {
        links.reset();
        account.reset();
        transfer.stop();
        api.stop();
        folder.deleteRecursively();
    }

    // Replaces links with a fresh one that knows no beats, takes or error, and connects the
    // callbacks again. Tests with rows call it so that one row's state does not leak into the
    // next. The counters and handed are left as they are, so a row resets those it checks.
    void makeLinks()
    {
        links = std::make_unique<BeatLinks> (*account);
        links->onChange = [this] { ++changes; };
        links->onSavedStateChanged = [this] { ++stateChanges; };
        // Records each message as the beat id and its text, such as "41:one". The result tells
        // BeatLinks whether the take was saved: on false it does not count as collected and is
        // fetched again later.
        links->onTakes = [this] (const std::vector<juce::MemoryBlock>& messages, const BeatLinks::Link& link) {
            for (auto& m : messages)
                handed.push_back (std::to_string (link.id) + ":" + m.toString().toStdString());
            return takesSaved;
        };
    }

    /** Sends a beat and waits for the sending to end. */
    void sendBeat (const std::string& bundle = bundleOf ({ "m1", "m2" }))
    {
        links->send (blockOf (bundle), "120 BPM", "Mo", 92.5, "project-1", "Song A");
        // sending must already be true when send returns, otherwise the wait below would end
        // before anything had started.
        EXPECT_TRUE (links->sending);
        ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! links->sending; }, 8000));
    }

    /** Restores one sent beat and waits for the list reply and every take to settle. */
    void restoreAndSettle (const juce::String& lines)
    {
        links->restore (lines);
        settle();
    }

    /** Pumps until no take is pending and no request has arrived for a while. */
    void settle()
    {
        // No real count equals this value, so the first round can never look settled. Two equal
        // counts in a row, 150 ms apart, are needed, and no pending take; after 50 rounds, at
        // least 7.5 s, the test fails instead of hanging.
        size_t last = (size_t) -1;
        for (int i = 0; i < 50; ++i)
        {
            qw::test::pumpFor (150);
            const auto now = api.requests().size() + transfer.requests().size();
            if (now == last && links->getPendingTakes().empty())
                return;
            last = now;
        }
        ADD_FAILURE() << "the cloud sessions did not settle";
    }

    FakeApiServer api;
    FakeTransferServer transfer;
    // Holds references to both servers, so it has to be declared after them: it is then built
    // later and destroyed earlier.
    FakeCloudService cloud { api, transfer };
    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<qw::AccountClient> account;
    std::unique_ptr<BeatLinks> links;
    int changes = 0;
    int stateChanges = 0;
    // What onTakes answers; false plays a host that could not write the take files.
    bool takesSaved = true;
    std::vector<std::string> handed;
};

TEST_F (BeatLinksTest, SendCreatesUploadsTheBundleConfirmsAndListsTheNewCloudSession)
{
    const auto bundle = bundleOf ({ "m1", "m2" });
    sendBeat (bundle);
    // The new beat shows up only with a list reply, which may come after sending has ended. A
    // time-out here is caught by the size check below.
    qw::test::pumpUntil ([this] { return ! links->links.empty(); });

    EXPECT_EQ (links->error, "");
    ASSERT_EQ (links->links.size(), 1u);
    EXPECT_EQ (links->links[0].id, 41);
    EXPECT_EQ (links->links[0].code, "CLD00041");
    EXPECT_EQ (links->save(), "L41");
    EXPECT_GE (stateChanges, 1);

    const auto creates = requestsTo (api, "POST", "/api/beats");
    // At least one and not exactly one, because the prefix also matches the confirm request. The
    // create comes first, so it is at index 0.
    ASSERT_GE (creates.size(), 1u);
    auto body = juce::JSON::parse (juce::String (creates[0].body));
    auto* object = body.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray names;
    for (auto& p : object->getProperties())
        names.add (p.name.toString());
    // The names are joined in the order in which they stood in the body, so this fixes the order
    // of the fields as well as the set.
    EXPECT_EQ (names.joinIntoString (","), "name,producer,bpm,project,song,size");
    EXPECT_EQ (body["name"].toString(), "120 BPM");
    EXPECT_EQ (body["producer"].toString(), "Mo");
    EXPECT_DOUBLE_EQ ((double) body["bpm"], 92.5);
    EXPECT_EQ (body["project"].toString(), "project-1");
    EXPECT_EQ (body["song"].toString(), "Song A");
    EXPECT_EQ ((juce::int64) body["size"], (juce::int64) bundle.size());

    const auto uploads = transfer.requests();
    ASSERT_EQ (uploads.size(), 1u);
    EXPECT_EQ (uploads[0].method, "PUT");
    EXPECT_EQ (uploads[0].path, "/up/41");
    EXPECT_EQ (uploads[0].body, bundle);
    EXPECT_EQ (uploads[0].header ("content-type"), "application/octet-stream");
    // The account's token belongs to the API server only and must not go along to the upload
    // address.
    EXPECT_FALSE (uploads[0].hasHeader ("authorization"));

    const auto confirms = requestsTo (api, "POST", "/api/beats/41/done");
    ASSERT_EQ (confirms.size(), 1u);
    EXPECT_EQ (confirms[0].body, "{}");
}

TEST_F (BeatLinksTest, EachFailedStepEndsTheSendingWithItsText)
{
    // One sending, with the reply of each of its three steps: create, upload and confirm. An empty
    // createBody goes with a create that succeeds. listed tells whether the beat's id is kept
    // afterwards.
    struct Row
    {
        const char* name;
        int createStatus;
        std::string createBody;
        int uploadStatus;
        std::string uploadAddress; // empty: the transfer server's
        int doneStatus;
        const char* error;
        bool listed;
    };
    const char* noConnection = "Couldn't send the beat. Check your internet and try again.";
    const char* notUploaded = "The beat didn't finish uploading. Try again.";
    const std::vector<Row> rows {
        { "402 with an error text", 402, "{\"error\":\"You're out of session hours.\"}", 200, "", 200, "You're out of session hours.", false },
        { "402 without error", 402, "{}", 200, "", 200, "", false },
        { "402 that is not JSON", 402, "busy", 200, "", 200, "", false },
        { "402 with control characters in its text", 402, "{\"error\":\"Out of\\u0007 hours.\\r\\n\"}", 200, "", 200, "Out of hours.", false },
        { "create 500", 500, "{}", 200, "", 200, noConnection, false },
        { "create 201", 201, "{\"id\":41,\"url\":\"x\"}", 200, "", 200, noConnection, false },
        { "upload 500", 200, "", 500, "", 200, notUploaded, false },
        { "upload 300", 200, "", 300, "", 200, notUploaded, false },
        { "upload 301", 200, "", 301, "", 200, notUploaded, false },
        { "upload 201 counts as done", 200, "", 201, "", 200, "", true },
        { "upload 204 counts as done", 200, "", 204, "", 200, "", true },
        { "confirm 201 is not 200", 200, "", 200, "", 201, notUploaded, false },
        { "confirm 500", 200, "", 200, "", 500, notUploaded, false },
        { "plain http to another host", 200, "", 200, "http://192.0.2.1:9/up", 200, notUploaded, false },
        { "not http at all", 200, "", 200, "file:///etc/passwd", 200, notUploaded, false },
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE (row.name);
        // A path of its own for each row, such as "/up/row7", so that a reply scripted for one row
        // cannot answer another.
        const auto path = "/up/row" + std::to_string (i);
        cloud.createStatus = row.createStatus;
        cloud.createErrorBody = row.createBody;
        cloud.uploadAddress = row.uploadAddress.empty() ? transfer.baseUrl() + path : row.uploadAddress;
        cloud.doneStatus = row.doneStatus;
        FakeTransferServer::Reply upload;
        upload.status = row.uploadStatus;
        transfer.script (path, upload);
        makeLinks();
        // Left over from an imagined earlier try. The rows that expect an empty text pass only if
        // sending clears it.
        links->error = "stale";
        changes = 0;
        const auto transfersBefore = transfer.requests().size();

        sendBeat();
        EXPECT_EQ (links->error, row.error);
        EXPECT_GE (changes, 1);
        EXPECT_EQ (links->getBeatIds().empty(), ! row.listed);
        // An upload request may reach the transfer server only after a 200 from create and with
        // that server's own address. The redirect row also expects exactly one request.
        const bool uploadTried = row.createStatus == 200 && row.uploadAddress.empty();
        EXPECT_EQ (transfer.requests().size() - transfersBefore, uploadTried ? 1u : 0u);
    }
}

TEST_F (BeatLinksTest, ListShowsOnlyThisProjectsBeatsAndCollectsEachTakeOnce)
{
    // Both beats are in the server's list, but only 41 is restored below. Beat 99 must therefore
    // not be shown, nor its take fetched.
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    cloud.addBeat ({ 99, "CODE0099", "someone else's", 120.0, 1.9e9, {}, true });
    cloud.addTake (41, "a b/c", bundleOf ({ "one", "two" }));
    cloud.addTake (41, "t~1,$!*'", bundleOf ({ "three" })); // escaped otherwise in a path
    cloud.addTake (99, "theirs", bundleOf ({ "x" }));

    restoreAndSettle ("L41");
    ASSERT_EQ (links->links.size(), 1u);
    EXPECT_EQ (links->links[0].name, "mine");
    EXPECT_DOUBLE_EQ (links->links[0].bpm, 92.5);
    // The names stay as the server gave them; escaping is applied only in the request address.
    EXPECT_EQ (links->links[0].takes, juce::StringArray ({ "a b/c", "t~1,$!*'" }));
    auto handedSorted = handed; // the two downloads may finish in either order
    std::sort (handedSorted.begin(), handedSorted.end());
    EXPECT_EQ (handedSorted, (std::vector<std::string> { "41:one", "41:three", "41:two" }));
    // A collected take is kept as T, the beat id, a slash and the raw name. The name may hold a
    // slash itself, as "a b/c" does, so only the first one separates.
    EXPECT_EQ (links->save(), "L41\nT41/a b/c\nT41/t~1,$!*'");
    EXPECT_GE (stateChanges, 1);

    const auto takeAddresses = requestsTo (api, "GET", "/api/beats/");
    ASSERT_EQ (takeAddresses.size(), 2u);
    EXPECT_EQ (takeAddresses[0].target, "/api/beats/41/take?name=a%20b%2Fc");
    // The name travels as a query value: "~" stays as it is, while the comma, "$", "!", "*" and
    // the apostrophe are each percent-encoded.
    EXPECT_EQ (takeAddresses[1].target, "/api/beats/41/take?name=t~1%2C%24%21%2A%27");
    for (auto& download : transfer.requests())
        EXPECT_FALSE (download.hasHeader ("authorization"));

    // The next list reply asks for nothing already collected.
    links->refresh();
    settle();
    // Still the two address requests from before, and below still three messages: the T keys keep
    // a listed take from being fetched again.
    EXPECT_EQ (requestsTo (api, "GET", "/api/beats/").size(), 2u);
    EXPECT_EQ (handed.size(), 3u);
}

TEST_F (BeatLinksTest, ATakeThatFailsIsFetchedAgainAfterTheNextListReply)
{
    // One way for a fetch to fail: through the download itself, the request for its address, or
    // the saving afterwards.
    struct Row
    {
        const char* name;
        FakeTransferServer::Reply download;
        int takeUrlStatus;
        bool saved;
    };
    FakeTransferServer::Reply notABundle;
    notABundle.body = "not a bundle";
    FakeTransferServer::Reply missing;
    missing.status = 404;
    // The body is a good bundle, so only the status can be the reason for refusing it.
    missing.body = bundleOf ({ "one" });
    FakeTransferServer::Reply truncated;
    truncated.body = bundleOf ({ "one", "two" });
    // Cuts the reply after 10 bytes, so the download ends inside the bundle.
    truncated.truncateTo = 10;
    FakeTransferServer::Reply wrongLength; // announces more than it sends
    wrongLength.body = bundleOf ({ "one" });
    wrongLength.announcedLength = (long long) wrongLength.body.size() + 5;
    FakeTransferServer::Reply oversize; // one byte past the cap: refused on its Content-Length
    oversize.body = bundleOf ({ "one" });
    oversize.announcedLength = (long long) BeatLinks::maxTakeBytes + 1;
    FakeTransferServer::Reply good;
    good.body = bundleOf ({ "one" });

    const std::vector<Row> rows {
        { "not a bundle", notABundle, 200, true },
        { "404", missing, 200, true },
        { "cut short", truncated, 200, true },
        { "Content-Length past the body", wrongLength, 200, true },
        { "larger than the cap", oversize, 200, true },
        { "take address 500", good, 500, true },
        { "saving the take files failed", good, 200, false },
    };
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    // The content is empty because each row scripts the download reply for this path itself.
    cloud.addTake (41, "t1", "");
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        transfer.script (FakeCloudService::takePath (41, "t1"), row.download);
        cloud.takeUrlStatus = row.takeUrlStatus;
        takesSaved = row.saved;
        handed.clear();
        makeLinks();

        restoreAndSettle ("L41");
        // The beat stays but there is no T line, so the take still counts as missing.
        EXPECT_EQ (links->save(), "L41");
        // A failed take must leave the pending set. If it stayed there, the next list reply would
        // skip it as already being fetched.
        EXPECT_TRUE (links->getPendingTakes().empty());
        // Only the row whose saving fails gets as far as onTakes, with its one message. A faulty
        // download is refused as a whole before anything is handed over, even when part of it
        // arrived.
        EXPECT_EQ (handed.size(), row.saved ? 0u : 1u);

        // Once the fault is gone, the next list reply fetches it and it is collected.
        transfer.script (FakeCloudService::takePath (41, "t1"), good);
        cloud.takeUrlStatus = 200;
        takesSaved = true;
        handed.clear();
        links->refresh();
        settle();
        // Exactly one message, so the failed try left nothing behind that is handed over a second
        // time.
        EXPECT_EQ (handed, (std::vector<std::string> { "41:one" }));
        EXPECT_EQ (links->save(), "L41\nT41/t1");
    }
}

TEST_F (BeatLinksTest, ListRepliesThatChangeNothingOrForgetEverything)
{
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    // The server lists only 41, so its reply drops id 7 from the restored ones. T7/old does not
    // depend on the beat being listed.
    restoreAndSettle ("L41\nL7\nT7/old");
    ASSERT_EQ (links->save(), "L41\nT7/old"); // 7 is not listed any more; its collected take stays

    struct Row
    {
        const char* name;
        int status;
        std::string body;
        juce::String savedAfter;
        size_t linksAfter;
    };
    // The rows share one BeatLinks and build on each other. The first four leave everything as it
    // was, so the row that forgets the beats has to be last. An object without "beats" counts as
    // an empty list, whereas an error status or a reply that is no JSON object is ignored.
    const std::vector<Row> rows {
        { "500", 500, "{\"beats\":[]}", "L41\nT7/old", 1 },
        { "200 with an array", 200, "[{\"id\":41}]", "L41\nT7/old", 1 },
        { "200 with a number", 200, "7", "L41\nT7/old", 1 },
        { "200 that is not JSON", 200, "<html>", "L41\nT7/old", 1 },
        { "200 without beats", 200, "{}", "T7/old", 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        cloud.listStatus = row.status;
        cloud.listBody = row.body;
        changes = 0;
        const auto before = api.requests().size();
        links->refresh();
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return api.requests().size() > before; }));
        // The request has arrived, but its reply still has to be handled. Rows where nothing
        // changes have no event to wait for, so a fixed time is pumped.
        qw::test::pumpFor (200);
        EXPECT_EQ (links->save(), row.savedAfter);
        EXPECT_EQ (links->links.size(), row.linksAfter);
        // onChange is called only when a list reply was accepted; an ignored one is silent.
        EXPECT_EQ (changes, row.linksAfter == 0 ? 1 : 0);
    }
}

TEST_F (BeatLinksTest, TakeNamesWithControlCharactersAreNeverCollected)
{
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    // Written to the saved text, this name would break its T line in two, and the second half,
    // "L666", would be read back as a beat id.
    cloud.addTake (41, "t1\nL666", bundleOf ({ "x" }));
    cloud.addTake (41, "t2\r", bundleOf ({ "x" }));
    // DEL, 0x7f, lies above the printable ASCII range and is refused like the characters below the
    // space.
    cloud.addTake (41, "t3\x7f", bundleOf ({ "x" }));
    restoreAndSettle ("L41");
    EXPECT_EQ (links->save(), "L41");
    EXPECT_TRUE (handed.empty());
    // Such a name is dropped before its address is even asked for, not after the download.
    EXPECT_TRUE (requestsTo (api, "GET", "/api/beats/").empty());
}

TEST_F (BeatLinksTest, CloudSessionCodesAndNamesLoseTheirControlCharacters)
{
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows
    // and would swallow the "0041". Unlike a take name, which is a key and is refused, a code or
    // name is only shown, so it is cleaned and kept.
    cloud.addBeat ({ 41, "CODE\x01" "0041\n", "mi\x07ne\r\nX-Injected: yes", 92.5, 1.9e9, {}, true });
    restoreAndSettle ("L41");
    ASSERT_EQ (links->links.size(), 1u);
    EXPECT_EQ (links->links[0].code, "CODE0041");
    EXPECT_EQ (links->links[0].name, "mineX-Injected: yes");
}

TEST_F (BeatLinksTest, APendingTakeIsNotAskedForTwiceAndAStalledOneEndsWithItsOwner)
{
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    cloud.addTake (41, "t1", bundleOf ({ "x" }));
    FakeTransferServer::Reply stall;
    stall.stall = true;
    transfer.script (FakeCloudService::takePath (41, "t1"), stall);

    links->restore ("L41");
    // Once the transfer server has seen the request, the download is under way and the take is
    // surely pending when refresh runs.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! transfer.requests().empty(); }));
    links->refresh();
    qw::test::pumpFor (300);
    // The second list reply names t1 again, but a pending take must not lead to a second address
    // request.
    EXPECT_EQ (requestsTo (api, "GET", "/api/beats/").size(), 1u);
    EXPECT_EQ (links->getPendingTakes().count ("41/t1"), 1u);

    // Its time-out is 120 s; going away stops it within about a second.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    links.reset();
    // Far below the 120 s time-out, with room above the expected second for a slow machine.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 3000.0);
    qw::test::pumpFor (50); // whatever it posted is dropped
    EXPECT_TRUE (handed.empty());
}

TEST_F (BeatLinksTest, CloseForgetsAtOnceAndKeepsTheCollectedTakes)
{
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    cloud.addBeat ({ 42, "CODE0042", "also mine", 90.0, 1.9e9, {}, true });
    // The T line makes take t1 known as collected from the start, so the test can see that closing
    // its beat keeps it.
    restoreAndSettle ("L41\nL42\nT41/t1");
    ASSERT_EQ (links->links.size(), 2u);

    changes = stateChanges = 0;
    links->close (41);
    // Checked without pumping after close, so the beat has to be gone before the server has
    // answered anything.
    EXPECT_EQ (links->links.size(), 1u);
    EXPECT_EQ (links->links[0].id, 42);
    EXPECT_EQ (links->save(), "L42\nT41/t1");
    EXPECT_EQ (changes, 1);
    EXPECT_EQ (stateChanges, 1);
    // The server is told afterwards, so this request has to be waited for.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return ! requestsTo (api, "DELETE", "/api/beats/41").empty(); }));
    EXPECT_EQ (requestsTo (api, "DELETE", "/api/beats/41")[0].body, "{}");
}

TEST_F (BeatLinksTest, RestoreReadsTheLinesAndSaveWritesThemInOrder)
{
    struct Row
    {
        const char* name;
        juce::String text;
        juce::String saved;
    };
    // Lines that start with neither L nor T are skipped. An id is read up to its first non-digit,
    // so "L7x" gives 7 and a bare "L" gives 0. Ids come out in numeric order and keys in text
    // order, which puts T10/a before T9/b. An id outside the int range drops its line instead of
    // being wrapped or clipped.
    const std::vector<Row> rows {
        { "the usual state text", "Pabc\nL12\nL7x\nL\nT12/t1", "L0\nL7\nL12\nT12/t1" },
        { "every line end", "L3\r\nL2\rL1\nT1/a", "L1\nL2\nL3\nT1/a" },
        { "signs and blanks as atoi reads them", "L  +5\nL-2147483648\nL\t9", "L-2147483648\nL5\nL9" },
        { "numbers past an int are ignored", "L2147483648\nL-2147483649\nL99999999999999999999\nL2147483647",
          "L2147483647" },
        { "20 digits that would wrap to 1", "L18446744073709551617", "" },
        { "keys ordered by code point", juce::String (juce::CharPointer_UTF8 ("T9/b\nT10/a\nT1/\xc3\x84\nT1/z")),
          juce::String (juce::CharPointer_UTF8 ("T1/z\nT1/\xc3\x84\nT10/a\nT9/b")) },
        { "a key with a control character", "T1/a\tb\nT1/ok", "T1/ok" },
        { "nothing", "", "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        stateChanges = 0;
        links->restore (row.text);
        // Nothing is pumped since restore, so this is the text as it was read, before a list reply
        // could drop ids the server does not know.
        EXPECT_EQ (links->save(), row.saved);
        EXPECT_EQ (stateChanges, 0); // the host gave this state: nothing to save
    }
}

TEST_F (BeatLinksTest, RefreshAsksForNothingWhileSignedOutOrWithoutBeats)
{
    cloud.addBeat ({ 41, "CODE0041", "mine", 92.5, 1.9e9, {}, true });
    // Fills the list once, so that there is something the restores below could wrongly clear.
    restoreAndSettle ("L41");
    ASSERT_EQ (links->links.size(), 1u);

    struct Row
    {
        const char* name;
        bool signedIn;
        juce::String lines;
    };
    // Signing out lasts for the rest of the test, so that row comes second.
    for (const auto& row : { Row { "no beat ids", true, "T41/x" }, Row { "signed out", false, "L41" } })
    {
        SCOPED_TRACE (row.name);
        if (! row.signedIn)
            account->signOutLocally();
        changes = 0;
        const auto before = api.requests().size();
        links->restore (row.lines);
        qw::test::pumpFor (200);
        EXPECT_EQ (api.requests().size(), before);
        // The one call comes from restore itself, since no reply can arrive without a request.
        EXPECT_EQ (changes, 1);
        EXPECT_EQ (links->links.size(), 1u); // the last list stays
    }
}

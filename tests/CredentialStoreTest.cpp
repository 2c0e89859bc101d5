/*
 * Tests token storage on two levels. The backends read, write and remove one token directly,
 * either in a file with tight permissions or in the Secret Service. CredentialStore sits on top,
 * answers from memory and passes its work to a backend, so tests pump until a load callback or a
 * disk change arrives. Its destructor finishes queued work, which lets other tests check the
 * result as soon as the store goes out of scope.
 */
#include "platform/CredentialStore.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using qw::CredentialBackend;
using qw::CredentialStore;

namespace
{
// Uses lstat, so a symlink is reported itself rather than its target. The mask keeps only the
// permission bits, and -1 for a missing path cannot equal a real mode.
int modeOf (const juce::File& f)
{
    struct stat info {};
    return ::lstat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
}
} // namespace

class CredentialFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name and creates nothing. Neither the token file nor
        // its parent exists yet, so the first write has to make the folder too.
        folder = juce::File::createTempFile ("credentials");
        location = folder.getChildFile ("Quenwick").getChildFile ("account-token");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder, location;
};

TEST_F (CredentialFileTest, WritesAPrivateFileReadsItBackAndRemovesIt)
{
    auto backend = CredentialBackend::file (location);
    juce::String token;
    EXPECT_EQ (backend->read (token), CredentialBackend::ReadResult::notFound);
    // Removing a token that was never stored counts as success.
    EXPECT_TRUE (backend->remove());

    ASSERT_TRUE (backend->write ("first"));
    ASSERT_TRUE (backend->write ("second-token"));
    EXPECT_EQ (modeOf (location), 0600);
    EXPECT_EQ (modeOf (location.getParentDirectory()), 0700);
    EXPECT_EQ (location.loadFileAsString(), "second-token");
    // One visible entry means that the rewrite replaced the token and left no other visible file
    // beside it.
    EXPECT_EQ (location.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);

    EXPECT_EQ (backend->read (token), CredentialBackend::ReadResult::found);
    EXPECT_EQ (token, "second-token");

    EXPECT_TRUE (backend->remove());
    EXPECT_FALSE (location.exists());
    EXPECT_EQ (backend->read (token), CredentialBackend::ReadResult::notFound);
}

TEST_F (CredentialFileTest, RejectsFilesItCannotTrust)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> make;
        CredentialBackend::ReadResult expected;
    };
    // A token one byte over the limit, bytes that are not UTF-8, a folder and a symlink all fail,
    // the link even though its target holds ordinary text. An empty file counts as no token, not
    // as an error.
    const Case cases[] = {
        { "oversized", [] (const juce::File& f) { f.replaceWithText (juce::String::repeatedString ("a", (int) CredentialBackend::maxTokenBytes + 1)); },
          CredentialBackend::ReadResult::failed },
        { "invalidUtf8", [] (const juce::File& f) { f.replaceWithData ("\xff\xfe\x80", 3); }, CredentialBackend::ReadResult::failed },
        { "folder", [] (const juce::File& f) { f.createDirectory(); }, CredentialBackend::ReadResult::failed },
        { "symlink", [this] (const juce::File& f) {
              auto real = folder.getChildFile ("elsewhere");
              real.replaceWithText ("planted");
              ::symlink (real.getFullPathName().toRawUTF8(), f.getFullPathName().toRawUTF8());
          },
          CredentialBackend::ReadResult::failed },
        { "empty", [] (const juce::File& f) { f.replaceWithText (""); }, CredentialBackend::ReadResult::notFound },
    };
    for (auto& c : cases)
    {
        // The previous case may have left a folder or a link at this path, which would get in the
        // way of the next one.
        location.getParentDirectory().deleteRecursively();
        location.getParentDirectory().createDirectory();
        c.make (location);
        juce::String token;
        EXPECT_EQ (CredentialBackend::file (location)->read (token), c.expected) << c.name;
        EXPECT_TRUE (token.isEmpty()) << c.name;
    }
}

TEST_F (CredentialFileTest, TightensAFileOthersCouldRead)
{
    location.getParentDirectory().createDirectory();
    location.replaceWithText ("tok");
    ::chmod (location.getFullPathName().toRawUTF8(), 0644);
    juce::String token;
    // The read itself repairs the mode from 0644 to 0600 and still delivers the token.
    EXPECT_EQ (CredentialBackend::file (location)->read (token), CredentialBackend::ReadResult::found);
    EXPECT_EQ (token, "tok");
    EXPECT_EQ (modeOf (location), 0600);
}

TEST_F (CredentialFileTest, StoreAnswersFromItsCacheAndAWriteBeatsTheFirstRead)
{
    ASSERT_TRUE (CredentialBackend::file (location)->write ("on-disk"));
    CredentialStore store (CredentialBackend::file (location));
    EXPECT_FALSE (store.isLoaded());
    EXPECT_TRUE (store.token().isEmpty());

    // loadedFound starts as true so that the expected false can only come from the callback.
    bool loadedFound = true, loadCalled = false;
    store.load ([&] (bool found) { loadCalled = true; loadedFound = found; });
    // Stored before the load has reported back: the cache changes at once, and the late result
    // "on-disk" must not replace it. The callback then gets false although the disk held a token.
    store.store ("newer");
    EXPECT_EQ (store.token(), "newer");

    ASSERT_TRUE (qw::test::pumpUntil ([&] { return loadCalled; }));
    EXPECT_FALSE (loadedFound);
    EXPECT_EQ (store.token(), "newer");
    // The file follows later than the cache, so the test has to wait for it.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return location.loadFileAsString() == "newer"; }));
}

TEST_F (CredentialFileTest, StoreLoadsWhatIsOnDisk)
{
    ASSERT_TRUE (CredentialBackend::file (location)->write ("on-disk"));
    CredentialStore store (CredentialBackend::file (location));
    bool found = false, called = false;
    store.load ([&] (bool f) { called = true; found = f; });
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return called; }));
    EXPECT_TRUE (found);
    EXPECT_TRUE (store.isLoaded());
    EXPECT_EQ (store.token(), "on-disk");
}

TEST_F (CredentialFileTest, DestroyingTheStoreFinishesQueuedWritesAndDeletes)
{
    {
        CredentialStore store (CredentialBackend::file (location));
        store.store ("a");
        store.store ("b");
    }
    // No pumping here: the destructor must have written both values, in order, before it returned.
    // The second block shows the same for a delete queued behind a write.
    EXPECT_EQ (location.loadFileAsString(), "b");
    {
        CredentialStore store (CredentialBackend::file (location));
        store.store ("c");
        store.remove();
    }
    EXPECT_FALSE (location.exists());
}

// Runs against a real Secret Service; tools/test.sh starts one under dbus-run-session and sets
// QW_SECRET_SERVICE_TEST. Elsewhere it is skipped, so that no test touches the user's keyring.
TEST (CredentialSecretService, StoresReadsAndClearsTheToken)
{
    if (std::getenv ("QW_SECRET_SERVICE_TEST") == nullptr)
        GTEST_SKIP() << "no private Secret Service for this run";

    auto backend = CredentialBackend::secretService();
    ASSERT_NE (backend, nullptr);
    // Clears what an earlier run may have left, so that the first read finds nothing.
    ASSERT_TRUE (backend->remove());

    juce::String token;
    EXPECT_EQ (backend->read (token), CredentialBackend::ReadResult::notFound);
    ASSERT_TRUE (backend->write ("first-secret"));
    ASSERT_TRUE (backend->write ("keyring-secret"));
    EXPECT_EQ (backend->read (token), CredentialBackend::ReadResult::found);
    EXPECT_EQ (token, "keyring-secret");

    {
        CredentialStore store (CredentialBackend::secretService());
        bool called = false;
        store.load ([&] (bool) { called = true; });
        ASSERT_TRUE (qw::test::pumpUntil ([&] { return called; }));
        EXPECT_EQ (store.token(), "keyring-secret");
        // Only queued here; the store's destructor at the end of this block completes it before
        // the backend reads again.
        store.remove();
    }
    EXPECT_EQ (backend->read (token = {}), CredentialBackend::ReadResult::notFound);
}

// The editor's operations on the processor: what each one sets, saves and sends, to the artist,
// to the DAW script and to the service.

#include "core/ProducerProcessor.h"
#include "platform/UserFolders.h"
#include "tests/StatusTestAccess.h"
#include "tests/TestSupport.h"
#include "tests/fakes/FakeApiServer.h"
#include "tests/fakes/DawCommandSink.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

using Access = StatusTestAccess;
using Bytes = std::vector<uint8_t>;
using State = ProducerProcessor::CloudSendState;

// The two permission messages as the tag table lays them out: the tag's characters reversed,
// then one byte for the flag.
const Bytes recordOn { 0x43, 0x52, 0x53, 0x52, 0x01 };
// Differs from recordOn in the last byte alone, so a row comparing whole messages also checks the
// flag.
const Bytes recordOff { 0x43, 0x52, 0x53, 0x52, 0x00 };
const Bytes mayPlay { 0x53, 0x50, 0x53, 0x52, 0x01 };
const Bytes mayNotPlay { 0x53, 0x50, 0x53, 0x52, 0x00 };

using qw::test::bytesOf;

/** The settings file as another instance would read it from disk now. */
juce::String savedSetting (const juce::String& key)
{
    // A new PropertiesFile loads from disk, so a value that the processor has changed in memory
    // but not saved does not show up here.
    juce::PropertiesFile file (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
    // The marker tells a key that was never written from one saved as empty text.
    return file.getValue (key, "<absent>");
}

/** What another instance does to the shared settings file meanwhile. */
void otherInstanceWrites (const juce::String& key, const juce::var& value)
{
    juce::PropertiesFile file (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
    // Writes behind the processor's back: a processor that already exists keeps the value it
    // loaded earlier.
    file.setValue (key, value);
    ASSERT_TRUE (file.save());
}

/** One block through the processor with the transport stopped and every sample at `level`. */
void playBlock (ProducerProcessor& p, float level = 0.0f)
{
    juce::AudioBuffer<float> buffer (2, 256);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, 256);
    juce::MidiBuffer midi;
    // Several settings reach voice chat only when a block is processed, so rows call this between
    // changing a setting and checking its effect.
    p.processBlock (buffer, midi);
}

// One operation with all it may touch. The loop runs before, forgets what that sent, runs act,
// compares both outputs and then calls expect.
struct OperationRow
{
    const char* name;
    // When false, messages are still captured, so an empty toArtist is a real check that nothing
    // went out.
    bool artistJoined;
    bool signedIn;
    std::function<void (ProducerProcessor&)> before;
    std::function<void (ProducerProcessor&)> act;
    // Exact bytes in sending order, from act alone; what before sends is thrown away.
    std::vector<Bytes> toArtist;
    juce::StringArray toDaw;
    // Runs after both outputs were compared, so it may operate the processor further, as the talk
    // and peak rows do.
    std::function<void (ProducerProcessor&)> expect;
};

// Fills the steps a row does not need. An empty std::function would throw when the loop calls it.
void nothing (ProducerProcessor&) {}

class Operations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qw::settingsFileLocation().deleteFile();
        // Both addresses point at a loopback port where no server of this test listens, and are
        // set before a processor is built. The final 1 replaces a value already in the
        // environment.
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        setenv ("QUENWICK_SERVICE_URL", "http://127.0.0.1:9", 1);
    }
    void TearDown() override
    {
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
        // Lets callbacks still queued on the message loop run now instead of during the next test.
        qw::test::pumpFor (20);
    }

    // Each row's processor is built on this clock and destroyed within the row, so the clock
    // outlives them all.
    qw::ManualClock clock;
    qw::test::DawCommandSink daw;
};

} // namespace

TEST_F (Operations, EachSetsSavesAndSendsWhatItOwns)
{
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and the "a" of "an" is one.
    const juce::String longName = juce::String ("  Jo\x01" "an\x7f") + juce::String::repeatedString ("ab", 28) + "\n ";
    // Control characters and outer spaces go first, leaving "Joan" and 56 letters. The cut then
    // keeps 40 characters: 4 plus 18 times "ab".
    const juce::String storedName = "Joan" + juce::String::repeatedString ("ab", 18);

    const OperationRow rows[] = {
        { "record on to a joined artist", true, false, nothing, [] (auto& p) { p.setRecordTake (true); }, { recordOn }, {}, nothing },
        { "record off to a joined artist", true, false, nothing, [] (auto& p) { p.setRecordTake (false); }, { recordOff }, {}, nothing },
        { "record with no artist joined sends nothing", false, false, nothing, [] (auto& p) { p.setRecordTake (true); }, {}, {}, nothing },
        { "play permission withdrawn", true, false, nothing, [] (auto& p) { p.setArtistCanPlay (false); }, { mayNotPlay }, {},
          [] (auto& p) { EXPECT_FALSE (Access::artistCanPlay (p)); } },
        { "play permission given back", true, false, [] (auto& p) { p.setArtistCanPlay (false); },
          [] (auto& p) { p.setArtistCanPlay (true); }, { mayPlay }, {}, [] (auto& p) { EXPECT_TRUE (Access::artistCanPlay (p)); } },
        { "play permission with no artist still changes the flag", false, false, nothing,
          [] (auto& p) { p.setArtistCanPlay (false); }, {}, {}, [] (auto& p) { EXPECT_FALSE (Access::artistCanPlay (p)); } },
        { "mute refused twice restores the DAW twice", true, false, nothing,
          [] (auto& p) {
              p.setArtistCanMute (false);
              // The second refusal changes no flag but must still send "restore", so the operation
              // cannot return early when the value is the same.
              p.setArtistCanMute (false);
          },
          {}, { "restore", "restore" }, [] (auto& p) { EXPECT_FALSE (Access::artistCanMute (p)); } },
        { "mute allowed sends nothing", true, false, [] (auto& p) { p.setArtistCanMute (false); },
          [] (auto& p) { p.setArtistCanMute (true); }, {}, {}, [] (auto& p) { EXPECT_TRUE (Access::artistCanMute (p)); } },
        { "the quality already chosen still clears the lowering and is written through", false, false,
          [] (auto& p) {
              // 256 is the chosen quality and 128 the lowered one in use. Choosing 256 again
              // leaves the choice as it was but has to end the lowering.
              Access::quality (p, 256, 128, true);
              // Puts a different value on disk, so finding 256 there afterwards proves that the
              // choice was written although it had not changed.
              otherInstanceWrites ("beatKbps", 64);
          },
          [] (auto& p) { p.setBeatKbps (256); }, {}, {},
          [] (auto& p) {
              EXPECT_FALSE (Access::beatLowered (p));
              EXPECT_EQ (Access::beatKbps (p), 256);
              EXPECT_EQ (p.getChosenBeatKbps(), 256);
              EXPECT_EQ (savedSetting ("beatKbps"), "256");
          } },
        { "lossless", false, false, [] (auto& p) { Access::quality (p, 128, 64, true); },
          [] (auto& p) { p.setBeatKbps (0); }, {}, {},
          [] (auto& p) {
              EXPECT_FALSE (Access::beatLowered (p));
              // 0 stands for lossless and must be stored as a real choice, not taken as unset.
              EXPECT_EQ (Access::beatKbps (p), 0);
              EXPECT_EQ (p.getChosenBeatKbps(), 0);
              EXPECT_EQ (savedSetting ("beatKbps"), "0");
          } },
        { "a long name with control characters", false, false, nothing,
          [&] (auto& p) { p.setProducerName (longName); }, {}, {},
          [&] (auto& p) {
              EXPECT_EQ (p.getProducerName(), storedName);
              EXPECT_EQ (savedSetting ("producerName"), storedName);
          } },
        { "talk held reaches voice chat with the next block", false, false, nothing,
          [] (auto& p) {
              p.setTalkHeld (true);
              // setTalkHeld alone does not reach voice chat; the next block carries it over.
              playBlock (p);
          },
          {}, {},
          [] (auto& p) {
              EXPECT_TRUE (Access::voiceChat (p).talk.load());
              // Releasing the button is checked as well, and it too takes a block to arrive.
              p.setTalkHeld (false);
              playBlock (p);
              EXPECT_FALSE (Access::voiceChat (p).talk.load());
          } },
        { "a locked microphone talks without the button", false, false, nothing,
          [] (auto& p) {
              p.setMicLocked (true);
              playBlock (p);
          },
          {}, {}, [] (auto& p) { EXPECT_TRUE (Access::voiceChat (p).talk.load()); } },
        { "echo cancellation off, for this instance only", false, false, nothing,
          [] (auto& p) { p.setEchoCancellation (false); }, {}, {},
          [] (auto& p) {
              EXPECT_FALSE (Access::echoCancellation (p));
              EXPECT_FALSE (Access::voiceChat (p).echoCancellation.load());
              // The key must be missing altogether: writing even the new value would hand this
              // choice to other instances.
              EXPECT_EQ (savedSetting ("echoCancellation"), "<absent>");
          } },
        { "live playing off is saved and stops the music at the next block", false, false, nothing,
          [] (auto& p) {
              p.setSendLive (false);
              playBlock (p);
          },
          {}, {},
          [] (auto& p) {
              EXPECT_FALSE (p.getSendLive());
              EXPECT_FALSE (Access::voiceChat (p).sendMusic.load());
              juce::PropertiesFile file (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
              // The fallback is true, so a key that was never saved fails the check instead of
              // passing as off.
              EXPECT_FALSE (file.getBoolValue ("sendLive", true));
          } },
        { "send beat while signed out changes nothing", false, false,
          [] (auto& p) {
              // The chosen 128 differs from the cloud's 64, so arming by mistake would show in the
              // bitrate as well as in the state and the note.
              Access::quality (p, 128, 128, false);
              Access::cloudKbps (p, 64);
              Access::cloud (p, State::idle, "Earlier note");
          },
          [] (auto& p) { p.setSendBeat (true); }, {}, {},
          [] (auto& p) {
              EXPECT_EQ (Access::cloudState (p), 0);
              EXPECT_EQ (Access::cloudKbps (p), 64);
              EXPECT_EQ (Access::cloudNote (p), "Earlier note");
          } },
        { "send beat arms from idle with the chosen quality", false, true,
          [] (auto& p) {
              // The chosen quality is 128 while the live beat is lowered to 64. The cloud
              // recording has to take 128, because lowering concerns the live connection only.
              Access::quality (p, 128, 64, true);
              Access::cloudKbps (p, 64);
              Access::cloud (p, State::idle, "Earlier note");
          },
          [] (auto& p) { p.setSendBeat (true); }, {}, {},
          [] (auto& p) {
              // The states are compared as numbers: 0 idle, 1 armed, 2 recording, 3 uploading.
              EXPECT_EQ (Access::cloudState (p), 1);
              EXPECT_EQ (Access::cloudKbps (p), 128);
              EXPECT_EQ (Access::cloudNote (p), "");
          } },
        { "a second arm while recording keeps the recording", false, true,
          [] (auto& p) {
              // Arming again would copy 128 over the 64 that the running recording started with,
              // so a changed bitrate would give it away.
              Access::quality (p, 128, 128, false);
              Access::cloudKbps (p, 64);
              Access::cloud (p, State::recording, "Recording");
          },
          [] (auto& p) { p.setSendBeat (true); }, {}, {},
          [] (auto& p) {
              EXPECT_EQ (Access::cloudState (p), 2);
              EXPECT_EQ (Access::cloudKbps (p), 64);
              EXPECT_EQ (Access::cloudNote (p), "Recording");
          } },
        { "a second arm while uploading keeps the upload", false, true,
          [] (auto& p) { Access::cloud (p, State::uploading, "Uploading"); },
          [] (auto& p) { p.setSendBeat (true); }, {}, {},
          [] (auto& p) {
              EXPECT_EQ (Access::cloudState (p), 3);
              EXPECT_EQ (Access::cloudNote (p), "Uploading");
          } },
        { "stop while recording goes idle at once", false, false,
          [] (auto& p) { Access::cloud (p, State::recording, "Recording"); },
          [] (auto& p) { p.setSendBeat (false); }, {}, {},
          [] (auto& p) {
              EXPECT_EQ (Access::cloudState (p), 0);
              EXPECT_EQ (Access::cloudNote (p), "");
          } },
        { "stop while uploading goes idle at once", false, true,
          [] (auto& p) { Access::cloud (p, State::uploading, "Uploading"); },
          [] (auto& p) { p.setSendBeat (false); }, {}, {}, [] (auto& p) { EXPECT_EQ (Access::cloudState (p), 0); } },
        { "the main-mix peak is taken once", false, false, [] (auto& p) { playBlock (p, -0.5f); }, nothing, {}, {},
          [] (auto& p) {
              // A block filled with -0.5 has its peak at 0.5, since the level ignores the sign.
              // Reading it resets it, so the second read gives 0.
              EXPECT_FLOAT_EQ (p.takeMainMixLevel(), 0.5f);
              EXPECT_EQ (p.takeMainMixLevel(), 0.0f);
          } },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // SetUp runs once for the whole table, so settings saved by one row must be removed here
        // before the next processor loads them.
        qw::settingsFileLocation().deleteFile();
        auto p = std::make_unique<ProducerProcessor> (clock);
        // Stops the processor's periodic work, which could otherwise send or change something
        // between act and the checks.
        Access::stopTimer (*p);
        std::vector<juce::MemoryBlock> sent;
        if (row.artistJoined)
            Access::joinArtist (*p, true, &sent);
        else
            Access::captureArtist (*p, sent);
        if (row.signedIn)
            ASSERT_TRUE (p->getAccount().storeToken ("row-token"));

        row.before (*p);
        // Forgets what joining and before produced. Reading newCommands() and dropping the result
        // does the same for the DAW commands.
        sent.clear();
        daw.newCommands();

        row.act (*p);
        EXPECT_EQ (bytesOf (sent), row.toArtist);
        EXPECT_EQ (daw.newCommands(), row.toDaw);
        row.expect (*p);

        // Forgets the row's token while the processor still exists, so the account does not stay
        // signed in for the next row.
        if (p->getAccount().isSignedIn())
            p->getAccount().signOutLocally();
        p.reset();
        qw::test::pumpFor (5);
    }
}

//==============================================================================
namespace
{

// Starts each test with a processor that has signed in from a saved token against a local fake
// service, while the relay address leads nowhere.
class SignedInOperations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qw::settingsFileLocation().deleteFile();
        {
            juce::PropertiesFile settings (qw::settingsFileLocation(), ProducerProcessor::settingsOptions());
            // Saved before the processor exists, so it starts up with this token as a returning
            // user would. The inner scope closes the file first.
            settings.setValue ("accountToken", "old-token");
            ASSERT_TRUE (settings.save());
        }
        qw::test::FakeApiServer::Reply me;
        me.body = R"({"producer":{"plan":"Studio","seconds_left":3600}})";
        // Replies and addresses have to be in place before the processor is built, because it asks
        // for the account on its own.
        api.script ("/api/me", me);
        api.script ("/api/signout", {});
        setenv ("QUENWICK_RELAY_URL", "ws://127.0.0.1:9/", 1);
        setenv ("QUENWICK_SERVICE_URL", api.baseUrl().c_str(), 1);

        processor = std::make_unique<ProducerProcessor> (clock);
        Access::stopTimer (*processor);
        // The reply arrives through the message loop, so the test must pump until the account
        // reports signed in.
        ASSERT_TRUE (qw::test::pumpUntil ([this] { return processor->getAccount().getAccount().signedIn; }));
    }
    void TearDown() override
    {
        // The processor goes first, while the fake server and the clock it uses still exist.
        processor.reset();
        unsetenv ("QUENWICK_RELAY_URL");
        unsetenv ("QUENWICK_SERVICE_URL");
        qw::test::pumpFor (20);
    }

    // Keeps the order of arrival, so front() is the first request to a target and back() the
    // latest.
    std::vector<qw::test::FakeApiServer::Recorded> requestsTo (const std::string& target)
    {
        std::vector<qw::test::FakeApiServer::Recorded> out;
        for (auto& r : api.requests())
            if (r.target == target)
                out.push_back (r);
        return out;
    }

    qw::ManualClock clock;
    qw::test::DawCommandSink daw;
    qw::test::FakeApiServer api;
    std::unique_ptr<ProducerProcessor> processor;
};

} // namespace

TEST_F (SignedInOperations, SignOutClosesTheRelayTellsTheServiceWithTheOldTokenAndForgetsTheAccount)
{
    auto& p = *processor;
    // The 3600 comes from the scripted account reply; the relay has reported no hours yet.
    ASSERT_EQ (p.getStatus().secondsLeft, 3600);
    Access::relayFlags (p, true, true);
    Access::relayHours (p, 0);
    ASSERT_EQ (p.getStatus().secondsLeft, 0) << "the relay's 0 wins over the account's 3600";

    p.signOut();

    // Nothing is pumped between signOut() and these checks, so the local side must be finished by
    // the time it returns.
    EXPECT_FALSE (Access::relayConnected (p));
    EXPECT_FALSE (Access::relayPeer (p));
    EXPECT_FALSE (p.getAccount().isSignedIn());
    // -1 means the time left is not known, which differs from the 0 of used-up hours. The relay's
    // 0 must be forgotten too.
    EXPECT_EQ (p.getSecondsLeft(), -1);
    const auto status = p.getStatus();
    EXPECT_EQ (status.accountState, 0);
    EXPECT_EQ (status.secondsLeft, -1);
    EXPECT_EQ (status.plan, "");

    // The request itself travels in the background, so it has to be waited for.
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return requestsTo ("/api/signout").size() == 1; }));
    const auto signout = requestsTo ("/api/signout").front();
    EXPECT_EQ (signout.method, "POST");
    // Parsing and printing the body again leaves differences in white space out of the comparison.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (signout.body), true), "{}");
    // The account was already forgotten above, so signOut() must have taken the token for this
    // request before clearing it.
    EXPECT_EQ (signout.header ("authorization"), "Bearer old-token");

    // Signed out already: the service is still told, with no token at all.
    p.signOut();
    ASSERT_TRUE (qw::test::pumpUntil ([this] { return requestsTo ("/api/signout").size() == 2; }));
    // With an empty token just the scheme word remains; trim() removes a space that may follow it.
    EXPECT_EQ (juce::String (requestsTo ("/api/signout").back().header ("authorization")).trim(), "Bearer");
    EXPECT_EQ (p.getSecondsLeft(), -1);
}

TEST_F (SignedInOperations, TheAccountPageOpensAtTheServiceAddress)
{
    std::vector<juce::String> opened;
    // Replaces the opening of a browser with a record of the address. Passing false leaves out
    // query parameters, so only the address itself is compared.
    processor->getAccount().openUrl = [&] (const juce::URL& url) { opened.push_back (url.toString (false)); };
    processor->openAccountPage();
    // Comparing the whole list also shows that the page is opened once, not twice.
    EXPECT_EQ (opened, std::vector<juce::String> { juce::String (api.baseUrl()) + "/account" });
}

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>

// Every test process gets config and music folders of its own, so that nothing a test writes
// touches the user's files or another test's.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    // The fakes write to sockets their peers may already have closed: a failed write, not a signal.
    std::signal (SIGPIPE, SIG_IGN);

    // Only the Secret Service stage of tools/test.sh, with a keyring of its own, may reach a
    // session bus: no other run stores a token in the user's keyring.
    if (std::getenv ("QW_SECRET_SERVICE_TEST") == nullptr)
        unsetenv ("DBUS_SESSION_BUS_ADDRESS");

    auto root = juce::File::createTempFile ("quenwick-test");
    root.createDirectory();
    if (std::getenv ("QW_KEEP_XDG") == nullptr)
    {
        setenv ("XDG_CONFIG_HOME", root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_MUSIC_DIR", root.getChildFile ("music").getFullPathName().toRawUTF8(), 1);
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        result = RUN_ALL_TESTS();
    }
    root.deleteRecursively();
    return result;
}

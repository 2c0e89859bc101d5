/*
 * Checks how addresses and commands leave the program on Linux. The first test compares the
 * command built for each address with what xdg-open should receive. The second starts real
 * programs, compares the result of childrenOfThisProcess with the set taken before the launches,
 * then waits for a file that a shell writes.
 */
#include "platform/Browser.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <unistd.h>

namespace
{
/** The processes whose parent is this one, running or not yet reaped, from /proc. */
std::set<int> childrenOfThisProcess()
{
    std::set<int> children;
    auto* dir = opendir ("/proc");
    if (dir == nullptr)
        return children;
    while (auto* entry = readdir (dir))
    {
        const juce::String name (entry->d_name);
        // /proc also holds entries such as "self" and "meminfo"; only the numeric names are
        // process ids.
        if (! name.containsOnly ("0123456789"))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ")".
        const auto stat = juce::File ("/proc/" + name + "/stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() >= 2 && fields[1].getIntValue() == (int) getpid())
            children.insert (name.getIntValue());
    }
    closedir (dir);
    return children;
}
} // namespace

TEST (AccountClientBrowser, OpensOnlyHttpAddressesAsOneArgumentOfXdgOpen)
{
    struct Case
    {
        const char* address;
        bool opens;
    };
    // The cases include a scheme in capitals, shell characters that must survive as they are, a
    // scheme that merely begins with "http", an address without "//" and one with a line break.
    const Case cases[] = {
        { "https://quenwick.app/device?code=AB-CD", true },
        { "HTTPS://quenwick.app/account", true },
        { "http://127.0.0.1:8080/x", true },
        { "https://a.example/x;rm -rf ~;'\"$(id)`id`", true },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "ftp://example.com/", false },
        { "httpx://example.com/", false },
        { "https:relative", false },
        { "-https://example.com", false },
        { "", false },
        { "https://example.com/\nsecond", false },
    };
    for (auto& c : cases)
    {
        auto command = qw::browserCommandFor (juce::URL (juce::String::fromUTF8 (c.address)));
        if (! c.opens)
        {
            EXPECT_TRUE (command.isEmpty()) << c.address;
            // Only refused addresses are passed to openInBrowser, since an accepted one would
            // start a browser on the machine running the test.
            EXPECT_FALSE (qw::openInBrowser (juce::URL (juce::String::fromUTF8 (c.address)))) << c.address;
            continue;
        }
        ASSERT_EQ (command.size(), 2) << c.address;
        EXPECT_EQ (command[0], "xdg-open");
        EXPECT_EQ (command[1], juce::String::fromUTF8 (c.address)) << "the address goes out as it was given";
    }
}

TEST (AccountClientBrowser, LaunchedProgramsGetTheirArgumentsAsGivenAndLeaveNoChildBehind)
{
    const juce::TemporaryFile out;
    // The double blank would shrink to one if the text were split into words and joined again.
    const juce::String argument = "https://a.example/x;rm -rf ~;'\"$(id)`id` two  blanks";
    const auto before = childrenOfThisProcess();

    struct Case
    {
        const char* what;
        juce::StringArray command;
        bool starts;
    };
    // `starts` is about launching, not about the exit status, so "false" counts as started. In the
    // last case "sh" fills $0, which makes the argument $1 and the file path $2.
    const Case cases[] = {
        { "a program that ends at once", { "true" }, true },
        { "a program that fails", { "false" }, true },
        { "a program still running when the call returns", { "sleep", "1" }, true },
        { "no such program", { "quenwick-no-such-program" }, false },
        { "no command", {}, false },
        { "the argument as one word, shell characters and all",
          { "/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", argument, out.getFile().getFullPathName() }, true },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (qw::launchDetached (c.command), c.starts) << c.what;
        // Checked at once: a launched program is never this process's child, so none is left to reap.
        EXPECT_EQ (childrenOfThisProcess(), before) << c.what;
    }

    // The shell may still be at work when launchDetached returns, so the file is polled; printf
    // '%s' adds no newline, which allows an exact comparison.
    ASSERT_TRUE (qw::test::pumpUntil ([&] { return out.getFile().loadFileAsString() == argument; }))
        << out.getFile().loadFileAsString();
}

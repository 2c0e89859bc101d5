#include "platform/Browser.h"

#include <gtest/gtest.h>

TEST (AccountClientBrowser, OpensOnlyHttpAddressesAsOneArgumentOfXdgOpen)
{
    struct Case
    {
        const char* address;
        bool opens;
    };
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
            EXPECT_FALSE (qw::openInBrowser (juce::URL (juce::String::fromUTF8 (c.address)))) << c.address;
            continue;
        }
        ASSERT_EQ (command.size(), 2) << c.address;
        EXPECT_EQ (command[0], "xdg-open");
        EXPECT_EQ (command[1], juce::URL (juce::String::fromUTF8 (c.address)).toString (true)) << c.address;
    }
}

#include "platform/Browser.h"

namespace qw
{

juce::StringArray browserCommandFor (const juce::URL& url)
{
    const auto address = url.toString (true);
    const auto scheme = address.upToFirstOccurrenceOf (":", false, false).toLowerCase();
    if ((scheme != "http" && scheme != "https") || ! address.substring (scheme.length()).startsWith ("://"))
        return {};
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return {};
    return { "xdg-open", address };
}

bool openInBrowser (const juce::URL& url)
{
    auto command = browserCommandFor (url);
    if (command.isEmpty())
        return false;
    juce::ChildProcess process;
    return process.start (command, 0);
}

} // namespace qw

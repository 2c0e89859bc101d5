#pragma once

#include "service/AccountClient.h"

#include <functional>
#include <set>
#include <vector>

namespace qw
{

/** The project's cloud sessions. Placeholder until the cloud sessions land: keeps the state
    lines it was given so that a project's saved state survives a round trip. */
class BeatLinks
{
public:
    /** One cloud session as the service lists it. */
    struct Link
    {
        int id = 0;
        juce::String code;
        juce::String name;
        double bpm = 120.0;
        double expires = 0.0; // seconds since 1970
        juce::StringArray takes;
    };

    explicit BeatLinks (AccountClient& accountIn) : account (accountIn) {}

    /** Any thread, under the processor's state lock: the "L" and "T" lines, joined by "\n". */
    juce::String save() const { return lines.joinIntoString ("\n"); }

    /** Message thread: the text after the state's first line. */
    void restore (const juce::String& text)
    {
        lines.clear();
        juce::StringArray all;
        all.addLines (text);
        collectedTakes.clear();
        for (auto& line : all)
        {
            if (line.startsWithChar ('L') || line.startsWithChar ('T'))
                lines.add (line);
            if (line.startsWithChar ('T'))
                collectedTakes.insert (line.substring (1));
        }
    }

    /** Message thread: asks the service for the project's cloud sessions again. */
    void refresh() {}

    /** Hands one downloaded take (its peer messages in bundle order) and its cloud session over. */
    std::function<void (const std::vector<juce::MemoryBlock>&, const Link&)> onTakes;
    std::function<void()> onChange;

    /** Message thread: this project's cloud sessions as last listed and the last send failure. */
    std::vector<Link> links;
    juce::String error;

    /** Message thread: the keys ("id/name") of the takes already collected. */
    const std::set<juce::String>& getCollectedTakes() const noexcept { return collectedTakes; }

private:
    AccountClient& account;
    juce::StringArray lines;
    std::set<juce::String> collectedTakes;
};

} // namespace qw

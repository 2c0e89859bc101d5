#pragma once

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace qw::test
{

/** Runs the message loop on the calling (message) thread until `done` holds or `timeoutMs` passes. */
inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

/** Runs the message loop for a while: lets posted calls arrive. */
inline void pumpFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

/** The bytes of a message, and of each of several, for comparing with bytes written out by hand. */
inline std::vector<uint8_t> bytesOf (const juce::MemoryBlock& m)
{
    const auto* p = static_cast<const uint8_t*> (m.getData());
    return std::vector<uint8_t> (p, p + m.getSize());
}

inline std::vector<std::vector<uint8_t>> bytesOf (const std::vector<juce::MemoryBlock>& messages)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : messages)
        out.push_back (bytesOf (m));
    return out;
}

} // namespace qw::test

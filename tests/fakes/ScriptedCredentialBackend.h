#pragma once

#include "platform/CredentialBackend.h"

#include <memory>
#include <mutex>

namespace qw::test
{

/** A credential back end whose every call can be made to fail, sharing its state with the test
    after the store took ownership of it.

    Threads: the store's worker thread calls the back end; the test thread scripts and reads; the
    state is under one lock. */
class ScriptedCredentialBackend final : public CredentialBackend
{
public:
    struct State
    {
        std::mutex lock;
        juce::String stored;
        bool readFails = false, writeFails = false, removeFails = false;
        int reads = 0, writes = 0, removes = 0;

        juce::String get() { std::lock_guard<std::mutex> g (lock); return stored; }
        void script (bool readFailsIn, bool writeFailsIn, bool removeFailsIn)
        {
            std::lock_guard<std::mutex> g (lock);
            readFails = readFailsIn;
            writeFails = writeFailsIn;
            removeFails = removeFailsIn;
        }
        int count (const int State::*counter) { std::lock_guard<std::mutex> g (lock); return this->*counter; }
    };

    explicit ScriptedCredentialBackend (std::shared_ptr<State> stateIn) : state (std::move (stateIn)) {}

    ReadResult read (juce::String& token) override
    {
        std::lock_guard<std::mutex> g (state->lock);
        ++state->reads;
        if (state->readFails)
            return ReadResult::failed;
        token = state->stored;
        return token.isEmpty() ? ReadResult::notFound : ReadResult::found;
    }

    bool write (const juce::String& token) override
    {
        std::lock_guard<std::mutex> g (state->lock);
        ++state->writes;
        if (state->writeFails)
            return false;
        state->stored = token;
        return true;
    }

    bool remove() override
    {
        std::lock_guard<std::mutex> g (state->lock);
        ++state->removes;
        if (state->removeFails)
            return false;
        state->stored.clear();
        return true;
    }

private:
    std::shared_ptr<State> state;
};

} // namespace qw::test

#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace qw
{

/** The service account client. Placeholder until the account client lands. */
class AccountClient
{
public:
    AccountClient (juce::PropertiesFile& settingsIn, juce::String roleIn)
        : settings (settingsIn), role (std::move (roleIn)) {}

    /** Message thread. */
    bool isSignedIn() const { return false; }
    juce::String token() const { return {}; }
    void signOutLocally() {}

    std::function<void()> onChange;

private:
    juce::PropertiesFile& settings;
    juce::String role;
};

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace qw
{

/** Where the account token is kept: one credential, read, written and deleted whole.

    Back ends: the desktop's Secret Service (through libsecret) where a session bus offers one,
    and otherwise a file readable only by the user (mode 0600) in the user's config folder.
    Every call may block (D-Bus, disk): only CredentialStore's worker thread calls them.
    Nothing here logs the token. */
class CredentialBackend
{
public:
    enum class ReadResult { found, notFound, failed };

    virtual ~CredentialBackend() = default;

    virtual ReadResult read (juce::String& token) = 0;
    virtual bool write (const juce::String& token) = 0;
    /** True when no credential remains (also when there was none). */
    virtual bool remove() = 0;

    /** A 0600 file at `location`; its folder is made (0700) when missing. */
    static std::unique_ptr<CredentialBackend> file (const juce::File& location);
    /** The Secret Service, or nullptr when the session bus offers none. Blocks while it asks. */
    static std::unique_ptr<CredentialBackend> secretService();
    /** Picks the Secret Service or the default file at its first call (so on the caller's worker thread). */
    static std::unique_ptr<CredentialBackend> automatic();

    /** "Quenwick/account-token" in the user's config folder. */
    static juce::File defaultFile();

    /** The largest token kept (bytes of UTF-8). */
    static constexpr size_t maxTokenBytes = 16384;
};

} // namespace qw

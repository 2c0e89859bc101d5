#pragma once

#include "service/ServiceEndpoints.h"
#include "platform/CredentialStore.h"
#include "service/RequestJob.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qw
{

/** The client of the service's HTTPS JSON API. It holds the account token (in the credential
    store, never in the settings file), runs every API request as a job on a pool of one thread,
    in request order, and hands each reply back to the message thread.

    Threads: every member is called on the message thread and every callback runs there; only
    the request jobs run on the pool's thread, on copies of what they need. */
class AccountClient
{
public:
    struct Account
    {
        bool signedIn = false;
        juce::String plan;
        int32_t secondsLeft = 0;
    };

    AccountClient (juce::PropertiesFile& settingsIn, juce::String roleIn,
                   juce::String serviceBaseUrl = ServiceEndpoints::fromEnvironment().serviceBaseUrl,
                   std::unique_ptr<CredentialBackend> credentialBackend = CredentialBackend::automatic());
    ~AccountClient();

    /** Queues one API request and returns at once. `body` is a var holding a DynamicObject, or
        void for none; `method` empty means GET without a body and POST with one. The callback
        gets the status (0 when no exchange took place) and the parsed JSON (void when the reply
        is not JSON), unless this client is gone by then. */
    void request (const juce::String& path, const juce::var& body, RequestJob::Callback callback,
                  const juce::String& method = {});

    /** The stored token, empty when none (also until the credential store has been read). */
    juce::String token() const { return credentials.token(); }
    bool isSignedIn() const { return token().isNotEmpty(); }

    /** Keeps a token the service handed out; false (and nothing kept) when it is not a usable
        header value. */
    bool storeToken (const juce::String& newToken);

    /** Asks "/api/me" for the account. */
    void refresh();
    /** Forgets the token and the account. */
    void signOutLocally();

    const Account& getAccount() const noexcept { return account; }
    const juce::String& getBaseUrl() const noexcept { return baseUrl; }
    /** A sign-in is starting or waiting for the producer's approval. */
    bool isSigningIn() const noexcept { return startPending || deviceCode.isNotEmpty(); }
    /** The text of the last sign-in that did not succeed, empty when none. */
    const juce::String& getSignInError() const noexcept { return signInError; }

    /** True for a token that can travel in a header: 1 to 4096 printable ASCII characters. */
    static bool isUsableToken (const juce::String& candidate);

    std::function<void()> onChange;
    juce::String baseUrl;
    std::function<void (const juce::URL&)> openUrl;

    /** The device-code sign-in: the code of the running sign-in (empty when none), the text of
        the last failed start, and whether a start request is in flight. */
    juce::String deviceCode;
    juce::String signInError;
    bool startPending = false;

private:
    void handleMeReply (int status, const juce::var& reply);
    void changed();

    juce::PropertiesFile& settings;
    juce::String app;
    Account account;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    CredentialStore credentials;
    juce::ThreadPool pool { 1 };

    JUCE_DECLARE_NON_COPYABLE (AccountClient)
};

} // namespace qw

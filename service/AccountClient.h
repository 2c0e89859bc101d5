#pragma once

#include "platform/Clock.h"
#include "platform/CredentialStore.h"
#include "service/RequestJob.h"
#include "service/ServiceEndpoints.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <functional>
#include <memory>

struct AccountClientTestAccess;

namespace qw
{

/** The client of the service's HTTPS JSON API. It holds the account token (in the credential
    store, never in the settings file), runs every API request as a job on a pool of one thread,
    in request order, and hands each reply back to the message thread. It also runs the
    device-code sign-in (its timer polls the service while a device code is held), keeps the
    account as "/api/me" last reported it, and signs out.

    Threads: every member is called on the message thread and every callback runs there; only
    the request jobs run on the pool's thread, on copies of what they need. */
class AccountClient : private juce::Timer
{
public:
    struct Account
    {
        bool signedIn = false;
        juce::String plan;
        int32_t secondsLeft = 0;
    };

    /** The texts of a sign-in that did not succeed. */
    static constexpr const char* startFailedText = "Couldn't reach Quenwick to sign in. Check your internet and try again.";
    static constexpr const char* noTokenText = "Quenwick didn't finish the sign-in. Please try again.";
    static constexpr const char* storeFailedText = "Couldn't save your sign-in on this computer. Please try again.";

    /** The longest device-code lifetime taken from the service (one day). */
    static constexpr int maxDeviceCodeSeconds = 86400;

    AccountClient (juce::PropertiesFile& settingsIn, juce::String roleIn,
                   juce::String serviceBaseUrl = ServiceEndpoints::fromEnvironment().serviceBaseUrl,
                   std::unique_ptr<CredentialBackend> credentialBackend = CredentialBackend::automatic(),
                   Clock& clockIn = systemClock());
    ~AccountClient() override;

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
        header value. When the credential store then cannot write it, the token is forgotten
        again and `signInError` tells the producer. Notifies no change of its own: the sign-in
        that hands the token over ends with one. */
    bool storeToken (const juce::String& newToken);

    /** Starts a device-code sign-in unless one is starting or running. */
    void signIn();
    /** Ends a running sign-in without a message. */
    void cancelSignIn();
    /** Asks "/api/me" for the account. */
    void refresh();
    /** Tells the service ("/api/signout", with the token being removed), then signs out locally. */
    void signOut();
    /** Forgets the token and the account. This process is signed out at once, whatever the
        credential store reports; a delete the store could not do is tried again at the next start. */
    void signOutLocally();

    const Account& getAccount() const noexcept { return account; }
    const juce::String& getBaseUrl() const noexcept { return baseUrl; }
    /** A sign-in is starting or waiting for the producer's approval. */
    bool isSigningIn() const noexcept { return startPending || deviceCode.isNotEmpty(); }
    /** The text of the last sign-in that did not succeed, empty when none. */
    const juce::String& getSignInError() const noexcept { return signInError; }
    /** The poll period while a device code is held, 0 otherwise. */
    int getPollPeriodMs() const noexcept { return pollPeriodMs; }

    /** True for a token that can travel in a header: 1 to 4096 printable ASCII characters. */
    static bool isUsableToken (const juce::String& candidate);

    std::function<void()> onChange;
    /** Called once the token kept from an earlier run has been read from the credential store,
        when that happens after construction; no change is notified for it. */
    std::function<void()> onStoredTokenRead;
    juce::String baseUrl;
    std::function<void (const juce::URL&)> openUrl;

    /** The device-code sign-in: the code of the running sign-in (empty when none), the text of
        the last failed start, and whether a start request is in flight. */
    juce::String deviceCode;
    juce::String signInError;
    bool startPending = false;

private:
    friend struct ::AccountClientTestAccess;

    void timerCallback() override;
    void handleStartReply (int status, const juce::var& reply);
    void handlePollReply (int status, const juce::var& reply);
    void handleMeReply (int status, const juce::var& reply);
    void startPolling (int periodMs);
    void stopPolling();
    void forgetToken();
    void tokenRemoved (bool ok);
    void changed();

    juce::PropertiesFile& settings;
    juce::String app;
    Clock& clock;
    Account account;
    // The device code's start on the millisecond counter and its lifetime: it is given up once the
    // (wrapping, unsigned) time since the start exceeds the lifetime.
    uint32_t deviceCodeStart = 0;
    uint32_t deviceCodeLifetimeMs = 0;
    bool pollPending = false;
    int pollPeriodMs = 0;
    // Tests drive the poll ticks themselves: the timer is then never started.
    bool manualPolling = false;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    CredentialStore credentials;
    juce::ThreadPool pool { 1 };

    JUCE_DECLARE_NON_COPYABLE (AccountClient)
};

} // namespace qw

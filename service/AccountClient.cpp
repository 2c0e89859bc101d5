#include "service/AccountClient.h"

#include "platform/Browser.h"
#include "service/ServiceValues.h"

namespace qw
{

namespace
{
constexpr const char* legacyTokenKey = "accountToken";
// Set while a sign-out's delete of the stored token has not been confirmed by the credential
// store; the next start deletes it again instead of signing in with it.
constexpr const char* removalPendingKey = "tokenRemovalPending";

juce::var objectWith (const char* key, const juce::var& value)
{
    auto* object = new juce::DynamicObject();
    const juce::var holder (object);
    object->setProperty (key, value);
    return holder;
}
} // namespace

AccountClient::AccountClient (juce::PropertiesFile& settingsIn, juce::String roleIn, juce::String serviceBaseUrl,
                              std::unique_ptr<CredentialBackend> credentialBackend, Clock& clockIn)
    : baseUrl (std::move (serviceBaseUrl)),
      openUrl ([] (const juce::URL& url) { openInBrowser (url); }),
      settings (settingsIn),
      app (std::move (roleIn)),
      clock (clockIn),
      credentials (std::move (credentialBackend))
{
    const auto legacy = settings.getValue (legacyTokenKey);
    if (legacy.isNotEmpty() && isUsableToken (legacy))
    {
        // The key leaves the settings only once the credential store holds the token.
        credentials.store (legacy, [this] (bool ok) {
            if (ok)
            {
                settings.removeValue (legacyTokenKey);
                settings.removeValue (removalPendingKey);
                settings.saveIfNeeded();
            }
        });
        refresh();
        return;
    }

    if (settings.getBoolValue (removalPendingKey, false))
    {
        // The last sign-out could not delete the stored token: this start stays signed out and
        // deletes it again.
        credentials.remove ([this] (bool ok) { tokenRemoved (ok); });
        return;
    }

    // The stored token arrives later, on the message thread, before or after the owner has set
    // its callbacks: it asks for the account and notifies no change, so what the service is asked
    // does not depend on when the store answered. The account's reply notifies the change.
    credentials.load ([this] (bool found) {
        if (! found)
            return;
        if (! isUsableToken (token()))
        {
            // Not usable as a header value: treated as no token at all, and deleted.
            forgetToken();
            return;
        }
        refresh();
        if (onStoredTokenRead)
            onStoredTokenRead();
    });
}

AccountClient::~AccountClient()
{
    // Order matters: the timer stops first so that no new poll is queued, then the flag shared
    // with the jobs is cleared, and then the pool gets up to 5 s to empty.
    stopTimer();
    alive->store (false);
    pool.removeAllJobs (true, 5000);
}

bool AccountClient::isUsableToken (const juce::String& candidate)
{
    if (candidate.isEmpty() || candidate.length() > 4096)
        return false;
    // Accepts 0x21 to 0x7e only, so spaces, line breaks and non-ASCII text are refused.
    for (auto p = candidate.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p <= 0x20 || *p >= 0x7f)
            return false;
    return true;
}

void AccountClient::request (const juce::String& path, const juce::var& body, RequestJob::Callback callback,
                             const juce::String& method)
{
    RequestJob::Params params;
    params.baseUrl = baseUrl;
    params.path = path;
    // Copied through JSON text, because a var shares its object by reference count and the job
    // must not share one with the caller.
    params.body = body.isVoid() ? juce::var() : juce::JSON::parse (juce::JSON::toString (body, true, 15));
    params.method = method;
    // Read when the request is queued, so a later sign-out does not change it.
    params.token = token();
    params.callback = std::move (callback);
    params.alive = alive;
    pool.addJob (new RequestJob (std::move (params)), true);
}

bool AccountClient::storeToken (const juce::String& newToken)
{
    if (! isUsableToken (newToken))
        return false;
    credentials.store (newToken, [this, newToken] (bool ok) {
        if (ok)
        {
            // The new token replaced whatever an unconfirmed sign-out left behind.
            if (settings.containsKey (removalPendingKey))
            {
                settings.removeValue (removalPendingKey);
                settings.saveIfNeeded();
            }
            return;
        }
        if (token() != newToken)
            return; // signed out or replaced meanwhile
        signInError = storeFailedText;
        forgetToken();
        changed();
    });
    // No change is notified here: the caller's next step (the sign-in ending) notifies it.
    return true;
}

//==============================================================================
void AccountClient::signIn()
{
    // One sign-in at a time: a second call while a start or a code is open does nothing.
    if (startPending || deviceCode.isNotEmpty())
        return;

    startPending = true;
    changed();
    request ("/api/device/start", objectWith ("app", app),
             [this] (int status, const juce::var& reply) { handleStartReply (status, reply); });
}

void AccountClient::handleStartReply (int status, const juce::var& reply)
{
    if (! startPending)
        return; // cancelled meanwhile
    startPending = false;

    const auto code = reply.getProperty ("device_code", {});
    if (status == 200 && code.isString() && code.toString().isNotEmpty())
    {
        signInError.clear();
        deviceCode = code.toString();
        deviceCodeStart = clock.millisecondCounter();
        // The clamp rules out a negative lifetime, which would become a huge unsigned one.
        const int lifetime = juce::jlimit (0, maxDeviceCodeSeconds, intFromService (reply.getProperty ("expires_in", {})));
        deviceCodeLifetimeMs = (uint32_t) lifetime * 1000u;

        const auto url = reply.getProperty ("url", {});
        if (url.isString() && openUrl)
            openUrl (juce::URL (url.toString()));

        // Polls every 1 to 10 s: an interval of 30 becomes 10000 ms.
        startPolling (juce::jlimit (1, 10, intFromService (reply.getProperty ("interval", {}))) * 1000);
    }
    else
    {
        signInError = startFailedText;
    }
    changed();
}

void AccountClient::timerCallback()
{
    if (deviceCode.isEmpty())
    {
        stopPolling();
        return;
    }
    // Unsigned subtraction keeps the age right when the millisecond counter wraps.
    if (clock.millisecondCounter() - deviceCodeStart > deviceCodeLifetimeMs)
    {
        stopPolling();
        startPending = false;
        deviceCode.clear();
        changed();
        return;
    }

    // While a reply is slow the ticks pass without a request, so polls do not pile up.
    if (pollPending)
        return;
    pollPending = true;
    request ("/api/device/poll", objectWith ("device_code", deviceCode),
             [this] (int status, const juce::var& reply) { handlePollReply (status, reply); });
}

void AccountClient::handlePollReply (int status, const juce::var& reply)
{
    // Cleared before the checks, or one failed reply would block all later polls. A status other
    // than 200 leaves the code in place, and the next tick asks again.
    pollPending = false;
    if (status != 200)
        return;
    if (! startPending && deviceCode.isEmpty())
        return; // the sign-in ended meanwhile

    const auto state = reply.getProperty ("status", {});
    if (state == juce::var ("ok"))
    {
        const auto newToken = reply.getProperty ("token", {});
        if (! newToken.isString() || ! storeToken (newToken.toString()))
        {
            // An approval without a token we can use is a failed sign-in, never a silent one.
            signInError = noTokenText;
            // The error is set first because cancelSignIn reports the change.
            cancelSignIn();
            return;
        }
        // Also closes a successful sign-in: it stops the polls and clears the used code.
        cancelSignIn();
        refresh();
    }
    else if (state == juce::var ("expired"))
    {
        cancelSignIn();
    }
}

void AccountClient::cancelSignIn()
{
    // Requests under way are not stopped; the reply handlers check startPending and deviceCode
    // instead.
    stopPolling();
    startPending = false;
    deviceCode.clear();
    changed();
}

void AccountClient::startPolling (int periodMs)
{
    pollPeriodMs = periodMs;
    if (! manualPolling)
        startTimer (periodMs);
}

void AccountClient::stopPolling()
{
    pollPeriodMs = 0;
    stopTimer();
}

//==============================================================================
void AccountClient::refresh()
{
    // A reply about a token that has been removed or replaced since is not about this account.
    request ("/api/me", juce::var(), [this, asked = token()] (int status, const juce::var& reply) {
        if (token() == asked)
            handleMeReply (status, reply);
    });
}

void AccountClient::handleMeReply (int status, const juce::var& reply)
{
    // The service did not accept the token, so it is dropped here without a sign-out request.
    // Other failures leave the account as last known.
    if (status == 401)
    {
        signOutLocally();
        return;
    }
    if (status != 200)
        return;

    const auto producer = reply.getProperty ("producer", {});
    account.signedIn = true;
    account.plan = textFromService (producer.getProperty ("plan", {}));
    account.secondsLeft = intFromService (producer.getProperty ("seconds_left", {}));
    changed();
}

void AccountClient::signOut()
{
    // Queued before the local sign-out, because request reads the token that forgetToken is about
    // to remove. The reply is ignored, so the local sign-out does not wait for the service.
    request ("/api/signout", juce::var (new juce::DynamicObject()), [] (int, const juce::var&) {});
    signOutLocally();
}

void AccountClient::signOutLocally()
{
    forgetToken();
    changed();
}

void AccountClient::forgetToken()
{
    // Marked first, so that a delete the store fails (or never gets to) is done at the next start.
    settings.setValue (removalPendingKey, true);
    settings.saveIfNeeded();
    credentials.remove ([this] (bool ok) { tokenRemoved (ok); });
    account = {};
}

void AccountClient::tokenRemoved (bool ok)
{
    if (! ok)
        return;
    settings.removeValue (removalPendingKey);
    settings.saveIfNeeded();
}

void AccountClient::changed()
{
    if (onChange)
        onChange();
}

} // namespace qw

#include "service/AccountClient.h"

#include "platform/Browser.h"

#include <cmath>
#include <limits>

namespace qw
{

namespace
{
constexpr const char* legacyTokenKey = "accountToken";

int32_t toInt32 (const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return 0;
    const double d = value;
    if (! std::isfinite (d))
        return 0;
    return (int32_t) juce::jlimit ((double) std::numeric_limits<int32_t>::min(),
                                   (double) std::numeric_limits<int32_t>::max(), d);
}
} // namespace

AccountClient::AccountClient (juce::PropertiesFile& settingsIn, juce::String roleIn, juce::String serviceBaseUrl,
                              std::unique_ptr<CredentialBackend> credentialBackend)
    : baseUrl (std::move (serviceBaseUrl)),
      openUrl ([] (const juce::URL& url) { openInBrowser (url); }),
      settings (settingsIn),
      app (std::move (roleIn)),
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
                settings.saveIfNeeded();
            }
        });
        refresh();
        return;
    }

    credentials.load ([this] (bool found) {
        if (found)
        {
            changed();
            refresh();
        }
    });
}

AccountClient::~AccountClient()
{
    alive->store (false);
    pool.removeAllJobs (true, 5000);
}

bool AccountClient::isUsableToken (const juce::String& candidate)
{
    if (candidate.isEmpty() || candidate.length() > 4096)
        return false;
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
    params.body = body.isVoid() ? juce::var() : juce::JSON::parse (juce::JSON::toString (body, true, 15));
    params.method = method;
    params.token = token();
    params.callback = std::move (callback);
    params.alive = alive;
    pool.addJob (new RequestJob (std::move (params)), true);
}

bool AccountClient::storeToken (const juce::String& newToken)
{
    if (! isUsableToken (newToken))
        return false;
    credentials.store (newToken);
    changed();
    return true;
}

void AccountClient::refresh()
{
    request ("/api/me", juce::var(), [this] (int status, const juce::var& reply) { handleMeReply (status, reply); });
}

void AccountClient::handleMeReply (int status, const juce::var& reply)
{
    if (status == 401)
    {
        signOutLocally();
        return;
    }
    if (status != 200)
        return;

    const auto producer = reply.getProperty ("producer", {});
    const auto plan = producer.getProperty ("plan", {});
    account.signedIn = true;
    account.plan = plan.isString() ? plan.toString() : juce::String();
    account.secondsLeft = toInt32 (producer.getProperty ("seconds_left", {}));
    changed();
}

void AccountClient::signOutLocally()
{
    credentials.remove();
    account = {};
    changed();
}

void AccountClient::changed()
{
    if (onChange)
        onChange();
}

} // namespace qw

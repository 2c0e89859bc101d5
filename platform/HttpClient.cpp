/*
 * Performs an HTTP request with libcurl and follows redirects itself, so that each new address is
 * checked before it is contacted. perform() validates the method, address and header lines, then
 * loops: each turn builds a fresh handle, a header list and a Transfer for the callbacks, and ends
 * in a reply or in the next address. Origins, meaning scheme, host and port in one normal form,
 * decide whether the Authorization header goes along and whether a redirect is allowed. The size
 * cap and the caller's wish to abort take effect while the transfer runs.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qw
{

namespace
{
void initialiseCurlOnce()
{
    // Requests may start on several threads at once; call_once makes the others wait until the
    // global setup is complete.
    static std::once_flag once;
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle
{
    UrlHandle() : handle (curl_url()) {}
    ~UrlHandle() { curl_url_cleanup (handle); }
    UrlHandle (const UrlHandle&) = delete;
    UrlHandle& operator= (const UrlHandle&) = delete;

    bool set (const juce::String& url)
    {
        // The flag lets the parser accept schemes that libcurl cannot transfer, so it is originOf
        // that turns them away.
        return handle != nullptr
               && curl_url_set (handle, CURLUPART_URL, url.toRawUTF8(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }

    juce::String get (CURLUPart part, unsigned int flags = 0) const
    {
        char* text = nullptr;
        if (curl_url_get (handle, part, &text, flags) != CURLUE_OK || text == nullptr)
            return {};
        // The text belongs to libcurl's allocator, so it is copied before curl_free releases it.
        juce::String result = juce::String::fromUTF8 (text);
        curl_free (text);
        return result;
    }

    CURLU* handle;
};

bool isHttpScheme (const juce::String& scheme) { return scheme == "http" || scheme == "https"; }

/** A method is a short run of upper-case letters. */
bool isValidMethod (const juce::String& method)
{
    return method.isNotEmpty() && method.length() <= 16 && method.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

// Needs a non-blank name before the colon. A line break inside a value would begin another header,
// so control characters are refused, tab included.
bool isValidHeaderLine (const juce::String& line)
{
    if (! line.containsChar (':') || line.upToFirstOccurrenceOf (":", false, false).trim().isEmpty())
        return false;
    for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// The name is trimmed and compared without regard to case, so odd spacing or capitals do not hide
// the header from the origin check.
bool isAuthorizationHeader (const juce::String& line)
{
    return line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase ("authorization");
}

// The state of one hop, shared with both callbacks. The flags record why a callback stopped the
// transfer, which libcurl's result code alone does not tell.
struct Transfer
{
    juce::MemoryBlock body;
    size_t cap = 0;
    bool tooLarge = false;
    const std::function<bool()>* shouldAbort = nullptr;
    bool aborted = false;
};

size_t writeBody (char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*> (user);
    const auto bytes = size * count;
    // The body never exceeds the cap, so the subtraction cannot wrap, whereas adding the sizes
    // could. With a cap of 100 and 90 bytes held, 10 more fit and 11 are refused. Returning fewer
    // bytes than were offered makes libcurl fail the transfer.
    if (bytes > t.cap - t.body.getSize())
    {
        t.tooLarge = true;
        return 0;
    }
    t.body.append (data, bytes);
    return bytes;
}

int onProgress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Transfer*> (user);
    if (t.shouldAbort != nullptr && *t.shouldAbort && (*t.shouldAbort)())
    {
        t.aborted = true;
        // Any nonzero value makes libcurl end the transfer.
        return 1;
    }
    return 0;
}

// The first variable that is not empty wins; with neither set, libcurl keeps its default
// certificates.
juce::String caBundleFromEnvironment()
{
    for (auto* name : { "CURL_CA_BUNDLE", "SSL_CERT_FILE" })
    {
        auto path = juce::SystemStats::getEnvironmentVariable (name, {});
        if (path.isNotEmpty())
            return path;
    }
    return {};
}

struct SlistDeleter
{
    void operator() (curl_slist* list) const { curl_slist_free_all (list); }
};

struct EasyDeleter
{
    void operator() (CURL* handle) const { curl_easy_cleanup (handle); }
};

// What the next request sends; a redirect may change it while the caller's Request stays
// untouched.
struct Hop
{
    juce::String method;
    bool sendBody = true;
};
} // namespace

juce::String HttpClient::originOf (const juce::String& url)
{
    UrlHandle u;
    if (! u.set (url))
        return {};
    auto scheme = u.get (CURLUPART_SCHEME).toLowerCase();
    auto host = u.get (CURLUPART_HOST).toLowerCase();
    // The default port is filled in, so an https address without a port and the same one with 443
    // give equal origins.
    auto port = u.get (CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (! isHttpScheme (scheme) || host.isEmpty() || port.isEmpty())
        return {};
    return scheme + "://" + host + ":" + port;
}

bool HttpClient::isAllowedRedirect (const juce::String& from, const juce::String& to)
{
    const auto fromOrigin = originOf (from);
    const auto toOrigin = originOf (to);
    // Going from http to https is allowed, from https to http is not. An address without a valid
    // origin fails on either side.
    return fromOrigin.isNotEmpty() && toOrigin.isNotEmpty()
           && ! (fromOrigin.startsWith ("https:") && ! toOrigin.startsWith ("https:"));
}

bool HttpClient::isSecureOrLoopback (const juce::String& url)
{
    UrlHandle u;
    if (originOf (url).isEmpty() || ! u.set (url))
        return false;
    const auto scheme = u.get (CURLUPART_SCHEME).toLowerCase();
    if (scheme == "https")
        return true;
    const auto host = u.get (CURLUPART_HOST).toLowerCase();
    // Hosts are compared whole, so a longer name that merely begins with localhost does not pass.
    // libcurl returns an IPv6 host with its brackets.
    return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

juce::String HttpClient::resolveLocation (const juce::String& base, const juce::String& location)
{
    UrlHandle u;
    // Setting a URL on a handle that already holds one resolves it against the first, so a
    // relative location such as "/b" keeps the base's host.
    if (! u.set (base) || curl_url_set (u.handle, CURLUPART_URL, location.toRawUTF8(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return u.get (CURLUPART_URL);
}

HttpClient::Reply HttpClient::perform (const Request& request)
{
    initialiseCurlOnce();
    Reply reply;
    // Stays the requested address unless a final answer arrives, even when a later hop fails.
    reply.finalUrl = request.url;

    if (! isValidMethod (request.method) || originOf (request.url).isEmpty())
        return reply;
    for (auto& line : request.headers)
        if (! isValidHeaderLine (line))
            return reply;

    const auto tokenOrigin = originOf (request.authorizedOrigin);
    const auto caBundle = caBundleFromEnvironment();
    const auto cap = request.maxReplyBytes;
    // Whole seconds, rounded up and at least 1: 1500 ms gives 2499 / 1000 = 2, and 0 ms gives 1.
    const auto stallSeconds = juce::jmax (1L, (long) ((request.timeoutMs + 999) / 1000));

    auto url = request.url;
    Hop hop { request.method, true };

    for (int redirects = 0;; ++redirects)
    {
        // A new handle for each hop, so no method, body or header option set for the last one
        // carries over.
        std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
        if (easy == nullptr)
        {
            reply.outcome = Outcome::failed;
            return reply;
        }
        auto* h = easy.get();

        const auto origin = originOf (url);
        // Decided afresh at each hop: a redirect to another origin drops the Authorization header,
        // and an empty authorizedOrigin means it is never sent.
        const bool mayAuthorize = tokenOrigin.isNotEmpty() && origin == tokenOrigin;

        curl_slist* rawHeaders = nullptr;
        for (auto& line : request.headers)
            if (mayAuthorize || ! isAuthorizationHeader (line))
                rawHeaders = curl_slist_append (rawHeaders, line.toRawUTF8());
        // An empty Expect header stops libcurl from adding its own and waiting for a go-ahead
        // before it sends a larger body.
        rawHeaders = curl_slist_append (rawHeaders, "Expect:");
        // libcurl keeps only the pointer, so the list has to live until the transfer is over.
        std::unique_ptr<curl_slist, SlistDeleter> headers (rawHeaders);

        Transfer transfer;
        transfer.cap = cap;
        transfer.shouldAbort = &request.shouldAbort;

        curl_easy_setopt (h, CURLOPT_URL, url.toRawUTF8());
        curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which would affect the whole
        // multithreaded process.
        curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (caBundle.isNotEmpty())
            curl_easy_setopt (h, CURLOPT_CAINFO, caBundle.toRawUTF8());
        curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, (long) juce::jmax (1, request.timeoutMs));
        // Together with the next option this ends a stalled transfer, not a long one: a reply that
        // keeps moving has no total time limit.
        curl_easy_setopt (h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt (h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
        // Turns away a reply whose announced length is over the cap; writeBody catches those that
        // announce none.
        curl_easy_setopt (h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) cap);
        curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt (h, CURLOPT_WRITEDATA, &transfer);
        // Without this libcurl would not call onProgress, and shouldAbort would never be asked.
        curl_easy_setopt (h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt (h, CURLOPT_XFERINFODATA, &transfer);

        const auto& body = request.sharedBody != nullptr ? *request.sharedBody : request.body;
        const bool withBody = hop.sendBody && body.getSize() > 0;
        if (hop.method == "HEAD")
            curl_easy_setopt (h, CURLOPT_NOBODY, 1L);
        else if (hop.method == "GET" && ! withBody)
            curl_easy_setopt (h, CURLOPT_HTTPGET, 1L);
        else
        {
            if (withBody)
            {
                // Sent from the caller's buffer as it is: libcurl copies nothing with POSTFIELDS.
                curl_easy_setopt (h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body.getSize());
                curl_easy_setopt (h, CURLOPT_POSTFIELDS, body.getData());
            }
            // POSTFIELDS already implies POST, so only other cases need the method named: a PUT
            // with a body is a renamed POST, a DELETE without one a renamed GET.
            if (hop.method != "POST" || ! withBody)
                curl_easy_setopt (h, CURLOPT_CUSTOMREQUEST, hop.method.toRawUTF8());
        }

        const auto result = curl_easy_perform (h);
        if (result != CURLE_OK)
        {
            // The flags are read first because a stop from a callback reaches here as a general
            // libcurl error.
            reply.outcome = transfer.aborted                                                     ? Outcome::aborted
                            : (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) ? Outcome::tooLarge
                                                                                               : Outcome::failed;
            return reply;
        }

        long status = 0;
        curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &status);
        const bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;

        char* location = nullptr;
        curl_easy_getinfo (h, CURLINFO_REDIRECT_URL, &location);

        // A redirect status without a target is returned to the caller as an ordinary reply.
        if (! isRedirect || location == nullptr)
        {
            reply.outcome = Outcome::ok;
            reply.status = (int) status;
            reply.body = std::move (transfer.body);
            reply.finalUrl = url;
            return reply;
        }

        auto next = resolveLocation (url, juce::String::fromUTF8 (location));
        // The counter holds the redirects already followed, so exactly maxRedirects are allowed.
        // An address that could not be resolved is empty, has no origin and is refused here too.
        if (redirects >= maxRedirects || ! isAllowedRedirect (url, next))
        {
            reply.outcome = Outcome::badRedirect;
            return reply;
        }

        // 303 always, and 301/302 after a POST, continue as a GET without the body, as browsers do.
        if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST"))
            hop = { hop.method == "HEAD" ? juce::String ("HEAD") : juce::String ("GET"), false };
        // After 307 or 308 the hop is unchanged: the method is repeated, and the body too unless
        // an earlier redirect dropped it.
        url = next;
    }
}

} // namespace qw

/*
 * Serves HTTP on the loopback address, over TLS when built with a certificate, recording requests
 * and answering them from a handler or a table of scripted replies. A connection carries one
 * request: optional handshake, read, record, choose a reply, wait out its delay, send. The
 * recorded list, the table and the handler share the lock of the underlying server, whose
 * condition variable also wakes a test waiting for requests. Recording comes before the reply is
 * chosen, so a test can see a request whose answer is still being held back.
 */
#include "tests/fakes/FakeApiServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace qw::test
{

namespace
{
/** One connection, plain or TLS. */
struct Io
{
    int fd = -1;
    // Null for a plain connection. With TLS, `fd` is still kept, to shut down the socket beneath
    // the session.
    SSL* ssl = nullptr;

    // Zero or a negative result means that no more data came, in both modes; the body loop treats
    // either as a failed read.
    long receive (char* buffer, size_t size) const
    {
        return ssl != nullptr ? (long) SSL_read (ssl, buffer, (int) size) : (long) ::recv (fd, buffer, size, 0);
    }

    bool sendAll (const std::string& data) const
    {
        size_t done = 0;
        while (done < data.size())
        {
            // A send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a hung-up
            // client show as an error result; without it, SIGPIPE could end the test process.
            auto n = ssl != nullptr ? (long) SSL_write (ssl, data.data() + done, (int) (data.size() - done))
                                    : (long) ::send (fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }
};

// Takes ownership of the BIO. The text is copied before the free because `data` points into the
// BIO's own memory.
std::string bioText (BIO* bio)
{
    char* data = nullptr;
    auto size = BIO_get_mem_data (bio, &data);
    std::string text (data, (size_t) size);
    BIO_free (bio);
    return text;
}

const char* reasonFor (int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}
} // namespace

struct FakeApiServer::Impl
{
    std::map<std::string, Reply> scripted;
    // When set, it answers all requests and the scripted table is not consulted.
    std::function<Reply (const Recorded&)> handler;
    std::vector<Recorded> recorded;
    SSL_CTX* tls = nullptr;
    // Last, so that its threads stop before the state they serve is destroyed.
    LoopbackHttpServer server { [this] (int fd) { serve (fd); } };

    static bool readRequest (const Io& io, Recorded& out)
    {
        if (! readHttpRequestHead ([&io] (char* buffer, size_t size) { return io.receive (buffer, size); }, out, out.target,
                                   out.body))
            return false;

        size_t length = 0;
        if (out.hasHeader ("content-length"))
            length = (size_t) std::stoull (out.header ("content-length"));
        // Refuses announced bodies above 16 MiB before reading them, which bounds the memory used.
        if (length > 16u * 1024u * 1024u)
            return false;
        char buffer[8192];
        // Counts what is already in the body, since the head reader is given that string too and
        // may have put the first bytes there.
        while (out.body.size() < length)
        {
            auto n = io.receive (buffer, sizeof (buffer));
            if (n <= 0)
                return false;
            out.body.append (buffer, (size_t) n);
        }
        // Drops bytes beyond the announced length: 14 received for a length of 10 leaves 10. With
        // no length header the body ends up empty.
        out.body.resize (length);
        return true;
    }

    Reply replyFor (const Recorded& request)
    {
        std::unique_lock<std::mutex> g (server.lock);
        recorded.push_back (request);
        server.changed.notify_all();
        if (handler)
        {
            // Copied and called with the lock released, so a handler may call methods such as
            // `requests` that take the same lock. In return, it must guard its own state.
            auto h = handler;
            g.unlock();
            return h (request);
        }
        auto path = request.target.substr (0, request.target.find ('?'));
        auto it = scripted.find (path);
        if (it != scripted.end())
            return it->second;
        Reply notFound;
        notFound.status = 404;
        notFound.body = "{\"error\":\"not found\"}";
        return notFound;
    }

    // Does not close `fd`: SSL_set_fd attaches it without ownership, so SSL_free leaves it open as
    // well.
    void serve (int fd)
    {
        Io io { fd, nullptr };
        if (tls != nullptr)
        {
            io.ssl = SSL_new (tls);
            SSL_set_fd (io.ssl, fd);
            // A failed handshake, as when the client rejects the certificate, ends here with no
            // request recorded.
            if (SSL_accept (io.ssl) != 1)
            {
                SSL_free (io.ssl);
                return;
            }
        }
        serveRequest (io);
        if (io.ssl != nullptr)
        {
            // Sends the TLS close notice, by which a client tells a finished reply from a cut
            // connection.
            SSL_shutdown (io.ssl);
            SSL_free (io.ssl);
        }
    }

    void serveRequest (const Io& io)
    {
        const int fd = io.fd;
        Recorded request;
        if (! readRequest (io, request))
            return;
        auto reply = replyFor (request);

        // A stop during the delay ends the wait, and the reply is dropped.
        if (reply.delayMs > 0 && server.waitOrStop (reply.delayMs))
            return;
        // The request is already recorded by now; the client sees the connection end without a
        // status line.
        if (reply.closeWithoutReply)
        {
            ::shutdown (fd, SHUT_RDWR);
            return;
        }

        std::string head = "HTTP/1.1 " + std::to_string (reply.status) + " " + reasonFor (reply.status) + "\r\n";
        head += "Content-Type: " + reply.contentType + "\r\nConnection: close\r\n";
        if (! reply.location.empty())
            head += "Location: " + reply.location + "\r\n";

        if (reply.oversizeBytes == 0)
        {
            head += "Content-Length: " + std::to_string (reply.body.size()) + "\r\n\r\n";
            io.sendAll (head + reply.body);
        }
        else
        {
            // Without this header the client cannot tell the size in advance and learns the end
            // from the connection closing.
            if (reply.announceLength)
                head += "Content-Length: " + std::to_string (reply.oversizeBytes) + "\r\n";
            if (! io.sendAll (head + "\r\n"))
                return;
            const std::string block (65536, 'x');
            // The last block is shortened: 100000 bytes go out as 65536 and then 34464. A client
            // that gives up early makes a send fail, which ends the loop.
            for (size_t sent = 0; sent < reply.oversizeBytes; sent += block.size())
                if (! io.sendAll (block.substr (0, std::min (block.size(), reply.oversizeBytes - sent))))
                    break;
        }
    }
};

FakeApiServer::Certificate FakeApiServer::Certificate::makeSelfSigned()
{
    EVP_PKEY* key = EVP_EC_gen ("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means version 3, the one that allows the extensions added
    // below.
    X509_set_version (cert, 2);
    // The mask keeps 31 bits, so the serial is not negative.
    ASN1_INTEGER_set (X509_get_serialNumber (cert), (long) std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid", until
    // a day from now.
    X509_gmtime_adj (X509_getm_notBefore (cert), -3600);
    X509_gmtime_adj (X509_getm_notAfter (cert), 24 * 3600);
    X509_set_pubkey (cert, key);
    auto* name = X509_get_subject_name (cert);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> ("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name (cert, name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb (&ctx);
    // Issuer and subject are the same certificate, as it signs itself.
    X509V3_set_ctx (&ctx, cert, cert, nullptr, nullptr, 0);
    // The alternative name covers the address but not "localhost", so a client that checks names
    // accepts `baseUrl` and refuses `baseUrlByName`. CA:TRUE lets the certificate serve as its own
    // trust root.
    for (auto [nid, value] : { std::pair<int, const char*> { NID_subject_alt_name, "IP:127.0.0.1" },
                               { NID_basic_constraints, "critical,CA:TRUE" },
                               { NID_key_usage, "critical,digitalSignature,keyCertSign" } })
    {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid (nullptr, &ctx, nid, value);
        X509_add_ext (cert, ext, -1);
        X509_EXTENSION_free (ext);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign (cert, key, EVP_sha256());

    Certificate out;
    BIO* certBio = BIO_new (BIO_s_mem());
    PEM_write_bio_X509 (certBio, cert);
    out.certificatePem = bioText (certBio);
    BIO* keyBio = BIO_new (BIO_s_mem());
    PEM_write_bio_PrivateKey (keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.privateKeyPem = bioText (keyBio);
    X509_free (cert);
    EVP_PKEY_free (key);
    return out;
}

FakeApiServer::FakeApiServer() : impl (std::make_unique<Impl>()) {}

FakeApiServer::FakeApiServer (const Certificate& certificate) : FakeApiServer()
{
    auto* ctx = SSL_CTX_new (TLS_server_method());
    BIO* certBio = BIO_new_mem_buf (certificate.certificatePem.data(), (int) certificate.certificatePem.size());
    BIO* keyBio = BIO_new_mem_buf (certificate.privateKeyPem.data(), (int) certificate.privateKeyPem.size());
    X509* cert = PEM_read_bio_X509 (certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey (keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate (ctx, cert);
    SSL_CTX_use_PrivateKey (ctx, key);
    // The context holds its own references to both, so the local ones are released here.
    X509_free (cert);
    EVP_PKEY_free (key);
    BIO_free (certBio);
    BIO_free (keyBio);
    std::lock_guard<std::mutex> g (impl->server.lock);
    impl->tls = ctx;
}

FakeApiServer::~FakeApiServer()
{
    // Stops serving before the context is freed, since connections create their sessions from it.
    stop();
    if (impl->tls != nullptr)
        SSL_CTX_free (impl->tls);
}

void FakeApiServer::stop() { impl->server.stop(); }

int FakeApiServer::port() const noexcept { return impl->server.port(); }
std::string FakeApiServer::baseUrl() const
{
    return std::string (impl->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string (impl->server.port());
}

std::string FakeApiServer::baseUrlByName() const
{
    return std::string (impl->tls != nullptr ? "https" : "http") + "://localhost:" + std::to_string (impl->server.port());
}

// A later reply for the same path replaces the earlier one. The path must be given without a
// query, because the lookup cuts the target at "?".
void FakeApiServer::script (const std::string& path, Reply reply)
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    impl->scripted[path] = std::move (reply);
}

void FakeApiServer::setHandler (std::function<Reply (const Recorded&)> handler)
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    impl->handler = std::move (handler);
}

// Returns a copy made under the lock, which stays valid while further requests arrive.
std::vector<FakeApiServer::Recorded> FakeApiServer::requests() const
{
    std::lock_guard<std::mutex> g (impl->server.lock);
    return impl->recorded;
}

bool FakeApiServer::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g (impl->server.lock);
    // Counts all requests since the server was made, not since this call, so it returns at once if
    // enough have already come; false means the time ran out.
    return impl->server.changed.wait_for (g, std::chrono::milliseconds (timeoutMs),
                                   [this, count] { return impl->recorded.size() >= count; });
}

} // namespace qw::test

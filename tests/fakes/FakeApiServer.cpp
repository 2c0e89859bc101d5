#include "tests/fakes/FakeApiServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qw::test
{

namespace
{
std::string lower (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

std::string trim (const std::string& s)
{
    auto b = s.find_first_not_of (" \t");
    auto e = s.find_last_not_of (" \t");
    return b == std::string::npos ? std::string() : s.substr (b, e - b + 1);
}

/** One connection, plain or TLS. */
struct Io
{
    int fd = -1;
    SSL* ssl = nullptr;

    long receive (char* buffer, size_t size) const
    {
        return ssl != nullptr ? (long) SSL_read (ssl, buffer, (int) size) : (long) ::recv (fd, buffer, size, 0);
    }

    bool sendAll (const std::string& data) const
    {
        size_t done = 0;
        while (done < data.size())
        {
            auto n = ssl != nullptr ? (long) SSL_write (ssl, data.data() + done, (int) (data.size() - done))
                                    : (long) ::send (fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }
};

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
    int listenFd = -1;
    int port = 0;
    std::thread acceptThread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, Reply> scripted;
    std::function<Reply (const Recorded&)> handler;
    std::vector<Recorded> recorded;
    std::vector<int> clientFds;
    std::vector<std::thread> clientThreads;

    void acceptLoop()
    {
        for (;;)
        {
            int fd = ::accept (listenFd, nullptr, nullptr);
            std::lock_guard<std::mutex> g (lock);
            if (stopping)
            {
                if (fd >= 0)
                    ::close (fd);
                return;
            }
            if (fd < 0)
                continue;
            clientFds.push_back (fd);
            clientThreads.emplace_back ([this, fd] { serve (fd); });
        }
    }

    static bool readRequest (const Io& io, Recorded& out)
    {
        std::string data;
        char buffer[8192];
        size_t headerEnd = std::string::npos;
        while ((headerEnd = data.find ("\r\n\r\n")) == std::string::npos)
        {
            auto n = io.receive (buffer, sizeof (buffer));
            if (n <= 0 || data.size() > 65536)
                return false;
            data.append (buffer, (size_t) n);
        }

        auto head = data.substr (0, headerEnd);
        auto lineEnd = head.find ("\r\n");
        auto requestLine = head.substr (0, lineEnd);
        auto sp1 = requestLine.find (' ');
        auto sp2 = requestLine.rfind (' ');
        if (sp1 == std::string::npos || sp2 == sp1)
            return false;
        out.method = requestLine.substr (0, sp1);
        out.target = requestLine.substr (sp1 + 1, sp2 - sp1 - 1);

        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size())
        {
            auto next = head.find ("\r\n", pos);
            if (next == std::string::npos)
                next = head.size();
            auto line = head.substr (pos, next - pos);
            auto colon = line.find (':');
            if (colon != std::string::npos)
                out.headers[lower (line.substr (0, colon))] = trim (line.substr (colon + 1));
            pos = next + 2;
        }

        size_t length = 0;
        if (out.hasHeader ("content-length"))
            length = (size_t) std::stoull (out.header ("content-length"));
        if (length > 16u * 1024u * 1024u)
            return false;
        out.body = data.substr (headerEnd + 4);
        while (out.body.size() < length)
        {
            auto n = io.receive (buffer, sizeof (buffer));
            if (n <= 0)
                return false;
            out.body.append (buffer, (size_t) n);
        }
        out.body.resize (length);
        return true;
    }

    Reply replyFor (const Recorded& request)
    {
        std::unique_lock<std::mutex> g (lock);
        recorded.push_back (request);
        changed.notify_all();
        if (handler)
        {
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

    void serve (int fd)
    {
        Io io { fd, nullptr };
        if (tls != nullptr)
        {
            io.ssl = SSL_new (tls);
            SSL_set_fd (io.ssl, fd);
            if (SSL_accept (io.ssl) != 1)
            {
                SSL_free (io.ssl);
                return;
            }
        }
        serveRequest (io);
        if (io.ssl != nullptr)
        {
            SSL_shutdown (io.ssl);
            SSL_free (io.ssl);
        }
        ::shutdown (fd, SHUT_WR);
    }

    void serveRequest (const Io& io)
    {
        const int fd = io.fd;
        Recorded request;
        if (! readRequest (io, request))
            return;
        auto reply = replyFor (request);

        if (reply.delayMs > 0)
        {
            std::unique_lock<std::mutex> g (lock);
            changed.wait_for (g, std::chrono::milliseconds (reply.delayMs), [this] { return stopping; });
            if (stopping)
                return;
        }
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
            if (reply.announceLength)
                head += "Content-Length: " + std::to_string (reply.oversizeBytes) + "\r\n";
            if (! io.sendAll (head + "\r\n"))
                return;
            const std::string block (65536, 'x');
            for (size_t sent = 0; sent < reply.oversizeBytes; sent += block.size())
                if (! io.sendAll (block.substr (0, std::min (block.size(), reply.oversizeBytes - sent))))
                    break;
        }
    }

    SSL_CTX* tls = nullptr;
};

FakeApiServer::Certificate FakeApiServer::Certificate::makeSelfSigned()
{
    EVP_PKEY* key = EVP_EC_gen ("P-256");
    X509* cert = X509_new();
    X509_set_version (cert, 2);
    ASN1_INTEGER_set (X509_get_serialNumber (cert), (long) std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
    X509_gmtime_adj (X509_getm_notBefore (cert), -3600);
    X509_gmtime_adj (X509_getm_notAfter (cert), 24 * 3600);
    X509_set_pubkey (cert, key);
    auto* name = X509_get_subject_name (cert);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> ("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name (cert, name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb (&ctx);
    X509V3_set_ctx (&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : { std::pair<int, const char*> { NID_subject_alt_name, "IP:127.0.0.1" },
                               { NID_basic_constraints, "critical,CA:TRUE" },
                               { NID_key_usage, "critical,digitalSignature,keyCertSign" } })
    {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid (nullptr, &ctx, nid, value);
        X509_add_ext (cert, ext, -1);
        X509_EXTENSION_free (ext);
    }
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

FakeApiServer::FakeApiServer() : impl (std::make_unique<Impl>())
{
    impl->listenFd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind (impl->listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::listen (impl->listenFd, 64);
    socklen_t length = sizeof (address);
    ::getsockname (impl->listenFd, reinterpret_cast<sockaddr*> (&address), &length);
    impl->port = ntohs (address.sin_port);
    impl->acceptThread = std::thread ([this] { impl->acceptLoop(); });
}

FakeApiServer::FakeApiServer (const Certificate& certificate) : FakeApiServer()
{
    auto* ctx = SSL_CTX_new (TLS_server_method());
    BIO* certBio = BIO_new_mem_buf (certificate.certificatePem.data(), (int) certificate.certificatePem.size());
    BIO* keyBio = BIO_new_mem_buf (certificate.privateKeyPem.data(), (int) certificate.privateKeyPem.size());
    X509* cert = PEM_read_bio_X509 (certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey (keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate (ctx, cert);
    SSL_CTX_use_PrivateKey (ctx, key);
    X509_free (cert);
    EVP_PKEY_free (key);
    BIO_free (certBio);
    BIO_free (keyBio);
    std::lock_guard<std::mutex> g (impl->lock);
    impl->tls = ctx;
}

FakeApiServer::~FakeApiServer()
{
    stop();
    if (impl->tls != nullptr)
        SSL_CTX_free (impl->tls);
}

void FakeApiServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g (impl->lock);
        if (impl->stopping)
            return;
        impl->stopping = true;
        impl->changed.notify_all();
        ::shutdown (impl->listenFd, SHUT_RDWR);
        for (auto fd : impl->clientFds)
            ::shutdown (fd, SHUT_RDWR);
    }
    impl->acceptThread.join();
    {
        std::lock_guard<std::mutex> g (impl->lock);
        threads.swap (impl->clientThreads);
    }
    for (auto& t : threads)
        t.join();
    for (auto fd : impl->clientFds)
        ::close (fd);
    ::close (impl->listenFd);
}

int FakeApiServer::port() const noexcept { return impl->port; }
std::string FakeApiServer::baseUrl() const
{
    return std::string (impl->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string (impl->port);
}

std::string FakeApiServer::baseUrlByName() const
{
    return std::string (impl->tls != nullptr ? "https" : "http") + "://localhost:" + std::to_string (impl->port);
}

void FakeApiServer::script (const std::string& path, Reply reply)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->scripted[path] = std::move (reply);
}

void FakeApiServer::setHandler (std::function<Reply (const Recorded&)> handler)
{
    std::lock_guard<std::mutex> g (impl->lock);
    impl->handler = std::move (handler);
}

std::vector<FakeApiServer::Recorded> FakeApiServer::requests() const
{
    std::lock_guard<std::mutex> g (impl->lock);
    return impl->recorded;
}

bool FakeApiServer::waitForRequests (size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g (impl->lock);
    return impl->changed.wait_for (g, std::chrono::milliseconds (timeoutMs),
                                   [this, count] { return impl->recorded.size() >= count; });
}

} // namespace qw::test

/*
 * Keeps a token either in a file or in the desktop's Secret Service, behind one interface. The
 * file variant reads through a checked descriptor, and writes by filling a temporary file and
 * renaming it into place, so a reader sees the old token or the new one, whole. Both variants put
 * what they read through the same size and UTF-8 check and report an empty token as not found. The
 * automatic variant asks for the Secret Service at its first use, falls back to the default file
 * and keeps that choice.
 */
#include "platform/CredentialBackend.h"

#include "platform/UserFolders.h"

#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qw
{

namespace
{
// The size is tested first, so the cast to int below cannot overflow.
bool isValidToken (const char* data, size_t size)
{
    return size <= CredentialBackend::maxTokenBytes
           && juce::CharPointer_UTF8::isValidString (data, (int) size);
}

class FileCredentialBackend final : public CredentialBackend
{
public:
    explicit FileCredentialBackend (juce::File locationIn) : location (std::move (locationIn)) {}

    ReadResult read (juce::String& token) override
    {
        // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, which is
        // reported as failed, not as notFound. O_CLOEXEC keeps the descriptor out of programs the
        // process starts.
        const int fd = ::open (location.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? ReadResult::notFound : ReadResult::failed;

        struct stat info {};
        std::vector<char> data;
        // The checks use the open descriptor rather than the path, so the file examined is the
        // very file read below.
        bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid()
                  && (size_t) info.st_size <= maxTokenBytes;
        // Permissions for group or others, as in 0644, are cut back to 0600 before reading; when
        // that fails, so does the read.
        if (ok && (info.st_mode & 077) != 0)
            ok = ::fchmod (fd, S_IRUSR | S_IWUSR) == 0;
        if (ok)
        {
            // One byte over the limit, so a file that grew after fstat shows up: 16385 bytes fill
            // the buffer and isValidToken refuses them.
            data.resize (maxTokenBytes + 1);
            size_t got = 0;
            for (;;)
            {
                auto n = ::read (fd, data.data() + got, data.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                {
                    // Zero means the end of the file; a negative count is a read error.
                    ok = n == 0;
                    break;
                }
                got += (size_t) n;
                if (got == data.size())
                    break;
            }
            data.resize (got);
            ok = ok && isValidToken (data.data(), data.size());
        }
        ::close (fd);

        if (! ok)
            return ReadResult::failed;
        token = juce::String::fromUTF8 (data.data(), (int) data.size());
        return token.isEmpty() ? ReadResult::notFound : ReadResult::found;
    }

    bool write (const juce::String& token) override
    {
        const auto folder = location.getParentDirectory();
        // Only a folder made here gets mode 0700; an existing one keeps its permissions.
        if (! folder.isDirectory())
        {
            if (! folder.createDirectory())
                return false;
            ::chmod (folder.getFullPathName().toRawUTF8(), S_IRWXU);
        }

        // The temporary file lies in the same folder because rename replaces a file atomically
        // only within one file system.
        auto pattern = folder.getChildFile ("." + location.getFileName() + ".XXXXXX").getFullPathName();
        // mkstemp writes the name it chose over the X's, so it needs a writable copy with its
        // terminating null.
        std::vector<char> tempPath (pattern.toRawUTF8(), pattern.toRawUTF8() + pattern.getNumBytesAsUTF8() + 1);
        const int fd = ::mkstemp (tempPath.data()); // mode 0600
        if (fd < 0)
            return false;

        const char* bytes = token.toRawUTF8();
        size_t left = token.getNumBytesAsUTF8();
        bool ok = ::fchmod (fd, S_IRUSR | S_IWUSR) == 0;
        while (ok && left > 0)
        {
            auto n = ::write (fd, bytes, left);
            if (n < 0 && errno == EINTR)
                continue;
            // A write may take only part of the bytes; the loop then goes on from the first one
            // not yet taken.
            ok = n > 0;
            if (ok)
            {
                bytes += n;
                left -= (size_t) n;
            }
        }
        // The contents reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        ok = ok && ::fsync (fd) == 0;
        // close stands first in the expression so that the descriptor is released even after an
        // earlier failure.
        ok = (::close (fd) == 0) && ok;
        ok = ok && ::rename (tempPath.data(), location.getFullPathName().toRawUTF8()) == 0;
        if (! ok)
        {
            ::unlink (tempPath.data());
            return false;
        }
        // Flushing the folder makes the rename itself durable. Its result is not checked, as the
        // new token is already in place.
        syncFolder (folder);
        return true;
    }

    bool remove() override
    {
        if (::unlink (location.getFullPathName().toRawUTF8()) != 0 && errno != ENOENT)
            return false;
        syncFolder (location.getParentDirectory());
        return true;
    }

private:
    static void syncFolder (const juce::File& folder)
    {
        const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
        {
            ::fsync (fd);
            ::close (fd);
        }
    }

    juce::File location;
};

const SecretSchema* tokenSchema()
{
    // The null name ends the attribute list. Reading, storing and clearing must share this schema
    // and the same account value, or they would address different items.
    static const SecretSchema schema = {
        "app.quenwick.Producer.AccountToken",
        SECRET_SCHEMA_NONE,
        { { "account", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };
    return &schema;
}

constexpr const char* accountAttribute = "producer";

class SecretServiceCredentialBackend final : public CredentialBackend
{
public:
    ReadResult read (juce::String& token) override
    {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync (tokenSchema(), nullptr, &error, "account", accountAttribute, nullptr);
        if (error != nullptr)
        {
            g_error_free (error);
            return ReadResult::failed;
        }
        // No secret and no error means that nothing matched, which differs from a service that
        // could not answer.
        if (secret == nullptr)
            return ReadResult::notFound;

        const auto size = std::strlen (secret);
        const bool valid = isValidToken (secret, size);
        if (valid)
            token = juce::String::fromUTF8 (secret, (int) size);
        // secret_password_free also wipes the memory, so it must release the secret on both the
        // valid and the invalid path.
        secret_password_free (secret);
        if (! valid)
            return ReadResult::failed;
        return token.isEmpty() ? ReadResult::notFound : ReadResult::found;
    }

    bool write (const juce::String& token) override
    {
        GError* error = nullptr;
        const bool ok = secret_password_store_sync (tokenSchema(), SECRET_COLLECTION_DEFAULT, "Quenwick Producer account",
                                                    token.toRawUTF8(), nullptr, &error, "account", accountAttribute,
                                                    nullptr);
        if (error != nullptr)
            g_error_free (error);
        return ok && error == nullptr;
    }

    bool remove() override
    {
        GError* error = nullptr;
        secret_password_clear_sync (tokenSchema(), nullptr, &error, "account", accountAttribute, nullptr);
        // Clearing reports an error only for a real failure; finding nothing to delete sets none
        // and counts as success.
        if (error != nullptr)
        {
            g_error_free (error);
            return false;
        }
        return true;
    }
};

class AutomaticCredentialBackend final : public CredentialBackend
{
public:
    ReadResult read (juce::String& token) override { return chosen().read (token); }
    bool write (const juce::String& token) override { return chosen().write (token); }
    bool remove() override { return chosen().remove(); }

private:
    // Nothing locks this lazy choice, so calls must not overlap. The choice is not made again if
    // the service later disappears.
    CredentialBackend& chosen()
    {
        if (backend == nullptr)
        {
            backend = secretService();
            if (backend == nullptr)
                backend = file (defaultFile());
        }
        return *backend;
    }

    std::unique_ptr<CredentialBackend> backend;
};
} // namespace

std::unique_ptr<CredentialBackend> CredentialBackend::file (const juce::File& location)
{
    return std::make_unique<FileCredentialBackend> (location);
}

std::unique_ptr<CredentialBackend> CredentialBackend::secretService()
{
    if (juce::SystemStats::getEnvironmentVariable ("DBUS_SESSION_BUS_ADDRESS", {}).isEmpty())
        return nullptr;

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync (SECRET_SERVICE_NONE, nullptr, &error);
    if (error != nullptr)
        g_error_free (error);
    if (service == nullptr)
        return nullptr;

    // A proxy can exist with nobody behind its bus name; only a name owner shows that a service is
    // running.
    gchar* owner = g_dbus_proxy_get_name_owner (G_DBUS_PROXY (service));
    const bool offered = owner != nullptr;
    g_free (owner);
    g_object_unref (service);
    return offered ? std::make_unique<SecretServiceCredentialBackend>() : nullptr;
}

std::unique_ptr<CredentialBackend> CredentialBackend::automatic()
{
    return std::make_unique<AutomaticCredentialBackend>();
}

juce::File CredentialBackend::defaultFile()
{
    return userConfigFolder().getChildFile ("Quenwick").getChildFile ("account-token");
}

} // namespace qw

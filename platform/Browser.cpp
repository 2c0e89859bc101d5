#include "platform/Browser.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qw
{

juce::StringArray browserCommandFor (const juce::URL& url)
{
    const auto address = url.toString (true);
    const auto scheme = address.upToFirstOccurrenceOf (":", false, false).toLowerCase();
    if ((scheme != "http" && scheme != "https") || ! address.substring (scheme.length()).startsWith ("://"))
        return {};
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return {};
    return { "xdg-open", address };
}

bool openInBrowser (const juce::URL& url)
{
    const auto command = browserCommandFor (url);
    return ! command.isEmpty() && launchDetached (command);
}

bool launchDetached (const juce::StringArray& command)
{
    if (command.isEmpty() || command[0].isEmpty())
        return false;

    // Everything the forked processes use is made here: between fork and exec only
    // async-signal-safe calls are made.
    std::vector<std::string> arguments;
    for (const auto& argument : command)
        arguments.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    // The program's start is reported through a pipe that its exec closes: end of file means it
    // started, an errno value that it could not.
    int report[2];
    if (pipe2 (report, O_CLOEXEC) != 0)
        return false;

    const pid_t intermediate = fork();
    if (intermediate < 0)
    {
        close (report[0]);
        close (report[1]);
        return false;
    }

    if (intermediate == 0)
    {
        close (report[0]);
        const pid_t program = fork();
        if (program == 0)
        {
            const int nowhere = open ("/dev/null", O_RDWR);
            if (nowhere >= 0)
                for (int fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
                    dup2 (nowhere, fd);
            execvp (argv[0], argv.data());
            const int error = errno;
            [[maybe_unused]] const auto written = write (report[1], &error, sizeof error);
            _exit (127);
        }
        if (program < 0)
        {
            const int error = errno;
            [[maybe_unused]] const auto written = write (report[1], &error, sizeof error);
        }
        // The program, now an orphan, is adopted and reaped by the system.
        _exit (0);
    }

    close (report[1]);
    int error = 0;
    ssize_t got = 0;
    do
        got = read (report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close (report[0]);

    while (waitpid (intermediate, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    return got == 0;
}

} // namespace qw

/*
 * Plays the DAW script over one UDP socket: poll stores incoming commands and remembers their
 * sender, and send answers that sender. So a command must have been polled before send can work.
 * The static functions only build state texts and touch no socket.
 */
#include "tests/fakes/FakeDawScript.h"

#include <cstdio>

namespace qw::test
{

namespace
{
// 17 significant digits let a double be read back exactly; 0.1 is written as 0.10000000000000001.
std::string number (double v)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.17g", v);
    return text;
}

std::string quoted (const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

FakeDawScript::FakeDawScript (int port)
{
    socket.bindToPort (port, "127.0.0.1");
}

void FakeDawScript::poll (int waitMs)
{
    // Large enough for the biggest UDP datagram, so a command is not cut off.
    std::vector<char> buffer (65536);
    // Only the first wait may block; after that the wait is 0, which drains what is queued and
    // returns.
    for (int wait = waitMs; socket.waitUntilReady (true, wait) == 1; wait = 0)
    {
        juce::String from;
        int fromPort = 0;
        const int n = socket.read (buffer.data(), (int) buffer.size(), false, from, fromPort);
        if (n <= 0)
            break;
        pluginHost = from;
        pluginPort = fromPort;
        commands.add (juce::String::fromUTF8 (buffer.data(), n));
    }
}

juce::StringArray FakeDawScript::received (bool withHello) const
{
    juce::StringArray out;
    // Compares the exact text, space after the colon included; a hello written otherwise counts as
    // a command.
    for (const auto& c : commands)
        if (withHello || c != "{\"cmd\": \"hello\"}")
            out.add (c);
    return out;
}

juce::StringArray FakeDawScript::names() const
{
    juce::StringArray out;
    // A text without the "cmd" key in this spelling gives an empty name, so the list keeps one
    // entry per command.
    for (const auto& c : received())
        out.add (c.fromFirstOccurrenceOf ("\"cmd\": \"", false, false).upToFirstOccurrenceOf ("\"", false, false));
    return out;
}

bool FakeDawScript::send (const std::string& bytes)
{
    // Port 0 means no sender is known yet. Clearing the commands does not forget the sender.
    if (pluginPort == 0)
        return false;
    return socket.write (pluginHost, pluginPort, bytes.data(), (int) bytes.size()) == (int) bytes.size();
}

std::string FakeDawScript::state (bool playing, double pos, double loopStart, double loopLength,
                                  const std::string& setName, const std::vector<Track>& tracks)
{
    std::string s = "{\"playing\": " + std::string (playing ? "true" : "false") + ", \"pos\": " + number (pos)
                    + ", \"loop\": [" + number (loopStart) + ", " + number (loopLength) + "], \"set\": " + quoted (setName)
                    + ", \"tracks\": [";
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        const auto& t = tracks[i];
        s += (i > 0 ? ", " : "") + std::string ("{\"i\": ") + std::to_string (t.index) + ", \"name\": " + quoted (t.name)
             + ", \"color\": " + std::to_string (t.colour) + ", \"mute\": " + (t.mute ? "true" : "false")
             + ", \"group\": " + (t.group ? "true" : "false") + ", \"level\": " + number (t.level) + "}";
    }
    return s + "]}";
}

// A depth of 3 gives {"tracks": [[[]]]}, with balanced brackets. The depth must not be negative,
// as it is cast to size_t.
std::string FakeDawScript::nested (int depth)
{
    return "{\"tracks\": " + std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']') + "}";
}

} // namespace qw::test

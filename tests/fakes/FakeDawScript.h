#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace qw::test
{

/** The DAW's control-surface script on the loopback interface: it listens on UDP 127.0.0.1 (port
    47801 unless told otherwise; 0 takes a free one), records every command it receives, and
    answers with state datagrams from a script of its own, sent to wherever the last command came
    from. Its texts are written here by hand, never with the plug-in's code. Polled on one thread
    (no thread of its own). */
class FakeDawScript
{
public:
    static constexpr int defaultPort = 47801;

    explicit FakeDawScript (int port = defaultPort);

    int port() const { return socket.getBoundPort(); }

    /** Reads what has arrived (waiting up to `waitMs` for the first datagram) into `commands`. */
    void poll (int waitMs = 0);

    /** The commands received so far, as their texts, with or without the keep-alive "hello". */
    juce::StringArray received (bool withHello = false) const;
    /** The "cmd" of each command received so far, without "hello". */
    juce::StringArray names() const;
    void clear() { commands.clear(); }

    /** Sends one datagram to the plug-in (the sender of the last command); false before any. */
    bool send (const std::string& bytes);

    // State datagrams of the script, as a DAW script would write them.
    struct Track
    {
        int index;
        std::string name;
        long long colour;
        bool mute, group;
        double level;
    };
    static std::string state (bool playing, double pos, double loopStart, double loopLength,
                              const std::string& setName, const std::vector<Track>& tracks);
    static std::string garbage() { return "{\"playing\": tru"; }
    static std::string nested (int depth);

private:
    juce::DatagramSocket socket { false };
    juce::String pluginHost;
    int pluginPort = 0;
    juce::StringArray commands;
};

} // namespace qw::test

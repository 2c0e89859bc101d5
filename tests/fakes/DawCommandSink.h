#pragma once

#include "core/ProducerProcessor.h"

#include <juce_core/juce_core.h>

namespace qw::test
{

/** Where the DAW control-surface script listens on the loopback link: new processors send their DAW
    commands to it while it exists. Test thread only. */
class DawCommandSink
{
public:
    DawCommandSink()
    {
        socket.bindToPort (0, "127.0.0.1");
        ProducerProcessor::setDawPortForTesting (socket.getBoundPort());
    }
    ~DawCommandSink() { ProducerProcessor::setDawPortForTesting (ProducerProcessor::dawScriptPort); }

    /** Every command received so far, in order. */
    juce::StringArray commands()
    {
        char buffer[65536];
        while (socket.waitUntilReady (true, 20) == 1)
        {
            juce::String from;
            int fromPort = 0;
            const int n = socket.read (buffer, (int) sizeof (buffer), false, from, fromPort);
            if (n <= 0)
                break;
            lastSenderPort = fromPort;
            auto json = juce::JSON::parse (juce::String::fromUTF8 (buffer, n));
            received.add (json.getProperty ("cmd", "?").toString());
        }
        return received;
    }

    /** The commands received since the last call of this or of `commands`. */
    juce::StringArray newCommands()
    {
        const int seen = received.size();
        commands();
        juce::StringArray fresh;
        for (int i = seen; i < received.size(); ++i)
            fresh.add (received[i]);
        return fresh;
    }

    void answer (const juce::String& stateJson)
    {
        commands();
        socket.write ("127.0.0.1", lastSenderPort, stateJson.toRawUTF8(), (int) stateJson.getNumBytesAsUTF8());
    }

    juce::DatagramSocket socket { false };
    juce::StringArray received;
    int lastSenderPort = 0;
};

} // namespace qw::test

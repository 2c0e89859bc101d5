// The processor's side of the DAW link: the commands to the control-surface script, its state
// datagrams, the DAW state forwarded to the artist and the placing of takes. Message thread only.

#include "core/ProducerProcessor.h"

void ProducerProcessor::sendDawCommand (const juce::String& cmd, const qw::DawArgs& args)
{
    const auto text = qw::dawCommandText (cmd, args);
    dawSocket.write ("127.0.0.1", dawPort, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

void ProducerProcessor::sendDawCommand (const qw::DawCommand& command)
{
    qw::DawArgs args;
    if (auto* object = command.args.getDynamicObject())
        for (const auto& property : object->getProperties())
            args.emplace_back (property.name.toString(), property.value);
    sendDawCommand (command.name, args);
}

void ProducerProcessor::readDawMessages()
{
    // A bounded number per tick: a flood from the script cannot hold the message thread.
    for (int i = 0; i < qw::dawLink::maxDatagramsPerTick && dawSocket.waitUntilReady (true, 0) == 1; ++i)
    {
        juce::String sender;
        int senderPort = 0;
        const int read = dawSocket.read (dawBuffer.data(), (int) dawBuffer.size(), false, sender, senderPort);
        if (read < 1)
            break;

        // Only the control-surface script on this machine may speak for the DAW.
        if (sender != "127.0.0.1")
            continue;

        lastDawMessage = juce::jmax<uint32_t> (1, clock.millisecondCounter());
        dawState = qw::parseDawState (dawBuffer.data(), (size_t) read);
    }
}

void ProducerProcessor::sendDawState()
{
    const bool up = isDawLinkUp();
    auto copy = dawState;
    copy.linkAlive = up;
    copy.canMute = artistCanMute.load();
    if (! up)
        copy.tracks.clear();
    sendToArtist (qw::writeDawStateMessage (copy));

    const double loopStart = copy.loopStart;
    const double loopLength = up ? copy.loopLength : 0.0;
    // `!=` alone would call a NaN unchanged.
    const bool changed = ! (loopStart == lastLoopStart) || ! (loopLength == lastLoopLength);
    if (timerTicks % 10 == 0 || changed)
        sendToArtist (qw::writeLoopMessage (loopStart, loopLength));
    lastLoopStart = loopStart;
    lastLoopLength = loopLength;
}

void ProducerProcessor::placeTakes()
{
    for (const auto* recorder : { &liveTakes, &cloudTakes })
        for (const auto& sidecar : recorder->sidecars)
            sendDawCommand ("place", { { "note", sidecar } });
}

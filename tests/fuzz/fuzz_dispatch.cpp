#include "tests/DispatchTestAccess.h"
#include "tests/fuzz/FramedInput.h"

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// The dispatcher of a joined artist's messages on a playing transport, fed each input as it is, as
// the payload behind a valid "RSP2" and "RSPF" header, and each of those inside a take envelope.
namespace
{
struct Harness
{
    Harness()
    {
        root.createDirectory();
        setenv ("XDG_CONFIG_HOME", root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_MUSIC_DIR", root.getChildFile ("music").getFullPathName().toRawUTF8(), 1);
        daw.bindToPort (0, "127.0.0.1");
        ProducerProcessor::setDawPortForTesting (daw.getBoundPort());
    }

    ProducerProcessor& processor()
    {
        // A fresh processor now and then keeps the take list and the gate from growing without end.
        if (processorInUse == nullptr || ++runs % 20000 == 0)
        {
            processorInUse.reset();
            sent.clear();
            processorInUse = std::make_unique<ProducerProcessor> (clock);
            DispatchTestAccess::joinCapturing (*processorInUse, sent);
        }
        sent.clear();
        DispatchTestAccess::setTransport (*processorInUse, true, 0.0);
        return *processorInUse;
    }

    juce::File root = juce::File::createTempFile ("quenwick-fuzz");
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::DatagramSocket daw { false };
    qw::ManualClock clock { 100000.0 };
    std::vector<juce::MemoryBlock> sent;
    std::unique_ptr<ProducerProcessor> processorInUse;
    int64_t runs = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static auto* harness = new Harness();
    auto& processor = harness->processor();
    int seq = 0;
    const auto deliver = [&] (const juce::MemoryBlock& message) {
        DispatchTestAccess::deliver (processor, message);
        DispatchTestAccess::deliver (processor, qw::writeTakeEnvelope (1, seq++, message));
        return true;
    };
    qw::fuzz::readRawAndFramed (data, size, qw::pieceMessages::pcmTag, deliver);
    qw::fuzz::readRawAndFramed (data, size, qw::pieceMessages::flacTag, deliver);

    for (const auto& row : DispatchTestAccess::takes (processor))
        if (row.take <= 0)
            __builtin_trap();
    return 0;
}

// Feeds arbitrary bytes to the readers of the artist's session messages: the hello check and the
// name reader, and checks what they accept against their length rules.
#include "relay/PeerMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock message (data, size);

    if (auto code = qw::readHelloCode (message))
        if (size < qw::helloMinBytes || size > qw::helloMaxBytes || code->containsAnyOf ("-IO01 "))
            std::abort();

    qw::helloMatches (message, "ABCDEFGH");

    if (auto name = qw::readNameMessage (message))
        if (size < qw::nameMinBytes || size > qw::nameMaxBytes || name->length() > 40)
            std::abort();

    if (auto text = qw::readPeerString (message, 0))
        qw::readNameMessage (qw::makeNameMessage (*text));

    return 0;
}

// The message bundle reader on arbitrary bytes: it must refuse or read, never crash or over-read,
// and what it reads must write back to the same bytes, less anything after the last message.
#include "service/MessageBundle.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::MemoryBlock block (data, size);
    if (auto messages = qw::readMessageBundle (block))
    {
        auto written = qw::writeMessageBundle (std::move (*messages));
        if (written.getSize() > size || std::memcmp (written.getData(), data, written.getSize()) != 0)
            __builtin_trap();
    }
    return 0;
}

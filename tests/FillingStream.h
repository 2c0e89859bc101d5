#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>

namespace qw::test
{

/** A stream onto a file that holds at most `limit` bytes, like a disk that fills up: a write that
    does not fit writes what fits and fails. With a buffer, writes land in it and reach the file only
    when it fills, on a seek or a flush, as the real file stream's do: a full disk then shows only
    there, where the caller cannot see it. */
class FillingStream final : public juce::OutputStream
{
public:
    FillingStream (const juce::File& file, int64_t limitIn, size_t bufferIn = 0) : out (file), limit (limitIn), buffer (bufferIn) {}
    ~FillingStream() override { drain(); }
    void flush() override
    {
        drain();
        out.flush();
    }
    bool setPosition (juce::int64 pos) override
    {
        drain();
        return out.setPosition (pos);
    }
    juce::int64 getPosition() override { return out.getPosition() + (juce::int64) pending.getSize(); }
    bool write (const void* data, size_t bytes) override
    {
        if (pending.getSize() + bytes <= buffer)
        {
            pending.append (data, bytes);
            return true;
        }
        return drain() && put (data, bytes);
    }

private:
    bool drain()
    {
        if (pending.isEmpty())
            return true;
        const bool ok = put (pending.getData(), pending.getSize());
        pending.reset();
        return ok;
    }
    bool put (const void* data, size_t bytes)
    {
        const int64_t room = std::max<int64_t> (0, limit - out.getPosition());
        if ((int64_t) bytes <= room)
            return out.write (data, bytes);
        if (room > 0)
            out.write (data, (size_t) room);
        return false;
    }

    juce::FileOutputStream out;
    int64_t limit;
    size_t buffer;
    juce::MemoryBlock pending;
};

} // namespace qw::test

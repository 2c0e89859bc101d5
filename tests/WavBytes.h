#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace qw::test
{

/** A WAV file taken apart by hand from the RIFF layout: the "fmt " fields, the sizes the header
    claims and the bytes that are really there. */
struct WavBytes
{
    uint32_t riffSize = 0;
    uint32_t fmtSize = 0;
    int formatTag = 0;    // 1 PCM, 3 float, 0xFFFE extensible
    int subFormatTag = 0; // the first two bytes of the extensible form's sub-format GUID
    uint32_t channelMask = 0;
    int channels = 0;
    uint32_t sampleRate = 0;
    int blockAlign = 0;
    int bits = 0;
    uint32_t dataSize = 0;  // as the header claims
    int64_t dataStart = 0;
    int64_t fileSize = 0;
    std::vector<uint8_t> data; // the bytes after the data chunk's header, as on disk

    int64_t frames() const { return blockAlign > 0 ? dataSize / blockAlign : 0; }
    /** True when the header's sizes agree with the file: the claimed data is all there and the
        RIFF size covers the file. */
    bool consistent() const
    {
        return (int64_t) data.size() >= (int64_t) dataSize
               && (int64_t) riffSize + 8 == dataStart + (int64_t) dataSize + (int64_t) (dataSize & 1);
    }
    float floatSample (int64_t frame, int channel) const
    {
        float v = 0.0f;
        std::memcpy (&v, data.data() + frame * blockAlign + channel * 4, 4);
        return v;
    }
    int32_t int24Sample (int64_t frame, int channel) const
    {
        const auto* p = data.data() + frame * blockAlign + channel * 3;
        int32_t v = (int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24);
        return v >> 8;
    }

    static uint32_t le32 (const uint8_t* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24; }
    static int le16 (const uint8_t* p) { return p[0] | p[1] << 8; }

    static std::optional<WavBytes> read (const juce::File& file)
    {
        juce::MemoryBlock block;
        if (! file.loadFileAsData (block) || block.getSize() < 12)
            return std::nullopt;
        const auto* b = static_cast<const uint8_t*> (block.getData());
        const size_t size = block.getSize();
        if (std::memcmp (b, "RIFF", 4) != 0 || std::memcmp (b + 8, "WAVE", 4) != 0)
            return std::nullopt;

        WavBytes w;
        w.riffSize = le32 (b + 4);
        w.fileSize = (int64_t) size;
        for (size_t pos = 12; pos + 8 <= size;)
        {
            const uint32_t chunk = le32 (b + pos + 4);
            const auto* body = b + pos + 8;
            if (std::memcmp (b + pos, "fmt ", 4) == 0 && pos + 8 + 16 <= size)
            {
                w.fmtSize = chunk;
                w.formatTag = le16 (body);
                w.channels = le16 (body + 2);
                w.sampleRate = le32 (body + 4);
                w.blockAlign = le16 (body + 12);
                w.bits = le16 (body + 14);
                if (w.formatTag == 0xFFFE && chunk >= 40 && pos + 8 + 40 <= size)
                {
                    w.channelMask = le32 (body + 20);
                    w.subFormatTag = le16 (body + 24);
                }
            }
            if (std::memcmp (b + pos, "data", 4) == 0)
            {
                w.dataSize = chunk;
                w.dataStart = (int64_t) pos + 8;
                w.data.assign (body, b + size);
                return w;
            }
            pos += 8 + (size_t) chunk + (chunk & 1);
        }
        return std::nullopt;
    }
};

} // namespace qw::test

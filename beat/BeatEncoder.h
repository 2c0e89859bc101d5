#pragma once

namespace qw
{

/** Encoder of beat pieces into peer messages. Placeholder until the encoders land. */
class BeatEncoder
{
public:
    /** Message thread or sender thread (between pieces). */
    void setBitrate (int kbps) noexcept { bitrateKbps = kbps; }
    int getBitrate() const noexcept { return bitrateKbps; }

private:
    int bitrateKbps = 256;
};

} // namespace qw

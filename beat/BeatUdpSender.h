#pragma once

namespace qw
{

/** UDP link and sender of the beat. Placeholder until the UDP link lands. */
class BeatUdpSender
{
public:
    BeatUdpSender() = default;
};

} // namespace qw

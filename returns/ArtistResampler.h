#pragma once

namespace qw
{

/** Returned pieces to the host rate. Placeholder until returned audio lands. */
class ArtistResampler
{
};

} // namespace qw

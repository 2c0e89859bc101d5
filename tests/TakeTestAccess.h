#pragma once

#include "core/ProducerProcessor.h"

#include <vector>

/** Reaches the processor's take recorders, take list and DAW link, so a test drives them on the
    message thread (the test thread) without a relay or a host. */
struct TakeTestAccess
{
    static void setProjectTempo (ProducerProcessor& p, double bpm) { p.transportBpm = bpm; }
    static const std::vector<qw::TakeEntry>& takes (const ProducerProcessor& p) { return p.takeEntries; }
    static qw::TakeRecorder& liveTakes (ProducerProcessor& p) { return p.liveTakes; }
    static qw::TakeRecorder& cloudTakes (ProducerProcessor& p) { return p.cloudTakes; }
};

#pragma once

#include "ui/ProducerView.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ProducerProcessor;

/** The plug-in's editor: one 600 by 420 view, given its two data sources (the processor's status
    snapshot and main-mix peak) and its nineteen callbacks bound to the processor's operations.
    Message thread. */
class ProducerEditor final : public juce::AudioProcessorEditor
{
public:
    explicit ProducerEditor (ProducerProcessor& processorIn);
    ~ProducerEditor() override;

    void resized() override;

    qw::ProducerView& getView() noexcept { return view; }

private:
    qw::ProducerView view;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProducerEditor)
};

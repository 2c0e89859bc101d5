#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ProducerProcessor;

/** The plug-in's editor: one 600 by 420 view of the processor's status. Message thread. */
class ProducerEditor final : public juce::AudioProcessorEditor
{
public:
    explicit ProducerEditor (ProducerProcessor& processorIn);
    ~ProducerEditor() override;

    void paint (juce::Graphics& g) override;

private:
    ProducerProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProducerEditor)
};

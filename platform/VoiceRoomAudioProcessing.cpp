#include "platform/VoiceRoom.h"

// webrtc::Config keys its options by the address of a static inside a header template. Built with
// hidden visibility those statics would be this module's own copies, the library would look up its
// copies instead, and every option set here (extended filter, delay-agnostic) would silently read as
// off. With default visibility they bind to the library's.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop

#include <algorithm>
#include <array>
#include <stdexcept>

namespace qw::voiceroom
{

namespace
{
    constexpr int moduleRate = 48000;
    constexpr int moduleFrame = 480;

    void checkModuleFrame (const AudioFrame& frame)
    {
        if (frame.sampleRate() != moduleRate || frame.numChannels() != 1 || frame.samplesPerChannel() != moduleFrame
            || frame.data().size() != (size_t) moduleFrame)
            throw std::invalid_argument ("the module takes 10 ms mono frames at 48 kHz");
    }
} // namespace

struct AudioProcessingModule::Impl
{
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream { moduleRate, 1 };
    std::array<float, moduleFrame> samples {};

    void toFloat (const AudioFrame& frame)
    {
        for (int i = 0; i < moduleFrame; ++i)
            samples[(size_t) i] = (float) frame.data()[(size_t) i] / 32768.0f;
    }
};

AudioProcessingModule::AudioProcessingModule (const Options& options) : impl (std::make_unique<Impl>())
{
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter> (new webrtc::ExtendedFilter (true));
    config.Set<webrtc::DelayAgnostic> (new webrtc::DelayAgnostic (true));
    impl->apm.reset (webrtc::AudioProcessing::Create (config));
    if (impl->apm == nullptr)
        throw std::runtime_error ("the audio-processing module could not be made");

    auto& apm = *impl->apm;
    apm.echo_cancellation()->enable_drift_compensation (false);
    apm.echo_cancellation()->set_suppression_level (webrtc::EchoCancellation::kHighSuppression);
    apm.echo_cancellation()->Enable (options.echoCancellation != 0);
    apm.noise_suppression()->set_level (webrtc::NoiseSuppression::kModerate);
    apm.noise_suppression()->Enable (options.noiseSuppression != 0);
    apm.high_pass_filter()->Enable (options.highPassFilter != 0);
    apm.gain_control()->set_mode (webrtc::GainControl::kAdaptiveDigital);
    apm.gain_control()->Enable (options.gainControl != 0);
}

AudioProcessingModule::~AudioProcessingModule() = default;

void AudioProcessingModule::processStream (AudioFrame& frame)
{
    checkModuleFrame (frame);
    impl->toFloat (frame);
    float* channel = impl->samples.data();
    // The module refuses a near-end frame without a stream delay while echo cancellation is on.
    impl->apm->set_stream_delay_ms (streamDelayMs);
    if (impl->apm->ProcessStream (&channel, impl->stream, impl->stream, &channel) != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error ("the module refused a near-end frame");
    auto& out = frame.data();
    for (int i = 0; i < moduleFrame; ++i)
    {
        const float v = std::clamp (impl->samples[(size_t) i] * 32768.0f, -32768.0f, 32767.0f);
        out[(size_t) i] = (int16_t) v;
    }
}

void AudioProcessingModule::processReverseStream (const AudioFrame& frame)
{
    checkModuleFrame (frame);
    impl->toFloat (frame);
    float* channel = impl->samples.data();
    if (impl->apm->ProcessReverseStream (&channel, impl->stream, impl->stream, &channel) != webrtc::AudioProcessing::kNoError)
        throw std::runtime_error ("the module refused a far-end frame");
}

} // namespace qw::voiceroom

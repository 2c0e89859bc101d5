// One refresh plus paint of the producer view at 600 x 420 with the software renderer, against
// painting a bare component of the same size, in the same run.
#include "ui/ProducerView.h"

#include <benchmark/benchmark.h>

namespace
{

// The GUI runtime is started on the first call and kept until the process exits, so both
// benchmarks share one and neither pays for starting it inside its timed loop.
void ensureGui()
{
    static juce::ScopedJuceInitialiser_GUI gui;
}

// One flat fill in the same background colour sets the floor for painting 600 x 420 pixels.
struct BareComponent final : public juce::Component
{
    void paint (juce::Graphics& g) override { g.fillAll (qw::paper::background); }
};

// Fixed values keep the painted content equal from run to run.
qw::ProducerStatus busySnapshot()
{
    qw::ProducerStatus s;
    s.version = "0.2.15";
    s.sessionCode = "K7QM4WXR";
    s.artistConnected = true;
    s.online = true;
    s.artistName = "Mira Solano";
    s.codeUsed = true;
    s.playing = true;
    s.recording = true;
    s.takeNumber = 4;
    s.voiceState = qw::ProducerStatus::onCall;
    s.connectionQuality = 2;
    s.artistDelaySeconds = 1.2;
    s.talkMicName = "USB Audio Device";
    s.plan = "Studio";
    s.secondsLeft = 5400;
    return s;
}

void ViewPaint_baseline (benchmark::State& state)
{
    ensureGui();
    BareComponent bare;
    bare.setSize (600, 420);
    // The software image type keeps the pixels in ordinary memory.
    juce::Image image (juce::Image::ARGB, 600, 420, true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        juce::Graphics g (image);
        bare.paintEntireComponent (g, true);
        // Reading one pixel near the middle uses the painted result.
        benchmark::DoNotOptimize (image.getPixelAt (300, 200));
    }
}

void ViewPaint_refreshAndPaint (benchmark::State& state)
{
    ensureGui();
    const auto snapshot = busySnapshot();
    float level = 0.0f;
    // Both lambdas capture by reference, so snapshot and level must be declared before the view
    // and outlive it. The first returns a copy of the status.
    qw::ProducerView view ([&] { return snapshot; }, [&] { return level; });
    juce::Image image (juce::Image::ARGB, 600, 420, true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        // The level climbs by 0.05 a pass and drops to 0.1 once above 0.9, so successive refreshes
        // see a different value.
        level = level > 0.9f ? 0.1f : level + 0.05f;
        view.refresh();
        juce::Graphics g (image);
        view.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelAt (300, 200));
    }
}

} // namespace

BENCHMARK (ViewPaint_baseline)->Name ("ViewPaint/baseline")->Unit (benchmark::kMicrosecond);
BENCHMARK (ViewPaint_refreshAndPaint)->Name ("ViewPaint/refreshAndPaint")->Unit (benchmark::kMicrosecond);

#pragma once

#include "beat/Piece.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace qw
{

/** The jitter buffer of the artist's returned audio.

    `push` (message thread) queues a piece's record, then its samples, through two single-producer
    single-consumer fifos: a ring of 2 x 1,048,576 samples and a queue of 1024 piece records, both
    allocated once here. `read` (audio thread) adds the waiting audio into the first two output
    channels once the ring holds the last piece's length plus the latency of the current level.
    The level (0.25, 0.5, 1, 2, 4 s) is raised when arrivals spread out or a stream runs dry and
    resumes where it stopped; it is never lowered. Nothing is reset while the player lives.

    Threads: `push`, `getLevel` on the message thread; `read` and `readyToStart` on the audio thread
    (lock-free, no allocation); the counters may be read from any thread. */
class ArtistPlayer
{
public:
    static constexpr int ringSize = 1 << 20;
    static constexpr int pieceSlots = 1024;
    static constexpr int maxWaitingSamples = ringSize - 1;
    static constexpr int maxLevel = 4;
    static constexpr std::array<double, 5> latencySeconds { 0.25, 0.5, 1.0, 2.0, 4.0 };

    struct PieceInfo
    {
        int64_t startSample = 0;
        double startPpq = 0.0;
        double bpm = 120.0;
        double sampleRate = 48000.0;
        int timeSigNumerator = 4;
        int timeSigDenominator = 4;
        int numSamples = 0;
    };

    ArtistPlayer();

    /** Message thread. Queues the piece that arrived at `nowMs`; false when it was dropped for
        lack of room (or because it has no usable sample rate). A piece of no samples is ignored. */
    bool push (const Piece& piece, double nowMs);

    /** Audio thread. Adds (or, with `add` false, copies) the waiting audio into the first two of
        `numChannels` channels; leaves the output untouched while stopped. */
    void read (float* const* channels, int numChannels, int numSamples, bool add) noexcept;

    /** Audio thread, from `read` while stopped: examines the piece after an underrun and says
        whether enough audio waits to start. */
    bool readyToStart() noexcept;

    int getLevel() const noexcept { return level.load(); }
    bool isPlaying() const noexcept { return playing.load(); }
    int samplesWaiting() const noexcept { return sampleFifo.getNumReady(); }
    int piecesWaiting() const noexcept { return pieceFifo.getNumReady(); }
    /** Times playback ran dry, and pieces dropped for lack of room. */
    int64_t getUnderruns() const noexcept { return underruns.load(); }
    int64_t getDroppedPieces() const noexcept { return droppedPieces.load(); }

private:
    void raiseLevel (int wanted) noexcept;
    int startThreshold() const noexcept;

    static_assert (std::atomic<double>::is_always_lock_free, "the audio thread reads atomic doubles");
    static_assert (std::atomic<int64_t>::is_always_lock_free, "the audio thread writes atomic counters");

    std::atomic<int> level { 0 };
    juce::AbstractFifo sampleFifo { ringSize };
    juce::AbstractFifo pieceFifo { pieceSlots };
    juce::AudioBuffer<float> ring { 2, ringSize };
    std::array<PieceInfo, pieceSlots> pieceInfos {};
    std::atomic<int> lastPieceSamples { 1 << 29 };
    std::atomic<double> ringSampleRate { 48000.0 };
    std::atomic<bool> playing { false };
    std::atomic<bool> underrunPending { false };
    std::atomic<bool> underrunExamined { false };
    std::atomic<bool> streamContinues { false };
    std::atomic<int64_t> underruns { 0 };
    std::atomic<int64_t> droppedPieces { 0 };

    // Audio thread only.
    PieceInfo current;
    int currentPlayed = 0;
    int currentRemaining = 0;
    int64_t underrunSample = 0;
    int levelAtUnderrun = 0;

    // Message thread only.
    bool jitterPrimed = false;
    int64_t expectedNextSample = 0;
    double minArrivalOffsetMs = 0.0;
};

} // namespace qw

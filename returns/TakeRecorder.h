#pragma once

#include "beat/Piece.h"
#include "platform/Clock.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qw
{

/** The sidecar that says where one take file belongs on the DAW's timeline. */
struct TakeSidecar
{
    int take = 0;
    int64_t startSample = 0;
    double startPpq = 0.0;
    int64_t startBar = 1;
    double sampleRate = 48000.0;
    double bpm = 120.0;
    int64_t lengthSamples = 0;
    juce::String wav;
    juce::String artist;
    bool ongoing = false;

    /** The framework's multi-line JSON text, keys in the order above, "artist" left out when empty. */
    juce::String toJson() const;
};

/** Writes the artist's takes as WAV files with JSON sidecars in one folder: one file per continuous
    stretch of a take, 32-bit float for pieces that came as "RSP2" and 24-bit integer for "RSPF".
    While a file is open its header is made true about once a second (by `write`, and by
    `refreshHeader` while no pieces come), so a crash loses at most about a second of audio. A file
    or sidecar that did not reach the disk whole is reported through `onNotSaved`; a sidecar is
    listed only once it is on disk whole. Message thread only; no lock. */
class TakeRecorder
{
public:
    /** Where the samples of one file go, and the bytes of each sidecar (`openStream` also opens the
        sidecar's temporary file). Tests replace these to make a stream or a writer fail; a null
        result means it could not be made. */
    struct Output
    {
        std::function<std::unique_ptr<juce::OutputStream> (const juce::File&)> openStream;
        /** Takes ownership of the stream only when it returns a writer. */
        std::function<std::unique_ptr<juce::AudioFormatWriter> (juce::OutputStream*, double rate, int channels, int bits)> makeWriter;
    };

    static constexpr int streamBufferBytes = 32768;
    static constexpr uint32_t flushIntervalMs = 1000;
    /** The most files one take may start; the stretches of the take after them are dropped. */
    static constexpr int maxFilesPerTake = 100;

    explicit TakeRecorder (juce::File folderIn, Clock& clockIn = systemClock());
    ~TakeRecorder();

    /** Appends a piece to the current take file, starting a new file for another take or after a
        gap. Returns false when the piece had samples to keep and they could not all be saved. */
    bool write (const Piece& piece, bool floatSamples);

    /** Closes the open file and writes its sidecar ("ongoing" when the take did not end). Returns
        false when the file's samples or its sidecar did not all reach the disk. */
    bool finish (bool takeEnded);

    /** Makes the open file's header declare every sample written, when it last did so a flush
        interval ago or more. Called regularly (the processor's 100 ms timer), so that a take paused
        without ending is as safe as a running one. Returns false when the file failed. */
    bool refreshHeader();

    /** Counts the files of the next pieces as one take's, whatever take numbers they carry, until
        `beginTake` is called again; without it, a new take number starts a new count. */
    void beginTake();

    const juce::File& getFolder() const noexcept { return folder; }
    bool isWriting() const noexcept { return writer != nullptr; }
    const juce::File& currentFile() const noexcept { return wavFile; }

    /** The unique file stem for a take starting at zero-based `bar`: "take-3-bar9", then
        "take-3-bar9 (2)", ...; a stem is free only while neither its .wav nor its .json exists.
        Each stem's next number is remembered while its take goes on, so a stem used again costs
        one look, not one per earlier file. */
    juce::String freeStem (int take, int64_t zeroBasedBar);

    /** Pieces dropped because their take had started `maxFilesPerTake` files. */
    int64_t droppedOverFileLimit() const noexcept { return piecesOverFileLimit; }

    /** The real output: a file stream with a 32,768-byte buffer and the framework's WAV writer. */
    static Output fileOutput();

    /** Called with the take number whenever a file of it closes with samples or its sidecar not
        all on disk; the take is then not saved whole. */
    std::function<void (int take)> onNotSaved;

    /** Set by the caller before each `write`: the artist's name. */
    juce::String artistName;
    /** File names of every sidecar written, oldest first; never pruned. */
    juce::StringArray sidecars;

private:
    bool startFile (const Piece& piece, bool floatSamples);
    bool flushIfDue();
    void failFile();
    bool writeSidecar (const juce::File& json, const TakeSidecar& sidecar);

    juce::File folder;
    juce::File wavFile;
    juce::String takeArtist;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    int take = 0;
    int startBarIndex = 0;
    int64_t startSample = 0;
    int64_t nextSample = 0;
    int64_t lengthSamples = 0;
    double sampleRate = 48000.0;
    double bpm = 120.0;
    double startPpq = 0.0;

public:
    Output output = fileOutput();

private:
    Clock& clock;
    juce::OutputStream* writerStream = nullptr; // the open writer's stream, owned by the writer
    uint32_t lastFlushMs = 0;
    bool flushedOnce = false;
    bool writeFailed = false;
    int64_t declaredSamples = 0; // what the open file's header declares
    int64_t dataStart = 0;       // where the open file's samples start
    int filesInTake = 0;
    bool countsOneTake = false; // set by beginTake: take numbers do not restart the count
    int64_t piecesOverFileLimit = 0;
    std::map<juce::String, int> nextStemNumber; // the next bracketed number to try, per stem
};

/** Makes a WAV file's RIFF and data sizes agree with what reached the disk, holding at most
    `maxFrames` frames, and cuts off any partial frame. Returns the frames the file now holds, or
    -1 when the file is not a WAV file this recorder wrote. */
int64_t repairWavLength (const juce::File& file, int64_t maxFrames);

} // namespace qw

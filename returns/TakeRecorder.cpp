/*
 * Turns a stream of audio pieces into WAV files, with JSON sidecars that give their place on the
 * timeline. Each piece goes through write, which opens a file when none is open, the take changes
 * or the samples do not follow on, then appends and flushes from time to time. Closing a file
 * completes its header, deletes it if it holds no frames, and otherwise writes the sidecar and
 * lists its name. After a failed write the file is closed the same way, but its sizes are first
 * cut to what the disk holds, and the next piece opens a new file.
 */
#include "returns/TakeRecorder.h"

#include "relay/SessionCode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qw
{

namespace
{
/** The channel layout the WAV writer gets: mono and stereo keep the plain "fmt " chunk, more
    channels get a speaker layout, so the writer uses the extensible form with a channel mask. */
juce::AudioChannelSet layoutFor (int channels)
{
    if (channels <= 2)
        return juce::AudioChannelSet::canonicalChannelSet (channels);

    // The framework's own layout serves only when it names real speakers and has the right size;
    // otherwise the first `channels` positions below are used.
    auto canonical = juce::AudioChannelSet::canonicalChannelSet (channels);
    if (! canonical.isDiscreteLayout() && canonical.size() == channels)
        return canonical;

    // The WAV speaker positions in their mask order.
    using T = juce::AudioChannelSet::ChannelType;
    static constexpr T speakers[] = { T::left, T::right, T::centre, T::LFE, T::leftSurroundRear,
                                      T::rightSurroundRear, T::leftCentre, T::rightCentre,
                                      T::centreSurround, T::leftSurround, T::rightSurround,
                                      T::topMiddle, T::topFrontLeft, T::topFrontCentre,
                                      T::topFrontRight, T::topRearLeft, T::topRearCentre,
                                      T::topRearRight };
    juce::AudioChannelSet set;
    for (int i = 0; i < channels && i < (int) std::size (speakers); ++i)
        set.addChannel (speakers[i]);
    return set.size() == channels ? set : juce::AudioChannelSet::discreteChannels (channels);
}

uint32_t readLE32 (const uint8_t* p) noexcept
{
    // Built byte by byte, so the result does not depend on the machine's byte order.
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

juce::var int64Var (int64_t value) { return juce::var ((juce::int64) value); }
} // namespace

//==============================================================================
juce::String TakeSidecar::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("take", take);
    object->setProperty ("startSample", int64Var (startSample));
    object->setProperty ("startPpq", startPpq);
    object->setProperty ("startBar", int64Var (startBar));
    object->setProperty ("sampleRate", sampleRate);
    object->setProperty ("bpm", bpm);
    object->setProperty ("lengthSamples", int64Var (lengthSamples));
    object->setProperty ("wav", wav);
    if (artist.isNotEmpty())
        object->setProperty ("artist", artist);
    object->setProperty ("ongoing", ongoing);
    return juce::JSON::toString (juce::var (object), false, 15);
}

//==============================================================================
TakeRecorder::Output TakeRecorder::fileOutput()
{
    Output out;
    out.openStream = [] (const juce::File& file) -> std::unique_ptr<juce::OutputStream> {
        auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);
        if (! stream->openedOk())
            return nullptr;
        return stream;
    };
    out.makeWriter = [] (juce::OutputStream* stream, double rate, int channels,
                         int bits) -> std::unique_ptr<juce::AudioFormatWriter> {
        juce::WavAudioFormat wav;
        return std::unique_ptr<juce::AudioFormatWriter> (
            wav.createWriterFor (stream, rate, layoutFor (channels), bits, {}, 0));
    };
    return out;
}

TakeRecorder::TakeRecorder (juce::File folderIn, Clock& clockIn) : folder (std::move (folderIn)), clock (clockIn) {}

TakeRecorder::~TakeRecorder()
{
    finish (true);
}

juce::String TakeRecorder::freeStem (const juce::File& folder, int take, int64_t zeroBasedBar)
{
    const int64_t bar = std::max<int64_t> (1, zeroBasedBar + 1);
    const juce::String base = "take-" + juce::String (take) + "-bar" + juce::String ((juce::int64) bar);
    auto isFree = [&folder] (const juce::String& stem) {
        return ! folder.getChildFile (stem + ".wav").exists() && ! folder.getChildFile (stem + ".json").exists();
    };
    if (isFree (base))
        return base;
    for (int n = 2;; ++n)
    {
        const auto stem = base + " (" + juce::String (n) + ")";
        if (isFree (stem))
            return stem;
    }
}

bool TakeRecorder::write (const Piece& piece, bool floatSamples)
{
    // A position that is not a number would reach the sidecar as null: such a piece is dropped.
    if (! std::isfinite (piece.startPpq))
        return true;

    // nextSample is where the last piece ended, so a gap or an overlap starts a new file.
    if (writer == nullptr || piece.take != take || piece.startSample != nextSample)
        startFile (piece, floatSamples);

    const int samples = piece.audio.getNumSamples();
    if (writer == nullptr)
        return samples == 0;

    const double perSample = piece.bpm / (piece.sampleRate * 60.0); // quarter notes per sample
    const bool usableRate = std::isfinite (perSample) && perSample > 0.0;
    int skipped = 0;
    if (piece.startPpq < 0.0)
    {
        // Samples before quarter note 0 are skipped. At 120 bpm and 48000 Hz a sample is 1/24000
        // quarter note, so a start at -0.5 skips 12000. The small subtraction stops a rounding
        // error from turning 12000 into 12001. Without a usable rate the whole piece is skipped.
        const double toZero = usableRate ? std::ceil (-piece.startPpq / perSample - 0.000001) : (double) samples;
        skipped = (int) std::clamp (toZero, 0.0, (double) samples);
    }

    if (lengthSamples == 0 && skipped < samples)
    {
        // Until a frame is saved, the file's origin moves to the first sample kept, so the sidecar
        // matches the first frame in the WAV file.
        startSample = piece.startSample + skipped;
        startPpq = std::max (0.0, piece.startPpq + (usableRate ? skipped * perSample : 0.0));
    }

    bool saved = true;
    if (skipped < samples)
    {
        const int remaining = samples - skipped;
        const int channels = std::min (piece.audio.getNumChannels(), (int) writer->getNumChannels());
        saved = channels > 0;
        if (saved)
        {
            const float* channelData[8] = {};
            const int fileChannels = (int) writer->getNumChannels();
            // The channel count is fixed when the file opens. A piece with fewer channels repeats
            // its last one, so mono fills both sides of a stereo file; surplus channels are left
            // out.
            for (int c = 0; c < fileChannels && c < 8; ++c)
                channelData[c] = piece.audio.getReadPointer (std::min (c, channels - 1), skipped);
            saved = writer->writeFromFloatArrays (channelData, fileChannels, remaining);
        }
        if (saved)
            lengthSamples += remaining;
    }
    // Counts the skipped samples too; otherwise the next piece would look like a gap and start a
    // new file.
    nextSample += samples;

    if (saved && writer != nullptr)
    {
        const auto now = clock.millisecondCounter();
        // The first saved piece is flushed at once. The unsigned difference stays right when the
        // millisecond counter wraps.
        if (! flushedOnce || now - lastFlushMs >= flushIntervalMs)
        {
            saved = writer->flush();
            // A buffered write can fail without the writer noticing, so the file stream's own
            // status decides as well.
            if (auto* file = dynamic_cast<juce::FileOutputStream*> (writerStream))
                saved = saved && file->getStatus().wasOk();
            flushedOnce = true;
            lastFlushMs = now;
        }
    }

    if (! saved)
        failFile();
    return saved;
}

bool TakeRecorder::startFile (const Piece& piece, bool floatSamples)
{
    // Must come before the fields below are overwritten, since finish builds the old file's
    // sidecar from them. After a gap in the same take that sidecar says ongoing.
    finish (piece.take != take);

    if (! folder.createDirectory())
        return false;

    const auto stem = freeStem (folder, piece.take, piece.bar);
    auto file = folder.getChildFile (stem + ".wav");
    auto stream = output.openStream ? output.openStream (file) : nullptr;
    if (stream == nullptr)
    {
        if (file.existsAsFile() && file.getSize() == 0)
            file.deleteFile();
        return false;
    }

    // Eight is also the size of the channel array in write.
    const int channels = juce::jlimit (1, 8, piece.audio.getNumChannels());
    const int bits = floatSamples ? 32 : 24;
    auto* rawStream = stream.get();
    auto made = output.makeWriter ? output.makeWriter (rawStream, piece.sampleRate, channels, bits) : nullptr;
    if (made == nullptr)
    {
        // The stream was not taken: it goes, and so does the empty file it made.
        stream.reset();
        file.deleteFile();
        return false;
    }
    stream.release(); // the writer owns it now

    writer = std::move (made);
    writerStream = rawStream;
    wavFile = file;
    take = piece.take;
    // Held per file, so a name changed during the take does not relabel audio already written.
    takeArtist = artistName;
    startSample = nextSample = piece.startSample;
    startBarIndex = std::max<int32_t> (0, piece.bar);
    startPpq = std::max (0.0, piece.startPpq);
    sampleRate = piece.sampleRate;
    bpm = piece.bpm;
    lengthSamples = 0;
    flushedOnce = false;
    writeFailed = false;
    return true;
}

void TakeRecorder::failFile()
{
    writeFailed = true;
    // The take goes on, but this file stops here: it keeps what reached the disk.
    finish (false);
}

void TakeRecorder::finish (bool takeEnded)
{
    if (writer == nullptr)
        return;

    writer.reset(); // completes the header
    writerStream = nullptr;

    // Needs the writer gone, since the repair opens the same file. lengthSamples counts only the
    // frames of successful writes and caps the result; a repair that returns -1 counts as no
    // frames.
    if (writeFailed)
        lengthSamples = std::max<int64_t> (0, repairWavLength (wavFile, lengthSamples));
    writeFailed = false;

    if (lengthSamples == 0)
    {
        wavFile.deleteFile();
        return;
    }

    TakeSidecar sidecar;
    sidecar.take = take;
    sidecar.startSample = startSample;
    sidecar.startPpq = startPpq;
    sidecar.startBar = (int64_t) startBarIndex + 1;
    sidecar.sampleRate = sampleRate;
    sidecar.bpm = bpm;
    sidecar.lengthSamples = lengthSamples;
    sidecar.wav = wavFile.getFileName();
    sidecar.artist = sanitizeName (takeArtist);
    sidecar.ongoing = ! takeEnded;

    const auto json = wavFile.withFileExtension ("json");
    if (json.existsAsFile())
        return; // never replaces a sidecar someone else wrote meanwhile
    // Listed only when written, since each listed name is sent to the DAW as a take to place.
    if (json.replaceWithText (sidecar.toJson(), false, false, "\r\n"))
        sidecars.add (json.getFileName());
}

//==============================================================================
int64_t repairWavLength (const juce::File& file, int64_t maxFrames)
{
    juce::MemoryBlock head;
    {
        // The inner scope closes the file before it is opened again for writing.
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return -1;
        in.readIntoMemoryBlock (head, 512);
    }
    const auto* bytes = static_cast<const uint8_t*> (head.getData());
    const size_t size = head.getSize();
    if (size < 12 || std::memcmp (bytes, "RIFF", 4) != 0 || std::memcmp (bytes + 8, "WAVE", 4) != 0)
        return -1;

    int64_t blockAlign = 0, dataStart = -1;
    for (size_t pos = 12; pos + 8 <= size;)
    {
        const uint32_t chunkSize = readLE32 (bytes + pos + 4);
        if (std::memcmp (bytes + pos, "fmt ", 4) == 0 && pos + 8 + 14 <= size)
            blockAlign = bytes[pos + 8 + 12] | (bytes[pos + 8 + 13] << 8);
        if (std::memcmp (bytes + pos, "data", 4) == 0)
        {
            dataStart = (int64_t) pos + 8;
            break;
        }
        // A chunk is an 8-byte header and a body padded to an even length: a 16-byte "fmt " at 12
        // puts the next chunk at 36, and a "data" chunk there has its samples at 44.
        pos += 8 + (size_t) chunkSize + (chunkSize & 1);
    }
    if (blockAlign <= 0 || dataStart < 0)
        return -1;

    // The division drops a partial frame: 1003 bytes at 6 bytes a frame make 167 frames, or 1002
    // bytes.
    const int64_t onDisk = std::max<int64_t> (0, file.getSize() - dataStart) / blockAlign;
    const int64_t frames = std::min (std::max<int64_t> (0, maxFrames), onDisk);
    const int64_t dataBytes = frames * blockAlign;
    // Odd data needs a pad byte: three mono 24-bit frames are 9 bytes.
    const int64_t pad = dataBytes & 1;

    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return -1;
    // Opening does not empty the file, and truncate cuts at the current position, so the seek must
    // come first.
    out.setPosition (dataStart + dataBytes);
    out.truncate();
    if (pad != 0)
        out.writeByte (0);
    out.setPosition (4);
    // The RIFF size leaves out its own 8-byte header but counts the pad byte; the data size does
    // not count the pad. With samples at 44 and 1002 bytes of them, the two are 1038 and 1002.
    out.writeInt ((int) (dataStart + dataBytes + pad - 8));
    out.setPosition (dataStart - 4);
    out.writeInt ((int) dataBytes);
    out.flush();
    return out.getStatus().wasOk() ? frames : -1;
}

} // namespace qw

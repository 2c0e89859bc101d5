#include "returns/TakeRecorder.h"

#include "relay/SessionCode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qw
{

namespace
{
/** The channel layout the WAV writer gets: mono and stereo keep the plain "fmt " chunk; more
    channels get the framework's named layout with its channel mask where the WAV format takes it,
    otherwise (7.0 and 7.1 name rear channels the format has no bits for) discrete channels. */
juce::AudioChannelSet layoutFor (juce::WavAudioFormat& wav, int channels)
{
    auto named = juce::AudioChannelSet::canonicalChannelSet (channels);
    if (channels <= 2 || (! named.isDiscreteLayout() && named.size() == channels && wav.isChannelLayoutSupported (named)))
        return named;
    return juce::AudioChannelSet::discreteChannels (channels);
}

uint32_t readLE32 (const uint8_t* p) noexcept
{
    // Built byte by byte, so the result does not depend on the machine's byte order.
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

bool streamIsOk (juce::OutputStream* stream)
{
    auto* file = dynamic_cast<juce::FileOutputStream*> (stream);
    return file == nullptr || file->getStatus().wasOk();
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
            wav.createWriterFor (stream, rate, layoutFor (wav, channels), bits, {}, 0));
    };
    return out;
}

TakeRecorder::TakeRecorder (juce::File folderIn, Clock& clockIn) : folder (std::move (folderIn)), clock (clockIn) {}

TakeRecorder::~TakeRecorder()
{
    finish (true);
}

juce::String TakeRecorder::freeStem (int take, int64_t zeroBasedBar)
{
    const int64_t bar = std::max<int64_t> (1, zeroBasedBar + 1);
    const juce::String base = "take-" + juce::String (take) + "-bar" + juce::String ((juce::int64) bar);
    auto isFree = [this] (const juce::String& stem) {
        return ! folder.getChildFile (stem + ".wav").exists() && ! folder.getChildFile (stem + ".json").exists();
    };
    auto& next = nextStemNumber[base]; // 0 until the plain stem was tried
    if (next == 0)
    {
        next = 2;
        if (isFree (base))
            return base;
    }
    for (;; ++next)
    {
        const auto stem = base + " (" + juce::String (next) + ")";
        if (isFree (stem))
        {
            ++next;
            return stem;
        }
    }
}

void TakeRecorder::beginTake()
{
    countsOneTake = true;
    filesInTake = 0;
}

bool TakeRecorder::write (const Piece& piece, bool floatSamples)
{
    // A position that is not a number would reach the sidecar as null: such a piece is dropped.
    if (! std::isfinite (piece.startPpq))
        return true;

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
        const double toZero = usableRate ? std::ceil (-piece.startPpq / perSample - 0.000001) : (double) samples;
        skipped = (int) std::clamp (toZero, 0.0, (double) samples);
    }

    if (lengthSamples == 0 && skipped < samples)
    {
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
            for (int c = 0; c < fileChannels && c < 8; ++c)
                channelData[c] = piece.audio.getReadPointer (std::min (c, channels - 1), skipped);
            saved = writer->writeFromFloatArrays (channelData, fileChannels, remaining);
        }
        if (saved)
            lengthSamples += remaining;
    }
    nextSample += samples;

    if (saved)
        saved = flushIfDue();

    if (! saved)
        failFile();
    return saved;
}

bool TakeRecorder::flushIfDue()
{
    if (writer == nullptr || (flushedOnce && declaredSamples == lengthSamples))
        return true;
    const auto now = clock.millisecondCounter();
    if (flushedOnce && now - lastFlushMs < flushIntervalMs)
        return true;

    // The writer's flush writes the header and seeks back, which empties the stream's buffer.
    const bool ok = writer->flush() && streamIsOk (writerStream);
    flushedOnce = true;
    lastFlushMs = now;
    declaredSamples = lengthSamples;
    return ok;
}

bool TakeRecorder::refreshHeader()
{
    if (flushIfDue())
        return true;
    failFile();
    return false;
}

bool TakeRecorder::startFile (const Piece& piece, bool floatSamples)
{
    const bool sameTake = piece.take == take;
    finish (! sameTake);
    if (! sameTake)
    {
        // Every stem names its take: the numbers of another take's stems need not be kept.
        nextStemNumber.clear();
        if (! countsOneTake)
            filesInTake = 0;
    }

    // Every gap starts a file: past the limit, the rest of the take is dropped, not spread over
    // ever more files.
    if (filesInTake >= maxFilesPerTake)
    {
        ++piecesOverFileLimit;
        return false;
    }

    if (! folder.createDirectory())
        return false;

    const auto stem = freeStem (piece.take, piece.bar);
    auto file = folder.getChildFile (stem + ".wav");
    auto stream = output.openStream ? output.openStream (file) : nullptr;
    if (stream == nullptr)
    {
        if (file.existsAsFile() && file.getSize() == 0)
            file.deleteFile();
        return false;
    }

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
    dataStart = rawStream->getPosition(); // the writer has written its header

    writer = std::move (made);
    writerStream = rawStream;
    wavFile = file;
    take = piece.take;
    takeArtist = artistName;
    startSample = nextSample = piece.startSample;
    startBarIndex = std::max<int32_t> (0, piece.bar);
    startPpq = std::max (0.0, piece.startPpq);
    sampleRate = piece.sampleRate;
    bpm = piece.bpm;
    lengthSamples = 0;
    declaredSamples = 0;
    flushedOnce = false;
    writeFailed = false;
    ++filesInTake;
    return true;
}

void TakeRecorder::failFile()
{
    writeFailed = true;
    // The take goes on, but this file stops here: it keeps what reached the disk.
    finish (false);
}

bool TakeRecorder::finish (bool takeEnded)
{
    if (writer == nullptr)
        return true;

    // The last buffer is written here, while its result can still be seen; what the header then
    // declares must all be on disk, or the file is cut back to what is.
    bool whole = ! writeFailed && writer->flush() && streamIsOk (writerStream);
    const int64_t frameBytes = (int64_t) writer->getNumChannels() * writer->getBitsPerSample() / 8;
    writer.reset(); // completes the header
    writerStream = nullptr;
    writeFailed = false;
    whole = whole && wavFile.getSize() >= dataStart + lengthSamples * frameBytes;
    if (! whole)
        lengthSamples = std::max<int64_t> (0, repairWavLength (wavFile, lengthSamples));

    if (lengthSamples == 0)
        wavFile.deleteFile();
    else
    {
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
        // Never replaces a sidecar someone else wrote meanwhile.
        if (! json.existsAsFile() && writeSidecar (json, sidecar))
            sidecars.add (json.getFileName());
        else
            whole = false;
    }

    if (! whole && onNotSaved)
        onNotSaved (take);
    return whole;
}

bool TakeRecorder::writeSidecar (const juce::File& json, const TakeSidecar& sidecar)
{
    juce::MemoryOutputStream text;
    text.writeText (sidecar.toJson(), false, false, "\r\n");

    // Written beside its place and moved there only once every byte is on disk.
    juce::TemporaryFile temp (json, juce::TemporaryFile::useHiddenFile);
    {
        auto stream = output.openStream ? output.openStream (temp.getFile()) : nullptr;
        if (stream == nullptr)
            return false;
        // Closing the stream writes its buffer out; the file's size then shows whether all of it
        // reached the disk, without a sync that would hold the message thread.
        if (! stream->write (text.getData(), text.getDataSize()) || ! streamIsOk (stream.get()))
            return false;
    }
    return temp.getFile().getSize() == (int64_t) text.getDataSize() && temp.overwriteTargetFileWithTemporary();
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

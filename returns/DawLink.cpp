/*
 * Translates between the DAW script's JSON and the project's own types, and packs DAW state and
 * loop data into binary messages. Incoming text is checked as UTF-8, parsed, and read key by key:
 * a bad value falls back to a default without spoiling the rest, while a bad track entry is left
 * out. Outgoing commands become JSON again, and the binary writers emit fields in a fixed order
 * that their reader has to follow. The functions share no state.
 */
#include "returns/DawLink.h"

#include "platform/JsonText.h"
#include "platform/SaturatingInt.h"
#include "relay/PeerMessage.h"
#include "relay/SessionCode.h"

#include <cmath>

namespace qw
{

namespace
{
bool inRange (double v, double low, double high) noexcept { return std::isfinite (v) && v >= low && v <= high; }

// A missing or mistyped value reads as the empty value of its type.
bool isNumber (const juce::var& v) noexcept { return v.isInt() || v.isInt64() || v.isDouble(); }
// The type is tested first because `juce::var` would otherwise convert a string such as "12" to a
// number.
double number (const juce::var& v) { return isNumber (v) ? (double) v : 0.0; }
bool flag (const juce::var& v) { return v.isBool() && (bool) v; }
juce::String textOf (const juce::var& v) { return v.isString() ? v.toString() : juce::String(); }

/** A JSON value as a whole number: integers as they are, decimals saturated, anything else 0. */
juce::int64 wholeNumber (const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return (juce::int64) v;
    if (v.isDouble())
        return saturatingInt ((double) v);
    return 0;
}

std::optional<DawTrack> readTrack (const juce::var& item)
{
    if (item.getDynamicObject() == nullptr)
        return std::nullopt;
    const auto& index = item["i"];
    const auto& name = item["name"];
    // Only a whole number the parser kept as an integer counts as an index.
    if (! index.isInt() || (int) index < 0 || ! name.isString())
        return std::nullopt;

    DawTrack track;
    track.index = (int) index;
    // The limit counts characters, not bytes, so a name can take up to 800 bytes as UTF-8.
    track.name = name.toString().substring (0, dawLink::maxTrackNameLength);
    // Keeps the low 24 bits: -1 becomes 0xFFFFFF.
    track.colour = (int) (wholeNumber (item["color"]) & 0xFFFFFF);
    track.mute = flag (item["mute"]);
    track.group = flag (item["group"]);
    const auto level = number (item["level"]);
    // A finite level is clamped, so 1.7 gives 1, but an infinite one gives 0.
    track.level = std::isfinite (level) ? (float) juce::jlimit (0.0, 1.0, level) : 0.0f;
    return track;
}

void writeBool (juce::MemoryOutputStream& out, bool v) { out.writeByte (v ? 1 : 0); }
} // namespace

// Unusable text returns the state with its defaults. `linkAlive` and `canMute` are not read from
// the text; the caller has to set them before the state is written for the artist.
DawState parseDawState (const void* data, size_t size)
{
    DawState state;
    const auto* text = static_cast<const char*> (data);
    if (text == nullptr || ! juce::CharPointer_UTF8::isValidString (text, (int) size))
        return state;

    const auto root = parseOutsideJson (text, size);
    if (root.getDynamicObject() == nullptr)
        return state;

    state.playing = flag (root["playing"]);
    state.setName = sanitizeName (textOf (root["set"]));

    const auto pos = number (root["pos"]);
    // A position out of range becomes 0 and is not clamped to the nearest limit.
    state.pos = inRange (pos, 0.0, dawLink::maxPosition) ? pos : 0.0;

    if (const auto* loop = root["loop"].getArray(); loop != nullptr && loop->size() == 2)
    {
        const auto& a = loop->getReference (0);
        const auto& b = loop->getReference (1);
        const bool numbers = isNumber (a) && isNumber (b);
        const double start = number (a), length = number (b);
        // Start and length are stored together or not at all: [8, 4] sets both, while [8, 0] or
        // ["8", 4] leaves the default loop.
        if (numbers && inRange (start, 0.0, dawLink::maxPosition) && inRange (length, 0.0, dawLink::maxPosition) && length > 0.0)
        {
            state.loopStart = start;
            state.loopLength = length;
        }
    }

    if (const auto* tracks = root["tracks"].getArray())
        for (const auto& item : *tracks)
        {
            // Counts accepted tracks, so entries that were left out do not use up the limit.
            if ((int) state.tracks.size() >= dawLink::maxTracks)
                break;
            if (auto track = readTrack (item))
                state.tracks.push_back (std::move (*track));
        }
    return state;
}

DawState parseDawState (const juce::String& text)
{
    // The byte count excludes the terminating NUL.
    return parseDawState (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String dawCommandText (const juce::String& cmd, const DawArgs& args)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("cmd", cmd);
    // Setting a key again replaces its value, so of two arguments with the same key the later one
    // is sent.
    for (const auto& [key, value] : args)
        object->setProperty (juce::Identifier (key), value);
    // The `var` takes shared ownership of the object and frees it after the conversion. `true`
    // keeps the text on one line, and numbers get at most 15 decimal places.
    return juce::JSON::toString (juce::var (object), true, 15);
}

// The fixed part is 4 + 3 + 8 + 4 = 19 bytes, and each track adds 15 bytes plus its name. The zero
// byte after the name marks its end, as no length is sent.
juce::MemoryBlock writeDawStateMessage (const DawState& state)
{
    // The size is only a first allocation; the stream grows if long names need more.
    juce::MemoryOutputStream out (64 + state.tracks.size() * 32);
    out.writeInt (peerTag::RSTK);
    writeBool (out, state.linkAlive);
    writeBool (out, state.canMute);
    writeBool (out, state.playing);
    out.writeDouble (state.pos);
    out.writeInt ((int) state.tracks.size());
    for (const auto& track : state.tracks)
    {
        out.writeInt (track.index);
        out.write (track.name.toRawUTF8(), track.name.getNumBytesAsUTF8());
        out.writeByte (0);
        out.writeInt (track.colour);
        writeBool (out, track.mute);
        writeBool (out, track.group);
        out.writeFloat (track.level);
    }
    return out.getMemoryBlock();
}

juce::MemoryBlock writeLoopMessage (double loopStart, double loopLength)
{
    // 20 bytes hold the whole message: a 4-byte tag and two 8-byte doubles.
    juce::MemoryOutputStream out (20);
    out.writeInt (peerTag::RSLP);
    out.writeDouble (loopStart);
    out.writeDouble (loopLength);
    return out.getMemoryBlock();
}

} // namespace qw

#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qw
{

/** A peer message's tag: the integer whose bytes, most significant first, are the tag's four
    ASCII characters. Written little-endian like every integer, so "RSHI" goes out as 49 48 53 52. */
constexpr int32_t makeTag (const char (&name)[5]) noexcept
{
    return (int32_t) (((uint32_t) (uint8_t) name[0] << 24) | ((uint32_t) (uint8_t) name[1] << 16)
                      | ((uint32_t) (uint8_t) name[2] << 8) | (uint32_t) (uint8_t) name[3]);
}

/** The tag of a message, or 0 when it is shorter than a tag. */
inline int32_t tagOf (const void* data, size_t size) noexcept
{
    if (data == nullptr || size < 4)
        return 0;
    auto* b = static_cast<const uint8_t*> (data);
    return (int32_t) ((uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24));
}

inline int32_t tagOf (const juce::MemoryBlock& message) noexcept { return tagOf (message.getData(), message.getSize()); }

/** Every tag of the peer protocol (A: the artist's app, P: the plug-in). */
namespace peerTag
{
    inline constexpr int32_t RSHI = makeTag ("RSHI"); // A to P: hello with the session code
    inline constexpr int32_t RSWK = makeTag ("RSWK"); // P to A: welcome
    inline constexpr int32_t RSAI = makeTag ("RSAI"); // both: a display name
    inline constexpr int32_t RSSG = makeTag ("RSSG"); // P to A: project id and DAW set name
    inline constexpr int32_t RSFT = makeTag ("RSFT"); // P to A: a flag, always 1
    inline constexpr int32_t RSNT = makeTag ("RSNT"); // P to A: a flag, always 1
    inline constexpr int32_t RSPS = makeTag ("RSPS"); // P to A: the artist may start, stop and locate playback
    inline constexpr int32_t RSRC = makeTag ("RSRC"); // P to A: record a take on or off
    inline constexpr int32_t RSVI = makeTag ("RSVI"); // P to A: voice-room address and the artist's token
    inline constexpr int32_t RSPO = makeTag ("RSPO"); // P to A: Opus beat piece
    inline constexpr int32_t RSPF = makeTag ("RSPF"); // both: FLAC audio piece
    inline constexpr int32_t RSP2 = makeTag ("RSP2"); // A to P: 32-bit float audio piece
    inline constexpr int32_t RSBE = makeTag ("RSBE"); // P to A: beat stream ended
    inline constexpr int32_t RSAK = makeTag ("RSAK"); // P to A: acknowledgement of a take piece or take end
    inline constexpr int32_t RSTP = makeTag ("RSTP"); // A to P: take envelope around one piece or take end
    inline constexpr int32_t RSTE = makeTag ("RSTE"); // A to P: take end
    inline constexpr int32_t RSCN = makeTag ("RSCN"); // A to P: connection report
    inline constexpr int32_t RSBR = makeTag ("RSBR"); // A to P: reset the beat encoder
    inline constexpr int32_t RSBQ = makeTag ("RSBQ"); // A to P: raise or lower the beat quality
    inline constexpr int32_t RSTR = makeTag ("RSTR"); // A to P: transport request
    inline constexpr int32_t RSTM = makeTag ("RSTM"); // A to P: track mute request
    inline constexpr int32_t RSTK = makeTag ("RSTK"); // P to A: DAW state snapshot
    inline constexpr int32_t RSLP = makeTag ("RSLP"); // P to A: DAW loop start and length
} // namespace peerTag

/** Length bounds of the session messages, counted over the whole message including the tag. */
inline constexpr size_t helloMinBytes = 5;
inline constexpr size_t helloMaxBytes = 64;
inline constexpr size_t nameMinBytes = 5;
inline constexpr size_t nameMaxBytes = 256;
inline constexpr int songProjectIdChars = 64;

/** True when the bytes are well-formed UTF-8: no stray continuation bytes, no truncated or
    overlong sequences, no surrogates and nothing above U+10FFFF. */
bool isValidUtf8 (const void* data, size_t size) noexcept;

/** A peer string starting at `offset`: the bytes up to the first zero byte, or to the end of the
    message when there is none. Nothing when the offset lies past the end or the bytes are not
    valid UTF-8. */
std::optional<juce::String> readPeerString (const juce::MemoryBlock& message, size_t offset);

/** The session messages the plug-in writes, each built fresh. Message thread; they allocate. */
juce::MemoryBlock makeWelcomeMessage();
juce::MemoryBlock makeNameMessage (const juce::String& name);
juce::MemoryBlock makeSongMessage (const juce::String& projectId, const juce::String& setName);
juce::MemoryBlock makeFtMessage();
juce::MemoryBlock makeNtMessage();
juce::MemoryBlock makePlayPermissionMessage (bool allowed);
juce::MemoryBlock makeRecordMessage (bool record);
juce::MemoryBlock makeVoiceAccessMessage (const juce::String& url, const juce::String& token);

/** What the session messages say about the plug-in's side of the session. */
struct SessionFacts
{
    juce::String producerName;
    juce::String projectId;
    juce::String setName;
    bool artistCanPlay = false;
    juce::String voiceUrl;
    juce::String artistVoiceToken;
};

/** The messages sent right after an accepted hello, in order: "RSWK", "RSAI", "RSSG", "RSFT",
    "RSNT". The caller sends each while the artist is joined and the relay is connected. */
std::vector<juce::MemoryBlock> makeWelcomeBurst (const SessionFacts& facts);

/** The messages repeated every second to a present artist, in order: "RSPS", "RSFT", "RSNT",
    "RSAI", "RSSG" and, when the voice-room address is not empty, "RSVI". */
std::vector<juce::MemoryBlock> makeSessionRepeat (const SessionFacts& facts);

/** The code of an artist's hello, normalised like every incoming session code; nothing when the
    message is not a hello of 5 to 64 bytes or its string is not valid UTF-8. */
std::optional<juce::String> readHelloCode (const juce::MemoryBlock& message);

/** Whether the message is a hello that carries `sessionCode`. An empty code matches nothing. */
bool helloMatches (const juce::MemoryBlock& message, const juce::String& sessionCode);

/** An "RSAI" of 5 to 256 bytes gives the sanitised name it carries (empty when its string is not
    valid UTF-8); anything else gives nothing. */
std::optional<juce::String> readNameMessage (const juce::MemoryBlock& message);

} // namespace qw

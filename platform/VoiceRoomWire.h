#pragma once

#include "platform/VoiceRoom.h"

#include <optional>

/** The loopback TCP room's messages (the stand-in's own format, no real service's):
    every message is a 4-byte big-endian length of what follows, a type byte and its body.

    | type | name         | direction        | body                                                        |
    |------|--------------|------------------|-------------------------------------------------------------|
    | 1    | join         | client to room   | the access token (bytes)                                    |
    | 2    | joined       | room to client   | empty                                                       |
    | 3    | refused      | room to client   | empty                                                       |
    | 4    | publish      | client to room   | track name: 1-byte length, bytes                            |
    | 5    | frame        | client to room   | track name (1-byte length, bytes), frame (below)            |
    | 6    | remote frame | room to client   | identity (1-byte length, bytes), track name, frame          |
    | 7    | presence     | room to client   | 1 byte: 1 present, 0 gone; identity (1-byte length, bytes)  |

    A frame is its rate (4 bytes, big-endian), channels (1 byte), samples per channel (2 bytes,
    big-endian) and channels x samples int16 samples, little-endian, interleaved. A length over
    maxMessageBytes ends the connection. */
namespace qw::voiceroom::wire
{

enum Type : uint8_t { join = 1, joined = 2, refused = 3, publish = 4, frame = 5, remoteFrame = 6, presence = 7 };

constexpr uint32_t maxMessageBytes = 1u << 20;

struct Message
{
    uint8_t type = 0;
    std::string identity, trackName, token;
    bool present = false;
    AudioFrame audio;
};

/** The whole message, length prefix included. */
std::vector<uint8_t> encode (const Message& message);
/** One message body (type byte onward); nothing when it is malformed. */
std::optional<Message> decode (const uint8_t* body, size_t size);

/** Blocking helpers on a connected socket. readMessage gives up (nothing) on a closed socket, a bad
    length or a malformed body; shouldStop is polled about every 50 ms while waiting. */
std::optional<Message> readMessage (int socket, const std::function<bool()>& shouldStop);
/** False when the socket is closed or not writable within timeoutMs. */
bool writeAll (int socket, const std::vector<uint8_t>& bytes, int timeoutMs);

} // namespace qw::voiceroom::wire

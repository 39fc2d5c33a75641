// The messages of a node link: the desktop server on one side, the relay (win16desk --relay) on
// the other, over ssh's standard streams. Frames are those of Wire.h; each conversation carried
// over the link has a number the desktop side chose, and its own frames travel inside Frame
// messages unchanged.
#pragma once

#include "win16/ddeml/Wire.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace win16::net {

enum class LinkMsg : uint8_t {
    Ready = 1, // relay -> desktop: u32 version; the relay has joined its desktop
    Open,      // desktop -> relay: u32 conv, str service, str topic, u8 has_ctx, raw[16] ctx,
               //   and from version 2 u32 window (see Credit)
    Opened,    // relay -> desktop: u32 conv, u8 ok, str service, str topic
    Frame,     // either way: u32 conv, then one conversation frame's payload
    Close,     // either way: u32 conv
    Credit,    // desktop -> relay, version 2: u32 conv, u32 bytes
};

// Version 2 paces each conversation's way back: the relay reads of the server's channel only as
// many bytes (length prefixes and all) as the desktop has granted, the window of the Open and
// each Credit since, and the desktop grants more as its client takes them. A client that falls
// behind is then held back at its server, as one on the server's own desktop is, and one that
// stops reading is cut off there. A version 1 relay is carried unpaced.
constexpr uint32_t kLinkVersion = 2;
constexpr uint32_t kOldestLinkVersion = 1;
// What may be on its way to a client beyond what its channel's socket has taken.
constexpr uint32_t kLinkWindow = 4 * 1024 * 1024;
// Credits go out in steps of at least this much.
constexpr uint32_t kLinkCreditStep = kLinkWindow / 8;
// A Frame message is a conversation frame and five bytes of header.
constexpr uint32_t kLinkFrameHeader = 5;
constexpr uint32_t kMaxLinkFrame = ddeml::kMaxFrame + kLinkFrameHeader;

// The conversation frame a Frame message of `size` bytes carries, length prefix and all, as it
// goes on to the conversation's channel. The caller has checked that size > kLinkFrameHeader.
inline std::string carried_frame(const char* payload, size_t size)
{
    size_t body = size - kLinkFrameHeader;
    std::string frame(4, '\0');
    uint32_t n = static_cast<uint32_t>(body);
    std::memcpy(frame.data(), &n, 4);
    frame.append(payload + kLinkFrameHeader, body);
    return frame;
}

} // namespace win16::net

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
    Open,      // desktop -> relay: u32 conv, str service, str topic, u8 has_ctx, raw[16] ctx
    Opened,    // relay -> desktop: u32 conv, u8 ok, str service, str topic
    Frame,     // either way: u32 conv, then one conversation frame's payload
    Close,     // either way: u32 conv
};

constexpr uint32_t kLinkVersion = 1;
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

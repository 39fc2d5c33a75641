// One DDE event as a program reports it to the desktop's monitors: what happened (an MF_* kind and
// the XTYP_, WM_DDE_, MH_ or DMLERR_ code within it), on which conversation, about which names,
// and the first bytes of the data. The desktop server relays it with both programs' identities.
#pragma once

#include "win16/ddeml/Wire.h"

#include <cstdint>
#include <string>

namespace win16::ddeml {

// A monitor sees this much of each datum; the size says how much there was.
constexpr size_t kMonitorExcerpt = 256;

struct MonitorEvent {
    uint32_t kind = 0;    // MF_CALLBACKS, MF_POSTMSGS, ...
    uint32_t partner = 0; // the desktop's id of the program at the other end, 0 for none
    uint32_t code = 0;    // XTYP_* (callbacks), WM_DDE_* (messages), MH_* (names), the error, 1/0 (made/ended)
    uint32_t format = 0;
    uint32_t conv = 0;         // the reporting program's conversation handle
    uint32_t partner_conv = 0; // the partner's handle of it, 0 where not known
    uint32_t ret = 0;          // a callback's answer; an acknowledgement's flags; a link's flags
    uint32_t data1 = 0, data2 = 0;
    uint32_t hsz = 0; // the handle an MF_HSZ_INFO event is about
    uint64_t micros = 0; // wall clock
    uint32_t ticks = 0;  // monotonic milliseconds
    std::string service, topic, item;
    uint32_t size = 0;
    std::string excerpt;
    // Events the program dropped since the last one it sent, while the desktop did not read.
    uint32_t lost = 0;

    void write(Writer& out) const
    {
        out.u32(kind).u32(partner).u32(code).u32(format).u32(conv).u32(partner_conv).u32(ret).u32(data1);
        out.u32(data2).u32(hsz).u32(static_cast<uint32_t>(micros)).u32(static_cast<uint32_t>(micros >> 32));
        out.u32(ticks).str(service).str(topic).str(item).u32(size);
        out.bytes(excerpt.data(), excerpt.size() < kMonitorExcerpt ? excerpt.size() : kMonitorExcerpt);
        if (lost)
            out.u32(lost);
    }
    bool read(Reader& in)
    {
        kind = in.u32();
        partner = in.u32();
        code = in.u32();
        format = in.u32();
        conv = in.u32();
        partner_conv = in.u32();
        ret = in.u32();
        data1 = in.u32();
        data2 = in.u32();
        hsz = in.u32();
        uint64_t low = in.u32();
        micros = low | static_cast<uint64_t>(in.u32()) << 32;
        ticks = in.u32();
        service = in.str();
        topic = in.str();
        item = in.str();
        size = in.u32();
        excerpt = in.str(kMonitorExcerpt);
        lost = in.ok() && !in.complete() ? in.u32() : 0;
        return in.ok();
    }
};

} // namespace win16::ddeml

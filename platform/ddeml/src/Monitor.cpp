// Monitoring: the reports a program sends while some monitor of the desktop watches, and what a
// monitor instance makes of the events the desktop relays to it.
#include "DataTable.h"
#include "Instance.h"
#include "StringTable.h"
#include "TempNames.h"

#include <ctime>
#include <cstring>

namespace win16::ddeml {

namespace {

// A null handle, or one the string table has no text for, gives an empty string, so a report goes
// out with a blank name instead of failing. The text is copied, so the event does not depend on
// how long the handle lives.
std::string text_of(HSZ hsz)
{
    const std::string* text = hsz ? StringTable::the().text(hsz) : nullptr;
    return text ? *text : std::string();
}

// The size is that of the whole data even when the excerpt is cut at kMonitorExcerpt bytes, so a
// monitor can tell how much it is not seeing.
void take_excerpt(MonitorEvent& event, const std::string& bytes)
{
    event.size = static_cast<uint32_t>(bytes.size());
    event.excerpt = bytes.substr(0, kMonitorExcerpt);
}

// A null or unknown handle leaves the event's size and excerpt as they were.
void take_excerpt(MonitorEvent& event, HDDEDATA handle)
{
    if (const DataObject* object = handle ? DataTable::the().find(handle) : nullptr)
        take_excerpt(event, object->bytes);
}

// The raw memory of a structure, for lending to the callback as data. This suits only plain
// structures such as the MON*STRUCTs, not types that own memory.
template<typename T>
std::string as_bytes(const T& value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

} // namespace

// Stamps the event with the loss count and both clocks, then sends it. The monitor mask is not
// looked at here, so callers ask monitored() first, as set_error and report_hsz do.
void Instance::report(MonitorEvent& event)
{
    // A monitor reports nothing about itself; otherwise its own callbacks could give rise to
    // further events.
    if (!m_desk || !m_desk->is_open() || is_monitor())
        return;
    // Best effort: while the desktop server does not read, events are counted, not queued, and
    // never cost the program its place on the desktop. The next one sent says how many were lost.
    if (m_desk->backlog() > kMonitorBacklog) {
        ++m_events_lost;
        return;
    }
    // The count is handed over with this event and starts again from zero: after three drops this
    // event carries 3 and the next one 0.
    event.lost = m_events_lost;
    m_events_lost = 0;
    timespec wall {}, mono {};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Wall-clock microseconds, which take_event splits again: 5 s and 1,999 ns become 5,000,001,
    // shown there as 5 seconds and 1 microsecond.
    event.micros = static_cast<uint64_t>(wall.tv_sec) * 1000000u + static_cast<uint64_t>(wall.tv_nsec / 1000);
    // Milliseconds of the monotonic clock, cut to 32 bits, so the value wraps after about 49.7
    // days.
    event.ticks = static_cast<uint32_t>(static_cast<uint64_t>(mono.tv_sec) * 1000u + mono.tv_nsec / 1000000);
    Writer out(static_cast<uint8_t>(DeskMsg::Report));
    event.write(out);
    m_desk->send(out.take());
}

// Reports one callback with its arguments and its answer. The answer is taken for a data handle
// only for XCLASS_DATA types, and not when it is CBR_BLOCK, which is a marker and no handle.
void Instance::report_callback(UINT type, UINT format, HCONV handle, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                               DWORD data1, DWORD data2, HDDEDATA result)
{
    MonitorEvent event;
    event.kind = MF_CALLBACKS;
    event.code = type;
    event.format = format;
    event.conv = handle;
    event.ret = result;
    event.data1 = data1;
    event.data2 = data2;
    // The handle may name no registered conversation; the partner and service are then left for
    // the switch below to fill where it can.
    if (auto conv = Registry::the().conversation(handle)) {
        event.partner = conv->partner_instance;
        event.partner_conv = conv->partner_conv;
        event.service = text_of(conv->service);
    }
    // What the two string handles mean depends on the type. They travel under their roles as
    // service, topic and item, and take_event puts them back in callback order, so a change here
    // needs the matching change there.
    switch (type) {
    case XTYP_CONNECT:
    case XTYP_WILDCONNECT:
    case XTYP_CONNECT_CONFIRM:
        event.topic = text_of(hsz1);
        event.service = text_of(hsz2);
        // With no partner known from a conversation, the client being asked about stands in.
        if (!event.partner)
            event.partner = m_asking_client;
        break;
    case XTYP_REGISTER:
    case XTYP_UNREGISTER:
        event.service = text_of(hsz1);
        event.item = text_of(hsz2); // the instance-specific name
        break;
    default:
        event.topic = text_of(hsz1);
        event.item = text_of(hsz2);
        break;
    }
    // What the callback was given, else what it answered with.
    if (data)
        take_excerpt(event, data);
    else if ((type & XCLASS_MASK) == XCLASS_DATA && result != CBR_BLOCK)
        take_excerpt(event, result);
    report(event);
}

void Instance::report_message(const Conversation& conv, UINT message, const std::string& item, UINT format,
                              const std::string* data, uint16_t status)
{
    MonitorEvent event;
    event.kind = MF_POSTMSGS;
    event.code = message;
    event.format = format;
    event.conv = conv.handle;
    event.partner = conv.partner_instance;
    event.partner_conv = conv.partner_conv;
    // The status travels in the general ret field; take_event narrows it back to a WORD for
    // wStatus.
    event.ret = status;
    event.service = text_of(conv.service);
    event.topic = text_of(conv.topic);
    event.item = item;
    if (data)
        take_excerpt(event, *data);
    report(event);
}

// No conversation is passed in, so the names come as text and no conversation handles are set.
void Instance::report_initiate(UINT message, uint32_t partner, const std::string& service, const std::string& topic)
{
    MonitorEvent event;
    event.kind = MF_SENDMSGS;
    event.code = message;
    event.partner = partner;
    event.service = service;
    event.topic = topic;
    report(event);
}

void Instance::report_conv(const Conversation& conv, bool made)
{
    MonitorEvent event;
    event.kind = MF_CONV;
    event.code = made;
    event.conv = conv.handle;
    event.partner = conv.partner_instance;
    event.partner_conv = conv.partner_conv;
    // Tells which end is reporting, so that take_event can put the two handles in the right
    // places.
    event.ret = conv.client;
    event.service = text_of(conv.service);
    event.topic = text_of(conv.topic);
    report(event);
}

void Instance::report_link(const Conversation& conv, const Link& link, bool made)
{
    MonitorEvent event;
    event.kind = MF_LINKS;
    event.code = made;
    event.format = link.format;
    event.conv = conv.handle;
    event.partner = conv.partner_instance;
    event.partner_conv = conv.partner_conv;
    event.ret = link.flags;
    event.data1 = !conv.client; // reported by the server's end
    event.service = text_of(conv.service);
    event.topic = text_of(conv.topic);
    event.item = text_of(link.item);
    report(event);
}

void Instance::report_error(UINT error)
{
    MonitorEvent event;
    event.kind = MF_ERRORS;
    event.code = error;
    report(event);
}

// The text is looked up here, so a name about to be released must be reported while the string
// table still holds it.
void Instance::report_hsz(UINT action, HSZ hsz)
{
    if (!monitored(MF_HSZ_INFO))
        return;
    MonitorEvent event;
    event.kind = MF_HSZ_INFO;
    event.code = action;
    event.hsz = hsz;
    event.item = text_of(hsz);
    report(event);
}

// An event relayed by the desktop: the MON*STRUCT of its kind, lent to the callback.
bool Instance::take_event(Reader& in)
{
    // The process ids and program names come ahead of the event and are not written by report().
    // The reads must keep this order.
    uint32_t pid = in.u32();
    std::string program = in.str();
    uint32_t partner_pid = in.u32();
    std::string partner_program = in.str();
    MonitorEvent event;
    // Only a malformed frame gives false. Events this instance has no use for are dropped below
    // with true.
    if (!event.read(in) || !in.complete())
        return false;
    if (!is_monitor())
        return true;
    m_events_lost += event.lost; // a monitor counts what its programs lost, of any kind
    if (!(m_flags & event.kind & MF_MASK))
        return true;
    // The names arrive as text and get handles here. This object is declared outside the switch so
    // that it outlives the callback at the end.
    TempNames names;
    MONPARTIES parties {};
    parties.idProcess = pid;
    parties.idProcessPartner = partner_pid;
    parties.hszProgram = names.add(program);
    parties.hszProgramPartner = names.add(partner_program);
    parties.dwSeconds = static_cast<DWORD>(event.micros / 1000000u);
    parties.dwMicros = static_cast<DWORD>(event.micros % 1000000u);
    auto task = static_cast<HTASK>(pid);
    HSZ service = names.add(event.service);
    HSZ topic = names.add(event.topic);
    HSZ item = names.add(event.item);
    // Zero only when there was no data at all. It is lent before the switch because the structures
    // carry its handle, so each way out from here on must remove it.
    HDDEDATA excerpt = event.excerpt.empty() && !event.size ? 0 : lend(event.excerpt, event.format, item);

    std::string bytes;
    switch (event.kind) {
    case MF_CALLBACKS: {
        MONCBSTRUCT s {};
        s.cb = sizeof s;
        s.dwTime = event.ticks;
        s.hTask = task;
        s.dwRet = event.ret;
        s.wType = static_cast<UINT>(event.code);
        s.wFmt = static_cast<UINT>(event.format);
        s.hConv = event.conv;
        bool connect = event.code == XTYP_CONNECT || event.code == XTYP_WILDCONNECT ||
                       event.code == XTYP_CONNECT_CONFIRM;
        bool registration = event.code == XTYP_REGISTER || event.code == XTYP_UNREGISTER;
        // Undoes the mapping of report_callback: XTYP_CONNECT gets topic and service,
        // XTYP_REGISTER gets service and item, and other types get topic and item.
        s.hsz1 = registration ? service : topic;
        s.hsz2 = connect ? service : item;
        s.hData = excerpt;
        s.dwData1 = event.data1;
        s.dwData2 = event.data2;
        s.hszSvc = service;
        // The full length, which can be more than hData holds.
        s.cbData = event.size;
        s.parties = parties;
        bytes = as_bytes(s);
        break;
    }
    case MF_POSTMSGS:
    case MF_SENDMSGS: {
        MONMSGSTRUCT s {};
        s.cb = sizeof s;
        s.dwTime = event.ticks;
        s.hTask = task;
        s.wMsg = static_cast<UINT>(event.code);
        s.hConv = event.conv;
        s.hszSvc = service;
        s.hszTopic = topic;
        s.hszItem = item;
        s.wFmt = static_cast<UINT>(event.format);
        s.wStatus = static_cast<WORD>(event.ret);
        s.hData = excerpt;
        s.cbData = event.size;
        s.parties = parties;
        bytes = as_bytes(s);
        break;
    }
    case MF_CONV: {
        MONCONVSTRUCT s {};
        s.cb = sizeof s;
        s.fConnect = event.code != 0;
        s.dwTime = event.ticks;
        s.hTask = task;
        s.hszSvc = service;
        s.hszTopic = topic;
        bool client = event.ret != 0;
        // Either end yields the same pair: a client with handle 7 and partner 9, or a server with
        // handle 9 and partner 7, both give client 7 and server 9.
        s.hConvClient = client ? event.conv : event.partner_conv;
        s.hConvServer = client ? event.partner_conv : event.conv;
        s.parties = parties;
        bytes = as_bytes(s);
        break;
    }
    case MF_LINKS: {
        MONLINKSTRUCT s {};
        s.cb = sizeof s;
        s.dwTime = event.ticks;
        s.hTask = task;
        s.fEstablished = event.code != 0;
        s.fNoData = (event.ret & XTYPF_NODATA) != 0;
        s.hszSvc = service;
        s.hszTopic = topic;
        s.hszItem = item;
        s.wFmt = static_cast<UINT>(event.format);
        s.fServer = event.data1 != 0;
        // As for MF_CONV, but here data1 says which end reported, since ret holds the link flags.
        s.hConvServer = s.fServer ? event.conv : event.partner_conv;
        s.hConvClient = s.fServer ? event.partner_conv : event.conv;
        s.parties = parties;
        bytes = as_bytes(s);
        break;
    }
    case MF_ERRORS: {
        MONERRSTRUCT s {};
        s.cb = sizeof s;
        s.wLastError = static_cast<UINT>(event.code);
        s.dwTime = event.ticks;
        s.hTask = task;
        s.parties = parties;
        bytes = as_bytes(s);
        break;
    }
    case MF_HSZ_INFO: {
        MONHSZSTRUCT s {};
        s.cb = sizeof s;
        s.fsAction = static_cast<BOOL>(event.code);
        s.dwTime = event.ticks;
        s.hsz = event.hsz;
        s.hTask = task;
        s.parties = parties;
        // The structure starts zeroed and its last byte is not written, so a name that is too long
        // is cut but still terminated.
        std::strncpy(s.str, event.item.c_str(), sizeof s.str - 1);
        bytes = as_bytes(s);
        break;
    }
    default:
        if (excerpt)
            DataTable::the().remove(excerpt);
        return true; // a kind this DDEML does not know: not an error of the frame
    }
    // The finished structure goes to the callback as a data handle, with the event's kind as the
    // last argument.
    HDDEDATA handle = lend(bytes, 0, 0);
    call(XTYP_MONITOR, 0, 0, 0, 0, handle, 0, event.kind);
    // Both handles are removed only after the callback has returned, since the structure may refer
    // to the excerpt. A monitor must copy what it wants to keep.
    DataTable::the().remove(handle);
    if (excerpt)
        DataTable::the().remove(excerpt);
    return true;
}

} // namespace win16::ddeml

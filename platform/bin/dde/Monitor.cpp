// `dde monitor`: a live trace of every DDE event on the desktop, through a DDEML monitor instance.
// One line per event: the time, the kind, the program it happened in and the one at the other
// end (name and pid), the conversation, the transaction or message, service, topic and item, and
// a readable excerpt of the data; --json prints one JSON object per line instead.
#include "Monitor.h"

#include "win16/core/EventLoop.h"
#include "win16/ddeml/Desktop.h"
#include "win16/ddeml/MonitorLoss.h"

#include <windows.h>
#include <ddeml.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <clocale>
#include <ctime>
#include <langinfo.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using win16::EventLoop;

// Set by on_signal, and by print_waiting when the count is reached or output fails. The main loop
// and MonitorCallback read it. A signal handler writes it, hence the volatile sig_atomic_t: the
// loop has to read it afresh on each pass.
volatile std::sig_atomic_t s_stop = 0;

// ---- Names of codes ------------------------------------------------------------------------------

struct Code {
    unsigned value;
    const char* name;
};

const Code kTransactions[] = {
    {XTYP_ERROR, "XTYP_ERROR"},
    {XTYP_ADVDATA, "XTYP_ADVDATA"},
    {XTYP_ADVREQ, "XTYP_ADVREQ"},
    {XTYP_ADVSTART, "XTYP_ADVSTART"},
    {XTYP_ADVSTOP, "XTYP_ADVSTOP"},
    {XTYP_EXECUTE, "XTYP_EXECUTE"},
    {XTYP_CONNECT, "XTYP_CONNECT"},
    {XTYP_CONNECT_CONFIRM, "XTYP_CONNECT_CONFIRM"},
    {XTYP_XACT_COMPLETE, "XTYP_XACT_COMPLETE"},
    {XTYP_POKE, "XTYP_POKE"},
    {XTYP_REGISTER, "XTYP_REGISTER"},
    {XTYP_REQUEST, "XTYP_REQUEST"},
    {XTYP_DISCONNECT, "XTYP_DISCONNECT"},
    {XTYP_UNREGISTER, "XTYP_UNREGISTER"},
    {XTYP_WILDCONNECT, "XTYP_WILDCONNECT"},
};

const Code kMessages[] = {
    {WM_DDE_INITIATE, "WM_DDE_INITIATE"}, {WM_DDE_TERMINATE, "WM_DDE_TERMINATE"},
    {WM_DDE_ADVISE, "WM_DDE_ADVISE"},     {WM_DDE_UNADVISE, "WM_DDE_UNADVISE"},
    {WM_DDE_ACK, "WM_DDE_ACK"},           {WM_DDE_DATA, "WM_DDE_DATA"},
    {WM_DDE_REQUEST, "WM_DDE_REQUEST"},   {WM_DDE_POKE, "WM_DDE_POKE"},
    {WM_DDE_EXECUTE, "WM_DDE_EXECUTE"},
};

const Code kNameActions[] = {{MH_CREATE, "MH_CREATE"}, {MH_KEEP, "MH_KEEP"}, {MH_DELETE, "MH_DELETE"},
                             {MH_CLEANUP, "MH_CLEANUP"}};

// Indexed by error code minus DMLERR_FIRST, so the order here must be the numeric order of the
// codes, with no gaps. An entry added, dropped or moved would shift the names after it.
const char* const kErrors[] = {
    "DMLERR_ADVACKTIMEOUT", "DMLERR_BUSY",           "DMLERR_DATAACKTIMEOUT",      "DMLERR_DLL_NOT_INITIALIZED",
    "DMLERR_DLL_USAGE",     "DMLERR_EXECACKTIMEOUT", "DMLERR_INVALIDPARAMETER",    "DMLERR_LOW_MEMORY",
    "DMLERR_MEMORY_ERROR",  "DMLERR_NOTPROCESSED",   "DMLERR_NO_CONV_ESTABLISHED", "DMLERR_POKEACKTIMEOUT",
    "DMLERR_POSTMSG_FAILED", "DMLERR_REENTRANCY",    "DMLERR_SERVER_DIED",         "DMLERR_SYS_ERROR",
    "DMLERR_UNADVACKTIMEOUT", "DMLERR_UNFOUND_QUEUE_ID",
};

// Finds the name by comparing the whole value, and falls back to the number in hex, so that a code
// missing from the table still gives a printable type: 0x12 becomes "0x0012".
template<size_t N>
std::string name_in(const Code (&table)[N], unsigned value)
{
    for (const Code& code : table)
        if (code.value == value)
            return code.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", value);
    return buf;
}

// The range check guards the table index. DMLERR_FIRST itself gives entry 0, DMLERR_ADVACKTIMEOUT,
// and the next code entry 1, DMLERR_BUSY. A code outside the range is given in hex.
std::string error_name(unsigned error)
{
    if (error >= DMLERR_FIRST && error <= DMLERR_LAST)
        return kErrors[error - DMLERR_FIRST];
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", error);
    return buf;
}

// The kinds of event, as --type names them.
struct Kind {
    DWORD flag;
    const char* name;
};
const Kind kKinds[] = {
    {MF_CALLBACKS, "callback"}, {MF_POSTMSGS, "post"}, {MF_SENDMSGS, "send"}, {MF_CONV, "conv"},
    {MF_LINKS, "link"},         {MF_ERRORS, "error"},  {MF_HSZ_INFO, "hsz"},
};

// Compares for equality, not by bit, so the flag must be a single MF_* value, as an Event carries
// it. The names also set the column width in print_text, which allows for fewer than nine letters.
const char* kind_name(DWORD flag)
{
    for (const Kind& kind : kKinds)
        if (kind.flag == flag)
            return kind.name;
    return "event";
}

// ---- Options ---------------------------------------------------------------------------------------

struct MonitorOptions {
    bool json = false;
    std::vector<std::string> services;
    std::vector<std::string> types; // kinds or transaction/message names, folded to small letters
    std::optional<long> count;
    std::optional<double> seconds;
};

// Folds ASCII letters only and leaves other bytes alone, so the result doesn't depend on the
// locale. Comparisons of types and services fold both sides when they are made; the options keep
// the spelling the user gave.
std::string folded(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "XTYP_POKE", "WM_DDE_POKE" and "poke" all name a poke.
std::string bare_type(const std::string& type)
{
    // The first prefix that fits is cut off: "WM_DDE_POKE" folds to "wm_dde_poke" and gives
    // "poke". A name without a prefix comes back merely folded, which is how wanted() tells a bare
    // name from a full one.
    std::string t = folded(type);
    for (const char* prefix : {"xtyp_", "wm_dde_", "mh_", "dmlerr_"})
        if (t.rfind(prefix, 0) == 0)
            return t.substr(std::strlen(prefix));
    return t;
}

// Appends to `out`, so a repeated option adds to the earlier ones. Empty parts are dropped: "a,,b"
// gives "a" and "b". In "a," the second pass starts at the end of the string, where substr still
// yields an empty part; a start beyond the end would throw.
void split_into(const std::string& list, std::vector<std::string>& out)
{
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string part = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!part.empty())
            out.push_back(part);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
}

// Whether --type TYPE names something events can have: a kind, or a transaction's, message's,
// error's or string action's name, full or bare.
bool known_type(const std::string& type)
{
    std::string t = folded(type), bare = bare_type(type);
    // A kind is taken in the singular or with an "s": "link" and "links" are the same. flags_for
    // and wanted() accept the plural too, and the three must agree, or a type accepted here would
    // select nothing later.
    for (const Kind& k : kKinds)
        if (t == k.name || t == std::string(k.name) + "s")
            return true;
    // The type strings that decode gives to conversation and link events, which have no code table
    // of their own.
    for (const char* name : {"connect", "disconnect", "advstart", "advstop"})
        if (t == name)
            return true;
    auto in = [&](const auto& table) {
        for (const Code& code : table)
            if (t == folded(code.name) || bare == bare_type(code.name))
                return true;
        return false;
    };
    if (in(kTransactions) || in(kMessages) || in(kNameActions))
        return true;
    for (const char* name : kErrors)
        if (t == folded(name) || bare == bare_type(name))
            return true;
    return false;
}

// The MF_* flags the filters need: a kind by its name, a transaction's or message's name the
// kinds it occurs in; everything but string handles when no type is given.
DWORD flags_for(const std::vector<std::string>& types)
{
    if (types.empty())
        return MF_CALLBACKS | MF_POSTMSGS | MF_SENDMSGS | MF_CONV | MF_LINKS | MF_ERRORS;
    DWORD flags = 0;
    for (const std::string& type : types) {
        // A kind is settled first and skips the prefix tests below. Flags gather over the whole
        // list, so "link,xtyp_poke" asks for MF_LINKS and MF_CALLBACKS.
        bool kind = false;
        for (const Kind& k : kKinds)
            if (folded(type) == k.name || folded(type) == std::string(k.name) + "s") {
                flags |= k.flag;
                kind = true;
            }
        if (kind)
            continue;
        // This choice is coarser than the filter: "xtyp_poke" asks for every callback, and
        // wanted() then drops those that are not pokes. A bare "poke" may be a callback or a
        // message, posted or sent, so the last branch asks for the three kinds.
        std::string t = folded(type);
        if (t.rfind("dmlerr_", 0) == 0)
            flags |= MF_ERRORS;
        else if (t.rfind("mh_", 0) == 0)
            flags |= MF_HSZ_INFO;
        else if (t.rfind("xtyp_", 0) == 0)
            flags |= MF_CALLBACKS;
        else if (t.rfind("wm_dde_", 0) == 0)
            flags |= MF_POSTMSGS | MF_SENDMSGS;
        else
            flags |= MF_CALLBACKS | MF_POSTMSGS | MF_SENDMSGS;
    }
    return flags;
}

// ---- One event -------------------------------------------------------------------------------------

struct Event {
    DWORD flag = 0;
    std::string type;   // XTYP_..., WM_DDE_..., MH_..., DMLERR_..., connect/disconnect, advstart/advstop
    std::string result; // a callback's answer, an acknowledgement's flags
    std::string program, partner;
    DWORD pid = 0, partner_pid = 0;
    // For conversation and link events `conv` is the client's handle and `partner_conv` the
    // server's, whichever program reported the event. The other kinds fill `conv` alone.
    HCONV conv = 0, partner_conv = 0;
    std::string service, topic, item;
    UINT format = 0;
    bool has_data = false;
    std::string data;
    DWORD size = 0;
    DWORD seconds = 0, micros = 0;
    DWORD lost = 0; // not an event: this many were lost before the next one
};

// The monitor's DDEML instance, filled in by DdeInitialize. text_of needs it to look up string
// handles, and MonitorCallback to ask for the number of lost events.
DWORD s_inst = 0;
MonitorOptions s_options;
bool s_utf8 = false;
// Events reach the monitor from each program on its own path: they wait here a moment and go
// out in the order they happened.
std::vector<Event> s_waiting;
// How long an event is held back before printing. One that reaches the monitor later than this
// after it happened can come out behind newer ones, while a longer window would delay every line.
constexpr auto kReorderWindow = std::chrono::milliseconds(50);
// Counts events only while --count is given; notes about lost events are left out of it.
long s_printed = 0;
// Tells a reader that has gone (EPIPE), which ends the run with status 0, from other write errors,
// which end it with status 1.
bool s_output_closed = false;
bool s_desktop_gone = false;

// A null handle gives an empty string, which print_text takes as "nothing to show". The buffer
// starts zeroed, so a query that writes nothing gives an empty string as well.
std::string text_of(HSZ hsz)
{
    if (!hsz)
        return {};
    char buf[300] = {};
    DdeQueryString(s_inst, hsz, buf, sizeof buf, CP_WINANSI);
    return buf;
}

// Asks for the size with a null buffer first, then copies that many bytes. A null handle or an
// empty object gives an empty string, so callers need no check of their own.
std::string bytes_of(HDDEDATA data)
{
    DWORD size = data ? DdeGetData(data, nullptr, 0, 0) : 0;
    std::string bytes(size, '\0');
    if (size)
        DdeGetData(data, bytes.data(), size, 0);
    return bytes;
}

void take_parties(Event& e, const MONPARTIES& p)
{
    e.pid = p.idProcess;
    e.partner_pid = p.idProcessPartner;
    e.program = text_of(p.hszProgram);
    e.partner = text_of(p.hszProgramPartner);
    e.seconds = p.dwSeconds;
    e.micros = p.dwMicros;
}

// DDE_FACK is tested first and wins if both bits are set. With neither bit set the answer is "not
// processed", so a value of 0 still gets a name.
std::string ack_flags(unsigned flags)
{
    if (flags & DDE_FACK)
        return "DDE_FACK";
    if (flags & DDE_FBUSY)
        return "DDE_FBUSY";
    return "DDE_FNOTPROCESSED";
}

std::string callback_result(UINT type, HDDEDATA ret)
{
    // CBR_BLOCK must be tested before the class: it is a special value, not a handle or a set of
    // flags, and the switch below would report it as "TRUE", an acknowledgement or "data".
    if (ret == CBR_BLOCK)
        return "CBR_BLOCK";
    switch (type & XCLASS_MASK) {
    case XCLASS_BOOL:
        return ret ? "TRUE" : "FALSE";
    case XCLASS_FLAGS:
        return ack_flags(static_cast<unsigned>(ret & 0xFFFF));
    case XCLASS_DATA:
        return ret ? "data" : "no data";
    // Notification callbacks have no meaningful answer. The empty result makes print_text leave
    // out the trailing "->".
    default:
        return {};
    }
}

// Copies the event's structure out of its data object. Data shorter than the structure is refused,
// since the copy would read past its end; extra bytes after it are ignored. T must be a plain
// structure that memcpy may fill.
template<typename T>
bool read_struct(HDDEDATA data, T& out)
{
    std::string bytes = bytes_of(data);
    if (bytes.size() < sizeof out)
        return false;
    std::memcpy(&out, bytes.data(), sizeof out);
    return true;
}

// Turns one monitor structure into an Event, with `flag` saying which structure `data` holds.
// False means an unknown kind or data too short for it; `e` is then only partly filled and the
// caller must drop it.
bool decode(DWORD flag, HDDEDATA data, Event& e)
{
    e.flag = flag;
    switch (flag) {
    case MF_CALLBACKS: {
        MONCBSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = name_in(kTransactions, s.wType);
        e.result = callback_result(s.wType, s.dwRet);
        e.conv = s.hConv;
        e.format = s.wFmt;
        e.service = text_of(s.hszSvc);
        // What hsz1 and hsz2 mean depends on the transaction. For connects hsz1 is the topic and
        // hsz2 the service; for registrations both are service names. Reading them as topic and
        // item there would print a service under the wrong label.
        bool connect = s.wType == XTYP_CONNECT || s.wType == XTYP_WILDCONNECT || s.wType == XTYP_CONNECT_CONFIRM;
        bool registration = s.wType == XTYP_REGISTER || s.wType == XTYP_UNREGISTER;
        if (!registration)
            e.topic = text_of(s.hsz1);
        if (!connect && !registration)
            e.item = text_of(s.hsz2);
        e.has_data = s.hData != 0;
        e.data = bytes_of(s.hData);
        // The size comes from the structure, not from the bytes copied above, and it is the figure
        // both printers give beside the data.
        e.size = s.cbData;
        return true;
    }
    case MF_POSTMSGS:
    case MF_SENDMSGS: {
        MONMSGSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = name_in(kMessages, s.wMsg);
        // Only a posted acknowledgement carries status flags. A sent WM_DDE_ACK answers
        // WM_DDE_INITIATE and carries service and topic names instead, so flags read from it would
        // mean nothing.
        if (s.wMsg == WM_DDE_ACK && flag == MF_POSTMSGS)
            e.result = ack_flags(s.wStatus);
        e.conv = s.hConv;
        e.format = s.wFmt;
        e.service = text_of(s.hszSvc);
        e.topic = text_of(s.hszTopic);
        e.item = text_of(s.hszItem);
        e.has_data = s.hData != 0;
        e.data = bytes_of(s.hData);
        e.size = s.cbData;
        return true;
    }
    case MF_CONV: {
        MONCONVSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = s.fConnect ? "connect" : "disconnect";
        e.conv = s.hConvClient;
        e.partner_conv = s.hConvServer;
        e.service = text_of(s.hszSvc);
        e.topic = text_of(s.hszTopic);
        return true;
    }
    case MF_LINKS: {
        MONLINKSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = s.fEstablished ? "advstart" : "advstop";
        if (s.fNoData)
            e.result = "XTYPF_NODATA";
        e.conv = s.hConvClient;
        e.partner_conv = s.hConvServer;
        e.service = text_of(s.hszSvc);
        e.topic = text_of(s.hszTopic);
        e.item = text_of(s.hszItem);
        e.format = s.wFmt;
        return true;
    }
    case MF_ERRORS: {
        MONERRSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = error_name(s.wLastError);
        return true;
    }
    case MF_HSZ_INFO: {
        MONHSZSTRUCT s;
        if (!read_struct(data, s))
            return false;
        take_parties(e, s.parties);
        e.type = name_in(kNameActions, static_cast<unsigned>(s.fsAction));
        // Ends the text within its array before it is read as a C string; without a zero in it,
        // the assignment below would run on past the array.
        s.str[sizeof s.str - 1] = '\0';
        e.item = s.str;
        // The handle's own value goes into `result`, which print_text labels "hsz=" for this kind.
        // A handle of 0x1A2 shows as 000001A2.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", s.hsz);
        e.result = buf;
        return true;
    }
    default:
        return false;
    }
}

// Services and types must both match when both are given; within each list one match is enough. An
// empty list lets everything through. Events without a service, such as errors, don't pass a
// --service filter.
bool wanted(const Event& e)
{
    if (!s_options.services.empty()) {
        bool match = false;
        for (const auto& service : s_options.services)
            match = match || folded(service) == folded(e.service);
        if (!match)
            return false;
    }
    if (!s_options.types.empty()) {
        bool match = false;
        for (const auto& type : s_options.types) {
            // Folded once here, then compared with the kind, its plural and the event's type.
            // "xtyp_poke" matches only XTYP_POKE, as its bare form differs from it; "poke" equals
            // its bare form and so matches WM_DDE_POKE as well.
            std::string t = folded(type);
            // A full name is that one; a bare one ("poke") the callback and the message alike.
            bool bare = bare_type(type) == t;
            match = match || t == kind_name(e.flag) || t == std::string(kind_name(e.flag)) + "s" ||
                    folded(e.type) == t || (bare && bare_type(e.type) == t);
        }
        if (!match)
            return false;
    }
    return true;
}

// ---- Printing -----------------------------------------------------------------------------------------

// The data as a reader wants it: text up to its terminating zero, other bytes escaped, long
// texts cut short.
std::string readable(const std::string& bytes, size_t limit)
{
    // Zeros are cut off only if nothing but zeros follows the first one: "abc\0\0" shows as abc.
    // In "a\0b" the zero lies inside the data, so all three bytes are kept and the zero is shown
    // as \x00.
    size_t end = bytes.size();
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos && bytes.find_first_not_of('\0', nul) == std::string::npos)
        end = nul;
    std::string out;
    for (size_t i = 0; i < end; ++i) {
        // The limit counts output, not input, and is tested before each byte, so an escape is
        // never split. With a limit of 60, a four-character escape begun at 59 ends at 63 before
        // the dots are added. Text of exactly 60 plain characters gets no dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        default:
            // Backslashes stay as they are: DOS paths are full of them. Controls never reach the
            // terminal; letters of the ANSI code page above ASCII are shown as themselves where
            // the terminal speaks UTF-8 (they are Latin-1's from 0xA0 on).
            if (c >= 0xA0 && s_utf8) {
                // The two-byte UTF-8 form of a character below 0x100. 0xE9 gives 0xC0 | 3 = 0xC3,
                // then 0x80 | 0x29 = 0xA9. Bytes 0x80 to 0x9F don't come here and are escaped
                // below.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // ANSI text: each byte above ASCII is its Latin-1 character.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// A name as the line shows it: quoted when it holds a blank or is empty.
std::string shown(const std::string& name)
{
    if (!name.empty() && name.find_first_of(" \t\"") == std::string::npos)
        return name;
    return "\"" + readable(name, 255) + "\"";
}

std::string hex8(DWORD value)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", value);
    return buf;
}

std::string program_at(const std::string& name, DWORD pid)
{
    return (name.empty() ? std::string("?") : name) + "[" + std::to_string(pid) + "]";
}

void print_text(const Event& e)
{
    // The text form shows local time, while print_json writes UTC. The microseconds are padded to
    // six digits, so 42 appears as .000042 and not as .42.
    time_t seconds = static_cast<time_t>(e.seconds);
    tm local {};
    localtime_r(&seconds, &local);
    char when[64];
    std::snprintf(when, sizeof when, "%02d:%02d:%02d.%06u", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(e.micros));
    // A note of lost events has no kind, program or conversation, so it is finished here, before
    // those are used.
    if (e.lost) {
        std::printf("%s %lu event%s lost\n", when, static_cast<unsigned long>(e.lost), e.lost == 1 ? "" : "s");
        return;
    }
    std::string line = std::string(when) + " " + kind_name(e.flag);
    // Pads the kind to nine columns: "callback" gets one blank, "hsz" six. A name longer than nine
    // letters would make the unsigned difference wrap to a huge count.
    line.append(9 - std::strlen(kind_name(e.flag)), ' ');
    line += program_at(e.program, e.pid);
    // The arrow depends on the kind: a message goes from the program to its partner, a callback
    // comes to the program from its partner, and conversation, link and other events just join the
    // two. No partner is shown when its pid is 0.
    if (e.partner_pid) {
        bool message = e.flag == MF_POSTMSGS || e.flag == MF_SENDMSGS;
        line += message ? " -> " : e.flag == MF_CALLBACKS ? " <- " : " -- ";
        line += program_at(e.partner, e.partner_pid);
    }
    if (e.flag == MF_CONV || e.flag == MF_LINKS) {
        // Each end has its own handle of a conversation.
        line += " client conv " + (e.conv ? hex8(e.conv) : std::string("?"));
        line += " server conv " + (e.partner_conv ? hex8(e.partner_conv) : std::string("?"));
    } else if (e.conv) {
        line += " conv " + hex8(e.conv);
    }
    line += " " + e.type;
    if (!e.service.empty())
        line += " service=" + shown(e.service);
    if (!e.topic.empty())
        line += " topic=" + shown(e.topic);
    if (!e.item.empty())
        line += (e.flag == MF_HSZ_INFO ? " name=" : " item=") + shown(e.item);
    if (e.has_data)
        line += " data=\"" + readable(e.data, 60) + "\" (" + std::to_string(e.size) + " bytes)";
    if (!e.result.empty())
        line += (e.flag == MF_HSZ_INFO ? " hsz=" : " -> ") + e.result;
    std::printf("%s\n", line.c_str());
}

void print_json(const Event& e)
{
    char when[96];
    time_t seconds = static_cast<time_t>(e.seconds);
    tm utc {};
    gmtime_r(&seconds, &utc);
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(e.micros));
    std::string line = "{\"time\":\"" + std::string(when) + "\"";
    // A loss becomes an object with just "time" and "lost", so a reader can tell it from an event
    // by the "lost" key.
    if (e.lost) {
        std::printf("%s,\"lost\":%lu}\n", line.c_str(), static_cast<unsigned long>(e.lost));
        return;
    }
    line += ",\"kind\":" + json_string(kind_name(e.flag));
    line += ",\"type\":" + json_string(e.type);
    line += ",\"program\":" + json_string(e.program) + ",\"pid\":" + std::to_string(e.pid);
    line += ",\"partner\":" + json_string(e.partner) + ",\"partner_pid\":" + std::to_string(e.partner_pid);
    // Conversation and link events have "client_conv" and "server_conv" in place of "conv". An
    // unknown handle is an empty string, so the key is still there.
    bool pair = e.flag == MF_CONV || e.flag == MF_LINKS;
    line += std::string(pair ? ",\"client_conv\":" : ",\"conv\":") + json_string(e.conv ? hex8(e.conv) : "");
    if (pair)
        line += ",\"server_conv\":" + json_string(e.partner_conv ? hex8(e.partner_conv) : "");
    line += ",\"service\":" + json_string(e.service) + ",\"topic\":" + json_string(e.topic);
    line += ",\"item\":" + json_string(e.item) + ",\"format\":" + std::to_string(e.format);
    if (e.has_data) {
        // Data ends at the first zero here, even if more follows: "a\0b" gives "a", and "size"
        // shows that there was more. Without a zero, `end` is npos and substr takes the whole
        // text.
        size_t end = e.data.find('\0');
        line += ",\"data\":" + json_string(e.data.substr(0, end)) + ",\"size\":" + std::to_string(e.size);
    }
    line += ",\"result\":" + json_string(e.result) + "}";
    std::printf("%s\n", line.c_str());
}

// The process serving the desktop now (0 when none does).
pid_t desktop_server_pid()
{
    try {
        int fd = win16::ddeml::try_connect(win16::ddeml::desktop_socket_path());
        if (fd < 0)
            return 0;
        // The kernel names the process at the other end of the socket, so nothing need be sent to
        // the server or read from it. The connection serves this question alone and is closed at
        // once.
        ucred cred {};
        socklen_t len = sizeof cred;
        pid_t pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
        ::close(fd);
        return pid;
    } catch (const std::exception&) {
        // A failure to find or reach the socket counts as no server, so that callers have just the
        // 0 to test.
        return 0;
    }
}

pid_t s_desktop_pid = 0; // the desktop server the monitor joined
DWORD s_lost_told = 0;    // events lost that a line has told of

// Runs while the main loop pumps. It only decodes, filters and queues; printing is left to
// print_waiting, which needs events from several programs together to put them in order. For
// XTYP_MONITOR, dwData2 holds the kind of event and hData its structure.
HDDEDATA CALLBACK MonitorCallback(UINT wType, UINT, HCONV, HSZ, HSZ, HDDEDATA hData, DWORD, DWORD dwData2)
{
    // The main loop ends on this flag, and run_monitor then works out whether the server has gone
    // or has merely dropped this monitor.
    if (wType == XTYP_ERROR) {
        s_desktop_gone = true;
        return 0;
    }
    if (wType != XTYP_MONITOR || s_stop)
        return 0;
    Event e;
    if (!decode(dwData2, hData, e))
        return 0;
    // Programs drop events the desktop server could not take from them; the event after says so.
    if (DWORD lost = win16::ddeml::monitor_events_lost(s_inst); lost > s_lost_told) {
        // The total only grows, so the note tells the difference: with 3 told and 5 now lost, it
        // says 2. It takes the event's own time and is queued first, and the stable sort keeps it
        // ahead of that event. As this comes before wanted(), losses are reported even when the
        // event itself is filtered out.
        Event gap;
        gap.seconds = e.seconds;
        gap.micros = e.micros;
        gap.lost = lost - s_lost_told;
        s_lost_told = lost;
        s_waiting.push_back(std::move(gap));
    }
    if (!wanted(e))
        return 0;
    s_waiting.push_back(std::move(e));
    return 0;
}

// Prints, oldest first, the events that happened before `until` (all of them when not given).
void print_waiting(std::optional<std::chrono::system_clock::time_point> until)
{
    // One number per event, in microseconds since the epoch: 10 s and 5 µs give 10000005. The
    // seconds are widened to 64 bits before multiplying, as the product would overflow 32 bits.
    auto micros_of = [](const Event& e) { return static_cast<uint64_t>(e.seconds) * 1000000u + e.micros; };
    // Must be stable: events with equal times keep their order of arrival, and a loss note stays
    // before the event that revealed it.
    std::stable_sort(s_waiting.begin(), s_waiting.end(),
                     [&](const Event& a, const Event& b) { return micros_of(a) < micros_of(b); });
    // Without `until` the limit is beyond any real time, so the whole queue goes out. With it,
    // printing stops at the first event too recent; the sort ensures that the rest are no older.
    uint64_t limit = UINT64_MAX;
    if (until)
        limit = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(until->time_since_epoch()).count());
    size_t done = 0;
    for (; done < s_waiting.size() && micros_of(s_waiting[done]) < limit; ++done) {
        // Stops the batch once the count is reached. With --count 2 and five events waiting, the
        // second sets s_stop, and this test then leaves the other three unprinted.
        if (s_options.count && s_printed >= *s_options.count)
            break;
        if (s_options.json)
            print_json(s_waiting[done]);
        else
            print_text(s_waiting[done]);
        if (s_waiting[done].lost)
            continue; // a note, not one of the events counted
        if (s_options.count && ++s_printed >= *s_options.count)
            s_stop = 1;
    }
    // Removes just what was printed; newer events stay for the next call, to be sorted again with
    // those that arrive meanwhile. The flush below sends each batch out at once, even into a pipe.
    s_waiting.erase(s_waiting.begin(), s_waiting.begin() + static_cast<long>(done));
    // A reader that has gone (EPIPE: piped into head) ends the trace in order.
    if (done && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        s_output_closed = errno == EPIPE;
        s_stop = 1;
    }
}

// The flag is set before the loop is woken, so that the main loop finds it when pump returns and
// need not sit out the rest of its wait.
void on_signal(int)
{
    s_stop = 1;
    EventLoop::current().wake();
}

const char kUsage[] = "dde monitor [--json] [--service NAME] [--type TYPE] [--count N] [--seconds S]";

const char kHelp[] =
    "Prints every DDE event of the desktop as it happens, one line each: the time, the kind of\n"
    "event, the program it happened in and the program at the other end (name[pid]), the\n"
    "conversation, the transaction or message, service, topic and item, an excerpt of the data\n"
    "and the answer. Runs until N events are printed, S seconds have passed, SIGINT, SIGTERM or\n"
    "SIGHUP, or its reader has gone (exit status 0).\n"
    "  --json          one JSON object per line instead\n"
    "  --service NAME  only events of conversations with this service (repeat or NAME,NAME)\n"
    "  --type TYPE     only these: a kind (callback, post, send, conv, link, error, hsz), a\n"
    "                  callback or message by its name (XTYP_ADVDATA, WM_DDE_POKE, DMLERR_BUSY, ...)\n"
    "                  or both by the bare name (poke); repeat or TYPE,TYPE. Without it,\n"
    "                  everything but string handles (hsz).\n"
    "A line 'dde monitor: watching' on standard error says the trace has begun. A line 'N events\n"
    "lost' (JSON: {\"time\":...,\"lost\":N}) tells of events that programs dropped while the\n"
    "desktop server did not read them.\n";

// Returns 2 for run_monitor to hand on, so that a wrong command line can be told from a failure
// while running, which gives 1.
int usage_error(const char* why)
{
    std::fprintf(stderr, "dde monitor: %s\nusage: %s\n", why, kUsage);
    return 2;
}

} // namespace

// Parses the options, joins the desktop as a monitor, then alternates between pumping the event
// loop, which queues events through MonitorCallback, and printing those old enough. The options
// must be complete before DdeInitialize, since its flags are derived from them.
int run_monitor(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s\n%s", kUsage, kHelp);
            return 0;
        } else if (arg == "--json") {
            s_options.json = true;
        } else if (arg == "--service") {
            if (!has_value || !*argv[i + 1])
                return usage_error("--service needs a name");
            split_into(argv[++i], s_options.services);
        } else if (arg == "--type") {
            if (!has_value || !*argv[i + 1])
                return usage_error("--type needs a kind or a transaction");
            split_into(argv[++i], s_options.types);
            for (const std::string& type : s_options.types)
                if (!known_type(type))
                    return usage_error(("no such type '" + type + "' (see dde monitor --help)").c_str());
        } else if (arg == "--count") {
            // `end` stays null when the value is missing, so one test covers that, trailing
            // characters ("5x") and numbers too large for a long, which set errno. That is why
            // errno is cleared first.
            char* end = nullptr;
            errno = 0;
            long n = has_value ? std::strtol(argv[++i], &end, 10) : 0;
            if (!end || *end || errno || n < 1)
                return usage_error("--count needs a positive number");
            s_options.count = n;
        } else if (arg == "--seconds") {
            char* end = nullptr;
            // Fractions are accepted, and so is 0, which ends the loop on its first pass. The -1
            // stands for a missing value.
            double s = has_value ? std::strtod(argv[++i], &end) : -1;
            if (!end || *end || s < 0)
                return usage_error("--seconds needs a number of seconds");
            s_options.seconds = s;
        } else {
            return usage_error(("unknown argument " + arg).c_str());
        }
    }

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Writing to a closed pipe would otherwise kill the process. Ignored, the signal turns into an
    // EPIPE error, which print_waiting treats as an orderly end.
    signal(SIGPIPE, SIG_IGN);

    // Without this call nl_langinfo would report the "C" locale's character set, not the user's.
    // Only LC_CTYPE is set, so the format of numbers doesn't change.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    s_utf8 = codeset && (!std::strcmp(codeset, "UTF-8") || !std::strcmp(codeset, "utf8"));
    DWORD flags = APPCLASS_MONITOR | flags_for(s_options.types);
    UINT error = DdeInitialize(&s_inst, (PFNCALLBACK)MonitorCallback, flags, 0);
    if (error != DMLERR_NO_ERROR) {
        std::fprintf(stderr, "%s\n", error_name(error).c_str());
        return 1;
    }
    // Kept so that, if the monitor is cut off, the server then running can be compared with the
    // one it joined.
    s_desktop_pid = desktop_server_pid();
    // Comes after DdeInitialize has succeeded, so a script may wait for this line before it causes
    // the events it wants to see. It goes to standard error to keep the trace itself clean.
    std::fprintf(stderr, "dde monitor: watching\n");
    std::fflush(stderr);

    auto& loop = EventLoop::current();
    std::optional<EventLoop::Clock::time_point> deadline;
    if (s_options.seconds)
        deadline = EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(
                                                 std::chrono::duration<double>(*s_options.seconds));
    while (!s_stop && !s_desktop_gone) {
        // Leaves out events of the last 50 ms, as earlier ones from other programs may still be on
        // their way.
        print_waiting(std::chrono::system_clock::now() - kReorderWindow);
        if (s_stop)
            break;
        // With events held back, the loop returns every 20 ms so that they go out soon after their
        // window has passed. With none waiting there is nothing to print, and 500 ms will do.
        auto slice = std::chrono::milliseconds(s_waiting.empty() ? 500 : 20);
        if (deadline) {
            auto now = EventLoop::Clock::now();
            if (now >= *deadline)
                break;
            // Rounds up so that the wait is at least 1 ms: 0.4 ms cut down to 0 would make the
            // loop spin until the deadline.
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        loop.pump(EventLoop::Mode::WaitForEvents, slice);
    }
    // Prints what the window still held back, since no more events will be collected. This is
    // skipped once the requested count has been reached.
    if (!s_options.count || s_printed < *s_options.count)
        print_waiting(std::nullopt);
    DdeUninitialize(s_inst);
    // Tested before the desktop's end, so a trace that could not be written, as on a full disk, is
    // reported as that. A reader that has gone is not an error.
    if (std::ferror(stdout) && !s_output_closed) {
        std::fprintf(stderr, "dde monitor: the events could not be written to standard output\n");
        return 1;
    }
    if (s_desktop_gone) {
        // A monitor that stops reading (stopped, or its output held up) is cut off by a desktop
        // server that goes on serving: that is not the desktop going.
        if (s_desktop_pid && desktop_server_pid() == s_desktop_pid)
            std::fprintf(stderr, "dde monitor: the desktop server dropped this monitor for not reading its events "
                                 "(was it stopped, or its output held up?); what happened since is not shown\n");
        else
            std::fprintf(stderr, "dde monitor: the desktop server has gone\n");
        return 1;
    }
    return 0;
}

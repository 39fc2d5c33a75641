// dde: a DDE client (and a small server) for the command line, on the desktop of the prefix.
//
//   dde request   [options] [--raw] SERVICE TOPIC ITEM  the text (--raw: the bytes) on standard output
//   dde poke      [options] SERVICE TOPIC ITEM TEXT     pokes TEXT and its zero byte
//   dde execute   [options] SERVICE TOPIC COMMAND
//   dde advise    [options] [--count N] [--seconds S] SERVICE TOPIC ITEM
//   dde wildconnect [options] [SERVICE] [TOPIC]
//   dde run       [options] SERVICE TOPIC               a script on standard input
//   dde serve     [options] SERVICE TOPIC ITEM=TEXT...
//   dde monitor   [--json] [--service NAME] [--type TYPE]   every DDE event of the desktop
//
// A failure prints the DDEML error's name on standard error and exits with 1. The long-running
// verbs end with status 0 on SIGTERM, SIGINT and SIGHUP, and when their reader has gone (EPIPE).
#include "Monitor.h"

#include "win16/core/EventLoop.h"
#include "win16/core/Prefix.h"
#include "win16/ddeml/ConnectWait.h"
#include "win16/core/TerminationSignals.h"
#include "win16/ddeml/Desktop.h"
#include "win16/cli/StandardOptions.h"

#include <windows.h>
#include <ddeml.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using win16::EventLoop;

// Set by a termination request and when standard output has been closed under us.
bool s_stop = false;
// flush_output sets this together with s_stop when a write meets EPIPE. do_request reads it to
// tell a reader that left, which exits with 0, from a real output error, which is reported.
bool s_output_closed = false;
// A synchronous transaction is waiting for its answer: a termination request ends the program
// from inside that wait, rather than after the transaction's time-out.
bool s_transacting = false;

// Turns a DDEML error into its name by using the distance from DMLERR_FIRST as an index. The table
// must therefore keep the numeric order of the DMLERR constants without a gap:
// DMLERR_DLL_NOT_INITIALIZED is DMLERR_FIRST + 3 and stands at index 3.
const char* error_name(UINT error)
{
    static const char* const names[] = {
        "DMLERR_ADVACKTIMEOUT",     "DMLERR_BUSY",          "DMLERR_DATAACKTIMEOUT",   "DMLERR_DLL_NOT_INITIALIZED",
        "DMLERR_DLL_USAGE",         "DMLERR_EXECACKTIMEOUT", "DMLERR_INVALIDPARAMETER", "DMLERR_LOW_MEMORY",
        "DMLERR_MEMORY_ERROR",      "DMLERR_NOTPROCESSED",  "DMLERR_NO_CONV_ESTABLISHED", "DMLERR_POKEACKTIMEOUT",
        "DMLERR_POSTMSG_FAILED",    "DMLERR_REENTRANCY",    "DMLERR_SERVER_DIED",      "DMLERR_SYS_ERROR",
        "DMLERR_UNADVACKTIMEOUT",   "DMLERR_UNFOUND_QUEUE_ID",
    };
    // DMLERR_NO_ERROR is 0 and lies outside the table's range, so it needs its own answer.
    if (error == DMLERR_NO_ERROR)
        return "DMLERR_NO_ERROR";
    // Both bounds are needed before the subtraction: the values are unsigned, and an error below
    // DMLERR_FIRST would wrap to a huge index.
    if (error >= DMLERR_FIRST && error <= DMLERR_LAST)
        return names[error - DMLERR_FIRST];
    return "DMLERR_SYS_ERROR";
}

// ---- Options ---------------------------------------------------------------------------------

struct Options {
    UINT format = CF_TEXT;
    // In milliseconds. It is given to DdeClientTransaction for each transaction and, through
    // set_connect_wait, to the connect as well.
    DWORD timeout = 5000;
    // Empty means that clients connect without a CONVCONTEXT and that `serve` accepts any code
    // page. A value makes clients send a context and makes `serve` refuse the others.
    std::optional<int> codepage;
    std::optional<long> count;
    std::optional<double> seconds;
    long delay = 0;
    bool no_execute = false;
    bool raw = false;
    bool if_running = false;
    // The positional arguments, verb excluded. main checks their number against the verb's limits
    // before it runs the verb, so the verbs index this vector without looking at its size, except
    // where arguments are optional.
    std::vector<std::string> args;
};

// One row of kVerbs. main finds it by name and calls run, whose result becomes the exit status;
// main also compares run with a verb's function to decide whether an option such as --count
// belongs to this verb.
struct Verb {
    const char* name;
    const char* usage;
    const char* help;
    // Both limits are inclusive and count positional arguments only, not options or their values.
    size_t min_args, max_args;
    int (*run)(const Options&);
};

// Parses the whole of text as a number and leaves out untouched on failure. Base 0 lets strtol
// read the prefix, so "0x10" gives 16 and "010" gives 8.
bool number(const char* text, long& out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long v = std::strtol(text, &end, 0);
    // Refuses overflow, trailing characters ("12ms" stops at 'm') and text without digits,
    // including the empty string, where end stays at text.
    if (errno || !end || *end || end == text)
        return false;
    out = v;
    return true;
}

// ---- A DDEML instance for the verb ------------------------------------------------------------

// Flushes standard output; a reader that has gone (EPIPE: piped into head) ends the verb in order,
// as a termination request does, so that the program leaves its desktop as it should.
bool flush_output()
{
    // ferror also catches a write that failed earlier inside printf or fwrite, when fflush itself
    // may have nothing left to write.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    if (errno == EPIPE) {
        s_output_closed = true;
        s_stop = true;
        // The verb's loop looks at s_stop only between pumps, so the loop is woken rather than
        // left to wait out its time slice.
        EventLoop::current().wake();
    }
    return false;
}

// The DDEML instance shared by the helpers and callbacks; 0 means there is none. DdeInitialize
// needs it to be 0 to open a new instance, and Client's destructor uninitializes only a non-zero
// one.
DWORD s_inst = 0;
// Counts every advise datum of the process, whatever its item, and is not reset. `advise --count`
// and the script's `wait` both compare against this total.
long s_advise_count = 0;
// `run` sets this to get "advdata TOPIC ITEM TEXT" lines; s_advise_plain, which `advise` sets,
// takes precedence and prints the text alone.
bool s_print_advdata = false;
bool s_advise_plain = false;
// Set when the partner ends the conversation. The waiting loops of `advise` and `wait` check it,
// because no more data can come.
bool s_server_gone = false;

// For a service on another machine (\\NODE\NAME): the last thing ssh (or the relay on the node)
// said about the link to NODE, made safe to print by DDEML; nothing when there is none.
std::string node_link_said(const std::string& service)
{
    // Zero-filled, so the result is an empty string if the query writes nothing.
    char buf[1024] = {};
    DdeQueryLinkText(service.c_str(), buf, sizeof buf);
    std::string text(buf);
    // A text of 1000 characters becomes its first 300 plus "...", which keeps the error message
    // readable on a terminal.
    if (text.size() > 300)
        text = text.substr(0, 300) + "...";
    return text;
}

// Gives the text behind a string handle, and an empty string for a null one. The buffer has ample
// room, as DDEML strings are limited to 255 characters.
std::string text_of(HSZ hsz)
{
    if (!hsz)
        return {};
    char buf[300] = {};
    DdeQueryString(s_inst, hsz, buf, sizeof buf, CP_WINANSI);
    return buf;
}

// Copies a data handle's bytes and cuts them at the first zero byte. The five bytes "ab", zero,
// "xx" give "ab"; data without a zero byte are kept whole. The handle is not freed here.
std::string data_text(HDDEDATA data)
{
    // With a null buffer DdeGetData copies nothing and returns the size, which the second call
    // then uses.
    DWORD size = DdeGetData(data, nullptr, 0, 0);
    std::string bytes(size, '\0');
    if (size)
        DdeGetData(data, bytes.data(), size, 0);
    if (auto nul = bytes.find('\0'); nul != std::string::npos)
        bytes.resize(nul);
    return bytes;
}

// Receives what DDEML sends a client, both from the event pump and while a synchronous transaction
// waits. It has no context argument, so it reports to the verbs through the s_ variables.
HDDEDATA CALLBACK ClientCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                 DWORD dwData1, DWORD dwData2)
{
    switch (wType) {
    case XTYP_ADVDATA: {
        // A link without data (a warm link) delivers a null handle; it is printed as empty text
        // and still counted.
        std::string text = hData ? data_text(hData) : std::string();
        // With neither flag set the datum is counted and acknowledged but not printed, which
        // do_advise uses while it ends its link.
        if (s_advise_plain)
            std::printf("%s\n", text.c_str());
        else if (s_print_advdata)
            std::printf("advdata %s %s %s\n", text_of(hsz1).c_str(), text_of(hsz2).c_str(), text.c_str());
        // Flushing each datum lets a reader on a pipe see it as it arrives, and lets a closed pipe
        // end the verb at the first datum after it.
        flush_output();
        ++s_advise_count;
        return (HDDEDATA)DDE_FACK;
    }
    case XTYP_DISCONNECT:
        s_server_gone = true;
        return 0;
    default:
        return 0;
    }
}

// Prints the error's name and returns 1, so callers can use it directly as an exit status. A 0,
// meaning DDEML left no reason, is shown as DMLERR_SYS_ERROR.
int fail(UINT error)
{
    std::fprintf(stderr, "dde: %s\n", error_name(error ? error : DMLERR_SYS_ERROR));
    return 1;
}

// Opens the instance and prints the error on failure. DdeInitialize returns its error directly,
// since without an instance there is nothing to ask DdeGetLastError about.
bool start(DWORD flags, PFNCALLBACK callback)
{
    UINT error = DdeInitialize(&s_inst, callback, flags, 0);
    if (error != DMLERR_NO_ERROR) {
        fail(error);
        return false;
    }
    return true;
}

// Builds the context for --codepage. Both callers pass it on only when the option was given, and a
// null pointer otherwise, because a server can tell "no context" from a context with the default
// code page.
CONVCONTEXT context_of(const Options& o)
{
    CONVCONTEXT cc {};
    cc.cb = sizeof cc;
    // The narrowing loses nothing: main accepts code pages from -32768 to 32767 only.
    cc.iCodePage = static_cast<SHORT>(o.codepage.value_or(CP_WINANSI));
    return cc;
}

// Owns the instance, the two string handles and the conversation of a client verb. A verb keeps it
// as a local, so each return after connect, failed or not, cleans up.
struct Client {
    HSZ service = 0, topic = 0;
    HCONV conv = 0;
    // Releases in reverse order of creation: the conversation and the strings belong to the
    // instance, so it goes last. Each step is guarded because connect may have stopped at any
    // point.
    ~Client()
    {
        if (conv)
            DdeDisconnect(conv);
        if (topic)
            DdeFreeStringHandle(s_inst, topic);
        if (service)
            DdeFreeStringHandle(s_inst, service);
        if (s_inst)
            DdeUninitialize(s_inst);
    }
    // Connects to SERVICE TOPIC; the error is printed on failure.
    bool connect(const Options& o, const std::string& svc, const std::string& top)
    {
        if (!start(APPCMD_CLIENTONLY, (PFNCALLBACK)ClientCallback))
            return false;
        // Must follow start, which fills s_inst, and precede DdeConnect, whose wait it limits.
        win16::ddeml::set_connect_wait(s_inst, o.timeout); // --timeout bounds the connect too
        service = DdeCreateStringHandle(s_inst, svc.c_str(), CP_WINANSI);
        topic = DdeCreateStringHandle(s_inst, top.c_str(), CP_WINANSI);
        if (!service || !topic) {
            fail(DdeGetLastError(s_inst));
            return false;
        }
        CONVCONTEXT cc = context_of(o);
        conv = DdeConnect(s_inst, service, topic, o.codepage ? &cc : nullptr);
        if (!conv) {
            // Read once and kept, because DdeGetLastError resets the instance's error.
            UINT error = DdeGetLastError(s_inst);
            // The link's text is looked up only when no server answered; for a service on this
            // machine it is normally empty and the shorter message is used.
            std::string link_said = error == DMLERR_NO_CONV_ESTABLISHED ? node_link_said(svc) : std::string();
            if (!link_said.empty())
                std::fprintf(stderr,
                             "dde: %s: no DDE server has the service \"%s\" (topic \"%s\"); is it running there, "
                             "and can the node be reached? The link said: %s\n",
                             error_name(error), svc.c_str(), top.c_str(), link_said.c_str());
            else if (error == DMLERR_NO_CONV_ESTABLISHED)
                std::fprintf(stderr, "dde: %s: no DDE server has the service \"%s\" (topic \"%s\"); is it running?\n",
                             error_name(error), svc.c_str(), top.c_str());
            else
                fail(error);
            return false;
        }
        return true;
    }
};

// One transaction; the result text as `dde run` prints it, and whether it succeeded.
struct Result {
    bool ok = false;
    UINT error = DMLERR_NO_ERROR;
    // On success the answer's text, "DDE_FACK" or "TRUE"; on failure the error's name. `run` can
    // print it either way.
    std::string text;
    // Filled by a request alone, with every byte received, including the terminating zero that
    // text leaves out.
    std::string bytes;
};

// Runs one synchronous transaction and gathers its outcome. A null data sends no data; otherwise
// the string goes out with its zero byte, so "abc" is sent as 4 bytes and an empty string as 1.
Result transact(const Options& o, HCONV conv, UINT type, const std::string& item, const std::string* data)
{
    Result result;
    // An empty item becomes a null handle, which is what an execute, having no item, must pass.
    HSZ hszItem = item.empty() ? 0 : DdeCreateStringHandle(s_inst, item.c_str(), CP_WINANSI);
    if (!item.empty() && !hszItem) {
        result.text = error_name(DdeGetLastError(s_inst));
        return result;
    }
    DWORD flags = 0;
    // Raised just around the wait, so the termination handler ends the process there instead of
    // setting a flag nobody would look at until the time-out.
    s_transacting = true;
    HDDEDATA answer = DdeClientTransaction(data ? (LPVOID)data->c_str() : nullptr,
                                           data ? (DWORD)data->size() + 1 : 0, conv, hszItem, o.format, type,
                                           o.timeout, &flags);
    s_transacting = false;
    // Taken before the string handle is freed, as a later DDEML call could change the error.
    UINT error = DdeGetLastError(s_inst);
    if (hszItem)
        DdeFreeStringHandle(s_inst, hszItem);
    if (!answer) {
        // A failure for which DDEML left no error counts as a refusal by the server.
        result.error = error ? error : DMLERR_NOTPROCESSED;
        result.text = error_name(result.error);
        return result;
    }
    result.ok = true;
    // Only a request's answer is a data handle, to be read and then freed by the client. For the
    // other types a non-zero answer is just a success value and must not be freed.
    if (type == XTYP_REQUEST) {
        DWORD size = DdeGetData(answer, nullptr, 0, 0);
        result.bytes.resize(size);
        if (size)
            DdeGetData(answer, result.bytes.data(), size, 0);
        DdeFreeDataHandle(answer);
        // Without a zero byte find returns npos, and substr then keeps everything.
        result.text = result.bytes.substr(0, result.bytes.find('\0'));
    } else if (type == XTYP_POKE || type == XTYP_EXECUTE) {
        result.text = "DDE_FACK";
    } else {
        result.text = "TRUE";
    }
    return result;
}

// ---- Verbs -------------------------------------------------------------------------------------

int do_request(const Options& o)
{
    Client client;
    // connect has already printed the reason, so the verb just returns its status.
    if (!client.connect(o, o.args[0], o.args[1]))
        return 1;
    Result r = transact(o, client.conv, XTYP_REQUEST, o.args[2], nullptr);
    // A refusal gets its own message naming the item and topic, since the conversation itself
    // worked; time-outs and other errors print the name alone.
    if (!r.ok && r.error == DMLERR_NOTPROCESSED) {
        std::fprintf(stderr, "dde: the server refused item '%s' on topic '%s' (%s)\n", o.args[2].c_str(),
                     o.args[1].c_str(), r.text.c_str());
        return 1;
    }
    if (!r.ok) {
        std::fprintf(stderr, "dde: %s\n", r.text.c_str());
        return 1;
    }
    // Text is printed as text: without the zero byte that ends it (and whatever follows that).
    const std::string& out = o.format == CF_TEXT && !o.raw ? r.text : r.bytes;
    // Written by length, not as a C string, because raw or non-text data may contain zero bytes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!flush_output() && !s_output_closed) {
        std::fprintf(stderr, "dde: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int do_poke(const Options& o)
{
    Client client;
    if (!client.connect(o, o.args[0], o.args[1]))
        return 1;
    // The pointer is non-null even for an empty TEXT, so that case pokes a single zero byte rather
    // than no data.
    Result r = transact(o, client.conv, XTYP_POKE, o.args[2], &o.args[3]);
    if (!r.ok) {
        std::fprintf(stderr, "dde: %s\n", r.text.c_str());
        return 1;
    }
    return 0;
}

int do_execute(const Options& o)
{
    Client client;
    if (!client.connect(o, o.args[0], o.args[1]))
        return 1;
    // The command travels as the data, and the item stays empty.
    Result r = transact(o, client.conv, XTYP_EXECUTE, "", &o.args[2]);
    if (!r.ok) {
        std::fprintf(stderr, "dde: %s\n", r.text.c_str());
        return 1;
    }
    return 0;
}

// SIGTERM, SIGINT and SIGHUP end a long-running verb as its own end does (exit status 0). The
// request reaches us in the event pump, on this thread; inside a transaction's wait the program
// ends there, its exit functions leaving the desktop.
void catch_signals()
{
    win16::catch_termination_signals();
    win16::set_termination_handler([](int) {
        s_stop = true;
        // std::exit does not unwind the stack, so Client's destructor does not run on this path;
        // outside a transaction the verb's loop sees s_stop and returns normally.
        if (s_transacting) {
            std::fflush(stdout);
            std::exit(0);
        }
    });
}

int do_advise(const Options& o)
{
    Client client;
    if (!client.connect(o, o.args[0], o.args[1]))
        return 1;
    catch_signals();
    // Set before the link starts, because the first datum may arrive while the ADVSTART
    // transaction is still waiting.
    s_advise_plain = true;
    Result r = transact(o, client.conv, XTYP_ADVSTART, o.args[2], nullptr);
    if (!r.ok) {
        std::fprintf(stderr, "dde: %s\n", r.text.c_str());
        return 1;
    }
    // Fractions of a second are kept by converting to the clock's own duration. Without --seconds
    // there is no deadline and the loop runs until another condition ends it.
    auto deadline = o.seconds ? std::optional(EventLoop::Clock::now() +
                                              std::chrono::duration_cast<EventLoop::Clock::duration>(
                                                  std::chrono::duration<double>(*o.seconds)))
                              : std::nullopt;
    // The callback changes s_advise_count and s_server_gone from inside pump, so the conditions
    // are checked again after each one.
    while (!s_stop && !s_server_gone && (!o.count || s_advise_count < *o.count)) {
        auto slice = std::chrono::milliseconds(500);
        if (deadline) {
            auto now = EventLoop::Clock::now();
            if (now >= *deadline)
                break;
            // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning with a wait
            // of 0. With 1200 ms left the slice stays 500; with 120.3 ms left it is 121.
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        EventLoop::current().pump(EventLoop::Mode::WaitForEvents, slice);
    }
    // Checked before ADVSTOP, as a conversation that has ended has no link left to stop.
    if (s_server_gone) {
        std::fprintf(stderr, "dde: the server ended the conversation\n");
        return 1;
    }
    // Data that arrive during the ADVSTOP transaction are no longer printed, so they do not add
    // lines after the wait has ended. The transaction's result is ignored: the verb has done its
    // work.
    s_advise_plain = false;
    transact(o, client.conv, XTYP_ADVSTOP, o.args[2], nullptr);
    return 0;
}

// Opens a conversation with each matching server, lists them and closes them again. It holds its
// own handles rather than a Client, as it has a list instead of one conversation.
int do_wildconnect(const Options& o)
{
    if (!start(APPCMD_CLIENTONLY, (PFNCALLBACK)ClientCallback))
        return 1;
    // A null handle is DDEML's wildcard. An omitted and an empty argument both give it, so
    // `wildconnect "" TOPIC` asks any service for one topic.
    HSZ service = o.args.size() > 0 && !o.args[0].empty() ? DdeCreateStringHandle(s_inst, o.args[0].c_str(), CP_WINANSI) : 0;
    HSZ topic = o.args.size() > 1 && !o.args[1].empty() ? DdeCreateStringHandle(s_inst, o.args[1].c_str(), CP_WINANSI) : 0;
    CONVCONTEXT cc = context_of(o);
    HCONVLIST list = DdeConnectList(s_inst, service, topic, 0, o.codepage ? &cc : nullptr);
    int status = 0;
    if (!list) {
        status = fail(DdeGetLastError(s_inst));
    } else {
        // A null handle asks for the list's first conversation, each handle returned asks for the
        // one after it, and null ends the walk.
        for (HCONV conv = DdeQueryNextServer(list, 0); conv; conv = DdeQueryNextServer(list, conv)) {
            CONVINFO info {};
            // DDEML requires the structure's size to be filled in before the call.
            info.cb = sizeof info;
            if (DdeQueryConvInfo(conv, QID_SYNC, &info))
                std::printf("%s\t%s\n", text_of(info.hszSvcPartner).c_str(), text_of(info.hszTopic).c_str());
        }
        // Ends all conversations of the list together, so none is disconnected in the loop.
        DdeDisconnectList(list);
    }
    if (topic)
        DdeFreeStringHandle(s_inst, topic);
    if (service)
        DdeFreeStringHandle(s_inst, service);
    DdeUninitialize(s_inst);
    // Cleared because the instance is gone and a non-zero value means a live one.
    s_inst = 0;
    return status;
}

// `dde run`: one line of the script.
bool run_line(const Options& o, HCONV conv, const std::string& line)
{
    // Splits at the first space only. "poke Price 42 USD" gives the command "poke" and the rest
    // "Price 42 USD", which poke splits again into the item "Price" and the text "42 USD".
    std::string command = line.substr(0, line.find(' '));
    std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : std::string();
    auto emit = [](const Result& r) {
        std::printf("%s\n", r.text.c_str());
        flush_output();
        return r.ok;
    };
    if (command == "request")
        return emit(transact(o, conv, XTYP_REQUEST, rest, nullptr));
    if (command == "poke") {
        std::string item = rest.substr(0, rest.find(' '));
        // `poke ITEM` without a text pokes an empty string, that is, its zero byte.
        std::string text = rest.size() > item.size() ? rest.substr(item.size() + 1) : std::string();
        return emit(transact(o, conv, XTYP_POKE, item, &text));
    }
    if (command == "execute")
        return emit(transact(o, conv, XTYP_EXECUTE, "", &rest));
    if (command == "advstart")
        return emit(transact(o, conv, XTYP_ADVSTART, rest, nullptr));
    if (command == "advstop")
        return emit(transact(o, conv, XTYP_ADVSTOP, rest, nullptr));
    if (command == "wait") {
        long want = 0;
        double seconds = 0;
        char extra;
        // The final %c is there to catch leftovers: "3 2.5" converts two values and passes, while
        // "3 2.5 x" converts three and is refused, as is "3" with one.
        if (std::sscanf(rest.c_str(), "%ld %lf %c", &want, &seconds, &extra) != 2 || want < 0 || seconds < 0) {
            std::printf("DMLERR_INVALIDPARAMETER\n");
            flush_output();
            return false;
        }
        auto deadline = EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
        // A partner that has gone sends nothing more: the wait ends with it, as `advise` does.
        while (s_advise_count < want && !s_stop && !s_server_gone) {
            // Time is checked before each pump, so `wait N 0` reports the present count without
            // waiting.
            auto now = EventLoop::Clock::now();
            if (now >= deadline)
                break;
            EventLoop::current().pump(EventLoop::Mode::WaitForEvents,
                                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        if (s_stop)
            return true; // ended by a termination request: not the wait's failure
        // The number is the total since the conversation began. If 2 data have already arrived,
        // `wait 3 5` waits for one more and prints 3; if none comes within 5 seconds it prints 2
        // and fails.
        std::printf("%ld\n", s_advise_count);
        flush_output();
        if (s_advise_count < want && s_server_gone)
            std::fprintf(stderr, "dde: the server ended the conversation\n");
        return s_advise_count >= want;
    }
    // An unknown command gets a result line too, so output lines still match the script's
    // commands.
    std::printf("DMLERR_INVALIDPARAMETER\n");
    flush_output();
    return false;
}

// Reads the script through a notifier on standard input, so that advise data are handled while no
// line is available. The notifier fills buffer, handle_lines takes whole lines from it, and
// run_line performs each on the one conversation.
int do_run(const Options& o)
{
    Client client;
    if (!client.connect(o, o.args[0], o.args[1]))
        return 1;
    catch_signals();
    s_print_advdata = true;
    auto& loop = EventLoop::current();
    // The notifier reads until nothing is left; with a blocking descriptor the last read would
    // stall the event loop, and advise data with it.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    // May hold the start of a line whose rest has not arrived; it stays here until a newline or
    // the end of input.
    std::string buffer;
    bool eof = false, all_ok = true, busy = false;
    EventLoop::Id notifier = 0;
    auto handle_lines = [&] {
        // run_line pumps events itself, so this could be entered again while a line is running;
        // the running call's loop will take whatever was added.
        if (busy)
            return;
        busy = true;
        // With its events off, pending input cannot wake the pumps inside a transaction or a
        // `wait` again and again.
        loop.set_notifier_events(notifier, 0); // one line at a time, in order
        size_t nl;
        // A last line without a newline is run only once eof is set; before that it may be
        // incomplete. With "a\nb" in buffer, "a" runs now and "b" waits.
        while (!s_stop && ((nl = buffer.find('\n')) != std::string::npos || (eof && !buffer.empty()))) {
            std::string line = nl == std::string::npos ? buffer : buffer.substr(0, nl);
            buffer.erase(0, nl == std::string::npos ? buffer.size() : nl + 1);
            // Accepts scripts with CRLF line ends.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line[0] == '#')
                continue;
            // run_line stands first so that it is called even after an earlier failure; the other
            // way round, && would skip every later line.
            all_ok = run_line(o, client.conv, line) && all_ok;
        }
        // Input is watched again only if more can come: after the end of input the descriptor
        // would keep reporting as ready.
        if (!eof && !s_stop)
            loop.set_notifier_events(notifier, POLLIN);
        busy = false;
    };
    notifier = loop.add_notifier(0, POLLIN, [&](short) {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            // EAGAIN means that the input is drained for now, and EINTR leaves the rest to the
            // next notification. Any other error is treated as the end of the script.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                eof = true;
            break;
        }
        handle_lines();
    });
    while (!eof && !s_stop)
        loop.pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(500));
    // Runs anything still in buffer at the end of input; it does nothing if the notifier already
    // ran it all or a stop was requested.
    handle_lines();
    // The notifier's function refers to local variables, so it must be gone before they are.
    loop.remove_notifier(notifier);
    // Stopped by a signal or a reader that went: the script ends there, in order.
    return all_ok || s_stop ? 0 : 1;
}

// ---- `dde serve` -------------------------------------------------------------------------------

struct Server {
    HSZ service = 0, topic = 0;
    UINT format = CF_TEXT;
    // When set, a client must connect with a context of exactly this code page; one without a
    // context is refused too.
    std::optional<int> codepage;
    long delay = 0;
    // Keying by handle relies on DDEML giving equal strings the same handle, so the handle in a
    // transaction finds its item directly. do_serve keeps the handles alive until it ends.
    std::map<HSZ, std::string> items; // by the item's string handle
    UINT error = 0;                   // what DDEML reported in an XTYP_ERROR that stopped it
};
// Global because ServerCallback gets no pointer of its own; do_serve fills it before the service
// is registered.
Server s_server;

// Prints one event line and flushes it, so a program reading the pipe can follow the server as it
// runs. format may use up to two %s; printf ignores arguments it does not use.
void say(const char* format, const std::string& a = {}, const std::string& b = {})
{
    std::printf(format, a.c_str(), b.c_str());
    std::printf("\n");
    flush_output();
}

// Makes a new handle holding the text and its zero byte. Created without HDATA_APPOWNED, it passes
// to DDEML when the callback returns it, so nothing here frees it.
HDDEDATA text_data(const std::string& text, HSZ item)
{
    return DdeCreateDataHandle(s_inst, (LPVOID)text.c_str(), (DWORD)text.size() + 1, 0, item, s_server.format, 0);
}

// Answers clients from s_server. hsz1 is the topic; hsz2 is the item, or the service in the
// connect transactions, where the item lookup simply goes unused.
HDDEDATA CALLBACK ServerCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                 DWORD dwData1, DWORD dwData2)
{
    bool our_topic = hsz1 && DdeCmpStringHandles(hsz1, s_server.topic) == 0;
    auto item = s_server.items.find(hsz2);
    // --delay: a slow server, for time-outs and for peers that die while a client waits.
    if (s_server.delay > 0 && (wType == XTYP_REQUEST || wType == XTYP_POKE || wType == XTYP_EXECUTE ||
                               wType == XTYP_ADVSTART))
        usleep(static_cast<useconds_t>(s_server.delay) * 1000);
    switch (wType) {
    case XTYP_CONNECT: {
        auto* cc = (CONVCONTEXT*)(uintptr_t)dwData1;
        // The service name is not compared here: with APPCMD_FILTERINITS, DDEML passes on connects
        // for registered names only.
        bool ok = our_topic && (!s_server.codepage || (cc && cc->iCodePage == *s_server.codepage));
        // Gives "connect T codepage 1252" for a client with that context and "connect T no
        // context" for one without.
        say(cc ? "connect %s codepage %s" : "connect %s%s", text_of(hsz1),
            cc ? std::to_string(cc->iCodePage) : std::string(" no context"));
        return (HDDEDATA)(ok ? TRUE : FALSE);
    }
    case XTYP_WILDCONNECT: {
        // A null handle is a wildcard and matches; a named topic or service must be ours.
        if ((hsz1 && !our_topic) || (hsz2 && DdeCmpStringHandles(hsz2, s_server.service) != 0))
            return 0;
        // The second, zero pair marks the end of the list for DDEML.
        HSZPAIR pairs[2] = {{s_server.service, s_server.topic}, {0, 0}};
        return DdeCreateDataHandle(s_inst, pairs, sizeof pairs, 0, 0, wFmt, 0);
    }
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
        // Returning 0 tells a requesting client that the item was not processed. An advise
        // request, raised by DdePostAdvise, takes the same path and so sends the item's current
        // text.
        if (!our_topic || wFmt != s_server.format || item == s_server.items.end())
            return 0;
        return text_data(item->second, hsz2);
    case XTYP_POKE: {
        if (!our_topic || wFmt != s_server.format || item == s_server.items.end())
            return (HDDEDATA)DDE_FNOTPROCESSED;
        std::string text = data_text(hData);
        // Stored before DdePostAdvise, whose XTYP_ADVREQ reads the text back from the map; the
        // other order would advise the old value.
        item->second = text;
        say("poke %s %s", text_of(hsz2), text);
        DdePostAdvise(s_inst, s_server.topic, hsz2);
        return (HDDEDATA)DDE_FACK;
    }
    case XTYP_EXECUTE:
        if (!our_topic)
            return (HDDEDATA)DDE_FNOTPROCESSED;
        say("execute %s", data_text(hData));
        return (HDDEDATA)DDE_FACK;
    case XTYP_ADVSTART:
        if (!our_topic || wFmt != s_server.format || item == s_server.items.end())
            return (HDDEDATA)FALSE;
        say("advstart %s", text_of(hsz2));
        return (HDDEDATA)TRUE;
    case XTYP_ADVSTOP:
        say("advstop %s", text_of(hsz2));
        return 0;
    case XTYP_DISCONNECT:
        say("disconnect");
        return 0;
    case XTYP_ERROR:
        // DDEML lost what the service stands on (its desktop, its memory): stop, and say why.
        s_server.error = LOWORD(dwData1) ? LOWORD(dwData1) : DMLERR_SYS_ERROR;
        // Ends do_serve's loop, which then reports s_server.error and exits with 1.
        s_stop = true;
        return 0;
    default:
        return 0;
    }
}

int do_serve(const Options& o)
{
    catch_signals();
    s_server.format = o.format;
    s_server.codepage = o.codepage;
    s_server.delay = o.delay;
    // The server has no use for notices of other services coming and going, so it has DDEML skip
    // them.
    DWORD flags = APPCMD_FILTERINITS | CBF_SKIP_REGISTRATIONS | CBF_SKIP_UNREGISTRATIONS;
    if (o.no_execute)
        flags |= CBF_FAIL_EXECUTES;
    // Comes after s_server's settings are in place, since the callback may read them from here on.
    if (!start(flags, (PFNCALLBACK)ServerCallback))
        return 1;
    s_server.service = DdeCreateStringHandle(s_inst, o.args[0].c_str(), CP_WINANSI);
    s_server.topic = DdeCreateStringHandle(s_inst, o.args[1].c_str(), CP_WINANSI);
    int status = 0;
    for (size_t i = 2; i < o.args.size() && status == 0; ++i) {
        auto eq = o.args[i].find('=');
        // The first '=' splits, so "A=b=c" is the item "A" with the text "b=c", and "A=" is an
        // item with empty text. "=x" has no item name and is refused.
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "dde serve: not ITEM=TEXT: %s\n", o.args[i].c_str());
            status = 2;
            break;
        }
        HSZ hsz = DdeCreateStringHandle(s_inst, o.args[i].substr(0, eq).c_str(), CP_WINANSI);
        if (!hsz)
            status = fail(DdeGetLastError(s_inst));
        else
            s_server.items[hsz] = o.args[i].substr(eq + 1);
    }
    if (status == 0 && (!s_server.service || !s_server.topic))
        status = fail(DdeGetLastError(s_inst));
    // Registered last, when the topic and all items exist, so the first client already finds them.
    if (status == 0 && !DdeNameService(s_inst, s_server.service, 0, DNS_REGISTER))
        status = fail(DdeGetLastError(s_inst));
    if (status == 0) {
        say("ready");
        while (!s_stop)
            EventLoop::current().pump(EventLoop::Mode::WaitForEvents, std::chrono::milliseconds(1000));
        // A null name withdraws every service name of the instance.
        DdeNameService(s_inst, 0, 0, DNS_UNREGISTER);
        if (s_server.error) {
            std::fprintf(stderr, "dde serve: stopped serving '%s': DDEML reported %s\n", o.args[0].c_str(),
                         error_name(s_server.error));
            status = 1;
        }
    }
    // Reached after failures as well, so whatever was created up to that point is released before
    // the instance goes.
    for (auto& [hsz, text] : s_server.items)
        DdeFreeStringHandle(s_inst, hsz);
    if (s_server.topic)
        DdeFreeStringHandle(s_inst, s_server.topic);
    if (s_server.service)
        DdeFreeStringHandle(s_inst, s_server.service);
    DdeUninitialize(s_inst);
    return status;
}

// --if-running: whether the desktop server of the prefix answers, found without making the
// prefix or its runtime directory; when it does, no desktop server is started for the rest of
// the run either (one on its way out stays gone). For shell completion, which must never start one.
bool desktop_running()
{
    const char* prefix = std::getenv("WIN16_PREFIX");
    const char* home = std::getenv("HOME");
    // An empty WIN16_PREFIX counts as unset, and the root is then .win16 under HOME.
    std::filesystem::path root = prefix && *prefix ? std::filesystem::path(prefix)
                                                   : std::filesystem::path(home ? home : "") / ".win16";
    int fd = win16::ddeml::try_connect(win16::Prefix::runtime_dir_for(root) / "desktop.sock");
    if (fd < 0)
        return false;
    ::close(fd);
    setenv("WIN16_DESKTOP", "/nonexistent/win16desk", 1);
    return true;
}

// ---- Dispatch ----------------------------------------------------------------------------------

const char* const kCommonOptions =
    "  --format N     clipboard format of the transactions (default 1, CF_TEXT)\n"
    "  --timeout MS   time-out of each transaction in milliseconds (default 5000)\n"
    "  --codepage N   connect with a CONVCONTEXT of this code page (default: no context)\n"
    "  --if-running   only if the desktop server already runs (else exit 1 at once); never start it\n";

// The order here is the order of the usage text. `monitor` has no row because main hands it to
// run_monitor before the table is searched.
const Verb kVerbs[] = {
    {"request", "dde request [options] [--raw] SERVICE TOPIC ITEM",
     "Requests ITEM and writes the answer to standard output: a CF_TEXT answer's text without\n"
     "its terminating zero byte; with --raw, or in another format, the bytes exactly as received.\n"
     "An item the server refuses is named on standard error with the DMLERR code after it.\n",
     3, 3, do_request},
    {"poke", "dde poke [options] SERVICE TOPIC ITEM TEXT", "Pokes TEXT and its zero byte to ITEM.\n", 4, 4, do_poke},
    {"execute", "dde execute [options] SERVICE TOPIC COMMAND", "Sends COMMAND (and its zero byte) as an execute.\n",
     3, 3, do_execute},
    {"advise", "dde advise [options] [--count N] [--seconds S] SERVICE TOPIC ITEM",
     "Starts a hot link on ITEM and prints each datum's text on a line of its own, until N data\n"
     "have arrived, S seconds have passed or it is stopped (SIGINT, SIGTERM, SIGHUP: exit 0).\n",
     3, 3, do_advise},
    {"wildconnect", "dde wildconnect [options] [SERVICE] [TOPIC]",
     "Connects to every server offering SERVICE and TOPIC (omitted or empty: any) and prints one\n"
     "line per conversation: the service, a tab, the topic.\n",
     0, 2, do_wildconnect},
    {"run", "dde run [options] SERVICE TOPIC",
     "Holds one conversation for a script read from standard input, one command a line:\n"
     "  request ITEM | poke ITEM TEXT | execute COMMAND | advstart ITEM | advstop ITEM\n"
     "  wait N SECONDS   until N advise data have arrived in all, the time is up or the\n"
     "                   server has ended the conversation\n"
     "Prints one result line per command: the data as text, DDE_FACK, TRUE, the number of\n"
     "advise data so far (wait) or the DMLERR name, and 'advdata TOPIC ITEM TEXT' for each\n"
     "datum as it arrives. Exits 1 when a command failed; SIGINT, SIGTERM and SIGHUP end the\n"
     "script where it is, with exit status 0.\n",
     2, 2, do_run},
    {"serve", "dde serve [options] [--delay MS] [--no-execute] SERVICE TOPIC ITEM=TEXT...",
     "Serves SERVICE with one TOPIC and the given items: answers requests with the texts,\n"
     "acknowledges pokes of the items (and advises each poked text to the item's links) and\n"
     "executes. Prints 'ready' once registered, then a line for each connect, poke, execute,\n"
     "advise start and stop and disconnect. --codepage N refuses clients whose context has\n"
     "another code page; --delay MS holds each request, poke, execute and advise start\n"
     "that long; --no-execute refuses executes. Runs until SIGINT, SIGTERM or SIGHUP (exit 0).\n",
     2, 1000, do_serve},
};

void print_usage(FILE* to)
{
    std::fprintf(to, "usage: dde VERB [options] ARGS...   (dde VERB --help for each)\n");
    for (const Verb& verb : kVerbs)
        std::fprintf(to, "  %s\n", verb.usage);
    std::fprintf(to, "  dde monitor [--json] [--service NAME] [--type TYPE] [--count N] [--seconds S]\n");
    std::fprintf(to, "  dde --version\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Only in front of the verb: after it, "--version" may be an item's text.
    if (auto status = win16::cli::answer_standard_options(argc < 2 ? argc : 2, argv, "dde", nullptr))
        return *status;
    // Asking for help prints to standard output and exits with 0; giving no verb is a usage error,
    // on standard error with status 2.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        print_usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // A closed standard output is seen as EPIPE where it is written, not as a signal that
    // would end the program before it leaves its desktop.
    std::signal(SIGPIPE, SIG_IGN);
    // Shifting by one makes "monitor" the callee's argv[0] and leaves its options unparsed here.
    if (!std::strcmp(argv[1], "monitor"))
        return run_monitor(argc - 1, argv + 1);
    const Verb* verb = nullptr;
    for (const Verb& each : kVerbs)
        if (!std::strcmp(argv[1], each.name))
            verb = &each;
    if (!verb) {
        std::fprintf(stderr, "dde: unknown verb '%s'\n", argv[1]);
        print_usage(stderr);
        return 2;
    }
    Options o;
    auto bad = [&](const char* why) {
        std::fprintf(stderr, "dde %s: %s\nusage: %s\n", verb->name, why, verb->usage);
        return 2;
    };
    // Options and positional arguments may be mixed. An option with a value takes the next
    // argument by ++i, which is not reached when there is none.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        long v = 0;
        bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s\n%s\noptions:\n%s", verb->usage, verb->help, kCommonOptions);
            return 0;
        } else if (arg == "--") {
            // Everything after "--" is positional, which is how a TEXT that itself begins with two
            // dashes can be given.
            for (++i; i < argc; ++i)
                o.args.push_back(argv[i]);
        } else if (arg == "--format") {
            if (!has_value || !number(argv[++i], v) || v < 0 || v > 0xFFFF)
                return bad("--format needs a number from 0 to 65535");
            o.format = static_cast<UINT>(v);
        } else if (arg == "--timeout") {
            if (!has_value || !number(argv[++i], v) || v < 0)
                return bad("--timeout needs a number of milliseconds");
            o.timeout = static_cast<DWORD>(v);
        } else if (arg == "--codepage") {
            if (!has_value || !number(argv[++i], v) || v < -32768 || v > 32767)
                return bad("--codepage needs a number");
            o.codepage = static_cast<int>(v);
        } else if (arg == "--count" && verb->run == do_advise) {
            // The value check applies to `advise` alone; for another verb the comparison fails and
            // --count ends up as an unknown option.
            if (!has_value || !number(argv[++i], v) || v < 1)
                return bad("--count needs a positive number");
            o.count = v;
        } else if (arg == "--seconds" && verb->run == do_advise) {
            char* end = nullptr;
            // Without a value end stays null, which the next check refuses along with trailing
            // characters and negative numbers.
            double s = has_value ? std::strtod(argv[++i], &end) : -1;
            if (!end || *end || s < 0)
                return bad("--seconds needs a number of seconds");
            o.seconds = s;
        } else if (arg == "--delay" && verb->run == do_serve) {
            if (!has_value || !number(argv[++i], v) || v < 0)
                return bad("--delay needs a number of milliseconds");
            o.delay = v;
        } else if (arg == "--no-execute" && verb->run == do_serve) {
            o.no_execute = true;
        } else if (arg == "--if-running") {
            o.if_running = true;
        } else if (arg == "--raw" && verb->run == do_request) {
            o.raw = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            // Only two dashes mark an option here, so "-5" is kept as a positional argument, such
            // as a text to poke.
            return bad(("unknown option " + arg).c_str());
        } else {
            o.args.push_back(arg);
        }
    }
    if (o.args.size() < verb->min_args || o.args.size() > verb->max_args)
        return bad("wrong number of arguments");
    // Asked before the verb runs, because its first DDEML call could start the desktop server.
    if (o.if_running && !desktop_running())
        return 1;
    return verb->run(o);
}

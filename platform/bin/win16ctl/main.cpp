// win16ctl: drives the windows, dialogs and message boxes of the programs of a desktop through
// their automation sockets. Output is JSON on standard output; a target that does not exist is
// an error on standard error and exit code 1.
#include "Automation.h"

#include "win16/core/Prefix.h"
#include "win16/cli/StandardOptions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace win16::user;

namespace {

// The usage text follows "win16ctl " wherever it is printed: in the full list, in a verb's help
// and after a wrong argument count.
struct Verb {
    const char* name;
    const char* usage;
    const char* help;
};

// Main looks the verb up here before anything else, so a new verb needs an entry. It also needs
// its argument count in main unless it takes exactly one.
const Verb kVerbs[] = {
    {"list", "list", "One JSON object per line for each top-level window, dialog and message box of the\n"
                     "desktop: hwnd, pid, kind (window, dialog, msgbox), class, title; a box also has\n"
                     "text, icon and buttons."},
    {"dump", "dump HWND", "The window and its controls as one JSON object: id, class, text, style, enabled,\n"
                          "visible, checked, focus, and a list box's items and selection; a window's menu."},
    {"command", "command HWND ID", "Picks the menu or accelerator command ID of the window, as a person would."},
    {"key", "key HWND KEY...", "Types keys into the window where its focus is. A KEY is a key name (tab, enter,\n"
                               "esc, space, backspace, delete, home, end, up, down, left, right, pgup, pgdn,\n"
                               "f1..f12) or a letter, with ctrl+, shift+ or alt+ in front (ctrl+f, shift+tab);\n"
                               "anything else is typed as text (text:WORD types WORD even if it names a key)."},
    {"set", "set HWND ID TEXT", "Types TEXT into the edit field ID of the window in place of its text, as a person\n"
                                "would: the field's length limit applies."},
    {"click", "click HWND ID|LABEL", "Presses the button (or ticks the check box) with that id or label."},
    {"select", "select HWND ID INDEX [--double]", "Picks item INDEX (from 0) of list box ID; --double double-clicks it."},
    {"answer", "answer HWND BUTTON", "Answers a message box with its button BUTTON (OK, Cancel, ...)."},
    {"wait", "wait [--timeout S] KIND TITLE", "Waits until a window of KIND (window, dialog, msgbox) titled TITLE (any\n"
                                              "case; * for any title) appears and prints its hwnd. The default time-out\n"
                                              "is 10 seconds; running out of it is exit code 1."},
    {"screenshot", "screenshot HWND FILE.png", "Writes what the window shows as a PNG image (the x11 backend draws pixels; the\n"
                                               "others have none to give)."},
    {"close", "close HWND", "Closes the window as its system menu would (a dialog takes it as Cancel; a box\n"
                            "answers Cancel, or OK when it has none)."},
};

// The stream decides the exit code: 0 when help was asked for on stdout, 2 for a mistake reported
// on stderr.
int usage(FILE* to)
{
    std::fprintf(to, "usage: win16ctl VERB [ARGS]   (win16ctl VERB --help for one verb)\n\n");
    for (const auto& v : kVerbs)
        std::fprintf(to, "  win16ctl %s\n", v.usage);
    std::fprintf(to, "  win16ctl --version\n");
    std::fprintf(to, "\nThe desktop is the one of WIN16_PREFIX (default ~/.win16).\n");
    return to == stdout ? 0 : 2;
}

// Returns the exit code 1 so that callers can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "win16ctl: %s\n", message.c_str());
    return 1;
}

std::optional<HWND> parse_hwnd(const std::string& text) { return parse_window_handle(text); }

std::string hex(HWND h) { return window_handle_text(h); }

// A program that does not answer, or answers with an error, is left out rather than failing the
// whole list. The wait verb calls this again and again and relies on that while programs start and
// end.
std::vector<std::string> list_all()
{
    std::vector<std::string> lines;
    for (pid_t pid : automation_peers())
        if (auto r = automation_request(pid, {"list"}); r && r->ok)
            lines.insert(lines.end(), r->lines.begin(), r->lines.end());
    return lines;
}

// Sends a request about a window to the program that holds it and prints the answer.
int window_request(const std::vector<std::string>& fields)
{
    // Element 0 is the verb and element 1 the window handle; main's count check has made sure that
    // both are there.
    auto hwnd = parse_hwnd(fields[1]);
    if (!hwnd)
        return fail("not a window handle: " + fields[1]);
    auto pid = window_owner(*hwnd);
    if (!pid)
        return fail("no window " + hex(*hwnd));
    auto reply = automation_request(*pid, fields);
    // No reply at all and a reply that says no are told apart: the first is reported here, the
    // second with the program's own error text.
    if (!reply)
        return fail("the program holding window " + hex(*hwnd) + " does not answer");
    if (!reply->ok)
        return fail(reply->error);
    // A verb that only acts returns no lines, and this keeps the output JSON in that case too.
    if (reply->lines.empty())
        std::printf("{\"ok\":true}\n");
    for (const auto& line : reply->lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

// Collects six bits per character and hands out a byte whenever eight are there. For "TWFu", T is
// 19 and W is 22, so v is 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, the
// letter M, and 4 bits wait for the next character.
std::vector<unsigned char> from_base64(const std::string& text)
{
    std::vector<unsigned char> out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Padding and line breaks are passed over. In "TQ==" the first two characters give M, and
        // the 4 bits left over are dropped.
        if (d < 0)
            continue;
        // Bits already handed out are never cleared; they move up and fall off the unsigned value,
        // and the mask below keeps them out of the byte.
        v = (v << 6) | unsigned(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((v >> bits) & 0xFF));
        }
    }
    return out;
}

// Asks the window's program for its picture and writes it here, so that the file is made by
// the person's own command in the person's own directory.
int screenshot(const std::string& window, const std::string& file)
{
    auto hwnd = parse_hwnd(window);
    if (!hwnd)
        return fail("not a window handle: " + window);
    auto pid = window_owner(*hwnd);
    if (!pid)
        return fail("no window " + hex(*hwnd));
    auto reply = automation_request(*pid, {"screenshot", std::to_string(*hwnd)}, 10000);
    if (!reply)
        return fail("the program holding window " + hex(*hwnd) + " does not answer");
    if (!reply->ok)
        return fail("screenshot: " + reply->error);
    // The picture comes as base64 in the first line of the reply. The file is opened only after a
    // good reply, so a refused request leaves an existing file as it was.
    std::vector<unsigned char> png = from_base64(reply->lines.empty() ? "" : reply->lines[0]);
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        return fail(file + ": " + std::strerror(errno));
    bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    // The close comes first in the condition so that it also happens after a short write. It is
    // checked because buffered data may fail to reach the disk only then.
    if (std::fclose(out) != 0 || !written)
        return fail(file + ": " + std::strerror(errno));
    return 0;
}

// Comparing the lengths first keeps "Note" from matching "Notes".
bool equal_nocase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Only in front of the verb: after it, "--version" may be text to type.
    if (auto status = win16::cli::answer_standard_options(argc < 2 ? argc : 2, argv, "win16ctl", nullptr))
        return *status;
    if (argc < 2)
        return usage(stderr);
    // The words for help are taken before the table is searched, as they are not verbs in it.
    std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help")
        return usage(stdout);
    const Verb* found = nullptr;
    for (const auto& v : kVerbs)
        if (verb == v.name)
            found = &v;
    if (!found) {
        std::fprintf(stderr, "win16ctl: unknown verb %s\n", verb.c_str());
        return usage(stderr);
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Help is looked for at any place after the verb and before arguments are counted, so "set
    // --help" works without the three that set needs.
    for (const auto& a : args)
        if (a == "--help" || a == "-h") {
            std::printf("usage: win16ctl %s\n\n%s\n", found->usage, found->help);
            return 0;
        }
    // A wrong call exits with 2, while fail's 1 is for a request that was understood but could not
    // be carried out.
    auto wrong = [&] {
        std::fprintf(stderr, "usage: win16ctl %s\n", found->usage);
        return 2;
    };

    try {
        if (verb == "list") {
            if (!args.empty())
                return wrong();
            // A desktop with no windows prints nothing and still counts as success.
            for (const auto& line : list_all())
                std::printf("%s\n", line.c_str());
            return 0;
        }
        if (verb == "wait") {
            double timeout = 10;
            if (args.size() >= 2 && args[0] == "--timeout") {
                char* end = nullptr;
                timeout = std::strtod(args[1].c_str(), &end);
                // The number must reach to the end of the argument: "2.5" is taken, "5s" stops at
                // the s and is refused.
                if (*end || timeout < 0)
                    return wrong();
                // With the option removed, KIND and TITLE are at 0 and 1 whether it was given or
                // not.
                args.erase(args.begin(), args.begin() + 2);
            }
            if (args.size() != 2)
                return wrong();
            const std::string& kind = args[0];
            const std::string& title = args[1];
            if (kind != "window" && kind != "dialog" && kind != "msgbox")
                return fail("no kind " + kind + " (window, dialog or msgbox)");
            // Seconds become whole milliseconds, 2.5 giving 2500, and the steady clock keeps a
            // change of the system time from moving the deadline.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(timeout * 1000));
            for (;;) {
                // The windows are looked at before the deadline is tested, so a time-out of 0
                // still makes one full pass.
                for (const auto& line : list_all()) {
                    auto k = json_member(line, "kind");
                    auto t = json_member(line, "title");
                    if (k && *k == kind && t && (title == "*" || equal_nocase(*t, title))) {
                        // Parsed and written again so that the printed handle has the same form as
                        // in the error messages; a line without a usable hwnd prints 0.
                        auto h = parse_hwnd(json_member(line, "hwnd").value_or("0"));
                        std::printf("%s\n", h ? hex(*h).c_str() : "0");
                        return 0;
                    }
                }
                if (std::chrono::steady_clock::now() >= deadline)
                    return fail("no " + kind + " \"" + title + "\" appeared");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }

        // Kept apart from the other window verbs because its reply is decoded into a file instead
        // of being printed.
        if (verb == "screenshot") {
            if (args.size() != 2)
                return wrong();
            return screenshot(args[0], args[1]);
        }

        // One argument, the window, is the rule for dump and close. The key verb needs the window
        // and at least one KEY and has no upper limit; select takes three, or four with --double.
        size_t want_min = 1, want_max = 1;
        if (verb == "command" || verb == "click" || verb == "answer")
            want_min = want_max = 2;
        else if (verb == "set")
            want_min = want_max = 3;
        else if (verb == "key")
            want_min = 2, want_max = size_t(-1);
        else if (verb == "select")
            want_min = 3, want_max = 4;
        if (args.size() < want_min || args.size() > want_max)
            return wrong();
        // The verb goes in front, so args[n] becomes fields[n + 1].
        std::vector<std::string> fields{verb};
        fields.insert(fields.end(), args.begin(), args.end());
        if (verb == "select" && args.size() == 4) {
            if (args[3] != "--double")
                return wrong();
            // The fourth argument is sent as a plain word: "select H 5 0 --double" goes out as
            // select, H, 5, 0, double.
            fields[4] = "double";
        }
        return window_request(fields);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

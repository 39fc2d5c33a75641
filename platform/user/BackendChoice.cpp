// Which user interface a program gets: the one WIN16_UI names, else a window on the display it
// was started on, the terminal it runs in, its boxes printed, or none (headless).
#include "Backend.h"
#include "Window.h"

#include "win16/resource/Program.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace win16::user {

namespace {

// WIN16_UI in lower case ("" when not set); any other value than the four ends the program,
// since running on without a way to reach it would leave a person waiting on nothing.
std::string ui_setting()
{
    const char* env = std::getenv("WIN16_UI");
    std::string ui = env ? env : "";
    for (char& c : ui)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ui.empty() || ui == "tty" || ui == "console" || ui == "headless" || ui == "x11")
        return ui;
    std::fprintf(stderr, "%s: WIN16_UI=%s is not a user interface; use tty, console, headless or x11\n",
                 program_name().c_str(), env);
    std::fflush(stderr);
    std::exit(2);
}

// Checked as the program starts, before it does anything a person would wait for.
[[maybe_unused]] const bool g_ui_checked = (win16::on_program_start([] { ui_setting(); }), true);

bool display_named()
{
    const char* d = std::getenv("DISPLAY");
    return d && *d && x11_built();
}

} // namespace

std::string program_name()
{
    const auto& args = win16::program_arguments();
    std::string name = args.empty() ? "win16" : args[0];
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

Backend& State::backend()
{
    if (!m_backend) {
        std::string ui = ui_setting();
        bool terminal = ::isatty(0) && ::isatty(1);
        if (ui == "tty")
            m_backend = make_tty_backend();
        else if (ui == "console")
            m_backend = make_console_backend();
        else if (ui == "x11") {
            // Asked for by name, X11 is what the person wants to see: without it the program
            // would run on invisibly. Why it cannot be had is said already.
            m_backend = make_x11_backend();
            if (!m_backend) {
                std::fflush(stderr);
                std::exit(1);
            }
        } else if (ui.empty()) {
            // A windowed program gets a window on the desktop it was started on, or failing
            // that the terminal; a program that only shows boxes prints them on the terminal
            // it runs in, or shows them on the display when it has none.
            if (m_made_window && display_named())
                m_backend = make_x11_backend();
            if (!m_backend && m_made_window && terminal)
                m_backend = make_tty_backend();
            if (!m_backend && !m_made_window && !terminal && display_named())
                m_backend = make_x11_backend();
            if (!m_backend && !m_made_window)
                m_backend = make_console_backend();
            if (!m_backend)
                std::fprintf(stderr, "%s: no terminal and no display: running headless; "
                                     "its windows are reached with win16ctl list\n", program_name().c_str());
        }
        if (!m_backend)
            m_backend = make_headless_backend();
    }
    return *m_backend;
}

Metrics metrics()
{
    Backend* b = State::get().chosen_backend();
    return b ? b->metrics() : Metrics{};
}

} // namespace win16::user

// The console backend, for programs that only show message boxes: a box is printed on standard
// output and answered by a line on standard input (a button's name or its first letter; an
// empty line takes the default button). At the end of the input every box takes Cancel, or OK
// when it has no Cancel.
#include "Backend.h"

#include "win16/core/EventLoop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace win16::user {

namespace {

std::string trim_lower(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    std::string t = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    std::transform(t.begin(), t.end(), t.begin(), ::tolower);
    return t;
}

class ConsoleBackend final : public Backend {
public:
    ~ConsoleBackend() override
    {
        if (m_notifier)
            EventLoop::current().remove_notifier(m_notifier);
    }

    const char* name() const override { return "console"; }

    void box_opened(Window& w) override
    {
        print(w);
        m_boxes.push_back(w.hwnd);
        if (!m_eof && !m_notifier)
            m_notifier = EventLoop::current().add_notifier(0, POLLIN, [this](short) { read_input(); });
        // An answer typed ahead, or the end of input, is taken when the loop next runs.
        EventLoop::current().defer([this] { take_answers(); });
    }

    void box_closed(Window& w) override { std::erase(m_boxes, w.hwnd); }

private:
    void print(Window& w)
    {
        const auto& box = *w.box;
        std::string out = "---- ";
        if (*icon_glyph(box.style))
            out += std::string(icon_glyph(box.style)) + " ";
        out += ansi_to_utf8(w.text) + " ----\n";
        std::string text = box.text;
        std::string clean;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                clean += text[i];
        out += ansi_to_utf8(clean);
        if (clean.empty() || clean.back() != '\n')
            out += "\n";
        for (size_t i = 0; i < box.buttons.size(); ++i) {
            out += i ? "  " : "";
            out += int(i) == box.default_button ? "<" : "[";
            out += button_label(box.buttons[i]);
            out += int(i) == box.default_button ? ">" : "]";
        }
        out += "\n";
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    void read_input()
    {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) {
            m_pending.append(buf, size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_eof = true;
            EventLoop::current().remove_notifier(m_notifier);
            m_notifier = 0;
        }
        take_answers();
    }

    void take_answers()
    {
        auto& s = State::get();
        while (!m_boxes.empty()) {
            HWND top = m_boxes.back();
            Window* w = s.window(top);
            if (!w || !w->box || w->box->answer) {
                m_boxes.pop_back();
                continue;
            }
            const auto& buttons = w->box->buttons;
            size_t nl = m_pending.find('\n');
            if (nl == std::string::npos) {
                if (!m_eof)
                    return;
                if (!m_pending.empty()) {
                    nl = m_pending.size(); // a last line without its line feed
                    m_pending += '\n';
                } else {
                    // End of input: Cancel, or OK for a box without Cancel.
                    answer_box(top, std::count(buttons.begin(), buttons.end(), IDCANCEL) ? IDCANCEL : buttons.front());
                    m_boxes.pop_back();
                    continue;
                }
            }
            std::string line = trim_lower(m_pending.substr(0, nl));
            m_pending.erase(0, nl + 1);
            int chosen = 0;
            if (line.empty())
                chosen = buttons[size_t(w->box->default_button)];
            for (int id : buttons) {
                std::string label = trim_lower(button_label(id));
                if (!chosen && (line == label || (line.size() == 1 && line[0] == label[0])))
                    chosen = id;
            }
            if (!chosen) {
                std::fputs("? ", stdout);
                for (size_t i = 0; i < buttons.size(); ++i)
                    std::printf("%s%s", i ? ", " : "", button_label(buttons[i]));
                std::fputs("\n", stdout);
                std::fflush(stdout);
                continue;
            }
            answer_box(top, chosen);
            m_boxes.pop_back();
        }
    }

    std::vector<HWND> m_boxes;
    std::string m_pending;
    bool m_eof = false;
    uint64_t m_notifier = 0;
};

} // namespace

std::unique_ptr<Backend> make_console_backend() { return std::make_unique<ConsoleBackend>(); }

} // namespace win16::user

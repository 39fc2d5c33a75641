// How windows and boxes reach a person: the one narrow interface behind which the tty, console
// and headless backends sit. USER calls it; a backend turns what a person does into queue
// messages (or a box's answer) and never calls program code itself.
#pragma once

#include "Window.h"

#include <memory>
#include <string>
#include <vector>

namespace win16::user {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Something visible changed; a drawing backend redraws at its next chance.
    virtual void changed() {}
    // A message box opened or closed (its window holds a MessageBoxState).
    virtual void box_opened(Window&) {}
    virtual void box_closed(Window&) {}
    // The space a top-level window gets, in pixels, when the backend decides sizes (tty).
    virtual std::optional<RECT> screen() const { return std::nullopt; }
    // Whether an overlapped window takes the whole screen (a terminal), or its own size.
    virtual bool windows_fill_screen() const { return screen().has_value(); }
    virtual void beep() {}
    // The sizes windows are laid out with (character cells on a terminal, the font's pixels
    // on a display).
    virtual Metrics metrics() const { return {}; }
    // How many leading characters of `text` fit on one line of multi-line edit `edit`, where the
    // backend draws in a proportional font; -1 when the field's columns tell.
    virtual int line_fit(const Window& edit, const std::string& text) const { return -1; }
    // Whether boxes that headless programs of the desktop show come up here too.
    virtual bool shows_peer_boxes() const { return false; }
    // What window `hwnd` shows, as a PNG image; an error text (empty when done).
    virtual std::string screenshot(HWND, std::vector<unsigned char>*)
    {
        return std::string("the ") + name() + " backend draws no pixels to take a picture of (WIN16_UI=x11 does)";
    }
};

std::unique_ptr<Backend> make_headless_backend();
std::unique_ptr<Backend> make_console_backend();
std::unique_ptr<Backend> make_tty_backend(); // null when the terminal cannot be used
std::unique_ptr<Backend> make_x11_backend(); // null when the display cannot be opened (or is not built)
// Whether this build has the X11 backend.
bool x11_built();

// Answers a box as if its button `id` had been pressed.
void answer_box(HWND hwnd, int id);
// Answers a box nobody will see with its default button, and says so on standard error (with
// the box's text and `why`).
void answer_unseen_box(HWND hwnd, const char* why);
// Whether a headless program's boxes wait for automation to answer them (WIN16_HEADLESS_BOXES=wait)
// rather than take their default button at once.
bool headless_boxes_wait();
// The label of a box button ("OK", "Cancel", ...).
const char* button_label(int id);
// The glyph of a box icon for text backends.
const char* icon_glyph(UINT style);
const char* icon_name(UINT style);

// A text cut into lines of at most `width` characters, at its line breaks and between words;
// tabs stop every 8 columns of a line.
std::vector<std::string> wrap_text(const std::string& text, int width);
// The lines of a multi-line edit field.
std::vector<std::string> edit_lines(const Window& w);

// Windows-1252 to UTF-8, for display.
std::string ansi_to_utf8(const std::string& text);
// UTF-8 (what a terminal or a command line types) to Windows-1252; characters it lacks become '?'.
std::string utf8_to_ansi(const std::string& text);

} // namespace win16::user

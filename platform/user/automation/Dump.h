// The dump format: a window, its controls and its menu as one line of JSON.
#pragma once

#include "../Window.h"

#include <string>

namespace win16::user::automation {

// A top-level window's summary, as "list" shows it; the object is left open for more members.
std::string top_json(Window& w);
// A control and the controls inside it.
std::string control_json(Window& c);
// A top-level window with its style, layout, menu and controls.
std::string dump_json(Window& w);

} // namespace win16::user::automation

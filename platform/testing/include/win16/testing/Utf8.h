// UTF-8, the text of terminals, command lines and win16ctl's output, for the tests to build.
#pragma once

#include <string>

namespace win16::testing {

// Appends the UTF-8 form of the code point `cp` (up to U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

} // namespace win16::testing

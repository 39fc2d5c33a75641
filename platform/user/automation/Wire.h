// The request line's fields and the reply's first line.
#pragma once

#include <string>
#include <vector>

namespace win16::user::automation {

// A request line into its fields, each unescaped.
std::vector<std::string> split_fields(const std::string& line);
std::string reply_ok(const std::string& payload = {});
std::string reply_err(const std::string& text);

} // namespace win16::user::automation

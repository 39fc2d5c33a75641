// The command language of Program Manager's DDE executes: one or more commands, each in square
// brackets, "[Name(arg,arg,...)]" or "[Name]", with blanks allowed between and around the parts.
// An argument is either plain text (up to the next comma or closing parenthesis, blanks around it
// dropped) or a text in double quotes, which may hold commas and parentheses and writes a double
// quote as two. A string that does not follow these rules is refused as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win16::progman {

struct ExecuteCommand {
    std::string name;              // as written; commands are matched without regard to case
    std::vector<std::string> args; // "[Name()]" has one empty argument, "[Name]" none
};

// The commands of one execute, in order; nothing when the text is malformed or holds no command.
std::optional<std::vector<ExecuteCommand>> parse_execute(std::string_view text);

} // namespace win16::progman

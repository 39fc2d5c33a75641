// Program Manager's execute commands, as a DDE client may send any bytes at all.
#include "ExecuteCommand.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto commands = win16::progman::parse_execute(text);
    if (commands) {
        // What was parsed came out of the text: no command is empty of a name, and no part is
        // longer than the text itself.
        if (commands->empty())
            std::abort();
        for (const auto& command : *commands) {
            if (command.name.empty() || command.name.size() > size)
                std::abort();
            for (const auto& arg : command.args)
                if (arg.size() > size)
                    std::abort();
        }
    }
    return 0;
}

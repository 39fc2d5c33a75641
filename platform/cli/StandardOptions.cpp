#include "win16/cli/StandardOptions.h"

#include <cstdio>
#include <cstring>

namespace win16::cli {

namespace {

// What stdout failed with (a closed pipe, a full disk) is the caller's to see in the exit code.
int finish()
{
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace

void print_version(const char* name)
{
    std::printf("%s %s\n", name, build_version());
}

std::optional<int> answer_standard_options(int argc, char** argv, const char* name, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--"))
            break;
        if (!std::strcmp(arg, "--version")) {
            print_version(name);
            return finish();
        }
        if (usage && (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h") || !std::strcmp(arg, "/?"))) {
            std::fputs(usage, stdout);
            return finish();
        }
    }
    return std::nullopt;
}

} // namespace win16::cli

// wsprintf with any format: the first byte picks the buffer size of the bounded form, the rest is
// the format. Every conversion gets a pointer to a text as its argument (a number conversion reads
// the low bits of it), so a format may hold as many conversions as arguments are passed.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr int kArgs = 12;
const char kText[] = "Ferret";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int room = data[0];
    std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    format = format.c_str(); // up to the first zero byte, as the call sees it
    size_t percents = 0;
    for (char c : format)
        percents += c == '%';
    if (percents > kArgs)
        return 0;
    const char* a = kText;
    // The unbounded form writes at most 1024 bytes, the zero included.
    char full[1024 + 64];
    std::memset(full, 0x5A, sizeof full);
    int n = wsprintf(full, format.c_str(), a, a, a, a, a, a, a, a, a, a, a, a);
    if (n < 0 || n > 1023 || full[n] != '\0' || static_cast<int>(std::strlen(full)) != n || full[1024] != 0x5A)
        std::abort();
    // The bounded form never passes its size and keeps to a prefix of the full result.
    std::string bounded(static_cast<size_t>(room) + 16, '\x5A');
    int m = wsprintfn(bounded.data(), room, format.c_str(), a, a, a, a, a, a, a, a, a, a, a, a);
    if (room > 0) {
        if (m < 0 || m >= room || bounded[static_cast<size_t>(m)] != '\0' || std::memcmp(bounded.data(), full, m) != 0)
            std::abort();
    }
    for (size_t i = static_cast<size_t>(room); i < bounded.size(); ++i)
        if (bounded[i] != '\x5A')
            std::abort();
    return 0;
}

// The resource script parser with any script: a syntax error is a std::runtime_error naming its
// line, never a crash. The files a script names are all the same small icon.
#include "win16/resource/Resources.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// A .ico of one 1x1 32-bit image.
std::vector<uint8_t> tiny_icon()
{
    std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0,                    // header, one image
                                1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0}; // its entry
    std::vector<uint8_t> dib(48, 0);
    dib[0] = 40;                  // BITMAPINFOHEADER
    dib[4] = 1;                   // width
    dib[8] = 2;                   // height, image and mask
    dib[12] = 1;                  // planes
    dib[14] = 32;                 // bits per pixel
    ico.insert(ico.end(), dib.begin(), dib.end());
    return ico;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> icon = tiny_icon();
    std::string script(reinterpret_cast<const char*>(data), size);
    try {
        auto module = win16::res::ResourceModule::parse(
            script, [](const std::string&, const std::string&) { return icon; });
        if (!module)
            return 0;
        for (WORD id = 0; id < 64; ++id)
            (void)module->string(id);
    } catch (const std::runtime_error&) {
    }
    return 0;
}

// A build without the X11 libraries: the x11 backend is not there to choose.
#include "../Backend.h"

#include <cstdio>

namespace win16::user {

bool x11_built() { return false; }

std::unique_ptr<Backend> make_x11_backend()
{
    std::fprintf(stderr, "%s: this build has no X11 support (WIN16_UI=x11)\n", program_name().c_str());
    return nullptr;
}

} // namespace win16::user

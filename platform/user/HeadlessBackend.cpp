// The headless backend: nothing is drawn; the program is driven through automation alone.
#include "Backend.h"

namespace win16::user {

namespace {

class HeadlessBackend final : public Backend {
public:
    const char* name() const override { return "headless"; }
};

} // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

} // namespace win16::user

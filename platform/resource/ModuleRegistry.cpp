// The resource modules of this process, by instance handle.
#include "win16/resource/Resources.h"

#include <cstdio>

namespace win16::res {

// The program's instance handle. A Windows program sees one instance, its own; any fixed nonzero
// value serves, and this one is no LDT selector the global heap could hand out.
static constexpr HINSTANCE kProgramInstance = 0x1000;

static std::map<HINSTANCE, std::unique_ptr<ResourceModule>>& modules()
{
    static std::map<HINSTANCE, std::unique_ptr<ResourceModule>> map;
    return map;
}

HINSTANCE program_instance() { return kProgramInstance; }

const ResourceModule* module_for(HINSTANCE instance)
{
    auto& map = modules();
    auto it = map.find(instance);
    return it == map.end() ? nullptr : it->second.get();
}

void register_module(HINSTANCE instance, std::unique_ptr<ResourceModule> module)
{
    modules()[instance] = std::move(module);
}

void register_program_resources(const char* script, size_t length, std::map<std::string, std::vector<uint8_t>> files)
{
    // The build parsed this same script, so a failure here means a damaged program: say so and
    // go on without resources rather than die before main.
    try {
        register_module(kProgramInstance, ResourceModule::parse(std::string(script, length), files));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "resources: %s\n", e.what());
    }
}

} // namespace win16::res

/*
 * Finds a module's resources by number or by name. ResourceName::from turns the caller's pointer
 * into one of the two, and find walks a list in order and returns the first match, or null. The
 * pointers it returns lead into the module's own lists, so they must not outlive the module.
 */
#include "win16/resource/Resources.h"

#include <cctype>
#include <cstdint>

namespace win16::res {

static bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

ResourceName ResourceName::from(LPCSTR name_or_id)
{
    // A pointer whose value fits in 16 bits is itself the number and must not be read as text;
    // null becomes id 0.
    if (IS_INTRESOURCE(name_or_id))
        return id(static_cast<WORD>(reinterpret_cast<uintptr_t>(name_or_id)));
    std::string text(name_or_id);
    if (text.size() > 1 && text[0] == '#') {
        uint32_t value = 0;
        size_t i = 1;
        // Stopping once the value passes 0xFFFF keeps it within 32 bits. "#12" becomes id 12,
        // while "#", "#12a" and "#65536" stay names.
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 0xFFFF; ++i)
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (i == text.size() && value <= 0xFFFF)
            return id(static_cast<WORD>(value));
    }
    return name(std::move(text));
}

bool ResourceName::operator==(const ResourceName& other) const
{
    // A number never equals a text, so the std::get calls below always find the same kind on both
    // sides.
    if (value.index() != other.value.index())
        return false;
    if (is_id())
        return std::get<WORD>(value) == std::get<WORD>(other.value);
    return equal_ignoring_case(std::get<std::string>(value), std::get<std::string>(other.value));
}

std::string ResourceName::to_string() const
{
    if (is_id())
        return "#" + std::to_string(std::get<WORD>(value));
    return std::get<std::string>(value);
}

template <typename T>
static const T* find(const std::vector<std::pair<ResourceName, T>>& list, const ResourceName& name)
{
    for (const auto& [n, value] : list)
        if (n == name)
            return &value;
    return nullptr;
}

std::optional<std::string> ResourceModule::string(WORD id) const
{
    auto it = m_strings.find(id);
    if (it == m_strings.end())
        return std::nullopt;
    return it->second;
}

const Menu* ResourceModule::menu(const ResourceName& name) const { return find(m_menus, name); }
const AcceleratorTable* ResourceModule::accelerators(const ResourceName& name) const { return find(m_accelerators, name); }
const DialogTemplate* ResourceModule::dialog(const ResourceName& name) const { return find(m_dialogs, name); }
const Icon* ResourceModule::icon(const ResourceName& name) const { return find(m_icons, name); }

} // namespace win16::res

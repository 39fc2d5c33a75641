/*
 * Gives each name one handle and counts who uses it. One map leads from the folded name to the
 * handle, the other from the handle to the text and the references of each owner, and both must
 * change together. An entry lives until its last owner lets go; then the name may get a different
 * handle. Nothing here locks.
 */
#include "StringTable.h"

#include "win16/ddeml/Wire.h"

namespace win16::ddeml {

// Bytes outside A to Z stay as they are, whatever the locale.
std::string fold_case(const std::string& text)
{
    std::string folded = text;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

StringTable& StringTable::the()
{
    static StringTable table;
    return table;
}

HSZ StringTable::add(DWORD owner, const std::string& text)
{
    if (text.empty() || text.size() > kMaxName)
        return 0;
    std::string key = fold_case(text);
    HSZ hsz;
    if (auto it = m_by_name.find(key); it != m_by_name.end()) {
        hsz = it->second;
    } else {
        // Skips handles still in use. A counter that wraps to 0 restarts at 0xC001, so 0 can keep
        // meaning failure.
        do {
            hsz = m_next++;
            if (m_next == 0)
                m_next = 0xC001;
        } while (m_entries.count(hsz));
        m_by_name.emplace(key, hsz);
        // The first spelling is kept.
        m_entries[hsz].text = text;
    }
    ++m_entries[hsz].refs[owner];
    return hsz;
}

bool StringTable::keep(DWORD owner, HSZ hsz)
{
    auto it = m_entries.find(hsz);
    if (it == m_entries.end())
        return false;
    ++it->second.refs[owner];
    return true;
}

bool StringTable::release(DWORD owner, HSZ hsz)
{
    auto it = m_entries.find(hsz);
    if (it == m_entries.end())
        return false;
    auto ref = it->second.refs.find(owner);
    if (ref == it->second.refs.end())
        return false;
    if (--ref->second == 0)
        it->second.refs.erase(ref);
    forget_if_unused(it);
    return true;
}

void StringTable::release_all(DWORD owner)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Taken first, because forgetting the entry invalidates its iterator.
        auto next = std::next(it);
        if (it->second.refs.erase(owner))
            forget_if_unused(it);
        it = next;
    }
}

void StringTable::forget_if_unused(std::map<HSZ, Entry>::iterator it)
{
    if (!it->second.refs.empty())
        return;
    // Needs the entry's text, so it precedes the erase.
    m_by_name.erase(fold_case(it->second.text));
    m_entries.erase(it);
}

const std::string* StringTable::text(HSZ hsz) const
{
    auto it = m_entries.find(hsz);
    return it == m_entries.end() ? nullptr : &it->second.text;
}

} // namespace win16::ddeml

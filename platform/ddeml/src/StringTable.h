// The string handles of the process: one handle per name, whatever the capitals it is written
// in, shared by every instance (so DdeCmpStringHandles needs none). Each instance counts its own
// references; owner 0 is DDEML itself (the names of conversations and of callback arguments).
#pragma once

#include <windows.h>
#include <ddeml.h>

#include <map>
#include <string>

namespace win16::ddeml {

class StringTable final {
public:
    static StringTable& the();

    // A reference for `owner` to the handle of `text` (made if new); 0 for an empty or too long text.
    HSZ add(DWORD owner, const std::string& text);
    // One more reference for `owner` to an existing handle.
    bool keep(DWORD owner, HSZ hsz);
    // Drops one of `owner`'s references; false when it holds none.
    bool release(DWORD owner, HSZ hsz);
    // Drops every reference `owner` holds.
    void release_all(DWORD owner);
    const std::string* text(HSZ hsz) const;
    bool valid(HSZ hsz) const { return m_entries.count(hsz) != 0; }

private:
    struct Entry {
        std::string text;
        std::map<DWORD, unsigned> refs;
    };
    void forget_if_unused(std::map<HSZ, Entry>::iterator it);
    std::map<std::string, HSZ> m_by_name; // keyed by the name in small letters
    std::map<HSZ, Entry> m_entries;
    HSZ m_next = 0xC001;
};

// The ASCII capitals folded to small letters, as names compare.
std::string fold_case(const std::string& text);

} // namespace win16::ddeml

/*
 * Keeps one slot per directory spelling, so a listing is found by string alone, without touching
 * the host. begin and end count the searches running on a slot; find serves it until kGrace after
 * that count reaches zero.
 */
#include "PassTable.h"

#include "DosFileSystem.h"
#include "Drives.h"

#include <mutex>

namespace win16::dos {

std::optional<std::string> PassTable::key_of(std::string_view path, int current_drive, std::string& last)
{
    if (path.size() > kMaxDosPath)
        return std::nullopt;
    int drive = current_drive;
    if (path.size() >= 2 && path[1] == ':') {
        drive = drive_index(path[0]);
        path.remove_prefix(2);
    }
    if (drive < 0)
        return std::nullopt;
    size_t cut = path.find_last_of("\\/");
    std::string_view dir = cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut + 1);
    last.assign(cut == std::string_view::npos ? path : path.substr(cut + 1));
    if (last.empty())
        return std::nullopt;
    std::string key{static_cast<char>('A' + drive), ':'};
    for (char c : dir)
        key += c == '/' ? '\\' : c;
    return key;
}

void PassTable::begin(const std::string& key, std::shared_ptr<const PassDirectory> dir)
{
    std::unique_lock lock(m_mutex);
    Clock::time_point now = Clock::now();
    // Searches long ended make room; a table of a few dozen directories at most.
    for (auto it = m_slots.begin(); it != m_slots.end();)
        it = it->second.running == 0 && now - it->second.ended > kGrace ? m_slots.erase(it) : std::next(it);
    Slot& slot = m_slots[key];
    // An overlapping search replaces the listing but shares the count, so the first to end leaves
    // the slot running.
    slot.dir = std::move(dir);
    ++slot.running;
}

void PassTable::end(const std::string& key)
{
    std::unique_lock lock(m_mutex);
    auto it = m_slots.find(key);
    // clear() may have dropped the slot while its search still ran.
    if (it == m_slots.end() || it->second.running == 0)
        return;
    if (--it->second.running == 0)
        it->second.ended = Clock::now();
}

std::shared_ptr<const PassDirectory> PassTable::find(const std::string& key) const
{
    std::shared_lock lock(m_mutex);
    auto it = m_slots.find(key);
    if (it == m_slots.end())
        return nullptr;
    // Only begin erases expired slots, so age is tested here too.
    if (it->second.running == 0 && Clock::now() - it->second.ended > kGrace)
        return nullptr;
    return it->second.dir;
}

void PassTable::clear()
{
    std::unique_lock lock(m_mutex);
    m_slots.clear();
}

} // namespace win16::dos

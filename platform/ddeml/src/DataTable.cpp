/*
 * Issues numeric handles for data objects and keeps each object in one process-wide map under its
 * handle until it is removed singly or along with its instance.
 */
#include "DataTable.h"

namespace win16::ddeml {

DataTable& DataTable::the()
{
    static DataTable table;
    return table;
}

HDDEDATA DataTable::add(DataObject object)
{
    HDDEDATA handle;
    do {
        handle = m_next++;
        // Zero is passed over when the counter wraps, and the loop skips handles still in use.
        if (m_next == 0)
            m_next = 0x00100001;
    } while (m_objects.count(handle));
    m_objects.emplace(handle, std::move(object));
    return handle;
}

DataObject* DataTable::find(HDDEDATA handle)
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : &it->second;
}

bool DataTable::remove(HDDEDATA handle) { return m_objects.erase(handle) != 0; }

void DataTable::remove_all(DWORD instance)
{
    std::erase_if(m_objects, [instance](const auto& entry) { return entry.second.instance == instance; });
}

} // namespace win16::ddeml

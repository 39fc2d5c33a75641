// An instance's life (DdeInitialize to DdeUninitialize), the process's registry of instances and
// conversations, and the program's callback with the data handles lent to it.
#include "Instance.h"

#include "DataTable.h"
#include "StringTable.h"

#include <unistd.h>

namespace win16::ddeml {

Registry& Registry::the()
{
    // Never destroyed: its channels belong to the thread's event loop, which is gone by the time
    // static objects are destroyed. At exit the kernel closes the channels and peers see the end.
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<Instance> Registry::instance(DWORD id)
{
    auto it = instances.find(id);
    return it == instances.end() ? nullptr : it->second;
}

std::shared_ptr<Conversation> Registry::conversation(HCONV handle)
{
    auto it = conversations.find(handle);
    return it == conversations.end() ? nullptr : it->second;
}

// Conversations and conversation lists draw from one number sequence, and both maps are checked,
// so a handle in use names one or the other but not both. Zero is skipped on wrap-around.
DWORD Registry::new_handle()
{
    DWORD handle;
    do {
        handle = next_handle++;
        if (next_handle == 0)
            next_handle = 0x00010001;
    } while (conversations.count(handle) || lists.count(handle));
    return handle;
}

Instance::Instance(DWORD id, PFNCALLBACK callback, DWORD flags)
    : m_id(id)
    , m_callback(callback)
    , m_flags(flags)
    , m_loop(&EventLoop::current())
{
}

// Also cleans up an instance that create gave up on, which never went through uninitialize. The
// close handler is dropped first so that closing the channel does not call back into an object
// being destroyed.
Instance::~Instance()
{
    if (m_rejoin_timer)
        m_loop->remove_timer(m_rejoin_timer);
    close_doors();
    if (m_desk) {
        m_desk->on_close = nullptr;
        m_desk->close();
    }
}

UINT Instance::create(PFNCALLBACK callback, DWORD flags, DWORD& id)
{
    if (!callback)
        return DMLERR_INVALIDPARAMETER;
    if ((flags & APPCLASS_MASK) != APPCLASS_STANDARD && (flags & APPCLASS_MASK) != APPCLASS_MONITOR)
        return DMLERR_DLL_USAGE;
    auto& registry = Registry::the();
    // The number is used up even if joining the desktop fails; the registry and the caller's id
    // are touched only after success.
    DWORD new_id = registry.next_instance++;
    std::shared_ptr<Instance> instance(new Instance(new_id, callback, flags));
    if (!instance->open_desktop())
        return DMLERR_SYS_ERROR;
    registry.instances[new_id] = instance;
    id = new_id;
    return DMLERR_NO_ERROR;
}

// A null callback keeps the present one, so a caller can change the filters alone.
void Instance::reconfigure(PFNCALLBACK callback, DWORD flags)
{
    if (callback)
        m_callback = callback;
    // The application class and commands stay as they were; the filters change.
    m_flags = (m_flags & (APPCLASS_MASK | APPCMD_MASK)) | (flags & ~(APPCLASS_MASK | APPCMD_MASK));
}

void Instance::uninitialize()
{
    if (!m_alive)
        return;
    // Cleared before anything is torn down: call then returns 0 without reaching the program, and
    // a second uninitialize returns at once.
    m_alive = false;
    // Holds the object until this method returns, since erasing the registry entry at the end may
    // drop the last other reference.
    auto self = shared_from_this();
    auto& registry = Registry::the();
    // Collected first, so that disconnect may change the registry's map without upsetting the loop
    // over it.
    std::vector<std::shared_ptr<Conversation>> mine;
    for (auto& [handle, conv] : registry.conversations)
        if (conv->instance == m_id)
            mine.push_back(conv);
    for (auto& conv : mine)
        disconnect(conv);
    // A list goes only when none of its conversations is registered any more, which includes an
    // empty list. With one conversation ended and another still open, it stays.
    std::erase_if(registry.lists, [&](const auto& entry) {
        for (HCONV conv : entry.second)
            if (registry.conversations.count(conv))
                return false;
        return true;
    });
    close_doors();
    if (m_rejoin_timer) {
        m_loop->remove_timer(m_rejoin_timer);
        m_rejoin_timer = 0;
    }
    if (m_desk) {
        m_desk->on_close = nullptr;
        m_desk->close();
    }
    DataTable::the().remove_all(m_id);
    StringTable::the().release_all(m_id);
    registry.instances.erase(m_id);
}

// Tells whether the instance's flags keep a transaction type from the program. Types not named
// here, such as XTYP_ADVDATA, XTYP_XACT_COMPLETE and XTYP_ERROR, get through whatever the flags
// say.
bool Instance::filtered(UINT type) const
{
    switch (type) {
    case XTYP_CONNECT_CONFIRM:
        return m_flags & CBF_SKIP_CONNECT_CONFIRMS;
    case XTYP_REGISTER:
        return m_flags & CBF_SKIP_REGISTRATIONS;
    case XTYP_UNREGISTER:
        return m_flags & CBF_SKIP_UNREGISTRATIONS;
    case XTYP_DISCONNECT:
        return m_flags & CBF_SKIP_DISCONNECTS;
    case XTYP_CONNECT:
    case XTYP_WILDCONNECT:
        return m_flags & CBF_FAIL_CONNECTIONS;
    case XTYP_REQUEST:
        return m_flags & CBF_FAIL_REQUESTS;
    case XTYP_POKE:
        return m_flags & CBF_FAIL_POKES;
    case XTYP_EXECUTE:
        return m_flags & CBF_FAIL_EXECUTES;
    case XTYP_ADVSTART:
    case XTYP_ADVSTOP:
        return m_flags & CBF_FAIL_ADVISES;
    default:
        return false;
    }
}

HDDEDATA Instance::call(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD data1,
                        DWORD data2)
{
    if (!m_alive || !m_callback || filtered(type))
        return 0;
    // The program may uninitialize this instance from inside its callback, which takes it out of
    // the registry; this reference keeps the members used below valid.
    auto self = shared_from_this();
    ++m_callback_depth;
    HDDEDATA result = m_callback(type, format, conv, hsz1, hsz2, data, data1, data2);
    --m_callback_depth;
    if (monitored(MF_CALLBACKS))
        report_callback(type, format, conv, hsz1, hsz2, data, data1, data2, result);
    if (result == CBR_BLOCK) {
        // Only transactions that can wait may be blocked; for the others it means nothing.
        bool blockable = type == XTYP_REQUEST || type == XTYP_POKE || type == XTYP_EXECUTE || type == XTYP_ADVSTART ||
                         type == XTYP_ADVDATA || type == XTYP_XACT_COMPLETE;
        // The caller gets 0 for a block, the same as for a plain refusal, so this flag is what
        // tells them apart. A CBR_BLOCK from XTYP_CONNECT, for instance, leaves it false and
        // counts as a refusal.
        m_blocked_by_callback = blockable;
        result = 0;
    }
    return result;
}

// The table keeps its own copy of the bytes under the new handle, so the caller's string need not
// outlive the callback. The entry stays until settle, or the end of the instance, removes it.
HDDEDATA Instance::lend(const std::string& bytes, UINT format, HSZ item)
{
    DataObject object;
    object.instance = m_id;
    object.bytes = bytes;
    object.format = format;
    object.item = item;
    object.lent = true;
    return DataTable::the().add(std::move(object));
}

// Does nothing for a handle the table does not know, so settling one that has already been freed
// is harmless. Objects marked app_owned stay until they are removed elsewhere.
void Instance::settle(HDDEDATA handle)
{
    if (DataObject* object = DataTable::the().find(handle); object && !object->app_owned)
        DataTable::the().remove(handle);
}

// The bytes of a handle given to DDEML, which then frees it (unless the program keeps it).
bool Instance::take_bytes(HDDEDATA handle, std::string& out)
{
    DataObject* object = DataTable::the().find(handle);
    if (!object)
        return false;
    // Copied before settling, because settle may destroy the object this pointer refers to.
    out = object->bytes;
    settle(handle);
    return true;
}

} // namespace win16::ddeml

// DdeNameService: the service names an instance registers with the desktop server.
#include "Instance.h"
#include "InstanceMessages.h"

#include "StringTable.h"

namespace win16::ddeml {

// Each check that needs only local state runs before the desktop is asked, and m_names changes
// only after the desktop has acknowledged. A failed call therefore leaves the list of names as it
// was. Success is 1; failure is 0 with the error set.
HDDEDATA Instance::name_service(HSZ name, UINT command)
{
    if (command & (DNS_FILTERON | DNS_FILTEROFF)) {
        if ((command & DNS_FILTERON) && (command & DNS_FILTEROFF)) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
        bool on = command & DNS_FILTERON;
        m_flags = on ? (m_flags | APPCMD_FILTERINITS) : (m_flags & ~static_cast<DWORD>(APPCMD_FILTERINITS));
        if (m_desk)
            m_desk->send(desk(DeskMsg::SetFilter).u8(on).take());
        if (!(command & (DNS_REGISTER | DNS_UNREGISTER)))
            return 1;
    }
    bool reg = command & DNS_REGISTER;
    bool unreg = command & DNS_UNREGISTER;
    // Equal values mean both bits or neither. Exactly one must be set, since a filter-only call
    // has already returned.
    if (reg == unreg) {
        set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if ((m_flags & APPCMD_CLIENTONLY) || is_monitor()) {
        set_error(DMLERR_DLL_USAGE);
        return 0;
    }
    // A null name leaves the text empty. That is refused for registering, but for unregistering it
    // stands for every name the instance has.
    std::string text;
    if (name) {
        const std::string* known = StringTable::the().text(name);
        if (!known) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
        text = *known;
        // The desktop announces the name with the instance's suffix, which must fit in a name too.
        if (reg && text.size() > kMaxServiceName) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
    } else if (reg) {
        set_error(DMLERR_INVALIDPARAMETER);
        return 0;
    }
    if (reg) {
        // A name already held, in whatever capitals, succeeds at once: no second entry and no
        // message to the desktop.
        for (const auto& registered : m_names)
            if (fold_case(registered) == fold_case(text))
                return 1;
    } else if (!text.empty()) {
        bool found = false;
        for (const auto& registered : m_names)
            found = found || fold_case(registered) == fold_case(text);
        if (!found) {
            set_error(DMLERR_INVALIDPARAMETER);
            return 0;
        }
    }
    if (!m_desk || !m_desk->is_open()) {
        set_error(DMLERR_SYS_ERROR);
        return 0;
    }
    // The number ties the desktop's acknowledgement to this request.
    uint32_t seq = m_next_seq++;
    m_desk->send(desk(reg ? DeskMsg::Register : DeskMsg::Unregister).u32(seq).str(text).take());
    if (!wait_desk_ack(seq)) {
        set_error(DMLERR_SYS_ERROR);
        return 0;
    }
    if (reg)
        m_names.push_back(text);
    else
        std::erase_if(m_names, [&](const std::string& n) { return text.empty() || fold_case(n) == fold_case(text); });
    return 1;
}

} // namespace win16::ddeml

// The desktop's part in monitoring: it tells every program which kinds of event some monitor
// watches (nothing is reported while none does), and relays each report to the monitors that
// watch its kind, with the names and process ids of the program that sent it and of its partner.
#include "DesktopServer.h"

#include "win16/ddeml/Wire.h"

#include <cstring>

namespace win16::desktop {

using ddeml::DeskMsg;
using ddeml::Writer;

void DesktopServer::update_monitor_mask()
{
    uint32_t mask = 0;
    for (const auto& [id, instance] : m_instances)
        if (instance.channel->is_open())
            mask |= instance.monitor_mask;
    if (mask == m_monitor_mask)
        return;
    m_monitor_mask = mask;
    std::string frame = Writer(static_cast<uint8_t>(DeskMsg::MonitorMask)).u32(mask).take();
    for (auto& [id, instance] : m_instances)
        if (instance.greeted && !instance.monitor_mask && instance.channel->is_open())
            instance.channel->send(frame);
}

void DesktopServer::relay_report(const Instance& from, const char* report, size_t size)
{
    // The report starts with its kind and the partner's id; the rest goes on unread.
    if (size < 8 || from.monitor_mask)
        return;
    uint32_t kind, partner_id;
    std::memcpy(&kind, report, 4);
    std::memcpy(&partner_id, report + 4, 4);
    if (!(kind & m_monitor_mask))
        return;
    const Instance* partner = nullptr;
    if (auto it = m_instances.find(partner_id); partner_id && it != m_instances.end())
        partner = &it->second;
    std::string frame = Writer(static_cast<uint8_t>(DeskMsg::Event))
                            .u32(from.pid)
                            .str(from.program)
                            .u32(partner ? partner->pid : 0)
                            .str(partner ? partner->program : std::string())
                            .raw(report, size)
                            .take();
    for (auto& [id, instance] : m_instances)
        if ((instance.monitor_mask & kind) && instance.channel->is_open())
            instance.channel->send(frame);
}

} // namespace win16::desktop

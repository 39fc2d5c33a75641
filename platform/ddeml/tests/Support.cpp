/*
 * Routes DDEML callbacks, which carry no user pointer, to the handler of the right Local. Each of
 * four functions made from one template reads its own entry of a shared table. A Local claims a
 * free entry before DdeInitialize and clears it after DdeUninitialize, so callbacks during either
 * call still find it.
 */
#include "Support.h"

namespace ddetest {

namespace {

Local* s_slots[4] = {};

template <int N>
HDDEDATA CALLBACK slot_callback(UINT type, UINT fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, DWORD d1,
                                DWORD d2)
{
    Local* local = s_slots[N];
    if (!local || !local->handler)
        return 0;
    return local->handler(type, fmt, conv, hsz1, hsz2, data, d1, d2);
}

constexpr PFNCALLBACK kCallbacks[4] = {slot_callback<0>, slot_callback<1>, slot_callback<2>, slot_callback<3>};

} // namespace

Local::Local(DWORD flags, Handler h)
    : handler(std::move(h))
{
    for (int i = 0; i < 4; ++i)
        if (!s_slots[i]) {
            m_slot = i;
            s_slots[i] = this;
            break;
        }
    EXPECT_GE(m_slot, 0);
    if (m_slot >= 0) {
        EXPECT_EQ(DdeInitialize(&m_id, kCallbacks[m_slot], flags, 0), (UINT)DMLERR_NO_ERROR);
    }
}

Local::~Local()
{
    // String handles belong to the instance, so they are freed while it still exists.
    for (HSZ h : m_hszs)
        DdeFreeStringHandle(m_id, h);
    if (m_id)
        DdeUninitialize(m_id);
    if (m_slot >= 0)
        s_slots[m_slot] = nullptr;
}

HSZ Local::hsz(const std::string& text)
{
    HSZ h = DdeCreateStringHandle(m_id, text.c_str(), CP_WINANSI);
    if (h)
        m_hszs.push_back(h);
    return h;
}

std::string Local::text(HSZ hsz) const
{
    char buf[300] = {};
    DdeQueryString(m_id, hsz, buf, sizeof buf, CP_WINANSI);
    return buf;
}

std::string data_text(HDDEDATA data)
{
    // Without a buffer the call returns the size; a terminating zero in the data is kept.
    DWORD size = DdeGetData(data, nullptr, 0, 0);
    std::string bytes(size, '\0');
    if (size)
        DdeGetData(data, bytes.data(), size, 0);
    return bytes;
}

} // namespace ddetest

// Poke data as a client may send them, with or without a zero byte, from a DDEML client of the
// test's own.
#include "ServerProcess.h"

#include <windows.h>
#include <ddeml.h>

#include "win16/core/EventLoop.h"

namespace ferret_test {
namespace {

// Filled by ClientCallback, a plain function that has no access to the fixture's members.
std::vector<std::string> g_received;

// Records each advise as name|size|format and acknowledges it; other transactions get 0. The ten
// characters of C:\D\A.TXT with their zero byte, sent as CF_TEXT (1), give "C:\D\A.TXT|11|1".
HDDEDATA CALLBACK ClientCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                 DWORD dwData1, DWORD dwData2)
{
    if (wType != XTYP_ADVDATA)
        return 0;
    char szName[256] = {0};
    // Without a buffer, DdeGetData returns the full size of the data. The copy that follows takes
    // at most 255 bytes, so the last byte of szName stays zero and ends the text.
    DWORD dwSize = DdeGetData(hData, NULL, 0, 0);
    DdeGetData(hData, (LPBYTE)szName, sizeof(szName) - 1, 0);
    g_received.push_back(std::string(szName) + "|" + std::to_string(dwSize) + "|" + std::to_string(wFmt));
    return (HDDEDATA)DDE_FACK;
}

// A DDEML client inside the test process, which decides the exact bytes of each poke. Connect must
// come before Poke, which needs the conversation and the item handles.
class RawPoke : public ServerProcess {
protected:
    void TearDown() override
    {
        // The conversation and string handles belong to the instance, so they go before
        // DdeUninitialize. The zero checks let this run after a Connect that stopped halfway.
        if (m_hConv)
            DdeDisconnect(m_hConv);
        for (HSZ hsz : {m_hszService, m_hszTopic, m_hszConfigure, m_hszFind})
            if (hsz)
                DdeFreeStringHandle(m_idInst, hsz);
        if (m_idInst)
            DdeUninitialize(m_idInst);
        ServerProcess::TearDown();
    }
    void Connect()
    {
        ASSERT_EQ(DdeInitialize(&m_idInst, ClientCallback, APPCMD_CLIENTONLY, 0), 0u);
        m_hszService = DdeCreateStringHandle(m_idInst, "Ferret Server", CP_WINANSI);
        m_hszTopic = DdeCreateStringHandle(m_idInst, "Search", CP_WINANSI);
        m_hszConfigure = DdeCreateStringHandle(m_idInst, "Configure", CP_WINANSI);
        m_hszFind = DdeCreateStringHandle(m_idInst, "Find", CP_WINANSI);
        m_hConv = DdeConnect(m_idInst, m_hszService, m_hszTopic, NULL);
        ASSERT_NE(m_hConv, 0u);
    }
    // Sends exactly the string's bytes, without its terminating zero, and waits up to ten seconds.
    // True means that the transaction succeeded.
    bool Poke(HSZ hszItem, const std::string& bytes)
    {
        DWORD dwResult = 0;
        return DdeClientTransaction((LPVOID)bytes.data(), (DWORD)bytes.size(), m_hConv, hszItem, CF_TEXT, XTYP_POKE,
                                    10000, &dwResult) != 0;
    }

    DWORD m_idInst = 0;
    HSZ m_hszService = 0, m_hszTopic = 0, m_hszConfigure = 0, m_hszFind = 0;
    HCONV m_hConv = 0;
};

TEST_F(RawPoke, DataWithoutAZeroByteAreABoundedText)
{
    write("D/A.TXT", "the needle");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Connect();

    EXPECT_FALSE(Poke(m_hszConfigure, std::string(768, 'x')));     // no room for the zero
    EXPECT_FALSE(Poke(m_hszConfigure, std::string(769, '0')));     // over 768 bytes
    std::string sPadded = "0 0 C:\\D";
    // The eight characters of the command are padded with spaces to 767, the longest text that
    // leaves one byte of 768 for the zero.
    sPadded.resize(767, ' ');
    EXPECT_TRUE(Poke(m_hszConfigure, sPadded));                     // 767 bytes, no zero: taken
    EXPECT_TRUE(Poke(m_hszConfigure, "0 0 C:\\D"));                 // no zero byte at all

    DWORD dwResult = 0;
    // The advise loop has to be running before the text is poked, since the name found arrives as
    // advise data.
    ASSERT_NE(DdeClientTransaction(NULL, 0, m_hConv, m_hszFind, CF_TEXT, XTYP_ADVSTART, 10000, &dwResult), 0u);
    EXPECT_TRUE(Poke(m_hszFind, "needle"));                          // six bytes, no zero

    g_received.clear();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // ClientCallback runs while messages are pumped, and the 100 ms slices let the loop check its
    // deadline.
    while (g_received.empty() && std::chrono::steady_clock::now() < deadline)
        win16::EventLoop::current().pump(win16::EventLoop::Mode::WaitForEvents, 100ms);
    // The name, its zero byte counted, always as text.
    EXPECT_EQ(g_received, std::vector<std::string>{"C:\\D\\A.TXT|11|1"});
}

} // namespace
} // namespace ferret_test

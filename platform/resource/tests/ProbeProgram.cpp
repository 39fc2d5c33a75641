// A program built as the suite's programs are (win16_program with a resource script) that reports
// what its WinMain received. The end-to-end test runs it.
//
//   probe [N]        prints what it sees and returns N (0 without an argument)
//   probe exit N     leaves through exit(N)
#include <windows.h>

#include "probe.h"
#include "win16/resource/Program.h"
#include "win16/resource/Resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const bool s_bHooked = [] {
    win16::on_program_start([] { std::printf("start hook\n"); });
    win16::on_program_exit([] { std::printf("exit hook\n"); std::fflush(stdout); });
    return true;
}();

int PASCAL WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpszCmdLine, int nCmdShow)
{
    char szBuffer[64];
    std::printf("cmdline=[%s]\n", lpszCmdLine);
    std::printf("instance=%s prev=%u show=%d\n", hInstance == win16::res::program_instance() && hInstance ? "program" : "other",
                hPrevInstance, nCmdShow);
    int nLength = LoadString(hInstance, IDS_GREETING, szBuffer, sizeof szBuffer);
    std::printf("greeting=%d [%s]\n", nLength, szBuffer);
    nLength = LoadString(hInstance, IDS_ACCENTED, szBuffer, sizeof szBuffer);
    std::printf("accented=%d", nLength);
    for (int i = 0; i < nLength; ++i)
        std::printf(" %02X", static_cast<unsigned char>(szBuffer[i]));
    std::printf("\n");
    nLength = LoadString(hInstance, IDS_FORMAT, szBuffer, sizeof szBuffer);
    std::printf("format=[%s]\n", szBuffer);

    const win16::res::ResourceModule* pModule = win16::res::module_for(hInstance);
    const win16::res::Icon* pIcon = pModule ? pModule->icon(win16::res::ResourceName::from(MAKEINTRESOURCE(1))) : nullptr;
    std::printf("icon=%zu\n", pIcon ? pIcon->ico_bytes.size() : size_t(0));
    const win16::res::Menu* pMenu = pModule ? pModule->menu(win16::res::ResourceName::id(IDM_MAIN)) : nullptr;
    if (pMenu && !pMenu->items.empty())
        std::printf("menu=[%s] %u\n", pMenu->items[0].text.c_str(), pMenu->items[0].id);
    std::printf("file=%s\n", win16::program_file().c_str());
    std::fflush(stdout);

    if (std::strncmp(lpszCmdLine, "exit ", 5) == 0)
        std::exit(std::atoi(lpszCmdLine + 5));
    return std::atoi(lpszCmdLine);
}

// GetModuleFileName: the program's executable as a DOS path, through the drive that holds it.
#include "win16/file.h"

#include "DosFileSystem.h"

#include <cstring>
#include <unistd.h>

using namespace win16::dos;

int GetModuleFileName(HINSTANCE, LPSTR lpFileName, int cbFileName)
{
    if (!lpFileName || cbFileName <= 0)
        return 0;
    lpFileName[0] = 0;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = 0;
    auto dos = DosFileSystem::current().to_dos(exe);
    if (!dos)
        return 0;
    size_t count = std::min(dos->size(), static_cast<size_t>(cbFileName - 1));
    std::memcpy(lpFileName, dos->data(), count);
    lpFileName[count] = 0;
    return static_cast<int>(count);
}

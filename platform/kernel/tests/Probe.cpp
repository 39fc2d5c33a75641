// kernel_probe: a program of the desktop for the kernel's multi-process tests.
//   kernel_probe flags             prints GetWinFlags in hexadecimal
//   kernel_probe hold SIZE BYTE    makes a block of SIZE bytes filled with BYTE, prints its handle
//                                  in hexadecimal, and keeps it until standard input ends
//   kernel_probe free COUNT SIZE   makes COUNT blocks of SIZE bytes, writes them and frees them,
//                                  prints their handles in hexadecimal on one line, and waits until
//                                  standard input ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "flags") == 0) {
        std::printf("%08X\n", unsigned(GetWinFlags()));
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) {
        DWORD size = DWORD(std::strtoul(argv[2], nullptr, 10));
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
        LPBYTE p = (LPBYTE)GlobalLock(h);
        if (!p)
            return 2;
        std::memset(p, std::atoi(argv[3]), size);
        GlobalUnlock(h);
        std::printf("%04X\n", unsigned(h));
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "free") == 0) {
        int count = std::atoi(argv[2]);
        DWORD size = DWORD(std::strtoul(argv[3], nullptr, 10));
        HGLOBAL handles[64];
        for (int i = 0; i < count && i < 64; ++i) {
            handles[i] = GlobalAlloc(GMEM_MOVEABLE, size);
            LPBYTE p = (LPBYTE)GlobalLock(handles[i]);
            if (!p)
                return 2;
            std::memset(p, 0x5A, size);
            GlobalUnlock(handles[i]);
        }
        for (int i = 0; i < count && i < 64; ++i) {
            if (GlobalFree(handles[i]) != 0)
                return 3;
            std::printf("%04X ", unsigned(handles[i]));
        }
        std::printf("\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    return 1;
}

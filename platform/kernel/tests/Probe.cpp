// kernel_probe: a program of the desktop for the kernel's multi-process tests.
//   kernel_probe flags             prints GetWinFlags in hexadecimal
//   kernel_probe hold SIZE BYTE    makes a block of SIZE bytes filled with BYTE, prints its handle
//                                  in hexadecimal, and keeps it until standard input ends
//   kernel_probe free COUNT SIZE   makes COUNT blocks of SIZE bytes, writes them and frees them,
//                                  prints their handles in hexadecimal on one line; then, for each
//                                  line read until standard input ends, makes COUNT zero-filled
//                                  blocks of SIZE bytes again, checks and writes them, frees them
//                                  and prints "ok" and how many had a handle of the first ones
//                                  ("bad" and exits 1 when a block is not zeroed or not usable)
//   kernel_probe die-locked        attaches, and is killed holding the machine's lock
#include <windows.h>

#include "win16/vmm/Machine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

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
        int count = std::min(std::atoi(argv[2]), 64);
        DWORD size = DWORD(std::strtoul(argv[3], nullptr, 10));
        HGLOBAL first[64], handles[64];
        for (int i = 0; i < count; ++i) {
            first[i] = GlobalAlloc(GMEM_MOVEABLE, size);
            LPBYTE p = (LPBYTE)GlobalLock(first[i]);
            if (!p)
                return 2;
            std::memset(p, 0x5A, size);
            GlobalUnlock(first[i]);
        }
        for (int i = 0; i < count; ++i) {
            if (GlobalFree(first[i]) != 0)
                return 3;
            std::printf("%04X ", unsigned(first[i]));
        }
        std::printf("\n");
        std::fflush(stdout);
        char line[16];
        while (std::fgets(line, sizeof line, stdin)) {
            int again = 0;
            for (int i = 0; i < count; ++i) {
                handles[i] = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
                LPBYTE p = (LPBYTE)GlobalLock(handles[i]);
                for (DWORD b = 0; p && b < size; ++b) {
                    if (p[b] != 0)
                        p = nullptr;
                }
                if (!p) {
                    std::printf("bad\n");
                    return 1;
                }
                std::memset(p, 0xA5, size);
                GlobalUnlock(handles[i]);
                for (int j = 0; j < count; ++j)
                    again += handles[i] == first[j] ? 1 : 0;
            }
            for (int i = 0; i < count; ++i)
                GlobalFree(handles[i]);
            std::printf("ok %d\n", again);
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "die-locked") == 0) {
        auto& machine = win16::vmm::Machine::current();
        win16::vmm::Machine::Guard guard(machine);
        std::raise(SIGKILL);
    }
    return 1;
}

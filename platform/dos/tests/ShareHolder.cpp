// dos_share_holder PATH STYLE: opens PATH (a DOS path) with OpenFile and STYLE (a number), prints
// "open HANDLE" or "error CODE", and keeps the file open until its standard input ends.
#include "win16/file.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dos_share_holder PATH STYLE\n");
        return 2;
    }
    OFSTRUCT of{};
    HFILE h = OpenFile(argv[1], &of, static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
    if (h == HFILE_ERROR)
        std::printf("error %u\n", of.nErrCode);
    else
        std::printf("open %u\n", h);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    if (h != HFILE_ERROR)
        _lclose(h);
    return 0;
}

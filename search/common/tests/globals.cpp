// The program-wide values that the shared support reads, as a program defines them.
#include "ferret/common.h"

#include "win16/resource/Resources.h"

HINSTANCE hInst = win16::res::program_instance();
char szAppName[] = "Ferret Test";
char szString[768];
const int cbString = sizeof(szString);

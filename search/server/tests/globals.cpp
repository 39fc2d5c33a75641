// The program-wide values of the server, as the tests set them up, and an ErrorMsg that records
// the messages it is asked to show instead of opening a box.
#include "globals.h"

#include "win16/resource/Resources.h"

HINSTANCE hInst = win16::res::program_instance();
HWND hWndMaster;
char szAppName[] = "Ferret Server";
char szString[768];
const int cbString = sizeof(szString);
DWORD dwInstID;
CONVCONTEXT ccInfo = {sizeof(CONVCONTEXT), 0, 0, CP_WINANSI, 0, 0};
HSZ hszSearchTopic;
HSZ hszFindItem;
LPSTR lpszFileContents;

std::vector<WORD>& ShownMessages()
{
    static std::vector<WORD> v;
    return v;
}

void FAR PASCAL ErrorMsg(WORD wErrorMsgIndex)
{
    ShownMessages().push_back(wErrorMsgIndex);
}

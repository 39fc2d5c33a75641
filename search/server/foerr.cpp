// foerr: DOS error codes to short English texts, by a table in ascending order of code.
#include "foerr.h"

// Turns a numeric error code into a readable message by scanning a constant table of code and text
// pairs from the top until a code matches or the closing entry is reached. The result points to a
// string constant in either case, so callers must not free or change it, and it stays valid for
// the whole run.
typedef struct OpenFileErrInfoTag {
    short nErrCode;
    // NULL only in the closing entry; a real entry without a text would cut the scan short there.
    LPCSTR lpszErrMsg;
} OPENFILEERRINFO;

// The codes have gaps, so a code is not an index: 15 sits at index 14, because 14 is absent. New
// entries must go before the closing one.
static const OPENFILEERRINFO OpenFileErrInfo[] = {
    {0, "No error"},
    {1, "Invalid function"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid handle"},
    {7, "Arena trashed"},
    {8, "Not enough memory"},
    {9, "Invalid block"},
    {10, "Bad environment"},
    {11, "Bad format"},
    {12, "Invalid access"},
    {13, "Invalid data"},
    {15, "Invalid drive"},
    {16, "Current directory"},
    {17, "Not same device"},
    {18, "No more files"},
    {19, "Write protect error"},
    {20, "Bad unit"},
    {21, "Not ready"},
    {22, "Bad command"},
    {23, "CRC error"},
    {24, "Bad length"},
    {25, "Seek error"},
    {26, "Not MS-DOS disk"},
    {27, "Sector not found"},
    {28, "Out of paper"},
    {29, "Write fault"},
    {30, "Read fault"},
    {31, "General failure"},
    {32, "Sharing violation"},
    {33, "Lock violation"},
    {34, "Wrong disk"},
    {35, "File control block unavailable"},
    {36, "Sharing buffer exceeded"},
    {50, "Not supported"},
    {51, "Remote not listed"},
    {52, "Duplicate name"},
    {53, "Bad netpath"},
    {54, "Network busy"},
    {55, "Device does not exist"},
    {56, "Too many commands"},
    {57, "Adaptor hardware error"},
    {58, "Bad network response"},
    {59, "Unexpected network error"},
    {60, "Bad remote adaptor"},
    {61, "Print queue full"},
    {62, "No spool space"},
    {63, "Print canceled"},
    {64, "Netname deleted"},
    {65, "Network access denied"},
    {66, "Bad device type"},
    {67, "Bad network name"},
    {68, "Too many names"},
    {69, "Too many sessions"},
    {70, "Sharing paused"},
    {71, "Request not accepted"},
    {72, "Redirection paused"},
    {80, "File exists"},
    {81, "Duplicate file control block"},
    {82, "Cannot make"},
    {83, "Interrupt 24 failure"},
    {84, "Out of structures"},
    {85, "Already assigned"},
    {86, "Invalid password"},
    {87, "Invalid parameter"},
    {88, "Net write fault"},
    {0, NULL}, // end of the table
};

static const char szUndefinedError[] = "Undefined error";

LPCSTR FAR PASCAL OPENFILEERRORMSG(WORD wErrCode)
{
    // The loop ends on the missing text, not on code 0, which is also the first real entry: 0
    // yields "No error".
    for (const OPENFILEERRINFO* p = OpenFileErrInfo; p->lpszErrMsg; ++p)
        if ((WORD)p->nErrCode == wErrCode)
            return p->lpszErrMsg;
    // Reached for a code in a gap, such as 14 or 37, or above 88, so the caller can format the
    // result without a NULL check.
    return szUndefinedError;
}

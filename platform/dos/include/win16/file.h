// Files as Windows 3.1 programs open them: OpenFile with its OFSTRUCT, the _l* handle calls and
// GetModuleFileName. Paths are DOS paths (drive letter, backslashes, 8.3 names) resolved through
// the desktop's drive map; errors are DOS error codes.
#pragma once

#include "win16/types.h"

// OpenFile modes: access, sharing and actions.
#define OF_READ 0x0000
#define OF_WRITE 0x0001
#define OF_READWRITE 0x0002
#define OF_SHARE_COMPAT 0x0000
#define OF_SHARE_EXCLUSIVE 0x0010
#define OF_SHARE_DENY_WRITE 0x0020
#define OF_SHARE_DENY_READ 0x0030
#define OF_SHARE_DENY_NONE 0x0040
#define OF_PARSE 0x0100
#define OF_DELETE 0x0200
#define OF_VERIFY 0x0400
#define OF_CANCEL 0x0800
#define OF_CREATE 0x1000
#define OF_PROMPT 0x2000
#define OF_EXIST 0x4000
#define OF_REOPEN 0x8000

// _lopen access and sharing (the same bits as OpenFile's).
#define READ 0
#define WRITE 1
#define READ_WRITE 2

#define OFS_MAXPATHNAME 128

#ifndef RC_INVOKED

typedef struct tagOFSTRUCT {
    BYTE cBytes;     // size of the record
    BYTE fFixedDisk; // nonzero for a file on a fixed disk
    UINT nErrCode;   // the DOS error code of a failed call, else 0
    BYTE reserved[4];
    char szPathName[OFS_MAXPATHNAME]; // the fully qualified DOS path of the file
} OFSTRUCT, *LPOFSTRUCT, *POFSTRUCT, *NPOFSTRUCT;

// Opens, creates, deletes, tests or parses `lpFileName` as `wStyle` says. Returns a file handle
// (for OF_EXIST, OF_PARSE and OF_DELETE a nonzero value, the file is not left open), or
// HFILE_ERROR with the DOS error code in lpReOpenBuff->nErrCode.
HFILE OpenFile(LPCSTR lpFileName, OFSTRUCT* lpReOpenBuff, UINT wStyle);

HFILE _lopen(LPCSTR lpPathName, int iReadWrite);
HFILE _lcreat(LPCSTR lpPathName, int iAttribute);
HFILE _lclose(HFILE hFile); // 0, or HFILE_ERROR for a handle that is not open
// Counts read or written, or HFILE_ERROR ((UINT)-1 for the 16-bit calls, -1 for the 32-bit ones).
UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT wBytes);
UINT _lwrite(HFILE hFile, LPCVOID lpBuffer, UINT wBytes);
LONG _hread(HFILE hFile, LPVOID lpBuffer, LONG lBytes);
LONG _hwrite(HFILE hFile, LPCVOID lpBuffer, LONG lBytes);
// Origin 0 from the start, 1 from the current position, 2 from the end. New position or -1.
LONG _llseek(HFILE hFile, LONG lOffset, int nOrigin);

// The program's executable as a DOS path, at most cbFileName - 1 characters and a zero byte.
// Returns the number of characters copied; 0 when the path cannot be given.
int GetModuleFileName(HINSTANCE hInstance, LPSTR lpFileName, int cbFileName);

#endif // RC_INVOKED

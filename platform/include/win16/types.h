// The basic Windows 3.1 types, as the suite's programs use them on a 32/64-bit host.
//
// Sizes follow Windows 3.1 where the programs can tell: WORD and UINT are 16 bits, DWORD and LONG
// are 32 bits, window, instance and global memory handles are 16 bits. `int` stays the host's int.
// Pointers are host pointers; a far pointer's selector is recovered by SELECTOROF (win16/farptr.h).
#pragma once

// Resource scripts are run through the preprocessor with RC_INVOKED defined: they see the
// #define constants of the headers and nothing of C++.
#ifndef RC_INVOKED
#include <cstddef>
#include <cstdint>
#endif

#define FAR
#define NEAR
#define far
#define near
#define PASCAL
#define CDECL
#define CALLBACK
#define WINAPI
#define EXPORT
#define _export
#define _loadds
#define VOID void

#ifndef NULL
#define NULL 0
#endif
#define TRUE 1
#define FALSE 0

#ifndef RC_INVOKED
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint16_t UINT;
typedef int32_t LONG;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;

typedef char* LPSTR;
typedef char* PSTR;
typedef char* NPSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;
typedef int* LPINT;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;

typedef UINT WPARAM;
// lParam and message results carry far pointers (a text, a CREATESTRUCT, a FINDREPLACE record),
// which are host pointers here: they are as wide as a pointer. What the programs put in them as
// numbers (MAKELPARAM, a 32-bit count) keeps its 32-bit value.
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

// 16-bit handles. Windows 3.1 without STRICT: all handle types are one integer type.
typedef WORD HANDLE;
typedef HANDLE HWND;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HTASK;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HANDLE HMENU;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;
typedef HANDLE HFONT;
typedef HANDLE HDC;
typedef HANDLE HACCEL;
typedef HANDLE HRSRC;
typedef HANDLE HHOOK;
typedef HANDLE HFILE;
typedef HANDLE* LPHANDLE;
typedef HANDLE GLOBALHANDLE;
typedef HANDLE LOCALHANDLE;
typedef WORD ATOM;
typedef DWORD COLORREF;

#define HFILE_ERROR ((HFILE)-1)

typedef void (*FARPROC)();
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD (*HOOKPROC)(int, WPARAM, LPARAM);

typedef struct tagPOINT {
    int x;
    int y;
} POINT, *LPPOINT, *PPOINT;

typedef struct tagRECT {
    int left;
    int top;
    int right;
    int bottom;
} RECT, *LPRECT, *PRECT;

typedef const RECT* LPCRECT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG, *PMSG;

#endif // RC_INVOKED

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | ((WORD)((BYTE)(hi))) << 8))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)((WORD)(hi))) << 16)))
#define LOWORD(l) ((WORD)((DWORD)(l) & 0xFFFF))
#define HIWORD(l) ((WORD)(((DWORD)(l) >> 16) & 0xFFFF))
#define LOBYTE(w) ((BYTE)((w) & 0xFF))
#define HIBYTE(w) ((BYTE)(((WORD)(w) >> 8) & 0xFF))
#define MAKELPARAM(lo, hi) ((LPARAM)MAKELONG(lo, hi))
#define MAKELRESULT(lo, hi) ((LRESULT)MAKELONG(lo, hi))
#define MAKEINTRESOURCE(i) ((LPSTR)(uintptr_t)((WORD)(i)))
#define IS_INTRESOURCE(p) ((((uintptr_t)(p)) >> 16) == 0)

/* The Ferret client: program-wide values and the procedures its modules offer each other. */
#pragma once

#include <windows.h>
#include <ddeml.h>
#include <commdlg.h>

#include "ferret/common.h"
#include "resource.h"

/* The file-open error texts, shared with the server. */
#include "foerr.h"

#define STRINGBUFFERSIZE 512   /* szString */
#define PATHBUFFERSIZE 128     /* a DOS path of at most 127 characters */
#define FINDWHATSIZE 32        /* a search text of at most 31 characters */
#define NODENAMESIZE 33        /* a network node of at most 32 characters */

/* ferretui: start-up, loop, window, commands, browse command */
extern HINSTANCE hInst;
extern HWND hWndMaster;
extern char szAppName[];
extern char szString[STRINGBUFFERSIZE];

LRESULT CALLBACK WndProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam);
DWORD CALLBACK MsgHookProc(int nCode, WPARAM wParam, LPARAM lParam);

/* dde: the conversation layer and the DDE callback */
extern DWORD dwInstID;
extern CONVCONTEXT ccInfo;
extern HSZ hszSearchTopic;
extern HSZ hszFindItem;
extern HSZ hszProgressItem;
extern BOOL bServerTerminated;

void InitTopicsAndItems(void);
void CleanupTopicsAndItems(void);
HCONV BeginDDEConversation(HWND hWnd, LPCSTR lpszApp, LPCSTR lpszTopic, LPWORD lpwDDEMLError);
BOOL EndDDEConversation(HWND hWnd, HCONV hConv, LPWORD lpwDDEMLError);
HDDEDATA DoTransaction(HWND hWnd, LPVOID lpvData, DWORD dwData, HCONV hConv, HSZ hszItem, UINT wFormat,
                       UINT wType, DWORD dwTimeout, LPDWORD lpdwResult, LPWORD lpwDDEMLError);
LPSTR DoGetData(HDDEDATA hData, HGLOBAL FAR* lphData, LPDWORD lpdwLength, BOOL bLock);
HCONV GetSearchConvHandle(void);
void SetSearchConvHandle(HCONV hConv);
HDDEDATA CALLBACK DDEClientCallback(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    DWORD dwData1, DWORD dwData2);

/* ddehl: search conversation control, server queries, Program Manager group */
LPSTR GetServerNode(void);
void SetServerNode(LPCSTR lpszNodeName);
void RevertServerNode(void);
LPSTR GetServiceName(void);
DWORD GetTransactionTimeout(void);
void SetTransactionTimeout(DWORD dwTimeout);
BOOL DoDDESearchConfigure(HWND hWnd, WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath);
BOOL BeginDDESearchFind(HWND hWnd, LPCSTR lpszFindWhat);
HCONV BeginDDESearchConv(HWND hWnd);
BOOL EndDDESearchFind(HWND hWnd, BOOL bAdvStop);
BOOL DoDDESystemTopic(HWND hWnd, WPARAM wParam);
BOOL ProcessFoundFile(HWND hWnd, LPCSTR lpszFilePathName);

/* find: Find dialog, search parameters, icon path and base-name helpers */
extern HWND hFindDlg;

HWND DoFindDlg(HWND hWnd);
LRESULT HandleFindMsg(HWND hWnd, WPARAM wParam, LPARAM lParam);
UINT CALLBACK FindDlgHookProc(HWND hWnd, UINT wMessage, WPARAM wParam, LPARAM lParam);
void GetSearchParms(LPWORD lpwSearchFlags, LPWORD lpwSearchDelay, LPSTR lpszSearchPath);
void SetSearchParms(WORD wSearchFlags, WORD wSearchDelay, LPCSTR lpszSearchPath);
void MakeIconPathName(void);
LPSTR GetIconPath(void);
LPSTR GetBaseName(LPSTR lpszPathName);

/* config: the Configure dialog */
BOOL CALLBACK ConfigureDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam);
BOOL ParseTimeout(LPCSTR lpszTimeout, LPDWORD lpdwTimeout);

/* browse: the Browse dialog */
typedef struct BrowseFileInfoTag {
    char szBaseName[PATHBUFFERSIZE]; /* the file's base name; wide enough for any DOS path */
    DWORD dwFileSize;                /* bytes read from the file */
    HGLOBAL hFileContents;           /* the bytes read, with a zero byte after them; 0 for none */
} BROWSEFILEINFO, FAR* LPBROWSEFILEINFO;

BOOL CALLBACK BrowseFileDlgProc(HWND hDlg, UINT wMessage, WPARAM wParam, LPARAM lParam);

/* progress: the caption and the status line */
BOOL FormatProgress(LPCSTR lpszData, LPSTR lpszOut, int cbOut);
void SetSearchProgress(LPCSTR lpszData);
void UpdateMainStatus(void);

/* lstrrchr */
LPSTR lstrrchr(LPSTR lpszString, int nChar);

// ddeml.h: the DDE Management Library as the programs call it. Include it after windows.h.
//
// Conversations run between the programs of one desktop (one prefix): the desktop server brokers
// each connection and both sides then talk over a direct channel. Callbacks run only on the
// program's own thread, inside its event pump (GetMessage, PeekMessage, modal loops, synchronous
// transactions) or, for XTYP_ADVREQ, inside the server's own DdePostAdvise.
//
// Handles are 32-bit numbers, not pointers. The CONVCONTEXT that XTYP_CONNECT and
// XTYP_WILDCONNECT carry in dwData1 lives at an address below 4 GB, so the 32-bit value turns back
// into a pointer: (CONVCONTEXT FAR*)(uintptr_t)dwData1, 0 when the client gave none.
#pragma once

#include "win16/types.h"

// Transaction classes and flags.
#define XCLASS_MASK 0xFC00
#define XCLASS_BOOL 0x1000
#define XCLASS_DATA 0x2000
#define XCLASS_FLAGS 0x4000
#define XCLASS_NOTIFICATION 0x8000

#define XTYPF_NOBLOCK 0x0002
#define XTYPF_NODATA 0x0004
#define XTYPF_ACKREQ 0x0008

#define XTYP_ERROR (0x0000 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_ADVDATA (0x0010 | XCLASS_FLAGS)
#define XTYP_ADVREQ (0x0020 | XCLASS_DATA | XTYPF_NOBLOCK)
#define XTYP_ADVSTART (0x0030 | XCLASS_BOOL)
#define XTYP_ADVSTOP (0x0040 | XCLASS_NOTIFICATION)
#define XTYP_EXECUTE (0x0050 | XCLASS_FLAGS)
#define XTYP_CONNECT (0x0060 | XCLASS_BOOL | XTYPF_NOBLOCK)
#define XTYP_CONNECT_CONFIRM (0x0070 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_XACT_COMPLETE (0x0080 | XCLASS_NOTIFICATION)
#define XTYP_POKE (0x0090 | XCLASS_FLAGS)
#define XTYP_REGISTER (0x00A0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_REQUEST (0x00B0 | XCLASS_DATA)
#define XTYP_DISCONNECT (0x00C0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_UNREGISTER (0x00D0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_WILDCONNECT (0x00E0 | XCLASS_DATA | XTYPF_NOBLOCK)
#define XTYP_MONITOR (0x00F0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_MASK 0x00F0
#define XTYP_SHIFT 4

// Acknowledgement flags (the low word of a transaction's result).
#define DDE_FACK 0x8000
#define DDE_FBUSY 0x4000
#define DDE_FDEFERUPD 0x4000
#define DDE_FACKREQ 0x8000
#define DDE_FRELEASE 0x2000
#define DDE_FREQUESTED 0x1000
#define DDE_FAPPSTATUS 0x00FF
#define DDE_FNOTPROCESSED 0x0000

// Error codes of DdeGetLastError.
#define DMLERR_NO_ERROR 0
#define DMLERR_FIRST 0x4000
#define DMLERR_ADVACKTIMEOUT 0x4000
#define DMLERR_BUSY 0x4001
#define DMLERR_DATAACKTIMEOUT 0x4002
#define DMLERR_DLL_NOT_INITIALIZED 0x4003
#define DMLERR_DLL_USAGE 0x4004
#define DMLERR_EXECACKTIMEOUT 0x4005
#define DMLERR_INVALIDPARAMETER 0x4006
#define DMLERR_LOW_MEMORY 0x4007
#define DMLERR_MEMORY_ERROR 0x4008
#define DMLERR_NOTPROCESSED 0x4009
#define DMLERR_NO_CONV_ESTABLISHED 0x400A
#define DMLERR_POKEACKTIMEOUT 0x400B
#define DMLERR_POSTMSG_FAILED 0x400C
#define DMLERR_REENTRANCY 0x400D
#define DMLERR_SERVER_DIED 0x400E
#define DMLERR_SYS_ERROR 0x400F
#define DMLERR_UNADVACKTIMEOUT 0x4010
#define DMLERR_UNFOUND_QUEUE_ID 0x4011
#define DMLERR_LAST 0x4011

// DdeInitialize: callback filters and application commands.
#define CBF_FAIL_SELFCONNECTIONS 0x00001000L
#define CBF_FAIL_CONNECTIONS 0x00002000L
#define CBF_FAIL_ADVISES 0x00004000L
#define CBF_FAIL_EXECUTES 0x00008000L
#define CBF_FAIL_POKES 0x00010000L
#define CBF_FAIL_REQUESTS 0x00020000L
#define CBF_FAIL_ALLSVRXACTIONS 0x0003F000L
#define CBF_SKIP_CONNECT_CONFIRMS 0x00040000L
#define CBF_SKIP_REGISTRATIONS 0x00080000L
#define CBF_SKIP_UNREGISTRATIONS 0x00100000L
#define CBF_SKIP_DISCONNECTS 0x00200000L
#define CBF_SKIP_ALLNOTIFICATIONS 0x003C0000L

#define APPCLASS_STANDARD 0x00000000L
#define APPCLASS_MONITOR 0x00000001L
#define APPCLASS_MASK 0x0000000FL
#define APPCMD_CLIENTONLY 0x00000010L
#define APPCMD_FILTERINITS 0x00000020L
#define APPCMD_MASK 0x00000FF0L

// What a monitor instance (APPCLASS_MONITOR) is told of: every event of that kind anywhere on the
// desktop comes to its callback as XTYP_MONITOR, dwData2 the flag, hData the matching MON*STRUCT.
#define MF_HSZ_INFO 0x01000000L
#define MF_SENDMSGS 0x02000000L
#define MF_POSTMSGS 0x04000000L
#define MF_CALLBACKS 0x08000000L
#define MF_ERRORS 0x10000000L
#define MF_LINKS 0x20000000L
#define MF_CONV 0x40000000L
#define MF_MASK 0xFF000000L

// MONHSZSTRUCT.fsAction.
#define MH_CREATE 1
#define MH_KEEP 2
#define MH_DELETE 3
#define MH_CLEANUP 4

// DdeEnableCallback.
#define EC_ENABLEALL 0
#define EC_ENABLEONE ST_BLOCKNEXT
#define EC_DISABLE ST_BLOCKED
#define EC_QUERYWAITING 2

// A callback's answer that holds the transaction, and blocks its conversation, until
// DdeEnableCallback lets it through again.
#define CBR_BLOCK ((HDDEDATA)0xFFFFFFFFUL)

// The messages a conversation's frames stand for (MONMSGSTRUCT.wMsg).
#ifndef WM_DDE_FIRST
#define WM_DDE_FIRST 0x03E0
#define WM_DDE_INITIATE (WM_DDE_FIRST)
#define WM_DDE_TERMINATE (WM_DDE_FIRST + 1)
#define WM_DDE_ADVISE (WM_DDE_FIRST + 2)
#define WM_DDE_UNADVISE (WM_DDE_FIRST + 3)
#define WM_DDE_ACK (WM_DDE_FIRST + 4)
#define WM_DDE_DATA (WM_DDE_FIRST + 5)
#define WM_DDE_REQUEST (WM_DDE_FIRST + 6)
#define WM_DDE_POKE (WM_DDE_FIRST + 7)
#define WM_DDE_EXECUTE (WM_DDE_FIRST + 8)
#define WM_DDE_LAST (WM_DDE_FIRST + 8)
#endif

// DdeNameService.
#define DNS_REGISTER 0x0001
#define DNS_UNREGISTER 0x0002
#define DNS_FILTERON 0x0004
#define DNS_FILTEROFF 0x0008

// Conversation status (CONVINFO.wStatus) and state (CONVINFO.wConvst).
#define ST_CONNECTED 0x0001
#define ST_ADVISE 0x0002
#define ST_ISLOCAL 0x0004
#define ST_BLOCKED 0x0008
#define ST_CLIENT 0x0010
#define ST_TERMINATED 0x0020
#define ST_INLIST 0x0040
#define ST_BLOCKNEXT 0x0080
#define ST_ISSELF 0x0100

#define XST_NULL 0
#define XST_INCOMPLETE 1
#define XST_CONNECTED 2
#define XST_INIT1 3
#define XST_INIT2 4
#define XST_REQSENT 5
#define XST_DATARCVD 6
#define XST_POKESENT 7
#define XST_POKEACKRCVD 8
#define XST_EXECSENT 9
#define XST_EXECACKRCVD 10
#define XST_ADVSENT 11
#define XST_UNADVSENT 12
#define XST_ADVACKRCVD 13
#define XST_UNADVACKRCVD 14
#define XST_ADVDATASENT 15
#define XST_ADVDATAACKRCVD 16

#define CADV_LATEACK 0xFFFF

#define CP_WINANSI 1004
#define TIMEOUT_ASYNC 0xFFFFFFFFUL
#define QID_SYNC 0xFFFFFFFFUL
#define HDATA_APPOWNED 0x0001

#ifndef CF_TEXT
#define CF_TEXT 1
#endif

#ifndef RC_INVOKED

typedef DWORD HCONVLIST;
typedef DWORD HCONV;
typedef DWORD HSZ;
typedef DWORD HDDEDATA;

typedef HDDEDATA(CALLBACK* PFNCALLBACK)(UINT wType, UINT wFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                        DWORD dwData1, DWORD dwData2);

#pragma pack(push, 1)

typedef struct tagHSZPAIR {
    HSZ hszSvc;
    HSZ hszTopic;
} HSZPAIR, FAR* PHSZPAIR;

typedef struct tagCONVCONTEXT {
    UINT cb;
    UINT wFlags;
    UINT wCountryID;
    SHORT iCodePage;
    DWORD dwLangID;
    DWORD dwSecurity;
} CONVCONTEXT, FAR* PCONVCONTEXT;

typedef struct tagCONVINFO {
    DWORD cb;
    DWORD hUser;
    HCONV hConvPartner;
    HSZ hszSvcPartner;
    HSZ hszServiceReq;
    HSZ hszTopic;
    HSZ hszItem;
    UINT wFmt;
    UINT wType;
    UINT wStatus;
    UINT wConvst;
    UINT wLastError;
    HCONVLIST hConvList;
    CONVCONTEXT ConvCtxt;
} CONVINFO, FAR* PCONVINFO;

// Who an event concerns and when it happened; the tail of every MON*STRUCT. The programs are
// named by their process id and a string handle of their program name; the partner is the
// program at the conversation's other end (0 where there is none).
typedef struct tagMONPARTIES {
    DWORD idProcess;
    DWORD idProcessPartner;
    HSZ hszProgram;
    HSZ hszProgramPartner;
    DWORD dwSeconds; // wall-clock time of the event: seconds since 1970 ...
    DWORD dwMicros;  // ... and microseconds
} MONPARTIES;

typedef struct tagMONCBSTRUCT {
    UINT cb;
    WORD wReserved;
    DWORD dwTime; // milliseconds of the system's monotonic clock, the same in every program
    HTASK hTask;
    HDDEDATA dwRet;
    UINT wType;
    UINT wFmt;
    HCONV hConv;
    HSZ hsz1;
    HSZ hsz2;
    HDDEDATA hData; // the first bytes of the callback's data, or 0
    DWORD dwData1;
    DWORD dwData2;
    HSZ hszSvc; // the conversation's service, 0 outside a conversation
    DWORD cbData; // the data's full size
    MONPARTIES parties;
} MONCBSTRUCT, FAR* PMONCBSTRUCT;

typedef struct tagMONCONVSTRUCT {
    UINT cb;
    BOOL fConnect;
    DWORD dwTime;
    HTASK hTask;
    HSZ hszSvc;
    HSZ hszTopic;
    HCONV hConvClient; // the handle in the client program ...
    HCONV hConvServer; // ... and in the server program, 0 where not yet known
    MONPARTIES parties;
} MONCONVSTRUCT, FAR* PMONCONVSTRUCT;

typedef struct tagMONERRSTRUCT {
    UINT cb;
    UINT wLastError;
    DWORD dwTime;
    HTASK hTask;
    MONPARTIES parties;
} MONERRSTRUCT, FAR* PMONERRSTRUCT;

typedef struct tagMONLINKSTRUCT {
    UINT cb;
    DWORD dwTime;
    HTASK hTask;
    BOOL fEstablished;
    BOOL fNoData;
    HSZ hszSvc;
    HSZ hszTopic;
    HSZ hszItem;
    UINT wFmt;
    BOOL fServer;
    HCONV hConvServer;
    HCONV hConvClient;
    MONPARTIES parties;
} MONLINKSTRUCT, FAR* PMONLINKSTRUCT;

typedef struct tagMONMSGSTRUCT {
    UINT cb;
    HWND hwndTo;
    DWORD dwTime;
    HTASK hTask;
    UINT wMsg; // WM_DDE_*
    WPARAM wParam;
    LPARAM lParam;
    HCONV hConv; // the sender's handle of the conversation
    HSZ hszSvc;
    HSZ hszTopic;
    HSZ hszItem;
    UINT wFmt;
    WORD wStatus;   // the acknowledgement's DDE_F* flags (WM_DDE_ACK)
    HDDEDATA hData; // the first bytes of the data carried, or 0
    DWORD cbData;
    MONPARTIES parties;
} MONMSGSTRUCT, FAR* PMONMSGSTRUCT;

typedef struct tagMONHSZSTRUCT {
    UINT cb;
    BOOL fsAction; // MH_*
    DWORD dwTime;
    HSZ hsz;
    HTASK hTask;
    WORD wReserved;
    MONPARTIES parties;
    char str[256]; // the name, ending in a zero byte
} MONHSZSTRUCT, FAR* PMONHSZSTRUCT;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(CONVCONTEXT) == 16, "CONVCONTEXT is 16 bytes");
static_assert(sizeof(CONVINFO) == 58, "CONVINFO is 58 bytes");
static_assert(sizeof(HSZPAIR) == 8, "HSZPAIR is 8 bytes");
#endif

#ifdef __cplusplus
extern "C" {
#endif

UINT WINAPI DdeInitialize(LPDWORD pidInst, PFNCALLBACK pfnCallback, DWORD afCmd, DWORD ulRes);
BOOL WINAPI DdeUninitialize(DWORD idInst);

HCONVLIST WINAPI DdeConnectList(DWORD idInst, HSZ hszService, HSZ hszTopic, HCONVLIST hConvList,
                                CONVCONTEXT FAR* pCC);
HCONV WINAPI DdeQueryNextServer(HCONVLIST hConvList, HCONV hConvPrev);
BOOL WINAPI DdeDisconnectList(HCONVLIST hConvList);

HCONV WINAPI DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, CONVCONTEXT FAR* pCC);
BOOL WINAPI DdeDisconnect(HCONV hConv);
HCONV WINAPI DdeReconnect(HCONV hConv);
BOOL WINAPI DdeEnableCallback(DWORD idInst, HCONV hConv, UINT wCmd);
UINT WINAPI DdeQueryConvInfo(HCONV hConv, DWORD idTransaction, CONVINFO FAR* pConvInfo);
BOOL WINAPI DdeSetUserHandle(HCONV hConv, DWORD id, DWORD hUser);
BOOL WINAPI DdeAbandonTransaction(DWORD idInst, HCONV hConv, DWORD idTransaction);

BOOL WINAPI DdePostAdvise(DWORD idInst, HSZ hszTopic, HSZ hszItem);
HDDEDATA WINAPI DdeNameService(DWORD idInst, HSZ hsz1, HSZ hszRes, UINT afCmd);

// pData is the data's bytes, or a data handle (cast to a pointer) when cbData is 0xFFFFFFFF.
HDDEDATA WINAPI DdeClientTransaction(LPVOID pData, DWORD cbData, HCONV hConv, HSZ hszItem, UINT wFmt, UINT wType,
                                     DWORD dwTimeout, LPDWORD pdwResult);

HDDEDATA WINAPI DdeCreateDataHandle(DWORD idInst, LPVOID pSrc, DWORD cb, DWORD cbOff, HSZ hszItem, UINT wFmt,
                                    UINT afCmd);
HDDEDATA WINAPI DdeAddData(HDDEDATA hData, LPVOID pSrc, DWORD cb, DWORD cbOff);
DWORD WINAPI DdeGetData(HDDEDATA hData, LPVOID pDst, DWORD cbMax, DWORD cbOff);
LPBYTE WINAPI DdeAccessData(HDDEDATA hData, LPDWORD pcbDataSize);
BOOL WINAPI DdeUnaccessData(HDDEDATA hData);
BOOL WINAPI DdeFreeDataHandle(HDDEDATA hData);

UINT WINAPI DdeGetLastError(DWORD idInst);

HSZ WINAPI DdeCreateStringHandle(DWORD idInst, LPCSTR psz, int iCodePage);
DWORD WINAPI DdeQueryString(DWORD idInst, HSZ hsz, LPSTR psz, DWORD cchMax, int iCodePage);
BOOL WINAPI DdeFreeStringHandle(DWORD idInst, HSZ hsz);
BOOL WINAPI DdeKeepStringHandle(DWORD idInst, HSZ hsz);
int WINAPI DdeCmpStringHandles(HSZ hsz1, HSZ hsz2);

// Not in Windows: for a service on another node (\\NODE\NAME), the last line the link to NODE
// said (ssh's own message, or the relay's), up to cchMax - 1 characters; its length, 0 for none.
DWORD WINAPI DdeQueryLinkText(LPCSTR pszService, LPSTR psz, DWORD cchMax);

#ifdef __cplusplus
}
#endif

#endif // RC_INVOKED

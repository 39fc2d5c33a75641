/* Ids of the resources both search programs share: the message catalogue (string table) and
 * the About box. Seen by the resource scripts too: #define constants only. */
#pragma once

/* The programs' own messages */
#define IDS_UNKNOWNERROR      1000
#define IDS_NOINIT            1001
#define IDS_NOFINDDIALOG      1002
#define IDS_NEEDDELAY         1003
#define IDS_NEEDTIMEOUT       1004
#define IDS_NOFILENAME        1005
#define IDS_CANTOPEN          1006 /* format: file name, reason */
#define IDS_NOMEMORY          1007
#define IDS_NOACCESS          1008
#define IDS_NODISPLAY         1009
#define IDS_NOSEARCH          1010
#define IDS_NOALLOC           1011
#define IDS_NOLOCK            1012
#define IDS_NOWINDOW          1013
#define IDS_TOPICSFMT         1014 /* format: the topic list */
#define IDS_SYSITEMSFMT       1015 /* format: the item list */
#define IDS_RTNMSGFMT         1016 /* format: the return message */
#define IDS_STATUSFMT         1017 /* format: the status */
#define IDS_FORMATSFMT        1018 /* format: the format list */
#define IDS_BADPATHFMT        1019 /* format: the path */

/* The DDEML error texts: each id is the DMLERR_ code it explains (0x4000 to 0x4011), so a code
 * from DdeGetLastError goes to ErrorMsg unchanged. */
#define IDS_DMLERR_FIRST      0x4000
#define IDS_DMLERR_LAST       0x4011
#define IDS_DMLERR_SYS_ERROR  0x400F

/* The About box */
#define IDD_ABOUT             100
#define IDI_PROGRAM           1

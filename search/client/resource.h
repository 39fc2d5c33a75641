/* Resource and control ids of the Ferret client. Seen by ferretui.rc: #define constants only. */
#pragma once

#define IDA_FERRETUI 2
#define IDM_FERRETUI 3

#define IDD_CONFIGURE 200
#define IDD_BROWSE 300

/* Menu and accelerator commands */
#define IDM_FIND 1
#define IDM_CONFIGURE 2
#define IDM_CLEAR 3
#define IDM_BROWSE 10
#define IDM_DDE_TOPICS 20
#define IDM_DDE_SYSITEMS 21
#define IDM_DDE_RETURNMESSAGE 22
#define IDM_DDE_STATUS 23
#define IDM_DDE_FORMATS 24
#define IDM_DDE_HELP 25
#define IDM_ABOUT 30

/* The found-file list box of the main window */
#define IDC_FOUNDFILES 100

/* Configure dialog */
#define IDC_PROGMANGROUP 201
#define IDC_CONTINUOUS 202
#define IDC_DELAYLABEL 203
#define IDC_DELAY 204
#define IDC_DIRECTORY 205
#define IDC_TIMEOUT 206
#define IDC_NODE 207
#define IDC_SUBFOLDERS 208

/* Browse dialog */
#define IDC_FILETEXT 301

/* The client's own messages (the shared ones are in ferret/msgids.h) */
#define IDS_SERVERGONE 1100
#define IDS_NOSERVERFMT 1101   /* format: the service */
#define IDS_LINKSAIDFMT 1102   /* format: the node, what its link said */
#define IDS_NODESILENTFMT 1103 /* format: the node */
#define IDS_NODIRECTORY 1104
#define IDS_PROGRESSFMT 1105   /* format: state, directory, files searched, files in the pass */
#define IDS_IDLEFMT 1106       /* format: state, directory */
#define IDS_CAPTIONFMT 1107    /* format: the title, the progress */
#define IDS_NAMESFMT 1108      /* format: the number of names listed */
#define IDS_ONENAMEFMT 1109    /* format: the number of names listed, when it is 1 */

/* Search flags */
#define SF_CONTINUOUS 0x0001
#define SF_PROGMANGROUP 0x0002
#define SF_SUBFOLDERS 0x0004 /* the tree below the directory too */

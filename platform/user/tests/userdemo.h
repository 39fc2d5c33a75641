/* Ids of the USER test program's resources. */
#define IDM_MAIN 3
#define IDA_MAIN 2
#define IDD_TEST 200
#define IDD_ABOUT 300
#define IDD_NARROW 400
#define IDD_TALL 500

#define IDM_DIALOG 1
#define IDM_MODELESS 2
#define IDM_BOX 3
#define IDM_FIND 4
#define IDM_EXIT 5
#define IDM_GRAYED 6
#define IDM_INFO 7
#define IDM_ABOUT 8
#define IDM_BUSY 9
#define IDM_NARROW 10
#define IDM_ACCENTS 11
#define IDM_COLUMNS 12
#define IDM_TALL 13
/* DoCommand has no case for this id, so it prints the general line, "command 14", and returns 0. */
#define IDM_PLAIN 14
#define IDM_STALL 15
#define IDM_LONG 16

/* Also the command number under which the list box's notices reach DoCommand, so it stays apart
   from the IDM_ ids. */
#define IDC_LIST 100
#define IDC_ENABLE 201
#define IDC_NAMELABEL 202
#define IDC_NAME 203
#define IDC_ITEMS 204
#define IDC_TITLE 205
#define IDC_TEXT 206
#define IDC_NARROWEDIT 401
#define IDC_CONTINUOUS 402
#define IDC_TALLFIRST 501
#define IDC_TALLLAST 502

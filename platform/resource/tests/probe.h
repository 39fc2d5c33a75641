// Ids of the probe program's resources, shared by its script and its code.
#define IDS_GREETING 100
#define IDS_ACCENTED 101
#define IDS_FORMAT   102
#define IDM_MAIN     3
#define IDM_ABOUT    30
#define IDD_ABOUT    100

#ifndef RC_INVOKED
// Only the program sees this; the script would stop at it.
inline int ProbeNothing() { return 0; }
#endif

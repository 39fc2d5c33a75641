// The DOS directory search of the C run time: _dos_findfirst and _dos_findnext over the desktop's
// drives. Names are the 8.3 names DOS shows (a long host name appears as its alias, LONGFI~1.TXT),
// in the order the host directory gives them.
#pragma once

// Attributes of a directory entry, and the attribute mask of a search.
#define _A_NORMAL 0x00
#define _A_RDONLY 0x01
#define _A_HIDDEN 0x02
#define _A_SYSTEM 0x04
#define _A_VOLID 0x08
#define _A_SUBDIR 0x10
#define _A_ARCH 0x20

#ifndef RC_INVOKED

struct _find_t {
    char reserved[21];     // the state of the search; leave it alone between calls
    char attrib;           // _A_* bits of the entry
    unsigned short wr_time; // last write: hours << 11 | minutes << 5 | seconds / 2
    unsigned short wr_date; // last write: (year - 1980) << 9 | month << 5 | day
    long size;             // bytes
    char name[13];         // the 8.3 name and a zero byte
};

// Starts a search for `pattern` (a DOS path whose last name may hold * and ?) among the entries
// whose hidden, system and directory attributes are all in `attrib` (0: ordinary files only).
// Fills `fileinfo` with the first entry. Returns 0, or the DOS error code: 18 when nothing
// matches, 2 when the pattern has no last name (empty, or ending in a separator), 3 for a
// directory part that names no directory, 5 for a directory that cannot be read.
unsigned _dos_findfirst(const char* pattern, unsigned attrib, struct _find_t* fileinfo);
// The next entry of the search in `fileinfo`: 0, or 18 when there is no further entry.
unsigned _dos_findnext(struct _find_t* fileinfo);
// Ends a search early, releasing its state (searches that reached their end release it
// themselves; a new _dos_findfirst on the same record also does).
unsigned _dos_findclose(struct _find_t* fileinfo);
// Not in DOS: 1 when the last name of `path` (no wildcards) is a symbolic link of the host,
// 0 when it is not, names nothing, or names a drive's root.
unsigned _dos_islink(const char* path);

#endif // RC_INVOKED

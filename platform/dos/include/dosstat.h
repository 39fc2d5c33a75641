// The C run time's file-status query as DOS programs see it: a 30-byte record and stat() over DOS
// paths. Program code writes `struct stat st; stat(path, &st)` and gets this record and this
// call, through the #define below.
//
// A file that includes this header must not also use the host's <sys/stat.h>: the names clash.
// The platform's own code, which needs the host's stat, includes it instead (and, where it must
// fill this record, defines WIN16_DOSSTAT_NO_RENAME before including this header).
#pragma once

#define S_IFMT_DOS 0xF000
#ifndef S_IFMT
#define S_IFMT 0xF000
#endif
#ifndef S_IFDIR
#define S_IFDIR 0x4000
#endif
#ifndef S_IFREG
#define S_IFREG 0x8000
#endif
#ifndef S_IREAD
#define S_IREAD 0x0100
#endif
#ifndef S_IWRITE
#define S_IWRITE 0x0080
#endif
#ifndef S_IEXEC
#define S_IEXEC 0x0040
#endif
#define _S_IFDIR S_IFDIR
#define _S_IFREG S_IFREG

#ifndef RC_INVOKED

#include <cstddef>
#include <cstdint>

// The host's <sys/stat.h> defines these as macros naming its own fields.
#undef st_atime
#undef st_mtime
#undef st_ctime

#pragma pack(push, 1)
struct win16_stat {
    int16_t st_dev;   // drive number: 0 for A:, 2 for C:
    uint16_t st_ino;
    uint16_t st_mode; // S_IFDIR or S_IFREG, and S_IREAD, S_IWRITE, S_IEXEC
    int16_t st_nlink;
    int16_t st_uid;
    int16_t st_gid;
    int16_t st_rdev;  // the drive number again
    int32_t st_size;
    uint32_t st_atime; // seconds since 1970-01-01 00:00 UTC
    uint32_t st_mtime;
    uint32_t st_ctime;
};
#pragma pack(pop)

static_assert(sizeof(struct win16_stat) == 30, "the DOS file-status record is 30 bytes");
static_assert(offsetof(struct win16_stat, st_mode) == 4);
static_assert(offsetof(struct win16_stat, st_rdev) == 12);
static_assert(offsetof(struct win16_stat, st_size) == 14);
static_assert(offsetof(struct win16_stat, st_atime) == 18);
static_assert(offsetof(struct win16_stat, st_ctime) == 26);

// Fills `buf` with the status of the file or directory a DOS path names. Returns 0, or -1 with
// errno set (ENOENT for a path that names nothing, EOVERFLOW for a file too large for the record).
// A bare drive (C:) names that drive's current directory, C:\ and \ a root; a trailing separator
// after any other name is refused, as on DOS.
int win16_stat(const char* path, struct win16_stat* buf);

#ifndef WIN16_DOSSTAT_NO_RENAME
#define stat win16_stat
#endif

#endif // RC_INVOKED

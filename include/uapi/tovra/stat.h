#pragma once
// File types, mode bits and the three stat record layouts of the i386
// interface (little-endian; offsets asserted below).
#include <tovra/types.h>

#define S_IFMT      00170000
#define S_IFSOCK    0140000
#define S_IFLNK     0120000
#define S_IFREG     0100000
#define S_IFBLK     0060000
#define S_IFDIR     0040000
#define S_IFCHR     0020000
#define S_IFIFO     0010000
#define S_ISUID     0004000
#define S_ISGID     0002000
#define S_ISVTX     0001000

#define S_ISLNK(m)  (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m)  (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m)  (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m)  (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m)  (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001

#define S_IRWXUGO   (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO   (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO     (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO     (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO     (S_IXUSR | S_IXGRP | S_IXOTH)

// Nanosecond values of utimensat: the current time, or leave unchanged.
#define UTIME_NOW   ((1l << 30) - 1l)
#define UTIME_OMIT  ((1l << 30) - 2l)

// utime's times, in seconds.
struct utimbuf {
    time_t actime;
    time_t modtime;
};
static_assert(sizeof(struct utimbuf) == 8);

// The old 32-byte record (stat, lstat, fstat).
struct old_stat {
    u16 st_dev;
    u16 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u16 st_rdev;
    u16 __pad;
    u32 st_size;
    u32 st_atime;
    u32 st_mtime;
    u32 st_ctime;
};

// The 64-byte record (newstat, newlstat, newfstat).
struct stat {
    u32 st_dev;
    u32 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u32 st_rdev;
    u32 st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u32 __unused4;
    u32 __unused5;
};

// The 96-byte record with 64-bit fields (stat64 family, fstatat64).
struct stat64 {
    u64 st_dev;
    u8 __pad0[4];
    u32 __st_ino;               // low 32 bits of st_ino
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u8 __pad3[4];
    s64 st_size;
    u32 st_blksize;
    u64 st_blocks;              // 512-byte units
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u64 st_ino;
};

static_assert(sizeof(struct old_stat) == 32);
static_assert(__builtin_offsetof(struct old_stat, st_size) == 16);
static_assert(__builtin_offsetof(struct old_stat, st_ctime) == 28);
static_assert(sizeof(struct stat) == 64);
static_assert(__builtin_offsetof(struct stat, st_rdev) == 16);
static_assert(__builtin_offsetof(struct stat, st_size) == 20);
static_assert(__builtin_offsetof(struct stat, st_atime) == 32);
static_assert(__builtin_offsetof(struct stat, __unused5) == 60);
static_assert(sizeof(struct stat64) == 96);
static_assert(__builtin_offsetof(struct stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(struct stat64, st_mode) == 16);
static_assert(__builtin_offsetof(struct stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(struct stat64, st_size) == 44);
static_assert(__builtin_offsetof(struct stat64, st_blksize) == 52);
static_assert(__builtin_offsetof(struct stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(struct stat64, st_atime) == 64);
static_assert(__builtin_offsetof(struct stat64, st_ctime_nsec) == 84);
static_assert(__builtin_offsetof(struct stat64, st_ino) == 88);

#pragma once
// Open flags, descriptor-control commands and the *at() flags: the user ABI.
// Shared with the test programs.

// Open flags (octal, as the i386 interface has them).
#define O_ACCMODE       00000003
#define O_RDONLY        00000000
#define O_WRONLY        00000001
#define O_RDWR          00000002
#define O_CREAT         00000100
#define O_EXCL          00000200
#define O_NOCTTY        00000400
#define O_TRUNC         00001000
#define O_APPEND        00002000
#define O_NONBLOCK      00004000
#define O_NDELAY        O_NONBLOCK
#define O_DSYNC         00010000
#define FASYNC          00020000        // asynchronous notification (SIGIO)
#define O_DIRECT        00040000
#define O_LARGEFILE     00100000
#define O_DIRECTORY     00200000
#define O_NOFOLLOW      00400000
#define O_NOATIME       01000000
#define O_CLOEXEC       02000000
#define __O_SYNC        04000000
#define O_SYNC          (__O_SYNC | O_DSYNC)
#define O_PATH          010000000
#define __O_TMPFILE     020000000
#define O_TMPFILE       (__O_TMPFILE | O_DIRECTORY)
#define O_TMPFILE_MASK  (__O_TMPFILE | O_DIRECTORY | O_CREAT)

// fcntl commands.
#define F_DUPFD         0
#define F_GETFD         1
#define F_SETFD         2
#define F_GETFL         3
#define F_SETFL         4
#define F_GETLK         5
#define F_SETLK         6
#define F_SETLKW        7
#define F_SETOWN        8
#define F_GETOWN        9
#define F_SETSIG        10
#define F_GETSIG        11
#define F_GETLK64       12
#define F_SETLK64       13
#define F_SETLKW64      14
#define F_SETOWN_EX     15
#define F_GETOWN_EX     16
#define F_GETOWNER_UIDS 17

#define F_SETLEASE      1024
#define F_GETLEASE      1025
#define F_NOTIFY        1026
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ    1031
#define F_GETPIPE_SZ    1032

// F_NOTIFY: what in a directory raises its signal.
#define DN_ACCESS       0x00000001
#define DN_MODIFY       0x00000002
#define DN_CREATE       0x00000004
#define DN_DELETE       0x00000008
#define DN_RENAME       0x00000010
#define DN_ATTRIB       0x00000020
#define DN_MULTISHOT    0x80000000

#define FD_CLOEXEC      1

// Owner types of F_SETOWN_EX / F_GETOWN_EX.
#define F_OWNER_TID     0
#define F_OWNER_PID     1
#define F_OWNER_PGRP    2

// Record-lock types.
#define F_RDLCK         0
#define F_WRLCK         1
#define F_UNLCK         2

struct f_owner_ex {
    int type;
    int pid;        // pid_t
};
static_assert(sizeof(struct f_owner_ex) == 8);
static_assert(__builtin_offsetof(struct f_owner_ex, pid) == 4);

// Directory descriptor meaning the current directory, and the *at() flags.
#define AT_FDCWD            -100
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EACCESS          0x200
#define AT_REMOVEDIR        0x200
#define AT_SYMLINK_FOLLOW   0x400
#define AT_NO_AUTOMOUNT     0x800
#define AT_EMPTY_PATH       0x1000

// fallocate modes.
#define FALLOC_FL_KEEP_SIZE  0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

// Seek origins.
#define SEEK_SET    0
#define SEEK_CUR    1
#define SEEK_END    2
#define SEEK_DATA   3
#define SEEK_HOLE   4
#define SEEK_MAX    SEEK_HOLE

// access() modes.
#define F_OK        0
#define X_OK        1
#define W_OK        2
#define R_OK        4

// sync_file_range() flags.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE       2
#define SYNC_FILE_RANGE_WAIT_AFTER  4

#pragma once
// Record locks and flock: the records fcntl reads and writes, and the
// flock commands. Shared with the test programs. The lock types F_RDLCK,
// F_WRLCK and F_UNLCK are in <uapi/tovra/fcntl.h>.
#include <tovra/types.h>

// The 32-bit record (fcntl commands 5, 6, 7).
struct flock {
    short l_type;
    short l_whence;
    int l_start;        // off_t
    int l_len;          // off_t
    int l_pid;          // pid_t
};
static_assert(sizeof(struct flock) == 16);
static_assert(__builtin_offsetof(struct flock, l_whence) == 2);
static_assert(__builtin_offsetof(struct flock, l_start) == 4);
static_assert(__builtin_offsetof(struct flock, l_len) == 8);
static_assert(__builtin_offsetof(struct flock, l_pid) == 12);

// The 64-bit record (fcntl64 commands 12, 13, 14): the 64-bit fields sit
// on 4-byte boundaries, as i386 programs lay them out.
struct flock64 {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct flock64) == 24);
static_assert(__builtin_offsetof(struct flock64, l_whence) == 2);
static_assert(__builtin_offsetof(struct flock64, l_start) == 4);
static_assert(__builtin_offsetof(struct flock64, l_len) == 12);
static_assert(__builtin_offsetof(struct flock64, l_pid) == 20);

// flock commands.
#define LOCK_SH     1
#define LOCK_EX     2
#define LOCK_NB     4       // or'd in: fail instead of waiting
#define LOCK_UN     8
// Share-mode lock, with the access it allows to others.
#define FLOCK_MAND  0x20
#define FLOCK_READ  0x40
#define FLOCK_WRITE 0x80

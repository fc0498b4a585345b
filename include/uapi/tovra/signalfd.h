#pragma once
// Signal descriptors: creation flags and the 128-byte record a read
// returns for each signal.
#include <tovra/types.h>
#include <uapi/tovra/fcntl.h>

#define SFD_CLOEXEC  O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK

struct signalfd_siginfo {
    __u32 ssi_signo;
    __s32 ssi_errno;
    __s32 ssi_code;
    __u32 ssi_pid;
    __u32 ssi_uid;
    __s32 ssi_fd;
    __u32 ssi_tid;
    __u32 ssi_band;
    __u32 ssi_overrun;
    __u32 ssi_trapno;
    __s32 ssi_status;
    __s32 ssi_int;
    __u64 ssi_ptr;
    __u64 ssi_utime;
    __u64 ssi_stime;
    __u64 ssi_addr;
    __u16 ssi_addr_lsb;
    __u8 __pad[46];
};

static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_pid) == 12);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_status) == 40);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_int) == 44);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_utime) == 56);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(SFD_NONBLOCK == 0x800 && SFD_CLOEXEC == 0x80000);

#pragma once
// Secure computing as programs see it: the modes of prctl(PR_SET_SECCOMP),
// the verdicts a filter returns and the record a filter reads.
#include <tovra/types.h>
#include <uapi/tovra/audit.h>

#define SECCOMP_MODE_DISABLED   0
#define SECCOMP_MODE_STRICT     1       // read, write, exit and sigreturn only
#define SECCOMP_MODE_FILTER     2       // every call through the installed filters

// A filter's result: the action in the upper half, its data in the lower.
// The lowest action of all the thread's filters is taken.
#define SECCOMP_RET_KILL        0x00000000u
#define SECCOMP_RET_TRAP        0x00030000u
#define SECCOMP_RET_ERRNO       0x00050000u
#define SECCOMP_RET_TRACE       0x7ff00000u
#define SECCOMP_RET_ALLOW       0x7fff0000u
#define SECCOMP_RET_ACTION      0x7fff0000u
#define SECCOMP_RET_DATA        0x0000ffffu

// What a filter's absolute word loads read (never built: each word is
// fetched from the saved registers).
struct seccomp_data {
    int nr;
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(struct seccomp_data) == 64);
static_assert(__builtin_offsetof(struct seccomp_data, instruction_pointer) == 8);
static_assert(__builtin_offsetof(struct seccomp_data, args) == 16);

#pragma once
// Process tracing as programs see it: the requests of ptrace(), the options
// a tracer sets, the events it is told of and the records it passes.
#include <tovra/types.h>

#define PTRACE_TRACEME              0
#define PTRACE_PEEKTEXT             1
#define PTRACE_PEEKDATA             2
#define PTRACE_PEEKUSR              3
#define PTRACE_POKETEXT             4
#define PTRACE_POKEDATA             5
#define PTRACE_POKEUSR              6
#define PTRACE_CONT                 7
#define PTRACE_KILL                 8
#define PTRACE_SINGLESTEP           9
#define PTRACE_GETREGS              12
#define PTRACE_SETREGS              13
#define PTRACE_GETFPREGS            14
#define PTRACE_SETFPREGS            15
#define PTRACE_ATTACH               16
#define PTRACE_DETACH               17
#define PTRACE_GETFPXREGS           18
#define PTRACE_SETFPXREGS           19
#define PTRACE_OLDSETOPTIONS        21
#define PTRACE_SYSCALL              24
#define PTRACE_GET_THREAD_AREA      25
#define PTRACE_SET_THREAD_AREA      26
#define PTRACE_SYSEMU               31
#define PTRACE_SYSEMU_SINGLESTEP    32
#define PTRACE_SINGLEBLOCK          33
#define PTRACE_SETOPTIONS           0x4200
#define PTRACE_GETEVENTMSG          0x4201
#define PTRACE_GETSIGINFO           0x4202
#define PTRACE_SETSIGINFO           0x4203
#define PTRACE_GETREGSET            0x4204
#define PTRACE_SETREGSET            0x4205
#define PTRACE_SEIZE                0x4206
#define PTRACE_INTERRUPT            0x4207
#define PTRACE_LISTEN               0x4208
#define PTRACE_PEEKSIGINFO          0x4209
#define PTRACE_GETSIGMASK           0x420a
#define PTRACE_SETSIGMASK           0x420b

// Events: bits 8-15 of the stop status, and each one's option bit is
// 1 << event (the system-call marking takes bit 0).
#define PTRACE_EVENT_FORK           1
#define PTRACE_EVENT_VFORK          2
#define PTRACE_EVENT_CLONE          3
#define PTRACE_EVENT_EXEC           4
#define PTRACE_EVENT_VFORK_DONE     5
#define PTRACE_EVENT_EXIT           6
#define PTRACE_EVENT_SECCOMP        7
#define PTRACE_EVENT_STOP           128

#define PTRACE_O_TRACESYSGOOD       0x1
#define PTRACE_O_TRACEFORK          (1 << PTRACE_EVENT_FORK)
#define PTRACE_O_TRACEVFORK         (1 << PTRACE_EVENT_VFORK)
#define PTRACE_O_TRACECLONE         (1 << PTRACE_EVENT_CLONE)
#define PTRACE_O_TRACEEXEC          (1 << PTRACE_EVENT_EXEC)
#define PTRACE_O_TRACEVFORKDONE     (1 << PTRACE_EVENT_VFORK_DONE)
#define PTRACE_O_TRACEEXIT          (1 << PTRACE_EVENT_EXIT)
#define PTRACE_O_TRACESECCOMP       (1 << PTRACE_EVENT_SECCOMP)
#define PTRACE_O_EXITKILL           0x100000
#define PTRACE_O_MASK               (0xff | PTRACE_O_EXITKILL)

// PTRACE_PEEKSIGINFO reads the group's shared queue instead of the thread's.
#define PTRACE_PEEKSIGINFO_SHARED   0x1

struct ptrace_peeksiginfo_args {
    u64 off;        // position of the first queued signal
    u32 flags;
    s32 nr;         // how many records to copy at most
};
static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16);
static_assert(__builtin_offsetof(struct ptrace_peeksiginfo_args, flags) == 8);
static_assert(__builtin_offsetof(struct ptrace_peeksiginfo_args, nr) == 12);

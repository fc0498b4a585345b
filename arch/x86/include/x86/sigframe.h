#pragma once
// The frames a signal delivery writes on the user stack. The FPU area, when
// there is one, lies above the frame.
#include <tovra/types.h>
#include <uapi/tovra/sigcontext.h>
#include <tovra/signal.h>

// Classic handlers: handler(sig).
struct sigframe {
    unsigned long pretcode;         // where the handler returns
    int sig;
    struct sigcontext sc;
    u8 fpstate_unused[624];         // keeps the old layout; never written
    unsigned long extramask;        // second word of the blocked mask
    u8 retcode[8];                  // popl %eax; movl $119, %eax; int $0x80
};
static_assert(sizeof(struct sigframe) == 732);
static_assert(__builtin_offsetof(struct sigframe, sc) == 8);
static_assert(__builtin_offsetof(struct sigframe, extramask) == 720);
static_assert(__builtin_offsetof(struct sigframe, retcode) == 724);

// SA_SIGINFO handlers: handler(sig, info, uc).
struct rt_sigframe {
    unsigned long pretcode;
    int sig;
    unsigned long pinfo;            // user address of info
    unsigned long puc;              // user address of uc
    siginfo_t info;
    struct ucontext uc;
    u8 retcode[8];                  // movl $173, %eax; int $0x80
};
static_assert(sizeof(struct rt_sigframe) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 16);
static_assert(__builtin_offsetof(struct rt_sigframe, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe, retcode) == 260);

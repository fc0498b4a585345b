#pragma once
// Signal sets, pending queues and actions: the signal types a task record
// holds by value.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/signal.h>

// Signal n is bit (n-1) % 32 of word (n-1) / 32.
typedef struct sigset {
    unsigned long sig[_NSIG_WORDS];
} sigset_t;
static_assert(sizeof(sigset_t) == 8);

// One pending queue: a thread's private one or its group's shared one.
struct sigpending {
    struct list_head list;      // queued entries in order of arrival
    sigset_t signal;
};

#ifdef TOVRA_HOST
#undef sa_handler   // the host C library's member macro
#endif
struct sigaction {
    user_ptr<void> sa_handler;  // SIG_DFL, SIG_IGN or the handler
    unsigned long sa_flags;
    user_ptr<void> sa_restorer;
    sigset_t sa_mask;           // blocked while the handler runs
};

struct k_sigaction {
    struct sigaction sa;
};

static inline void sigemptyset(sigset_t *set)
{
    set->sig[0] = 0;
    set->sig[1] = 0;
}
static inline void sigaddset(sigset_t *set, int sig)
{
    unsigned int n = (unsigned int)sig - 1;
    set->sig[n / _NSIG_BPW] |= 1UL << (n % _NSIG_BPW);
}
static inline void sigdelset(sigset_t *set, int sig)
{
    unsigned int n = (unsigned int)sig - 1;
    set->sig[n / _NSIG_BPW] &= ~(1UL << (n % _NSIG_BPW));
}
static inline bool sigismember(const sigset_t *set, int sig)
{
    unsigned int n = (unsigned int)sig - 1;
    return (set->sig[n / _NSIG_BPW] >> (n % _NSIG_BPW)) & 1;
}
static inline bool valid_signal(unsigned long sig)
{
    return sig <= _NSIG_WORDS * _NSIG_BPW;
}
static inline void init_sigpending(struct sigpending *p)
{
    sigemptyset(&p->signal);
    INIT_LIST_HEAD(&p->list);
}


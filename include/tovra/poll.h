#pragma once
// The poll table every file kind's poll operation registers on, and the
// state of one select or poll call.
#include <tovra/types.h>
#include <tovra/wait.h>
#include <tovra/ktime.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/time.h>

struct file;
struct task_struct;
struct restart_block;
struct poll_table_struct;
struct poll_table_page;

// select's masks: what counts as readable, writable and exceptional.
#define POLLIN_SET  (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET  (POLLPRI)
// The mask of a file kind without a poll operation.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

// Inline registrations of one call before overflow pages are used.
#define N_INLINE_POLL_ENTRIES 18
// Stack bytes of select's bitmaps and poll's first chunk.
#define FRONTEND_STACK_ALLOC 256
#define SELECT_STACK_ALLOC FRONTEND_STACK_ALLOC
#define POLL_STACK_ALLOC FRONTEND_STACK_ALLOC

typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
    poll_queue_proc _qproc;     // null: only the mask is wanted, nothing is queued
    unsigned long _key;         // events of interest; all ones when unspecified
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_table *p)
{
    return p == nullptr || p->_qproc == nullptr;
}

static inline unsigned long poll_requested_events(const poll_table *p)
{
    return p ? p->_key : ~0UL;
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0UL;
}

// One registration of the caller on one wait queue; holds a file reference.
struct poll_table_entry {
    struct file *filp;
    unsigned long key;
    wait_queue_t wait;
    wait_queue_head_t *wait_address;
};

// One select or poll call, on the caller's stack.
struct poll_wqueues {
    poll_table pt;
    struct poll_table_page *table;      // overflow pages, newest first
    struct task_struct *polling_task;
    int triggered;                      // set by a wake-up, cleared after each sleep
    int error;                          // -ENOMEM once an overflow page failed
    int inline_index;
    struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

// select's six working bitmaps, all of one size.
typedef struct {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

// The argument block of the old one-argument select.
struct sel_arg_struct {
    unsigned long n;
    user_ptr<unsigned long> inp, outp, exp;
    user_ptr<struct timeval> tvp;
};
static_assert(sizeof(struct sel_arg_struct) == 20);

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// 0 when the deadline passed, -EINTR when woken (or not put to sleep).
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires,
                          unsigned long slack);
long select_estimate_accuracy(struct timespec *tv);
int poll_select_set_timeout(struct timespec *to, long sec, long nsec);
int core_sys_select(int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp,
                    user_ptr<unsigned long> exp, struct timespec *end_time);
int do_select(int n, fd_set_bits *fds, struct timespec *end_time);
int do_sys_poll(user_ptr<struct pollfd> ufds, unsigned int nfds, struct timespec *end_time);
long do_restart_poll(struct restart_block *restart_block);
// Writes the time left before end_time to p as a timeval (timeval != 0) or a
// timespec; returns ret, with -ERESTARTNOHAND turned into -EINTR where the
// time cannot be written back.
int poll_select_copy_remaining(struct timespec *end_time, user_ptr<void> p, int timeval, int ret);
}

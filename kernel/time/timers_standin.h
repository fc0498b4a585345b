#pragma once
// STANDIN(15): the queued-signal record, the timer members of the signal
// information and the user's sigevent, until the signal code brings them.
#include <tovra/signal.h>
#include <tovra/list.h>

struct task_struct;
struct sighand_struct;
struct pid;

#ifndef si_tid
// STANDIN(15): the timer member of the signal information's union.
#define si_tid          _sifields._pad[0]
#define si_overrun      _sifields._pad[1]
#define si_int          _sifields._pad[2]
#define si_ptr          _sifields._pad[2]
#define si_sys_private  _sifields._pad[3]

// STANDIN(15)
typedef union sigval {
    int sival_int;
    user_ptr<void> sival_ptr;
} sigval_t;
static_assert(sizeof(sigval_t) == 4);

// STANDIN(15): the user's request of a notification, 64 bytes.
typedef struct sigevent {
    sigval_t sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[13];
        int _tid;
    } _sigev_un;
} sigevent_t;
static_assert(sizeof(sigevent_t) == 64);
#define sigev_notify_thread_id _sigev_un._tid

// STANDIN(15): a preallocated signal queue entry.
struct sigqueue {
    struct list_head list;
    int flags;
    siginfo_t info;
    void *user;
};
#define SIGQUEUE_PREALLOC 1
#endif

extern "C" {
// STANDIN(15): sigcore's signal queue calls.
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags);
// STANDIN(15): schedcalls' group CPU-time sum.
struct task_cputime;
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void account_process_tick(struct task_struct *p, int user_tick);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    return __lock_task_sighand(tsk, flags);
}

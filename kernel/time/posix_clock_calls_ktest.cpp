// The sleep calls interrupted by a pending signal, with user memory for the
// request and the remainder (a borrowed address space): what is written to
// the remainder, what the restart block holds, and how the restart sleeps.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/syscalls.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/uaccess.h>
#include <tovra/mm.h>
#include <tovra/errno.h>
#include <uapi/tovra/mman.h>
#include <x86/thread_info.h>
#include "../../mm/borrowed_space_ktest.h"

namespace {

// Long enough that no stall of the host ends the sleep before the signal
// does: the interruption is an event of the test, not a race with time.
constexpr s64 REQ = 3600LL * NSEC_PER_SEC;
// The restart is made to end this soon after it begins.
constexpr s64 RESTART_SLEEP = 20 * NSEC_PER_MSEC;

enum class call { nanosleep, clock_rel, clock_abs, nanosleep_bad_rmtp };

struct run {
    call how;
    long ret, restarted;
    struct timespec rm;
    s64 start, interrupted, restart_end, end, slack;
    struct restart_block restart;
    struct completion asleep, done;
};

int sleeper(void *arg)
{
    auto *r = (struct run *)arg;
    borrowed_space s;
    unsigned long page = s.mm ? vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, 0)
                              : -ENOMEM;
    auto rq = user_ptr<struct timespec>(page);
    auto rm = user_ptr<struct timespec>(page + sizeof(struct timespec));
    struct timespec req = ns_to_timespec(REQ), marker = { 77, 77 };
    r->slack = (s64)current->timer_slack_ns;
    r->start = ktime_to_ns(ktime_get());
    if (r->how == call::clock_abs)
        req = ns_to_timespec(r->start + REQ);
    if (IS_ERR_VALUE(page) || copy_to_user(rq, &req, sizeof(req)) || copy_to_user(rm, &marker, sizeof(marker))) {
        r->ret = -ENOMEM;
        complete(&r->asleep);
        complete(&r->done);
        return wait_for_stop();
    }
    // Nothing is mapped at the second page: the interrupted call fails.
    auto rm_arg = r->how == call::nanosleep_bad_rmtp ? user_ptr<struct timespec>(PAGE_SIZE) : rm;
    complete(&r->asleep);
    switch (r->how) {
    case call::nanosleep:
    case call::nanosleep_bad_rmtp:
        r->ret = sys_nanosleep(rq, rm_arg);
        break;
    case call::clock_rel:
        r->ret = sys_clock_nanosleep(CLOCK_MONOTONIC, 0, rq, rm);
        break;
    case call::clock_abs:
        r->ret = sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, rq, rm);
        break;
    }
    r->interrupted = ktime_to_ns(ktime_get());
    r->restart = current_thread_info()->restart_block;
    if (copy_from_user(&r->rm, rm, sizeof(r->rm)))
        r->rm = { -1, -1 };
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    // The restart runs in the sleeper: the remainder pointer is in its
    // space. Its block, with the end brought near, shows that it sleeps
    // until the end the block holds and then reports success.
    r->restarted = 1;
    if (r->ret == -ERESTART_RESTARTBLOCK) {
        struct restart_block near = current_thread_info()->restart_block;
        struct nanosleep_restart ns;
        memcpy(&ns, near.args, sizeof(ns));
        r->restart_end = ktime_to_ns(ktime_get()) + RESTART_SLEEP;
        ns.expires = (u64)r->restart_end;
        memcpy(near.args, &ns, sizeof(ns));
        r->restarted = near.fn(&near);
    }
    r->end = ktime_to_ns(ktime_get());
    complete(&r->done);
    return wait_for_stop();
}

} // namespace

KTEST(clock_calls, interrupted_sleep_writes_the_remainder_and_restarts)
{
    static const call calls[] = { call::nanosleep, call::clock_rel, call::clock_abs, call::nanosleep_bad_rmtp };
    for (call how : calls) {
        static struct run r;
        memset(&r, 0, sizeof(r));
        r.how = how;
        init_completion(&r.asleep);
        init_completion(&r.done);
        struct task_struct *t = kthread_run(sleeper, &r, "clk-sleep");
        KASSERT(!IS_ERR(t));
        wait_for_completion(&r.asleep);
        // The signal comes once the sleeper sleeps in the call.
        wait_until_asleep(t);
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        wake_up_process(t);
        wait_for_completion(&r.done);
        KASSERT(r.ret != -ENOMEM, "no user memory");
        s64 rm = (s64)r.rm.tv_sec * NSEC_PER_SEC + r.rm.tv_nsec;
        switch (how) {
        case call::nanosleep:
        case call::clock_rel: {
            KEXPECT_EQ(r.ret, -ERESTART_RESTARTBLOCK, "call %d", (int)how);
            KEXPECT(r.restart.fn == hrtimer_nanosleep_restart);
            struct nanosleep_restart ns;
            memcpy(&ns, r.restart.args, sizeof(ns));
            s64 end = (s64)ns.expires;
            // The whole is kept: the restart ends where the first sleep
            // would have (its slack included), and the remainder is what
            // was left of it then.
            KEXPECT(end >= r.start + REQ && end <= r.interrupted + REQ + r.slack,
                    "call %d end %lld after the start", (int)how, end - r.start);
            KEXPECT_EQ(ns.clockid, (clockid_t)CLOCK_MONOTONIC, "call %d", (int)how);
            KEXPECT(rm > 0 && rm >= end - r.interrupted && rm <= end - r.start,
                    "call %d remainder %lld", (int)how, rm);
            KEXPECT_EQ(r.restarted, 0, "call %d", (int)how);
            KEXPECT(r.end >= r.restart_end, "call %d restart woke %lld early", (int)how,
                    r.restart_end - r.end);
            break;
        }
        case call::clock_abs:
            // An absolute sleep restarts with its time unchanged: no remainder.
            KEXPECT_EQ(r.ret, -ERESTARTNOHAND);
            KEXPECT_EQ(r.rm.tv_sec, 77);
            KEXPECT_EQ(r.rm.tv_nsec, 77);
            break;
        case call::nanosleep_bad_rmtp:
            KEXPECT_EQ(r.ret, -EFAULT);
            break;
        }
        KEXPECT_EQ(kthread_stop(t), 0);
    }
}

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

constexpr s64 REQ = 60 * NSEC_PER_MSEC;
constexpr s64 PAUSE = 15 * NSEC_PER_MSEC;

enum class call { nanosleep, clock_rel, clock_abs, nanosleep_bad_rmtp };

struct run {
    call how;
    long ret, restarted;
    struct timespec rm;
    s64 start, end;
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
    r->end = ktime_to_ns(ktime_get());
    r->restart = current_thread_info()->restart_block;
    if (copy_from_user(&r->rm, rm, sizeof(r->rm)))
        r->rm = { -1, -1 };
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    // The restart runs in the sleeper: the remainder pointer is in its space.
    r->restarted = r->ret == -ERESTART_RESTARTBLOCK ? r->restart.fn(&r->restart) : 1;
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
        ktime_t pause = ns_to_ktime(PAUSE);
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_hrtimeout(&pause, HRTIMER_MODE_REL);
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        wake_up_process(t);
        wait_for_completion(&r.done);
        KASSERT(r.ret != -ENOMEM, "no user memory");
        s64 rm = (s64)r.rm.tv_sec * NSEC_PER_SEC + r.rm.tv_nsec;
        switch (how) {
        case call::nanosleep:
        case call::clock_rel:
            KEXPECT_EQ(r.ret, -ERESTART_RESTARTBLOCK, "call %d", (int)how);
            KEXPECT(r.restart.fn == hrtimer_nanosleep_restart);
            // Less than asked (how much less depends on when the sleeper
            // ran, which a loaded host stretches), and the whole is kept.
            KEXPECT(rm > 0 && rm < REQ, "call %d remainder %lld", (int)how, rm);
            KEXPECT_EQ(r.restarted, 0, "call %d", (int)how);
            KEXPECT(r.end - r.start >= REQ, "call %d slept %lld in all", (int)how, r.end - r.start);
            break;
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

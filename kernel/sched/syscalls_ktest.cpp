// In-kernel tests of the policy checks that depend on resource limits (no
// system call sets them yet): an unprivileged caller may raise a task to a
// real-time priority up to its limit, and lower its nice level down to its
// limit.
#include <tovra/ktest.h>
#include <tovra/sched/signal.h>
#include <tovra/capability.h>
#include "sched_ktest.h"
#include "../../security/cred_sandbox_ktest.h"

namespace {

int set_policy(struct task_struct *p, int policy, int prio, bool check)
{
    struct sched_param param = { .sched_priority = prio };
    return check ? sched_setscheduler(p, policy, &param) : sched_setscheduler_nocheck(p, policy, &param);
}

int set_nice(struct task_struct *p, int nice)
{
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    return sched_setattr(p, &attr);
}

} // namespace

KTEST(schedcalls, resource_limits_bound_unprivileged_raises)
{
    struct task_struct *k = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "limits_target");
    KASSERT(!IS_ERR(k));
    KASSERT(k->signal != current->signal, "the target's limits are its own");
    struct rlimit saved_rt = k->signal->rlim[RLIMIT_RTPRIO], saved_nice = k->signal->rlim[RLIMIT_NICE];
    {
        cred_sandbox no_nice([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_NICE); });
        KASSERT(no_nice.ok());

        struct {
            const char *what;
            unsigned long rtprio_limit;
            int from_prio;      // FIFO priority set first (without checks); 0: normal
            int policy, prio;
            int want;
        } cases[] = {
            { "limit 0: no real-time policy", 0, 0, SCHED_FIFO, 1, -EPERM },
            { "limit 10: FIFO 10 from normal", 10, 0, SCHED_FIFO, 10, 0 },
            { "limit 10: FIFO 11 from normal", 10, 0, SCHED_FIFO, 11, -EPERM },
            { "limit 10: RR 5 from normal", 10, 0, SCHED_RR, 5, 0 },
            { "limit 10: lowering FIFO 50 to 40", 10, 50, SCHED_FIFO, 40, 0 },
            { "limit 10: raising FIFO 50 to 51", 10, 50, SCHED_FIFO, 51, -EPERM },
            { "limit 0: lowering FIFO 50 to 40 keeps the policy", 0, 50, SCHED_FIFO, 40, 0 },
            { "limit 0: FIFO 50 to RR 40 changes the policy", 0, 50, SCHED_RR, 40, -EPERM },
            { "limit 0: back to normal", 0, 50, SCHED_NORMAL, 0, 0 },
        };
        for (auto &c : cases) {
            KEXPECT_EQ(set_policy(k, c.from_prio ? SCHED_FIFO : SCHED_NORMAL, c.from_prio, false), 0);
            k->signal->rlim[RLIMIT_RTPRIO].rlim_cur = c.rtprio_limit;
            KEXPECT_EQ(set_policy(k, c.policy, c.prio, true), c.want, "%s", c.what);
            if (!c.want)
                KEXPECT(k->policy == (unsigned)c.policy && k->rt_priority == (unsigned)c.prio, "%s", c.what);
        }
        KEXPECT_EQ(set_policy(k, SCHED_NORMAL, 0, false), 0);

        // Nice: 20 - nice must not exceed the limit; raising the nice level
        // is always allowed.
        struct {
            const char *what;
            unsigned long nice_limit;
            int nice;
            int want;
        } nices[] = {
            { "nice limit 20: nice 0", 20, 0, 0 },
            { "nice limit 20: nice -1", 20, -1, -EPERM },
            { "nice limit 30: nice -10", 30, -10, 0 },
            { "nice limit 30: nice -11", 30, -11, -EPERM },
            { "nice limit 0: nice 5 is lower", 0, 5, 0 },
        };
        for (auto &c : nices) {
            set_user_nice(k, 0);
            k->signal->rlim[RLIMIT_NICE].rlim_cur = c.nice_limit;
            KEXPECT_EQ(set_nice(k, c.nice), c.want, "%s", c.what);
            KEXPECT_EQ(task_nice(k), c.want ? 0 : c.nice, "%s", c.what);
        }
        set_user_nice(k, 0);
    }
    k->signal->rlim[RLIMIT_RTPRIO] = saved_rt;
    k->signal->rlim[RLIMIT_NICE] = saved_nice;
    kthread_stop(k);
}

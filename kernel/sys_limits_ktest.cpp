// In-kernel tests of the rule for another process's limits: the caller's
// real IDs against all of the target's, or the resource capability.
#include <tovra/ktest.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/capability.h>
#include <tovra/rcupdate.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <uapi/tovra/resource.h>
#include "../security/cred_sandbox_ktest.h"

namespace {

int idle_until_stopped(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

struct ids {
    unsigned uid, euid, suid, gid, egid, sgid;
};

void set_ids(struct cred *c, const ids &i)
{
    c->uid = KUIDT_INIT(i.uid);
    c->euid = KUIDT_INIT(i.euid);
    c->suid = KUIDT_INIT(i.suid);
    c->gid = KGIDT_INIT(i.gid);
    c->egid = KGIDT_INIT(i.egid);
    c->sgid = KGIDT_INIT(i.sgid);
}

} // namespace

KTEST(limits, prlimit64_on_another_process_needs_its_ids_or_the_capability)
{
    struct task_struct *t = kthread_run(idle_until_stopped, nullptr, "prlimit-target");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    const struct cred *saved_real = t->real_cred, *saved = t->cred;

    const ids owner = { 1000, 1000, 1000, 100, 100, 100 };
    static const struct {
        const char *what;
        ids caller;
        bool cap;
        ids target;
        long want;
    } cases[] = {
        { "all IDs match", owner, false, owner, 0 },
        { "target's effective user differs", owner, false, { 1000, 0, 1000, 100, 100, 100 }, -EPERM },
        { "target's saved user differs", owner, false, { 1000, 1000, 0, 100, 100, 100 }, -EPERM },
        { "target's real user differs", owner, false, { 0, 1000, 1000, 100, 100, 100 }, -EPERM },
        { "target's effective group differs", owner, false, { 1000, 1000, 1000, 100, 0, 100 }, -EPERM },
        { "target's saved group differs", owner, false, { 1000, 1000, 1000, 100, 100, 0 }, -EPERM },
        { "target's real group differs", owner, false, { 1000, 1000, 1000, 0, 100, 100 }, -EPERM },
        // The caller's real IDs count, not its effective ones.
        { "caller's effective user matches only", { 0, 1000, 0, 100, 100, 100 }, false, owner, -EPERM },
        { "caller's effective group matches only", { 1000, 1000, 1000, 0, 100, 0 }, false, owner, -EPERM },
        { "foreign target with the capability", owner, true, { 0, 0, 0, 0, 0, 0 }, 0 },
    };
    for (const auto &c : cases) {
        struct cred *tc = prepare_creds();
        KASSERT(tc);
        set_ids(tc, c.target);
        get_cred(tc);
        rcu_assign_pointer(t->real_cred, tc);
        rcu_assign_pointer(t->cred, tc);
        long got;
        {
            cred_sandbox caller([&](struct cred *cc) {
                set_ids(cc, c.caller);
                cc->fsuid = cc->euid;
                cc->fsgid = cc->egid;
                if (!c.cap)
                    cap_lower(cc->cap_effective, CAP_SYS_RESOURCE);
            });
            KASSERT(caller.ok());
            // Without records to copy only the permission decides.
            got = sys_prlimit64(t->pid, RLIMIT_CORE, nullptr, nullptr);
        }
        rcu_assign_pointer(t->real_cred, saved_real);
        rcu_assign_pointer(t->cred, saved);
        synchronize_rcu();
        put_cred(tc);
        put_cred(tc);
        KEXPECT_EQ(got, c.want, "%s", c.what);
    }
    // The caller itself needs no permission, whatever its capabilities.
    {
        cred_sandbox caller([](struct cred *cc) { cap_lower(cc->cap_effective, CAP_SYS_RESOURCE); });
        KASSERT(caller.ok());
        KEXPECT_EQ(sys_prlimit64(current->pid, RLIMIT_CORE, nullptr, nullptr), 0L);
        KEXPECT_EQ(sys_prlimit64(0, RLIMIT_CORE, nullptr, nullptr), 0L);
    }
    KEXPECT_EQ(sys_prlimit64(0x3fffffff, RLIMIT_CORE, nullptr, nullptr), (long)-ESRCH);
    kthread_stop(t);
    put_task_struct(t);
}

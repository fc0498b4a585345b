// In-kernel tests of the rule for another process's limits (the caller's
// real IDs against all of the target's, or the resource capability) and of
// the 2.6-style release the uname calls report under that personality.
#include <tovra/ktest.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/capability.h>
#include <tovra/rcupdate.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/personality.h>
#include <tovra/utsname.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kernel.h>
#include <generated/compile.h>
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

namespace {

// The caller runs with a 2.6-style personality and may hand kernel buffers
// to the calls, for the lifetime of the object.
struct uname26_caller {
    unsigned int personality = current->personality;
    mm_segment_t fs = get_fs();
    uname26_caller()
    {
        current->personality |= UNAME26;
        set_fs(KERNEL_DS);
    }
    ~uname26_caller()
    {
        set_fs(fs);
        current->personality = personality;
    }
};

} // namespace

KTEST(limits, uname26_reports_a_2_6_release_with_our_suffix)
{
    // Our release past its leading digits and dots.
    const char *suffix = UTS_RELEASE;
    while (isdigit(*suffix) || *suffix == '.')
        suffix++;
    char want[65];
    snprintf(want, sizeof(want), "2.6.54%s", suffix);

    struct new_utsname u;
    struct old_utsname o;
    struct oldold_utsname oo;
    uname26_caller caller;
    KEXPECT_EQ(sys_newuname(as_user_ptr(&u)), 0L);
    KEXPECT(strcmp(u.release, want) == 0, "release %s", u.release);
    KEXPECT(strcmp(u.sysname, init_utsname()->sysname) == 0, "other fields stay");
    KEXPECT_EQ(sys_uname(as_user_ptr(&o)), 0L);
    KEXPECT(strcmp(o.release, want) == 0, "old form: %s", o.release);
    memset(&oo, 'z', sizeof(oo));
    KEXPECT_EQ(sys_olduname(as_user_ptr(&oo)), 0L);
    KEXPECT(strncmp(oo.release, want, 8) == 0 && oo.release[8] == 0, "oldest form cut to 9 bytes");
    KEXPECT_EQ(oo.version[0], init_utsname()->version[0], "the next field untouched");
}

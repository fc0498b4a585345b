// In-kernel tests of the credentials records' reference counting: copies at
// fork, installing a changed copy, and overriding the subjective side.
#include <tovra/ktest.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include "../security/cred_sandbox_ktest.h"

namespace {

// Just enough of a new task for copy_creds: the creator's pointers, copied
// with the record and not counted.
struct task_struct *fake_child()
{
    auto *p = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    if (p) {
        p->real_cred = current->real_cred;
        p->cred = current->cred;
    }
    return p;
}

// A user of these tests alone, so that no other task's fork moves its
// process count; the test holds one reference for good.
struct user_struct test_user = { .__count = { 1 } };

} // namespace

KTEST(cred, fork_copies_for_a_process_and_shares_for_a_thread)
{
    cred_sandbox sandbox([](struct cred *c) {
        free_uid(c->user);
        c->user = get_uid(&test_user);
    });
    KASSERT(sandbox.ok());
    const struct cred *mine = current->cred;
    int usage = atomic_read(&mine->usage);
    int processes = atomic_read(&mine->user->processes);

    struct task_struct *process = fake_child();
    KASSERT(process);
    KEXPECT_EQ(copy_creds(process, 0), 0);
    KEXPECT(process->cred != mine, "a new process gets its own record");
    KEXPECT_EQ(process->cred, process->real_cred);
    KEXPECT_EQ(atomic_read(&process->cred->usage), 2, "one reference per pointer");
    KEXPECT_EQ(atomic_read(&mine->usage), usage, "the creator's record is not counted");
    KEXPECT(uid_eq(process->cred->euid, mine->euid) &&
            cap_eq(process->cred->cap_effective, mine->cap_effective), "a copy");
    KEXPECT_EQ(atomic_read(&mine->user->processes), processes + 1);

    struct task_struct *thread = fake_child();
    KASSERT(thread);
    KEXPECT_EQ(copy_creds(thread, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM), 0);
    KEXPECT_EQ(thread->cred, mine, "a thread shares its creator's record");
    KEXPECT_EQ(thread->real_cred, mine);
    KEXPECT_EQ(atomic_read(&mine->usage), usage + 2);
    KEXPECT_EQ(atomic_read(&mine->user->processes), processes + 2);

    struct task_struct *userns = fake_child();
    KASSERT(userns);
    KEXPECT_EQ(copy_creds(userns, CLONE_NEWUSER), 0);
    struct user_namespace *child_ns = userns->cred->user_ns;
    KEXPECT(child_ns->parent == mine->user_ns && child_ns->level == mine->user_ns->level + 1,
            "a child of the creator's namespace");
    KEXPECT(uid_eq(child_ns->owner, mine->euid) && gid_eq(child_ns->group, mine->egid));
    KEXPECT(cap_eq(userns->cred->cap_effective, CAP_FULL_SET) &&
            cap_eq(userns->cred->cap_bset, CAP_FULL_SET) &&
            cap_eq(userns->cred->cap_inheritable, CAP_EMPTY_SET), "every capability inside");
    // The initial namespace's count moves with every task's credentials:
    // only the new one's is this test's alone.
    KEXPECT_EQ(atomic_read(&child_ns->count), 1, "held by the child's record only");
    KEXPECT_EQ(atomic_read(&mine->usage), usage + 2, "the creator's record is not counted");

    exit_creds(thread);
    KEXPECT(!thread->cred && !thread->real_cred);
    KEXPECT_EQ(atomic_read(&mine->usage), usage);
    exit_creds(process);
    exit_creds(userns);
    // Task exit gives the user's count back; these tasks never ran.
    atomic_sub(3, &mine->user->processes);
    kfree(process);
    kfree(thread);
    kfree(userns);
}

KTEST(cred, commit_replaces_both_pointers_and_drops_the_old)
{
    cred_sandbox sandbox;
    KASSERT(sandbox.ok());
    const struct cred *old = get_cred(current->cred);     // watch it
    KEXPECT_EQ(atomic_read(&old->usage), 3);
    struct cred *new_cred = prepare_creds();
    KASSERT(new_cred);
    KEXPECT_EQ(atomic_read(&new_cred->usage), 1);
    KEXPECT_EQ(atomic_read(&old->usage), 3, "preparing takes no reference on the source");
    cap_lower(new_cred->cap_effective, CAP_KILL);
    current->pdeath_signal = 9;
    KEXPECT_EQ(commit_creds(new_cred), 0);
    KEXPECT_EQ(current->cred, new_cred);
    KEXPECT_EQ(current->real_cred, new_cred);
    KEXPECT_EQ(atomic_read(&new_cred->usage), 2);
    KEXPECT_EQ(atomic_read(&old->usage), 1, "both pointers' references dropped");
    KEXPECT_EQ(current->pdeath_signal, 9, "a smaller set keeps the parent-death signal");

    // More permitted capabilities than before clear it.
    struct cred *more = prepare_creds();
    KASSERT(more);
    cap_lower(more->cap_permitted, CAP_KILL);
    KEXPECT_EQ(commit_creds(more), 0);
    struct cred *back = prepare_creds();
    KASSERT(back);
    cap_raise(back->cap_permitted, CAP_KILL);
    KEXPECT_EQ(commit_creds(back), 0);
    KEXPECT_EQ(current->pdeath_signal, 0);
    put_cred(old);

    const struct cred *pinned = get_task_cred(current);
    KEXPECT_EQ(pinned, back);
    KEXPECT_EQ(atomic_read(&back->usage), 3);
    put_cred(pinned);
}

KTEST(cred, override_changes_only_the_subjective_side)
{
    cred_sandbox sandbox;
    KASSERT(sandbox.ok());
    const struct cred *real = current->real_cred;
    struct cred *other = prepare_creds();
    KASSERT(other);
    cap_lower(other->cap_effective, CAP_SYS_ADMIN);
    const struct cred *saved = override_creds(other);
    KEXPECT_EQ(saved, real);
    KEXPECT_EQ(current->cred, other);
    KEXPECT_EQ(current->real_cred, real);
    KEXPECT(!capable(CAP_SYS_ADMIN), "checks use the subjective side");
    KEXPECT(has_capability(current, CAP_SYS_ADMIN), "others see the objective side");
    KEXPECT_EQ(atomic_read(&other->usage), 2);
    revert_creds(saved);
    KEXPECT_EQ(current->cred, real);
    KEXPECT_EQ(atomic_read(&other->usage), 1);
    put_cred(other);
}

KTEST(cred, kernel_services_get_a_copy_of_the_daemon_or_of_init)
{
    cred_sandbox sandbox([](struct cred *c) {
        c->uid = c->euid = KUIDT_INIT(5);
        c->jit_keyring = 3;
    });
    KASSERT(sandbox.ok());

    struct cred *k = prepare_kernel_cred(nullptr);
    KASSERT(k);
    KEXPECT_EQ(atomic_read(&k->usage), 1);
    KEXPECT(uid_eq(k->euid, GLOBAL_ROOT_UID) && cap_eq(k->cap_effective, init_cred.cap_effective),
            "a copy of the initial credentials");
    KEXPECT_EQ(k->jit_keyring, 1, "implicit requests go to the thread key ring");
    KEXPECT(!k->session_keyring && !k->process_keyring && !k->thread_keyring && !k->request_key_auth);
    KEXPECT_EQ(k->group_info, &init_groups);

    struct cred *d = prepare_kernel_cred(current);
    KASSERT(d);
    KEXPECT(uid_eq(d->euid, KUIDT_INIT(5)), "a copy of the daemon's objective credentials");
    KEXPECT_EQ(d->jit_keyring, 1);
    KEXPECT_EQ(atomic_read(&current->real_cred->usage), 2, "the source reference was dropped");
    abort_creds(d);
    abort_creds(k);

    struct cred *blank = cred_alloc_blank();
    KASSERT(blank);
    KEXPECT_EQ(atomic_read(&blank->usage), 1);
    KEXPECT(!blank->user && !blank->group_info && !blank->user_ns && uid_eq(blank->euid, GLOBAL_ROOT_UID),
            "zeroed");
    // Freeing skips what a blank record does not hold.
    abort_creds(blank);
}

// "%pK" at the middle setting shows pointers only to a holder of CAP_SYSLOG
// whose effective IDs are its real ones; the top setting shows none.
KTEST(cred, restricted_pointers_follow_syslog_and_the_identity)
{
    struct row {
        int level;
        bool drop_syslog;
        bool other_euid;
        bool other_egid;
        const char *expect;
    };
    static const row rows[] = {
        { 1, false, false, false, "c1234560" },
        { 1, true, false, false, "00000000" },
        { 1, false, true, false, "00000000" },
        { 1, false, false, true, "00000000" },
        { 2, false, false, false, "00000000" },
        { 0, true, true, true, "c1234560" },
    };
    int saved = kptr_restrict;
    for (const row &r : rows) {
        cred_sandbox sandbox([&](struct cred *c) {
            if (r.drop_syslog)
                cap_lower(c->cap_effective, CAP_SYSLOG);
            if (r.other_euid)
                c->euid = KUIDT_INIT(1000);
            if (r.other_egid)
                c->egid = KGIDT_INIT(1000);
        });
        KASSERT(sandbox.ok());
        kptr_restrict = r.level;
        char buf[16];
        snprintf(buf, sizeof(buf), "%pK", (void *)0xc1234560);
        KEXPECT(!strcmp(buf, r.expect), "level %d: '%s', want '%s'", r.level, buf, r.expect);
    }
    kptr_restrict = saved;
}

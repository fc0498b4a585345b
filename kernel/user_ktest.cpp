// In-kernel tests of the per-user records: the UID hash with colliding
// users, lookups racing on several CPUs, and the process count and
// RLIMIT_NPROC mark that a change of the real user moves.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cpumask.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include "../security/cred_sandbox_ktest.h"

namespace {

// Users no other code makes, in one bucket: ((u >> 7) + u) & 127 is the
// same for both.
constexpr uid_t uid_a = 0x3f281;
constexpr uid_t uid_b = uid_a + 127;

unsigned bucket(uid_t v)
{
    return ((v >> 7) + v) & 127;
}

} // namespace

KTEST(cred_users, records_are_shared_per_uid_and_freed_with_the_last_reference)
{
    KASSERT(bucket(uid_a) == bucket(uid_b));
    KASSERT(!find_user(KUIDT_INIT(uid_a)));

    struct user_struct *a = alloc_uid(KUIDT_INIT(uid_a));
    KASSERT(a);
    KEXPECT_EQ(atomic_read(&a->__count), 1);
    KEXPECT_EQ(atomic_read(&a->processes), 0, "allocated zeroed");
    KEXPECT(uid_eq(a->uid, KUIDT_INIT(uid_a)));
    struct user_struct *b = alloc_uid(KUIDT_INIT(uid_b));
    KASSERT(b);
    KEXPECT(a != b, "two users of one bucket get two records");

    KEXPECT_EQ(alloc_uid(KUIDT_INIT(uid_a)), a, "a second allocation finds the first");
    KEXPECT_EQ(find_user(KUIDT_INIT(uid_a)), a);
    KEXPECT_EQ(atomic_read(&a->__count), 3);
    KEXPECT_EQ(find_user(KUIDT_INIT(uid_b)), b);
    free_uid(b);

    free_uid(a);
    free_uid(a);
    KEXPECT_EQ(find_user(KUIDT_INIT(uid_a)), a, "still referenced");
    free_uid(a);
    free_uid(a);
    KEXPECT(!find_user(KUIDT_INIT(uid_a)), "the last reference unhashes it");
    KEXPECT_EQ(find_user(KUIDT_INIT(uid_b)), b, "its bucket neighbour stays");
    free_uid(b);
    free_uid(b);
    KEXPECT(!find_user(KUIDT_INIT(uid_b)));
    free_uid(nullptr);

    struct user_struct *root = find_user(GLOBAL_ROOT_UID);
    KEXPECT_EQ(root, &root_user, "root's static record is in the hash");
    free_uid(root);
}

namespace {

constexpr int race_rounds = 2000;
constexpr uid_t race_uid = 0x3f3a0;
atomic_t race_ready, race_done;
struct user_struct *race_seen[NR_CPUS];
atomic_t race_mismatch;

// Each thread takes and drops the user over and over while the others do;
// the record must be one and the same while any of them holds it.
int racer(void *arg)
{
    int slot = (int)(long)arg;
    atomic_inc(&race_ready);
    while (atomic_read(&race_ready) < (int)num_online_cpus())
        cpu_relax();
    for (int i = 0; i < race_rounds; i++) {
        struct user_struct *u = alloc_uid(KUIDT_INIT(race_uid));
        if (!u) {
            atomic_inc(&race_mismatch);
            break;
        }
        if (!uid_eq(u->uid, KUIDT_INIT(race_uid)) || atomic_read(&u->__count) < 1)
            atomic_inc(&race_mismatch);
        race_seen[slot] = u;
        free_uid(u);
    }
    atomic_inc(&race_done);
    return wait_for_stop();
}

} // namespace

KTEST(cred_users, lookups_and_frees_race_on_every_cpu)
{
    // The test holds a reference meanwhile so that every thread must see
    // the same record; a second pass without it races the frees.
    for (int hold = 1; hold >= 0; hold--) {
        atomic_set(&race_ready, 0);
        atomic_set(&race_done, 0);
        atomic_set(&race_mismatch, 0);
        struct user_struct *held = hold ? alloc_uid(KUIDT_INIT(race_uid)) : nullptr;
        KASSERT(!hold || held);
        struct task_struct *threads[NR_CPUS] = {};
        int n = 0;
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            struct task_struct *t = kthread_create(racer, (void *)(long)n, "uid-race/%u", cpu);
            KASSERT(!IS_ERR(t));
            kthread_bind(t, cpu);
            wake_up_process(t);
            threads[n++] = t;
        }
        KEXPECT(yield_until(&race_done, n));
        for (int i = 0; i < n; i++)
            KEXPECT_EQ(kthread_stop(threads[i]), 0);
        KEXPECT_EQ(atomic_read(&race_mismatch), 0);
        if (held) {
            for (int i = 0; i < n; i++)
                KEXPECT_EQ(race_seen[i], held, "one record per user while it is held");
            KEXPECT_EQ(atomic_read(&held->__count), 1, "every thread's reference dropped");
            free_uid(held);
        }
        KEXPECT(!find_user(KUIDT_INIT(race_uid)), "no record is left behind");
    }
}

namespace {

// The current task's real user count and limit, restored at the end.
struct nproc_fixture {
    unsigned long saved_limit = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
    unsigned int saved_flags = current->flags & PF_NPROC_EXCEEDED;
    ~nproc_fixture()
    {
        current->signal->rlim[RLIMIT_NPROC].rlim_cur = saved_limit;
        current->flags = (current->flags & ~PF_NPROC_EXCEEDED) | saved_flags;
    }
};

} // namespace

KTEST(cred_users, a_real_uid_change_moves_the_process_count)
{
    constexpr uid_t other = 0x3f400;
    struct user_struct *busy = alloc_uid(KUIDT_INIT(other));
    KASSERT(busy);
    // Two processes of that user exist already.
    atomic_set(&busy->processes, 2);
    nproc_fixture fixture;

    struct {
        unsigned long limit;
        bool exceeded;
    } const cases[] = {
        { 3, false },   // 2 < 3: room left
        { 2, true },    // at the limit: marked, not refused
        { 1, true },
    };
    // The count leaves a user of the case's own: root's count moves with
    // every process that starts or ends anywhere meanwhile.
    constexpr uid_t mine = 0x3f401;
    struct user_struct *own = alloc_uid(KUIDT_INIT(mine));
    KASSERT(own);
    for (auto &c : cases) {
        cred_sandbox sandbox;
        KASSERT(sandbox.ok());
        // Only the real ID leaves root: the rights stay for the next call.
        KASSERT(sys_setresuid(mine, (uid_t)-1, (uid_t)-1) == 0);
        KASSERT(current_user() == own);
        current->signal->rlim[RLIMIT_NPROC].rlim_cur = c.limit;
        current->flags &= ~PF_NPROC_EXCEEDED;
        int own_processes = atomic_read(&own->processes);
        KEXPECT_EQ(sys_setuid(other), 0, "limit %lu", c.limit);
        KEXPECT_EQ(current_user(), busy);
        KEXPECT_EQ(atomic_read(&busy->processes), 3, "limit %lu", c.limit);
        KEXPECT_EQ(atomic_read(&own->processes), own_processes - 1);
        KEXPECT_EQ((current->flags & PF_NPROC_EXCEEDED) != 0, c.exceeded, "limit %lu", c.limit);
        // The sandbox puts root's records back without counting.
        atomic_dec(&busy->processes);
        atomic_inc(&root_user.processes);
    }

    // Root's record is never over the limit, and a change of the effective
    // user alone moves nothing.
    {
        cred_sandbox sandbox;
        KASSERT(sandbox.ok());
        current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
        current->flags |= PF_NPROC_EXCEEDED;
        KEXPECT_EQ(sys_setresuid(other, (uid_t)-1, (uid_t)-1), 0);
        KEXPECT(current->flags & PF_NPROC_EXCEEDED);
        KEXPECT_EQ(sys_setresuid(0, (uid_t)-1, (uid_t)-1), 0, "saved root may come back");
        KEXPECT_EQ(current_user(), &root_user);
        KEXPECT(!(current->flags & PF_NPROC_EXCEEDED), "the root user has no limit");
        KEXPECT_EQ(sys_setreuid((uid_t)-1, other), 0);
        KEXPECT_EQ(current_user(), &root_user, "the effective ID does not move the count");
        KEXPECT_EQ(atomic_read(&busy->processes), 2);
    }
    // The sandboxes' records hold the user until a grace period has passed.
    synchronize_rcu();
    rcu_barrier();
    atomic_set(&busy->processes, 0);
    free_uid(busy);
    KEXPECT(!find_user(KUIDT_INIT(other)));
    KEXPECT_EQ(atomic_read(&own->processes), 0);
    free_uid(own);
}

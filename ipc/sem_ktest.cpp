// Semaphore sets from inside the kernel: a sleeper's return after a signal
// while its set is removed and its slot taken by another set; an undo list
// that outlives the removals that may still look at it.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/sem.h>
#include <tovra/ipc.h>
#include <tovra/kprobes.h>
#include <tovra/kthread.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/rtmutex.h>
#include <tovra/slab.h>
#include <trace/events/kmem.h>
#include <trace/events/sched.h>

namespace {

// One task of a case, held once in a probed function while the case acts.
struct slot_case {
    int id;
    long result;
    struct task_struct *sleeper;
    atomic_t armed;         // its next pass through the probe stops there
    atomic_t stopped;       // it stopped there
    atomic_t released;      // the case did its part meanwhile: go on
    atomic_t done;
};
slot_case sc;

// The task waits in the probe until the case did its part: replaced the set,
// so that the look-up finds the new one, or removed it before its lock.
int hold_once(struct kprobe *, struct pt_regs *)
{
    if (current != sc.sleeper || !atomic_xchg(&sc.armed, 0))
        return 0;
    atomic_set(&sc.stopped, 1);
    unsigned long long since = sched_clock();
    while (!atomic_read(&sc.released) && sched_clock() - since < 10000000000ULL)
        cpu_relax();
    return 0;
}

int slot_sleeper(void *)
{
    allow_signal(SIGUSR1);
    static struct sembuf last = { 199, -1, 0 };
    ktest_fs::kernel_ds ds;
    sc.result = sys_semtimedop(sc.id, as_user_ptr(&last), 1, nullptr);
    atomic_set(&sc.done, 1);
    return 0;
}

} // namespace

// The sleeper waits on semaphore 199 of a set of 200; after its signal the
// set goes and one of 180 takes its slot, whose block ends before a
// semaphore 199 would be (a vmalloc block, with its guard page behind).
KTEST(sysv_sem, woken_sleeper_keeps_to_its_own_set)
{
    if (num_online_cpus() < 2)
        return;
    struct kprobe kp = {};
    kp.symbol_name = "ipc_obtain_object";
    kp.pre_handler = hold_once;
    KASSERT(register_kprobe(&kp) == 0);

    sc = {};
    sc.id = (int)sys_semget(IPC_PRIVATE, 200, 0600);
    KASSERT(sc.id >= 0, "semget %d", sc.id);
    struct task_struct *t = kthread_create(slot_sleeper, nullptr, "sem_sleeper");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, 1);     // the case stays on CPU 0
    sc.sleeper = t;
    get_task_struct(t);
    wake_up_process(t);
    KASSERT(sleep_until([] { return sys_semctl(sc.id, 199, GETNCNT, 0) == 1; }, 60),
            "it sleeps on semaphore 199");
    wait_until_asleep(t);

    atomic_set(&sc.armed, 1);
    send_sig(SIGUSR1, t, 0);
    KEXPECT(sleep_until([] { return atomic_read(&sc.stopped) || atomic_read(&sc.done); }, 60),
            "the sleeper returned or looked its set up again");
    int other = -1;
    if (atomic_read(&sc.stopped)) {
        KEXPECT_EQ(sys_semctl(sc.id, 0, IPC_RMID, 0), 0);
        other = (int)sys_semget(IPC_PRIVATE, 180, 0600);
        KEXPECT_EQ(other % SEQ_MULTIPLIER, sc.id % SEQ_MULTIPLIER, "the slot is reused");
    }
    atomic_set(&sc.released, 1);
    KEXPECT(sleep_until([] { return atomic_read(&sc.done) != 0; }, 60), "the sleeper ended");
    // Interrupted, or removed under it: never a result of the other set.
    KEXPECT(sc.result == -EINTR || sc.result == -EIDRM, "result %ld", sc.result);
    atomic_set(&sc.armed, 0);
    unregister_kprobe(&kp);
    put_task_struct(t);
    if (other >= 0)
        KEXPECT_EQ(sys_semctl(other, 0, IPC_RMID, 0), 0);
    else
        KEXPECT_EQ(sys_semctl(sc.id, 0, IPC_RMID, 0), 0);
}

namespace {

struct undo_case {
    int id;
    int other;                  // a second set the owner holds a record for
    struct task_struct *owner;
    const void *list;           // the owner's undo list
    atomic_t go;                // the owner may exit
    atomic_t past_undo;         // the owner's exit has applied its undo list
    atomic_t freed;             // the list was freed
};
undo_case uc;

int undo_owner(void *)
{
    static struct sembuf up = { 0, 1, SEM_UNDO };
    {
        ktest_fs::kernel_ds ds;
        if (sys_semop(uc.id, as_user_ptr(&up), 1))
            return 0;
    }
    uc.list = current->sysvsem.undo_list;
    while (!atomic_read(&uc.go))
        msleep(1);
    return 0;
}

void on_exit_probe(void *, struct task_struct *p)
{
    if (p == uc.owner)
        atomic_set(&uc.past_undo, 1);
}

void on_kfree_probe(void *, unsigned long, const void *ptr)
{
    if (ptr && ptr == uc.list)
        atomic_set(&uc.freed, 1);
}

// Keeps the case on its CPU, and the probes on, for the scope.
struct undo_watch {
    int ok;
    undo_watch()
    {
        migrate_disable();
        ok = !register_trace_sched_process_exit(on_exit_probe, nullptr) &&
             !register_trace_kfree(on_kfree_probe, nullptr);
    }
    ~undo_watch()
    {
        unregister_trace_kfree(on_kfree_probe, nullptr);
        unregister_trace_sched_process_exit(on_exit_probe, nullptr);
        synchronize_sched();
        migrate_enable();
    }
};

} // namespace

// A removal of a set unlinks each of its undo records from its owner's list
// under the list's lock, inside an RCU section; the owner's exit may find
// the list empty at that moment. The list must outlive that section: here
// the case holds one while the owner, whose only record went with its set,
// exits.
KTEST(sysv_sem, an_exiting_owner_keeps_its_undo_list_for_removals_under_way)
{
    if (num_online_cpus() < 2)
        return;
    uc = {};
    uc.id = (int)sys_semget(IPC_PRIVATE, 1, 0600);
    KASSERT(uc.id >= 0, "semget %d", uc.id);
    undo_watch watch;
    KASSERT(watch.ok);
    int here = raw_smp_processor_id();
    struct task_struct *t = kthread_create(undo_owner, nullptr, "sem_undo_owner");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_any_but(cpu_online_mask, (unsigned int)here));
    uc.owner = t;
    get_task_struct(t);
    wake_up_process(t);
    KEXPECT(sleep_until([] { return READ_ONCE(uc.list) != nullptr; }, 60), "the owner has a list");
    KEXPECT_EQ(sys_semctl(uc.id, 0, IPC_RMID, 0), 0);

    bool past = false, freed_inside = true;
    if (READ_ONCE(uc.list)) {
        rcu_read_lock();
        atomic_set(&uc.go, 1);
        unsigned long long since = sched_clock();
        while (!(past = atomic_read(&uc.past_undo)) && sched_clock() - since < 60000000000ULL)
            cpu_relax();
        freed_inside = atomic_read(&uc.freed);
        rcu_read_unlock();
    }
    atomic_set(&uc.go, 1);
    KEXPECT(past, "the owner's exit went past its undo list");
    KEXPECT(!freed_inside, "the list was freed inside a reader's section");
    rcu_barrier();
    KEXPECT(atomic_read(&uc.freed), "the list is freed after the section");
    put_task_struct(t);
}

namespace {

// Raises the other set and then the case's set, each with undo: the record
// of the case's set comes first in the owner's list.
int two_set_owner(void *)
{
    static struct sembuf up = { 0, 1, SEM_UNDO };
    {
        ktest_fs::kernel_ds ds;
        if (sys_semop(uc.other, as_user_ptr(&up), 1) || sys_semop(uc.id, as_user_ptr(&up), 1))
            return 0;
    }
    uc.list = current->sysvsem.undo_list;
    while (!atomic_read(&uc.go))
        msleep(1);
    return 0;
}

} // namespace

// A removal marks its record of the owner's list as gone and unlinks it in
// one hold of the list's lock. The owner's exit, meeting that record first,
// must still undo what its records behind it hold. The case plays the
// removal of the first set and keeps the lock between the two steps until
// the exit either waits for the lock or has finished.
KTEST(sysv_sem, an_exit_meeting_a_removal_under_way_undoes_the_other_sets)
{
    if (num_online_cpus() < 2)
        return;
    uc = {};
    uc.other = (int)sys_semget(IPC_PRIVATE, 1, 0600);
    uc.id = (int)sys_semget(IPC_PRIVATE, 1, 0600);
    KASSERT(uc.other >= 0 && uc.id >= 0, "semget %d %d", uc.other, uc.id);
    undo_watch watch;
    KASSERT(watch.ok);
    int here = raw_smp_processor_id();
    struct task_struct *t = kthread_create(two_set_owner, nullptr, "sem_undo_owner");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_any_but(cpu_online_mask, (unsigned int)here));
    uc.owner = t;
    get_task_struct(t);
    wake_up_process(t);
    KEXPECT(sleep_until([] { return READ_ONCE(uc.list) != nullptr; }, 60), "the owner has a list");
    KEXPECT_EQ(sys_semctl(uc.other, 0, GETVAL, 0), 1);

    bool undone = false;
    if (auto *ulp = (struct sem_undo_list *)READ_ONCE(uc.list)) {
        rcu_read_lock();
        spin_lock(&ulp->lock);
        struct sem_undo *un = list_first_entry(&ulp->list_proc, struct sem_undo, list_proc);
        bool first = un->semid == uc.id;
        if (first) {
            list_del(&un->list_id);     // nothing else uses the case's set
            un->semid = -1;
        }
        atomic_set(&uc.go, 1);
        unsigned long long since = sched_clock();
        while (first && !atomic_read(&uc.past_undo) && !rt_mutex_has_waiters(&ulp->lock.lock) &&
               sched_clock() - since < 60000000000ULL)
            cpu_relax();
        if (first)
            list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);
        rcu_read_unlock();
        KEXPECT(first, "the case's set has the first record");
        if (first)
            kfree_rcu(un, rcu);
        KEXPECT(sleep_until([] { return atomic_read(&uc.past_undo) != 0; }, 60), "the owner exited");
        undone = sys_semctl(uc.other, 0, GETVAL, 0) == 0;
        KEXPECT(undone, "the other set's raise was undone at exit");
    }
    atomic_set(&uc.go, 1);
    put_task_struct(t);
    KEXPECT_EQ(sys_semctl(uc.id, 0, IPC_RMID, 0), 0);
    // A record left behind names a freed list: its set stays.
    if (undone)
        KEXPECT_EQ(sys_semctl(uc.other, 0, IPC_RMID, 0), 0);
}

namespace {

int raise_once(void *)
{
    static struct sembuf up = { 0, 1, 0 };
    ktest_fs::kernel_ds ds;
    sc.result = sys_semop(sc.id, as_user_ptr(&up), 1);
    atomic_set(&sc.done, 1);
    return 0;
}

} // namespace

// The set goes between the operation's look-up and its lock: the operation
// must see the removal under the lock, not change a dead set (or sleep on
// one that nobody will wake and whose memory goes after a grace period).
KTEST(sysv_sem, an_operation_on_a_set_removed_before_its_lock_fails)
{
    if (num_online_cpus() < 2)
        return;
    struct kprobe kp = {};
    kp.symbol_name = "security_sem_semop";
    kp.pre_handler = hold_once;
    KASSERT(register_kprobe(&kp) == 0);
    sc = {};
    sc.id = (int)sys_semget(IPC_PRIVATE, 1, 0600);
    KASSERT(sc.id >= 0, "semget %d", sc.id);
    // Never onto the CPU the operation holds, for the scope.
    struct pinned {
        pinned() { migrate_disable(); }
        ~pinned() { migrate_enable(); }
    } pin;
    int here = raw_smp_processor_id();
    struct task_struct *t = kthread_create(raise_once, nullptr, "sem_raise");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_any_but(cpu_online_mask, (unsigned int)here));
    sc.sleeper = t;
    get_task_struct(t);
    atomic_set(&sc.armed, 1);
    wake_up_process(t);
    KEXPECT(sleep_until([] { return atomic_read(&sc.stopped) || atomic_read(&sc.done); }, 60),
            "the operation reached the pause");
    KEXPECT(atomic_read(&sc.stopped), "it stopped between look-up and lock");
    KEXPECT_EQ(sys_semctl(sc.id, 0, IPC_RMID, 0), 0);
    atomic_set(&sc.released, 1);
    KEXPECT(sleep_until([] { return atomic_read(&sc.done) != 0; }, 60), "the operation ended");
    KEXPECT_EQ(sc.result, -EIDRM);
    atomic_set(&sc.armed, 0);
    unregister_kprobe(&kp);
    put_task_struct(t);
}

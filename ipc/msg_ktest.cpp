// Message queues from inside the kernel: what a removal leaves to a sender
// that slept on the queue, and what a stat by slot sees of a queue or a
// shared memory segment or a semaphore set being made.
#include <tovra/ktest.h>
#include <tovra/stop_machine.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/msg.h>
#include <tovra/ipc_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/shm.h>
#include <tovra/sem.h>
#include <tovra/ipc.h>
#include <tovra/security.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <tovra/cpumask.h>
#include <tovra/ipc_namespace.h>
#include <tovra/nsproxy.h>

namespace {

constexpr key_t TEST_KEY = 0x1e5c0d1;

// The active table with the queue hooks wrapped: they note our queue's
// blob and pass every call on, so that other queues see no change.
struct security_operations wrapped_ops;
struct security_operations *saved_ops;
struct msg_queue *test_queue;
atomic_t test_queue_freed;

int note_alloc(struct msg_queue *msq)
{
    if (msq->q_perm.key == TEST_KEY)
        WRITE_ONCE(test_queue, msq);
    return saved_ops->msg_queue_alloc_security(msq);
}

void note_free(struct msg_queue *msq)
{
    if (msq == READ_ONCE(test_queue))
        atomic_inc(&test_queue_freed);
    saved_ops->msg_queue_free_security(msq);
}

struct big_msg {
    s32 mtype;
    char mtext[8192];
};
big_msg msg_buf;

struct sender_state {
    int id;
    long result;
    atomic_t done;
};

int blocked_sender(void *arg)
{
    auto *s = (sender_state *)arg;
    static big_msg one = { 1, { 'x' } };
    ktest_fs::kernel_ds ds;
    s->result = sys_msgsnd(s->id, as_user_ptr((void *)&one), 1, 0);
    atomic_set(&s->done, 1);
    return 0;
}

int remove_queue(void *arg)
{
    ktest_fs::kernel_ds ds;
    return (int)sys_msgctl(*(int *)arg, IPC_RMID, nullptr);
}

} // namespace

// The sender holds a reference across its sleep; the removal drops its own
// first, so the sender's is the last and must free the security blob.
KTEST(sysv_msg, sender_asleep_at_removal_frees_the_blob)
{
    saved_ops = security_ops;
    wrapped_ops = *security_ops;
    wrapped_ops.msg_queue_alloc_security = note_alloc;
    wrapped_ops.msg_queue_free_security = note_free;
    test_queue = nullptr;
    atomic_set(&test_queue_freed, 0);
    security_ops = &wrapped_ops;

    static sender_state s;
    s.id = (int)sys_msgget(TEST_KEY, IPC_CREAT | IPC_EXCL | 0600);
    KASSERT(s.id >= 0, "msgget %d", s.id);
    {
        ktest_fs::kernel_ds ds;
        msg_buf.mtype = 1;
        // Two messages of the largest size fill the default queue.
        for (int i = 0; i < 2; i++)
            KEXPECT_EQ(sys_msgsnd(s.id, as_user_ptr((void *)&msg_buf), sizeof(msg_buf.mtext),
                                  IPC_NOWAIT), 0);
        KEXPECT_EQ(sys_msgsnd(s.id, as_user_ptr((void *)&msg_buf), 1, IPC_NOWAIT), -EAGAIN);
    }
    s.result = 1;
    atomic_set(&s.done, 0);
    struct task_struct *t = ktest_kthread_run_here(blocked_sender, &s, "msg_sender");
    KASSERT(!IS_ERR(t));
    wait_until_asleep(t);
    KEXPECT_EQ(atomic_read(&s.done), 0, "the sender waits for room");

    // FIFO on this CPU: the removal ends before the woken sender runs.
    struct ktest_thread_end end;
    KEXPECT_EQ(ktest_run_in_thread(remove_queue, &s.id, "msg_rmid", &end), 0);
    KEXPECT(end.returned && end.ret == 0, "removal %d", end.ret);
    KEXPECT(sleep_until([] { return atomic_read(&s.done) != 0; }, 60), "sender ended");
    KEXPECT_EQ(s.result, -EIDRM);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&test_queue_freed), 1, "the queue's blob freed once");

    security_ops = saved_ops;
}

// Every automatically sized namespace follows the number of namespaces. A
// second writer of 1 to auto_msgmni registers a namespace already on the
// chain again, conditionally: that must leave the chain as it was, with the
// namespaces registered after it still on it.
KTEST(sysv_msg, repeated_conditional_registration_keeps_the_chain)
{
    struct ipc_namespace *x = copy_ipcs(CLONE_NEWIPC, &init_user_ns, &init_ipc_ns);
    KASSERT(!IS_ERR(x));
    struct ipc_namespace *y = copy_ipcs(CLONE_NEWIPC, &init_user_ns, &init_ipc_ns);
    if (IS_ERR(y)) {
        put_ipc_ns(x);
        KASSERT(!IS_ERR(y));
    }
    KEXPECT(x->auto_msgmni && y->auto_msgmni);
    KEXPECT_EQ(cond_register_ipcns_notifier(x), 0);
    KEXPECT(x->auto_msgmni);

    unsigned int before = x->msg_ctlmni;
    struct ipc_namespace *z = copy_ipcs(CLONE_NEWIPC, &init_user_ns, &init_ipc_ns);
    if (!IS_ERR(z)) {
        // Only meaningful while one more namespace changes the size.
        KEXPECT(x->msg_ctlmni != before, "msgmni %u for one namespace more too", before);
        KEXPECT_EQ(y->msg_ctlmni, x->msg_ctlmni, "the later namespace was resized too");
        put_ipc_ns(z);
        KEXPECT_EQ(y->msg_ctlmni, x->msg_ctlmni, "and again at a removal");
    } else {
        KEXPECT(!IS_ERR(z));
    }
    put_ipc_ns(y);
    put_ipc_ns(x);
}

namespace {

bool resized_during_write;

// What a namespace made elsewhere does to every automatically sized one,
// once, while kernel/msgmni is being written.
void resize_during_msgmni_write()
{
    if (resized_during_write)
        return;
    resized_during_write = true;
    ipcns_notify(IPCNS_CREATED);
}

} // namespace

// A namespace made while kernel/msgmni is written: the written value stays
// (not the one the resize computed) and the automatic sizing is off.
KTEST(sysv_msg, msgmni_written_while_a_namespace_is_made)
{
    ktest_fs::mounted_fs proc("/ktest_msgmni_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    const char *msgmni = "/ktest_msgmni_proc/sys/kernel/msgmni";
    const char *auto_msgmni = "/ktest_msgmni_proc/sys/kernel/auto_msgmni";
    struct ipc_namespace *ns = current->nsproxy->ipc_ns;
    const unsigned int saved = ns->msg_ctlmni;
    const int saved_auto = ns->auto_msgmni;
    KASSERT(ktest_fs::write_text(auto_msgmni, "1\n") == 2);
    KASSERT(ns->auto_msgmni);

    const unsigned int want = ns->msg_ctlmni + 7;
    char text[24];
    snprintf(text, sizeof(text), "%u\n", want);
    resized_during_write = false;
    ipc_msgmni_write_hook = resize_during_msgmni_write;
    ssize_t n = ktest_fs::write_text(msgmni, text);
    ipc_msgmni_write_hook = nullptr;
    KEXPECT_EQ(n, (ssize_t)strlen(text));
    KEXPECT(resized_during_write);
    KEXPECT_EQ(ns->msg_ctlmni, want, "the written value");
    KEXPECT_EQ(ns->auto_msgmni, 0);

    if (saved_auto) {
        ktest_fs::write_text(auto_msgmni, "1\n");
    } else {
        snprintf(text, sizeof(text), "%u\n", saved);
        ktest_fs::write_text(msgmni, text);
    }
}

namespace {

// An object is made on another CPU, which is held right after the object
// enters its table (the table's count is written then) until a stat by
// slot has looked at it. What made it before, in the same slot, was
// different, so that memory it left shows.
struct creation_race {
    struct task_struct *creator;
    atomic_t armed;
    atomic_t visible;
    atomic_t looked;
    atomic_t done;
    int result;
    int made;
    bool held;
    int slot;
    long stat_ret;
    int (*make)(bool old);      // the identifier, or an error
    void (*remove)(int id);
    long (*stat)(int slot);
    msqid64_ds msg;
    shmid64_ds shm;
    semid64_ds sem;
};
creation_race race;

void table_count_written(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
    if (current != READ_ONCE(race.creator) || atomic_cmpxchg(&race.armed, 1, 0) != 1)
        return;
    atomic_set(&race.visible, 1);
    race.held = spin_until([] { return atomic_read(&race.looked) != 0; }, 60);
}

int make_and_remove(void *)
{
    ktest_fs::kernel_ds kds;
    int old = race.make(true);
    if (old >= 0) {
        race.remove(old);
        rcu_barrier();
        // The new object takes the same, lowest free slot.
        race.slot = old % SEQ_MULTIPLIER;
        atomic_set(&race.armed, 1);
        race.made = race.make(false);
        atomic_set(&race.armed, 0);
        if (race.made >= 0)
            race.remove(race.made);
    }
    race.result = old < 0 ? old : race.made < 0 ? race.made : 0;
    atomic_set(&race.done, 1);
    return 0;
}

// The old queue is shrunk and holds a message.
int make_queue(bool old)
{
    int id = (int)sys_msgget(IPC_PRIVATE, 0600);
    if (id < 0 || !old)
        return id;
    msqid64_ds ds = {};
    sys_msgctl(id, IPC_STAT | IPC_64, as_user_ptr((void *)&ds));
    ds.msg_qbytes = 1234;
    sys_msgctl(id, IPC_SET | IPC_64, as_user_ptr((void *)&ds));
    msg_buf.mtype = 1;
    sys_msgsnd(id, as_user_ptr((void *)&msg_buf), 10, IPC_NOWAIT);
    return id;
}

void remove_queue_id(int id) { sys_msgctl(id, IPC_RMID, nullptr); }

long stat_queue(int slot)
{
    return sys_msgctl(slot, MSG_STAT | IPC_64, as_user_ptr((void *)&race.msg));
}

// The old segment is three pages, the new one one.
int make_segment(bool old)
{
    return (int)sys_shmget(IPC_PRIVATE, (old ? 3 : 1) * PAGE_SIZE, 0600);
}

void remove_segment(int id) { sys_shmctl(id, IPC_RMID, nullptr); }

long stat_segment(int slot)
{
    return sys_shmctl(slot, SHM_STAT | IPC_64, as_user_ptr((void *)&race.shm));
}

// The old set has three semaphores, the new one one.
int make_set(bool old) { return (int)sys_semget(IPC_PRIVATE, old ? 3 : 1, 0600); }

void remove_set(int id) { sys_semctl(id, 0, IPC_RMID, 0); }

long stat_set(int slot)
{
    return sys_semctl(slot, 0, SEM_STAT | IPC_64, (unsigned long)&race.sem);
}

// Runs one creation with the stat in its window; false if it could not.
bool stat_during_creation(int ids, int (*make)(bool), void (*remove)(int), long (*stat)(int))
{
    int cpu = cpumask_any_but(cpu_online_mask, raw_smp_processor_id());
    if (cpu >= (int)nr_cpu_ids)
        return false;
    struct ipc_namespace *ns = current->nsproxy->ipc_ns;
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)&ns->ids[ids].in_use;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.bp_type = HW_BREAKPOINT_W;
    race = {};
    race.make = make;
    race.remove = remove;
    race.stat = stat;
    struct perf_event **bps = register_wide_hw_breakpoint(&attr, table_count_written, nullptr);
    if (IS_ERR(bps))
        return false;
    struct task_struct *t = kthread_create(make_and_remove, nullptr, "ipc_maker");
    if (IS_ERR(t)) {
        unregister_wide_hw_breakpoint(bps);
        return false;
    }
    kthread_bind(t, (unsigned)cpu);
    race.creator = t;
    // A stop of every CPU meanwhile (a clocksource change after the
    // watchdog found the counter unstable on a loaded host) would take this
    // CPU and wait for the held one, whose hold waits for this one's stat:
    // such stops wait for the case.
    mutex_lock(&stop_cpus_mutex);
    wake_up_process(t);
    // Spinning: the held CPU may be the one that advances jiffies.
    bool entered = spin_until(
        [] { return atomic_read(&race.visible) != 0 || atomic_read(&race.done); }, 60);
    {
        ktest_fs::kernel_ds kds;
        race.stat_ret = race.stat(race.slot);
    }
    atomic_set(&race.looked, 1);
    bool ended = sleep_until([] { return atomic_read(&race.done) != 0; }, 60);
    mutex_unlock(&stop_cpus_mutex);
    unregister_wide_hw_breakpoint(bps);
    return entered && ended;
}

} // namespace

KTEST(sysv_msg, a_stat_during_creation_sees_only_the_new_object)
{
    // The object is made on a second CPU while this one looks.
    if (num_online_cpus() < 2) {
        printk(KERN_INFO "sysv_msg: one CPU online, the creation race needs two\n");
        return;
    }
    struct ipc_namespace *ns = current->nsproxy->ipc_ns;
    struct field {
        const char *what;
        unsigned long got, want;
    };

    // One kind's race: made on a second CPU, the maker held by the stat,
    // which finds the new object's identifier in its slot.
    auto raced = [&](int ids, int (*make)(bool), void (*remove)(int), long (*stat)(int),
                     const char *kind) {
        bool made = stat_during_creation(ids, make, remove, stat);
        KEXPECT(made, "a %s made on a second CPU", kind);
        if (!made)
            return false;
        KEXPECT_EQ(race.result, 0, "the %s maker's calls", kind);
        KEXPECT(race.held, "the %s maker waited for the stat", kind);
        KEXPECT_EQ(race.stat_ret, (long)race.made, "stat by slot: the new %s's identifier", kind);
        return true;
    };

    if (!raced(IPC_MSG_IDS, make_queue, remove_queue_id, stat_queue, "queue"))
        return;
    const field queue[] = {
        { "size limit", race.msg.msg_qbytes, (unsigned long)ns->msg_ctlmnb },
        { "messages", race.msg.msg_qnum, 0 },
        { "bytes", race.msg.msg_cbytes, 0 },
        { "last send", race.msg.msg_stime, 0 },
        { "last sender", race.msg.msg_lspid, 0 },
    };
    for (auto &f : queue)
        KEXPECT_EQ(f.got, f.want, "queue: %s", f.what);

    if (!raced(IPC_SHM_IDS, make_segment, remove_segment, stat_segment, "segment"))
        return;
    const field segment[] = {
        { "size", race.shm.shm_segsz, PAGE_SIZE },
        { "attaches", race.shm.shm_nattch, 0 },
        { "last attach", race.shm.shm_atime, 0 },
    };
    for (auto &f : segment)
        KEXPECT_EQ(f.got, f.want, "segment: %s", f.what);

    if (!raced(IPC_SEM_IDS, make_set, remove_set, stat_set, "semaphore set"))
        return;
    KEXPECT_EQ(race.sem.sem_nsems, 1u, "set: semaphores");
    KEXPECT(race.sem.sem_ctime != 0, "set: change time");
}

// A negative identifier names no object, even one whose remainder is 0:
// slot 0 is taken here (the lowest free slot goes to a new queue).
KTEST(sysv_msg, a_negative_identifier_finds_nothing)
{
    int id = (int)sys_msgget(IPC_PRIVATE, 0600);
    KASSERT(id >= 0, "msgget %d", id);
    ipc_ids *ids = &current->nsproxy->ipc_ns->ids[IPC_MSG_IDS];
    rcu_read_lock();
    bool slot0 = !IS_ERR(ipc_obtain_object(ids, 0));
    long plain = PTR_ERR_OR_ZERO(ipc_obtain_object(ids, -SEQ_MULTIPLIER));
    long checked = PTR_ERR_OR_ZERO(ipc_obtain_object_check(ids, -2 * SEQ_MULTIPLIER));
    rcu_read_unlock();
    KEXPECT(slot0, "slot 0 is taken");
    KEXPECT_EQ(plain, -EINVAL);
    KEXPECT_EQ(checked, -EINVAL);
    KEXPECT_EQ(sys_msgctl(id, IPC_RMID, nullptr), 0);
}

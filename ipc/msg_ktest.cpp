// Message queues from inside the kernel: what a removal leaves to a sender
// that slept on the queue, and what a stat sees of a queue being made.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/msg.h>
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

namespace {

// A queue is made on another CPU, which is held right after the queue
// enters the table (its count of queues is written then) until a stat by
// slot has looked at it.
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
    msqid64_ds ds;
};
creation_race race;

void table_count_written(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
    if (current != READ_ONCE(race.creator) || atomic_cmpxchg(&race.armed, 1, 0) != 1)
        return;
    atomic_set(&race.visible, 1);
    race.held = spin_until([] { return atomic_read(&race.looked) != 0; }, 60);
}

int make_queues(void *)
{
    ktest_fs::kernel_ds kds;
    // The memory a removed queue leaves: shrunk and holding a message.
    int old = (int)sys_msgget(IPC_PRIVATE, 0600);
    if (old < 0) {
        race.result = old;
        atomic_set(&race.done, 1);
        return 0;
    }
    msqid64_ds ds = {};
    sys_msgctl(old, IPC_STAT | IPC_64, as_user_ptr((void *)&ds));
    ds.msg_qbytes = 1234;
    sys_msgctl(old, IPC_SET | IPC_64, as_user_ptr((void *)&ds));
    msg_buf.mtype = 1;
    sys_msgsnd(old, as_user_ptr((void *)&msg_buf), 10, IPC_NOWAIT);
    sys_msgctl(old, IPC_RMID, nullptr);
    rcu_barrier();
    // The new queue takes the same, lowest free slot.
    race.slot = old % SEQ_MULTIPLIER;
    atomic_set(&race.armed, 1);
    int id = (int)sys_msgget(IPC_PRIVATE, 0600);
    atomic_set(&race.armed, 0);
    race.made = id;
    if (id >= 0)
        sys_msgctl(id, IPC_RMID, nullptr);
    race.result = id < 0 ? id : 0;
    atomic_set(&race.done, 1);
    return 0;
}

} // namespace

KTEST(sysv_msg, a_stat_during_creation_sees_only_the_new_queue)
{
    int cpu = cpumask_any_but(cpu_online_mask, raw_smp_processor_id());
    KASSERT(cpu < (int)nr_cpu_ids, "a second CPU");
    struct ipc_namespace *ns = current->nsproxy->ipc_ns;
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)&ns->ids[IPC_MSG_IDS].in_use;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.bp_type = HW_BREAKPOINT_W;
    race = {};
    struct perf_event **bps = register_wide_hw_breakpoint(&attr, table_count_written, nullptr);
    KASSERT(!IS_ERR(bps), "breakpoint %ld", PTR_ERR(bps));

    struct task_struct *t = kthread_create(make_queues, nullptr, "msg_maker");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned)cpu);
    race.creator = t;
    wake_up_process(t);
    // Spinning: the held CPU may be the one that advances jiffies.
    KEXPECT(spin_until([] { return atomic_read(&race.visible) != 0 || atomic_read(&race.done); },
                       60),
            "the queue entered");
    {
        ktest_fs::kernel_ds kds;
        race.stat_ret = sys_msgctl(race.slot, MSG_STAT | IPC_64, as_user_ptr((void *)&race.ds));
    }
    atomic_set(&race.looked, 1);
    KEXPECT(sleep_until([] { return atomic_read(&race.done) != 0; }, 60), "the maker ended");
    unregister_wide_hw_breakpoint(bps);
    KEXPECT_EQ(race.result, 0, "the maker's calls");
    KEXPECT(race.held, "the maker waited for the stat");
    KEXPECT_EQ(race.stat_ret, (long)race.made, "stat by slot: the new queue's identifier");
    struct {
        const char *what;
        unsigned long got, want;
    } fields[] = {
        { "size limit", race.ds.msg_qbytes, (unsigned long)ns->msg_ctlmnb },
        { "messages", race.ds.msg_qnum, 0 },
        { "bytes", race.ds.msg_cbytes, 0 },
        { "last send", race.ds.msg_stime, 0 },
        { "last sender", race.ds.msg_lspid, 0 },
    };
    for (auto &f : fields)
        KEXPECT_EQ(f.got, f.want, "%s", f.what);
}

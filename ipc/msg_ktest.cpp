// Message queues from inside the kernel: what a removal leaves to a sender
// that slept on the queue.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/msg.h>
#include <tovra/ipc_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/ipc.h>
#include <tovra/security.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>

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

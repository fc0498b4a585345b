// Process events over the connector: fork, exec, identity changes, new
// sessions, tracing, name changes, core dumps and exit, sent to listeners
// of CN_IDX_PROC. While nobody listens an event costs one atomic read.
#include <tovra/cn_proc.h>
#include <tovra/connector.h>
#include <tovra/netlink.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/percpu.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <uapi/tovra/cn_proc.h>
#include <uapi/tovra/ptrace.h>

extern "C" {

// The message: the connector header and one event.
#define CN_PROC_MSG_SIZE (sizeof(struct cn_msg) + sizeof(struct proc_event))

atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
struct cb_id cn_proc_event_id = { CN_IDX_PROC, CN_VAL_PROC };
DEFINE_PER_CPU(u32, proc_event_counts);

} // extern "C"

namespace {

// An event under construction; the message carries it right after the
// 20-byte connector header, which leaves its 64-bit field unaligned there.
struct proc_msg {
    struct cn_msg msg;
    struct proc_event ev;
};

// Zeroed data, this CPU's next sequence number, the CPU and the time.
void start_event(struct proc_msg *m, enum what what)
{
    memset(m, 0, sizeof(*m));
    preempt_disable();
    m->msg.seq = __this_cpu_read(proc_event_counts);
    __this_cpu_write(proc_event_counts, m->msg.seq + 1);
    m->ev.cpu = smp_processor_id();
    preempt_enable();
    m->ev.timestamp_ns = (u64)ktime_to_ns(ktime_get());
    m->ev.what = what;
}

// Sends m; a message with nobody listening, or without memory, is dropped.
void send_msg(struct proc_msg *m)
{
    struct {
        struct cn_msg msg;
        u8 ev[sizeof(struct proc_event)];
    } wire;
    static_assert(sizeof(wire) == CN_PROC_MSG_SIZE);
    wire.msg = m->msg;
    wire.msg.len = sizeof(struct proc_event);
    memcpy(wire.ev, &m->ev, sizeof(wire.ev));
    (void)cn_netlink_send(&wire.msg, CN_IDX_PROC, GFP_KERNEL);
}

void send_event(struct proc_msg *m)
{
    m->msg.id = cn_proc_event_id;
    m->msg.ack = 0;
    m->msg.flags = 0;
    send_msg(m);
}

bool no_listeners()
{
    return atomic_read(&proc_event_num_listeners) < 1;
}

// An event of task: false while nobody listens. Every kind but fork
// begins its data with the task's pid and tgid.
bool start_task_event(struct proc_msg *m, enum what what, struct task_struct *task)
{
    if (no_listeners())
        return false;
    start_event(m, what);
    m->ev.event_data.exec.process_pid = (u32)task->pid;
    m->ev.event_data.exec.process_tgid = (u32)task->tgid;
    return true;
}

} // namespace

extern "C" {

void proc_fork_connector(struct task_struct *task)
{
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_FORK);
    rcu_read_lock();
    struct task_struct *parent = rcu_dereference(task->real_parent);
    m.ev.event_data.fork.parent_pid = (u32)parent->pid;
    m.ev.event_data.fork.parent_tgid = (u32)parent->tgid;
    rcu_read_unlock();
    m.ev.event_data.fork.child_pid = (u32)task->pid;
    m.ev.event_data.fork.child_tgid = (u32)task->tgid;
    send_event(&m);
}

void proc_exec_connector(struct task_struct *task)
{
    struct proc_msg m;
    if (start_task_event(&m, PROC_EVENT_EXEC, task))
        send_event(&m);
}

void proc_id_connector(struct task_struct *task, int which_id)
{
    if (which_id != PROC_EVENT_UID && which_id != PROC_EVENT_GID)
        return;
    struct proc_msg m;
    if (!start_task_event(&m, (enum what)which_id, task))
        return;
    rcu_read_lock();
    const struct cred *cred = __task_cred(task);
    if (which_id == PROC_EVENT_UID) {
        m.ev.event_data.id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
        m.ev.event_data.id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
    } else {
        m.ev.event_data.id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
        m.ev.event_data.id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
    }
    rcu_read_unlock();
    send_event(&m);
}

void proc_sid_connector(struct task_struct *task)
{
    struct proc_msg m;
    if (start_task_event(&m, PROC_EVENT_SID, task))
        send_event(&m);
}

void proc_ptrace_connector(struct task_struct *task, int ptrace_id)
{
    if (ptrace_id != PTRACE_ATTACH && ptrace_id != PTRACE_DETACH)
        return;
    struct proc_msg m;
    if (!start_task_event(&m, PROC_EVENT_PTRACE, task))
        return;
    if (ptrace_id == PTRACE_ATTACH) {
        m.ev.event_data.ptrace.tracer_pid = (u32)current->pid;
        m.ev.event_data.ptrace.tracer_tgid = (u32)current->tgid;
    }
    send_event(&m);
}

void proc_comm_connector(struct task_struct *task)
{
    struct proc_msg m;
    if (!start_task_event(&m, PROC_EVENT_COMM, task))
        return;
    get_task_comm(m.ev.event_data.comm.comm, task);
    send_event(&m);
}

void proc_coredump_connector(struct task_struct *task)
{
    struct proc_msg m;
    if (start_task_event(&m, PROC_EVENT_COREDUMP, task))
        send_event(&m);
}

void proc_exit_connector(struct task_struct *task)
{
    struct proc_msg m;
    if (!start_task_event(&m, PROC_EVENT_EXIT, task))
        return;
    m.ev.event_data.exit.exit_code = (u32)task->exit_code;
    m.ev.event_data.exit.exit_signal = (u32)task->exit_signal;
    send_event(&m);
}

void (*cn_proc_mcast_changed_hook)(void);

// An acknowledgement of a control message: err positive or 0. listeners is
// the count this message left, not a later reading: another listener's
// IGNORE in between must not swallow this answer.
static void cn_proc_ack(int err, int listeners, u32 rcvd_seq, u32 rcvd_ack)
{
    if (listeners < 1)
        return;
    struct proc_msg m;
    memset(&m, 0, sizeof(m));
    m.ev.timestamp_ns = (u64)ktime_to_ns(ktime_get());
    m.ev.cpu = (u32)-1;
    m.ev.what = PROC_EVENT_NONE;
    m.ev.event_data.ack.err = (u32)err;
    m.msg.id = cn_proc_event_id;
    m.msg.seq = rcvd_seq;
    m.msg.ack = rcvd_ack + 1;
    send_msg(&m);
}

// The connector callback of CN_IDX_PROC: listeners come and go. Runs in the
// sending task.
void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
    if (msg->len != sizeof(enum proc_cn_mcast_op))
        return;
    // Only from the initial namespaces.
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
        return;
    int err = 0;
    int listeners;
    if (!__netlink_ns_capable(nsp, &init_user_ns, CAP_NET_ADMIN)) {
        err = EPERM;
        listeners = atomic_read(&proc_event_num_listeners);
    } else {
        // Any value from user space: not read into the enum.
        u32 mc_op;
        memcpy(&mc_op, msg->data, sizeof(mc_op));
        switch (mc_op) {
        case PROC_CN_MCAST_LISTEN:
            listeners = atomic_inc_return(&proc_event_num_listeners);
            break;
        case PROC_CN_MCAST_IGNORE:
            listeners = atomic_dec_return(&proc_event_num_listeners);
            break;
        default:
            err = EINVAL;
            listeners = atomic_read(&proc_event_num_listeners);
            break;
        }
    }
    if (auto hook = READ_ONCE(cn_proc_mcast_changed_hook))
        hook();
    cn_proc_ack(err, listeners, msg->seq, msg->ack);
}

int __init cn_proc_init(void)
{
    int err = cn_add_callback(&cn_proc_event_id, "cn_proc", &cn_proc_mcast_ctl);
    if (err) {
        pr_warn("cn_proc failed to register\n");
        return err;
    }
    return 0;
}
device_initcall(cn_proc_init);

} // extern "C"

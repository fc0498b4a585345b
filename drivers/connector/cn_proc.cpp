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
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <uapi/tovra/cn_proc.h>

extern "C" {

// The message is the connector header and one event, 4-byte aligned.
#define CN_PROC_MSG_SIZE (sizeof(struct cn_msg) + sizeof(struct proc_event))

static atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
static struct cb_id cn_proc_event_id = { CN_IDX_PROC, CN_VAL_PROC };
static DEFINE_PER_CPU(u32, proc_event_counts);

// The tracing requests that report an event.
constexpr int ptrace_attach = 16;
constexpr int ptrace_detach = 17;

} // extern "C"

namespace {

struct proc_msg {
    struct cn_msg msg;
    struct proc_event ev;
};
static_assert(sizeof(struct proc_msg) == CN_PROC_MSG_SIZE);

// Zeroed data, this CPU's next sequence number, the CPU and the time.
void start_event(struct proc_msg *m, enum what what)
{
    memset(m, 0, sizeof(*m));
    preempt_disable();
    m->msg.seq = __this_cpu_read(proc_event_counts);
    __this_cpu_write(proc_event_counts, m->msg.seq + 1);
    m->ev.cpu = smp_processor_id();
    preempt_enable();
    struct timespec ts;
    ktime_get_ts(&ts);
    m->ev.timestamp_ns = (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
    m->ev.what = what;
}

void send_event(struct proc_msg *m)
{
    m->msg.id = cn_proc_event_id;
    m->msg.ack = 0;
    m->msg.len = sizeof(struct proc_event);
    m->msg.flags = 0;
    // Nobody listening, or no memory: the event is dropped.
    (void)cn_netlink_send(&m->msg, CN_IDX_PROC, GFP_KERNEL);
}

bool no_listeners()
{
    return atomic_read(&proc_event_num_listeners) < 1;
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
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_EXEC);
    m.ev.event_data.exec.process_pid = (u32)task->pid;
    m.ev.event_data.exec.process_tgid = (u32)task->tgid;
    send_event(&m);
}

void proc_id_connector(struct task_struct *task, int which_id)
{
    if (no_listeners())
        return;
    if (which_id != PROC_EVENT_UID && which_id != PROC_EVENT_GID)
        return;
    struct proc_msg m;
    start_event(&m, (enum what)which_id);
    m.ev.event_data.id.process_pid = (u32)task->pid;
    m.ev.event_data.id.process_tgid = (u32)task->tgid;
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
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_SID);
    m.ev.event_data.sid.process_pid = (u32)task->pid;
    m.ev.event_data.sid.process_tgid = (u32)task->tgid;
    send_event(&m);
}

void proc_ptrace_connector(struct task_struct *task, int ptrace_id)
{
    if (no_listeners())
        return;
    if (ptrace_id != ptrace_attach && ptrace_id != ptrace_detach)
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_PTRACE);
    m.ev.event_data.ptrace.process_pid = (u32)task->pid;
    m.ev.event_data.ptrace.process_tgid = (u32)task->tgid;
    if (ptrace_id == ptrace_attach) {
        m.ev.event_data.ptrace.tracer_pid = (u32)current->pid;
        m.ev.event_data.ptrace.tracer_tgid = (u32)current->tgid;
    }
    send_event(&m);
}

void proc_comm_connector(struct task_struct *task)
{
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_COMM);
    m.ev.event_data.comm.process_pid = (u32)task->pid;
    m.ev.event_data.comm.process_tgid = (u32)task->tgid;
    get_task_comm(m.ev.event_data.comm.comm, task);
    send_event(&m);
}

void proc_coredump_connector(struct task_struct *task)
{
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_COREDUMP);
    m.ev.event_data.coredump.process_pid = (u32)task->pid;
    m.ev.event_data.coredump.process_tgid = (u32)task->tgid;
    send_event(&m);
}

void proc_exit_connector(struct task_struct *task)
{
    if (no_listeners())
        return;
    struct proc_msg m;
    start_event(&m, PROC_EVENT_EXIT);
    m.ev.event_data.exit.process_pid = (u32)task->pid;
    m.ev.event_data.exit.process_tgid = (u32)task->tgid;
    m.ev.event_data.exit.exit_code = (u32)task->exit_code;
    m.ev.event_data.exit.exit_signal = (u32)task->exit_signal;
    send_event(&m);
}

// An acknowledgement of a control message: err positive or 0.
static void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
    if (no_listeners())
        return;
    struct proc_msg m;
    memset(&m, 0, sizeof(m));
    struct timespec ts;
    ktime_get_ts(&ts);
    m.ev.timestamp_ns = (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
    m.ev.cpu = (u32)-1;
    m.ev.what = PROC_EVENT_NONE;
    m.ev.event_data.ack.err = (u32)err;
    m.msg.id = cn_proc_event_id;
    m.msg.seq = rcvd_seq;
    m.msg.ack = rcvd_ack + 1;
    m.msg.len = sizeof(struct proc_event);
    (void)cn_netlink_send(&m.msg, CN_IDX_PROC, GFP_KERNEL);
}

// The connector callback of CN_IDX_PROC: listeners come and go. Runs in the
// sending task.
static void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
    if (msg->len != sizeof(enum proc_cn_mcast_op))
        return;
    // Only from the initial namespaces.
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
        return;
    int err = 0;
    if (!__netlink_ns_capable(nsp, &init_user_ns, CAP_NET_ADMIN)) {
        err = EPERM;
    } else {
        enum proc_cn_mcast_op mc_op;
        memcpy(&mc_op, msg->data, sizeof(mc_op));
        switch (mc_op) {
        case PROC_CN_MCAST_LISTEN:
            atomic_inc(&proc_event_num_listeners);
            break;
        case PROC_CN_MCAST_IGNORE:
            atomic_dec(&proc_event_num_listeners);
            break;
        default:
            err = EINVAL;
            break;
        }
    }
    cn_proc_ack(err, msg->seq, msg->ack);
}

static int __init cn_proc_init(void)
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

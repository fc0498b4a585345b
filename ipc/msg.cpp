// System V message queues: typed messages, blocking senders and receivers,
// direct hand-over from a sender to a waiting receiver, non-destructive
// copies and the control commands.
#include <tovra/msg.h>
#include <tovra/ipc_namespace.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/seq_file.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/nsproxy.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

namespace {

// How a receive picks a message. convert_mode derives it from the type argument and the flags,
// testmsg applies it to one message, and find_msg adds the extra work that lessequal and number
// need.
enum class search : int { any = 1, equal, notequal, lessequal, number };

// On the receiver's stack while it waits.
struct msg_receiver {
    list_head r_list;
    task_struct *r_tsk;
    // r_mode and r_msgtype are what convert_mode produced, so a sender can run testmsg for this
    // waiter without waking it.
    search r_mode;
    long r_msgtype;
    // Largest text the waiter accepts. With MSG_NOERROR it is INT_MAX, because an oversized
    // message is then cut short instead of refused.
    long r_maxsize;
    msg_msg *volatile r_msg;    // the hand-over word
};

// On the sender's stack while it waits for room.
struct msg_sender {
    // Linked on q_senders under the queue lock. A null next pointer means that a removal has
    // already disowned the record, which ss_del checks.
    list_head list;
    task_struct *tsk;
};

ipc_namespace *cur_ns() { return current->nsproxy->ipc_ns; }
ipc_ids *msg_ids(ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }

// Plain lookup, used for MSG_STAT, where the number is a table slot and not a full id. Callers are
// inside an RCU read section and test the result with IS_ERR.
msg_queue *msq_obtain_object(ipc_namespace *ns, int id)
{
    return ipc_object_of<msg_queue, &msg_queue::q_perm>(ipc_obtain_object(msg_ids(ns), id));
}

msg_queue *msq_obtain_object_check(ipc_namespace *ns, int id)
{
    // The checked lookup is for ids that user space passes as such. It does not lock the queue, so
    // callers that go on to sleep or modify it take the lock and test ipc_valid_object themselves.
    return ipc_object_of<msg_queue, &msg_queue::q_perm>(ipc_obtain_object_check(msg_ids(ns), id));
}

// Release function for a queue whose security blob exists. The blob goes first, since ipc_rcu_free
// gives up the memory that refers to it.
void msg_rcu_free(callback_head *head)
{
    auto *msq = (msg_queue *)ipc_rcu_to_obj(head);
    security_msg_queue_free(msq);
    ipc_rcu_free(head);
}

} // namespace

extern "C" {

// Creation callback that sys_msgget hands to ipcget. Returns the new id or a negative error.
static int newque(ipc_namespace *ns, ipc_params *params)
{
    auto *msq = (msg_queue *)ipc_rcu_alloc(sizeof(msg_queue));
    if (!msq)
        return -ENOMEM;
    msq->q_perm.mode = (umode_t)(params->flg & 0777);
    msq->q_perm.key = params->key;
    msq->q_perm.security = nullptr;
    if (int retval = security_msg_queue_alloc(msq); retval) {
        // The blob was never allocated on this path, so the plain ipc_rcu_free is used. After this
        // point msg_rcu_free has to be used instead.
        ipc_rcu_putref(msq, ipc_rcu_free);
        return retval;
    }
    // Complete before it enters the table: a stat by slot reads it there
    // without its lock.
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = (time_t)get_seconds();
    msq->q_cbytes = msq->q_qnum = 0;
    msq->q_qbytes = ns->msg_ctlmnb;
    msq->q_lspid = msq->q_lrpid = 0;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);
    // On success the new queue comes back locked and inside an RCU read section, which is why both
    // are released below. On failure neither is held and only the reference is dropped.
    int id = ipc_addid(msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
    if (id < 0) {
        ipc_rcu_putref(msq, msg_rcu_free);
        return id;
    }
    ipc_unlock_object(&msq->q_perm);
    rcu_read_unlock();
    return msq->q_perm.id;
}

} // extern "C"

namespace {

// Called with the queue lock held. The task state is set before the lock is dropped, so a wake-up
// that arrives between the unlock and schedule() makes the task runnable again and is not lost.
void ss_add(msg_queue *msq, msg_sender *mss)
{
    mss->tsk = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

// Unlinks the caller's own record after a wake-up, under the queue lock. ss_wakeup without kill
// leaves records linked, so each sender has to do this itself.
void ss_del(msg_sender *mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

// kill: removal; the records are marked as already unlinked.
void ss_wakeup(list_head *h, bool kill)
{
    msg_sender *mss, *t;
    // Every waiting sender is woken, not just as many as would fit. They compete for the queue
    // lock, and those that still find no room queue up again.
    list_for_each_entry_safe(mss, t, h, list) {
        if (kill)
            mss->list.next = nullptr;
        wake_up_process(mss->tsk);
    }
}

// The hand-over: NULL first so that the woken receiver spins rather than
// reading a stale value, the final value only after the wake-up.
void hand_over(msg_receiver *msr, msg_msg *val)
{
    // The woken receiver busy-waits while r_msg is null, so this task must not be scheduled away
    // before it has stored the final value.
    preempt_disable();
    msr->r_msg = nullptr;
    wake_up_process(msr->r_tsk);
    // Keeps the final store from becoming visible before the wake-up is done. A receiver that saw
    // the value early could return and exit while r_tsk was still in use here.
    smp_mb();
    // Last access to the record. Once the receiver sees a value other than null it may return, and
    // msr, which is on its stack, is gone.
    msr->r_msg = val;
    preempt_enable();
}

// Gives every waiting receiver the error res, with the queue lock held. Records are not unlinked
// here: after -EAGAIN the receiver unlinks itself under the lock, and after -EIDRM it leaves
// without touching the list. The safe walk matters because a record can vanish as soon as it has
// been handed over.
void expunge_all(msg_queue *msq, int res)
{
    msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list)
        hand_over(msr, (msg_msg *)ERR_PTR(res));
}

} // namespace

extern "C" {

// Called with the table's rwsem for writing and the queue locked; returns
// with both the queue lock and the RCU section released.
static void freeque(ipc_namespace *ns, kern_ipc_perm *ipcp)
{
    auto *msq = container_of(ipcp, msg_queue, q_perm);
    // Waiters are dealt with while the queue is still locked. Receivers learn of the removal from
    // -EIDRM in their record, senders from ipc_valid_object once they get the lock.
    expunge_all(msq, -EIDRM);
    ss_wakeup(&msq->q_senders, true);
    ipc_rmid(msg_ids(ns), &msq->q_perm);
    ipc_unlock_object(&msq->q_perm);
    rcu_read_unlock();
    msg_msg *msg, *t;
    // The queue is out of the table and its waiters have been told, so the messages can be freed
    // without the lock.
    list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        free_msg(msg);
    }
    // q_cbytes still holds the total of the messages just freed, so one subtraction settles the
    // namespace byte count.
    atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
    // Drops the queue's own reference. A sender that took one before sleeping keeps the memory
    // until it drops its own, so the last of them runs msg_rcu_free.
    ipc_rcu_putref(msq, msg_rcu_free);
}

} // extern "C"

namespace {

int msg_security(kern_ipc_perm *ipcp, int msgflg)
{
    return security_msg_queue_associate(container_of(ipcp, msg_queue, q_perm), msgflg);
}

// Tests a single message against a selector. For number it accepts everything, because the
// position is counted in find_msg.
bool testmsg(msg_msg *msg, long type, search mode)
{
    switch (mode) {
    case search::any:
    case search::number:
        return true;
    case search::lessequal:
        return msg->m_type <= type;
    case search::equal:
        return msg->m_type == type;
    case search::notequal:
        return msg->m_type != type;
    }
    return false;
}

// Tries to give msg straight to a waiting receiver, in order of arrival, with the queue lock held.
// True means the receiver now owns msg and may already have freed it, so the caller must not touch
// it. False leaves it with the caller for queueing.
bool pipelined_send(msg_queue *msq, msg_msg *msg)
{
    msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode) ||
            security_msg_queue_msgrcv(msq, msg, msr->r_tsk, msr->r_msgtype, (int)msr->r_mode))
            continue;
        // Unlinked before the hand-over, because the record may no longer exist afterwards.
        list_del(&msr->r_list);
        // A receiver whose buffer is too small is woken with -E2BIG and the search goes on, so the
        // message can still reach a later receiver or the queue. With r_maxsize 10 and a text of
        // 20 bytes, that receiver fails and the message survives.
        if (msr->r_maxsize < (long)msg->m_ts) {
            hand_over(msr, (msg_msg *)ERR_PTR(-E2BIG));
        } else {
            // r_tsk has to be read before hand_over, after which the record is off limits.
            msq->q_lrpid = task_pid_vnr(msr->r_tsk);
            msq->q_rtime = (time_t)get_seconds();
            hand_over(msr, msg);
            return true;
        }
    }
    return false;
}

// Turns the type argument into a search mode and may rewrite it. 0 takes any message, 5 takes type
// 5 (or any other type with MSG_EXCEPT), and -5 becomes 5 with lessequal. MSG_EXCEPT has no effect
// on zero or negative types.
search convert_mode(long *msgtyp, int msgflg)
{
    // Tested first because with MSG_COPY the argument is a position, where 0 means the first
    // message and must not turn into "any".
    if (msgflg & MSG_COPY)
        return search::number;
    if (*msgtyp == 0)
        return search::any;
    if (*msgtyp < 0) {
        // The most negative type has no positive counterpart: every type is
        // at or below its magnitude.
        *msgtyp = *msgtyp == LONG_MIN ? LONG_MAX : -*msgtyp;
        return search::lessequal;
    }
    return (msgflg & MSG_EXCEPT) ? search::notequal : search::equal;
}

// Returns the chosen message still linked, or -EAGAIN if none fits. The queue lock must be held.
// Messages that the security hook refuses are treated as not matching and are not counted as
// positions.
msg_msg *find_msg(msg_queue *msq, long *msgtyp, search mode)
{
    msg_msg *found = nullptr;
    long count = 0;
    msg_msg *msg;
    list_for_each_entry(msg, &msq->q_messages, m_list) {
        if (!testmsg(msg, *msgtyp, mode) ||
            security_msg_queue_msgrcv(msq, msg, current, *msgtyp, (int)mode))
            continue;
        // Looks for the lowest type by tightening the limit at each hit. With limit 5 and queued
        // types 4, 2, 3, 2, the 4 lowers it to 3, the first 2 lowers it to 1, nothing later fits
        // and the first 2 is returned. Equal types thus stay in arrival order. Type 1 ends the
        // search at once, as do_msgsnd admits nothing lower. The limit changes only when something
        // is found, so a receiver that has to wait keeps its original one.
        if (mode == search::lessequal && msg->m_type != 1) {
            *msgtyp = msg->m_type - 1;
            found = msg;
        } else if (mode == search::number) {
            if (*msgtyp == count)
                return msg;
        } else {
            return msg;
        }
        count++;
    }
    return found ? found : (msg_msg *)ERR_PTR(-EAGAIN);
}

// Copies the status out in the layout that version selects. The lambda fills the older msqid_ds,
// whose short counters are capped: 70000 bytes in the queue show as 65535 in msg_cbytes and in
// full in msg_lcbytes.
long copy_msqid_to_user(user_ptr<void> buf, msqid64_ds *in, int version)
{
    return ipc_copy_status_out<msqid64_ds, msqid_ds>(buf, in, version, [in](msqid_ds &out) {
        ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
        out.msg_stime = in->msg_stime;
        out.msg_rtime = in->msg_rtime;
        out.msg_ctime = in->msg_ctime;
        out.msg_lcbytes = in->msg_cbytes;
        out.msg_cbytes = (u16)min(in->msg_cbytes, (u32)USHRT_MAX);
        out.msg_lqbytes = in->msg_qbytes;
        out.msg_qbytes = (u16)min(in->msg_qbytes, (u32)USHRT_MAX);
        out.msg_qnum = (u16)min(in->msg_qnum, (u32)USHRT_MAX);
        out.msg_lspid = (u16)in->msg_lspid;
        out.msg_lrpid = (u16)in->msg_lrpid;
    });
}

long copy_msqid_from_user(msqid64_ds *out, user_ptr<void> buf, int version)
{
    return ipc_copy_status_in<msqid64_ds, msqid_ds>(out, buf, version, [out](const msqid_ds &in) {
        out->msg_perm.uid = in.msg_perm.uid;
        out->msg_perm.gid = in.msg_perm.gid;
        out->msg_perm.mode = in.msg_perm.mode;
        // The older layout has a short and a long field for the limit, and the long one counts
        // only if the short one is zero. A limit of 100000 is therefore passed as msg_qbytes 0 and
        // msg_lqbytes 100000.
        out->msg_qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
    });
}

// IPC_SET and IPC_RMID. Locks nest as table rwsem, RCU section, queue lock. The user copy comes
// before all of them, since it may fault and sleep.
long msgctl_down(ipc_namespace *ns, int msqid, int cmd, user_ptr<void> buf, int version)
{
    msqid64_ds msqid64;
    if (cmd == IPC_SET && copy_msqid_from_user(&msqid64, buf, version))
        return -EFAULT;
    down_write(&msg_ids(ns)->rwsem);
    rcu_read_lock();
    long err;
    kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, msg_ids(ns), msqid, cmd, &msqid64.msg_perm,
                                                 (int)msqid64.msg_qbytes);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        auto *msq = container_of(ipcp, msg_queue, q_perm);
        err = security_msg_queue_msgctl(msq, cmd);
        if (err)
            goto out_unlock1;
        if (cmd == IPC_RMID) {
            ipc_lock_object(&msq->q_perm);
            freeque(ns, ipcp);      // unlocks and leaves RCU
            // freeque has already left the RCU section, so the exit must skip out_unlock1. err is
            // still 0 from the security check.
            goto out_up;
        }
        // Raising the limit above the namespace default needs CAP_SYS_RESOURCE. Lowering it below
        // the current fill is accepted: queued messages stay, and senders wait until enough has
        // been received.
        if (msqid64.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
            goto out_unlock1;
        }
        ipc_lock_object(&msq->q_perm);
        err = ipc_update_perm(&msqid64.msg_perm, ipcp);
        if (!err) {
            msq->q_qbytes = msqid64.msg_qbytes;
            msq->q_ctime = (time_t)get_seconds();
            // Receivers search again, senders look for room again.
            expunge_all(msq, -EAGAIN);
            ss_wakeup(&msq->q_senders, false);
        }
        ipc_unlock_object(&msq->q_perm);
    }
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&msg_ids(ns)->rwsem);
    return err;
}

// IPC_INFO reports fixed constants in msgmap, msgpool and msgtql, while MSG_INFO reuses these
// fields for the live numbers of messages, queues and bytes. Both return the highest slot in use,
// or 0 when there is no queue, which gives a caller the upper bound for a MSG_STAT loop.
long msgctl_info(ipc_namespace *ns, int cmd, user_ptr<void> buf)
{
    if (!buf)
        return -EFAULT;
    if (long err = security_msg_queue_msgctl(nullptr, cmd); err)
        return err;
    msginfo info = {};
    info.msgmni = (s32)ns->msg_ctlmni;
    info.msgmax = (s32)ns->msg_ctlmax;
    info.msgmnb = (s32)ns->msg_ctlmnb;
    info.msgssz = MSGSSZ;
    info.msgseg = MSGSEG;
    down_read(&msg_ids(ns)->rwsem);
    if (cmd == MSG_INFO) {
        info.msgpool = msg_ids(ns)->in_use;
        info.msgmap = atomic_read(&ns->msg_hdrs);
        info.msgtql = atomic_read(&ns->msg_bytes);
    } else {
        info.msgmap = MSGMAP;
        info.msgpool = MSGPOOL;
        info.msgtql = MSGTQL;
    }
    int max_id = ipc_get_maxid(msg_ids(ns));
    up_read(&msg_ids(ns)->rwsem);
    if (copy_to_user(buf, &info, sizeof(info)))
        return -EFAULT;
    return max_id < 0 ? 0 : max_id;
}

// IPC_STAT takes an id and returns 0. MSG_STAT takes a slot and returns the full id of the queue
// found there. The fields are read under RCU without the queue lock, so they need not all belong
// to the same instant.
long msgctl_stat(ipc_namespace *ns, int msqid, int cmd, user_ptr<void> buf, int version)
{
    if (!buf)
        return -EFAULT;
    // Zeroed so that fields not set below do not carry old stack contents to user space.
    msqid64_ds tbuf = {};
    long success_return = 0;
    rcu_read_lock();
    msg_queue *msq;
    if (cmd == MSG_STAT) {
        msq = msq_obtain_object(ns, msqid);
        if (!IS_ERR(msq))
            success_return = msq->q_perm.id;
    } else {
        msq = msq_obtain_object_check(ns, msqid);
    }
    long err;
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        goto out_unlock;
    }
    err = -EACCES;
    if (ipcperms(ns, &msq->q_perm, 0444))
        goto out_unlock;
    err = security_msg_queue_msgctl(msq, cmd);
    if (err)
        goto out_unlock;
    kernel_to_ipc64_perm(&msq->q_perm, &tbuf.msg_perm);
    tbuf.msg_stime = (u32)msq->q_stime;
    tbuf.msg_rtime = (u32)msq->q_rtime;
    tbuf.msg_ctime = (u32)msq->q_ctime;
    tbuf.msg_cbytes = (u32)msq->q_cbytes;
    tbuf.msg_qnum = (u32)msq->q_qnum;
    tbuf.msg_qbytes = (u32)msq->q_qbytes;
    tbuf.msg_lspid = (u32)msq->q_lspid;
    tbuf.msg_lrpid = (u32)msq->q_lrpid;
    // The snapshot is complete, and the section has to end before the user copy, which may sleep.
    rcu_read_unlock();
    if (copy_msqid_to_user(buf, &tbuf, version))
        return -EFAULT;
    return success_return;
out_unlock:
    rcu_read_unlock();
    return err;
}

} // namespace

extern "C" {

// Prints one table row. The order and widths have to match the header string in msg_init. Owner
// ids are translated for the reader's user namespace, and the munged helpers supply a substitute
// id where no mapping exists.
static int sysvipc_msg_proc_show(seq_file *s, void *it)
{
    user_namespace *user_ns = current_user_ns();
    auto *msq = (msg_queue *)it;
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
               msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
               msq->q_lspid, msq->q_lrpid, from_kuid_munged(user_ns, msq->q_perm.uid),
               from_kgid_munged(user_ns, msq->q_perm.gid),
               from_kuid_munged(user_ns, msq->q_perm.cuid),
               from_kgid_munged(user_ns, msq->q_perm.cgid), (unsigned long)msq->q_stime,
               (unsigned long)msq->q_rtime, (unsigned long)msq->q_ctime);
    return 0;
}


void msg_init_ns(struct ipc_namespace *ns)
{
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    recompute_msgmni(ns);
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
    // freeque does the removal for each remaining queue and still uses the table through ipc_rmid,
    // so the idr can be destroyed only afterwards.
    free_ipcs(ns, &ns->ids[IPC_MSG_IDS], freeque);
    idr_destroy(&ns->ids[IPC_MSG_IDS].ipcs_idr);
}

void msg_init(void)
{
    msg_init_ns(&init_ipc_ns);
    printk(KERN_INFO "msgmni has been set to %d\n", (int)init_ipc_ns.msg_ctlmni);
    ipc_init_proc_interface("sysvipc/msg",
        "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
        IPC_MSG_IDS, sysvipc_msg_proc_show);
}

long sys_msgget(key_t key, int msgflg)
{
    static const ipc_ops msg_ops = {
        .getnew = newque,
        .associate = msg_security,
        .more_checks = nullptr,
    };
    ipc_params params = {};
    params.key = key;
    params.flg = msgflg;
    return ipcget(cur_ns(), msg_ids(cur_ns()), &msg_ops, &params);
}

long sys_msgctl(int msqid, int cmd, user_ptr<void> buf)
{
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    // Receives cmd by address and may change it, so it has to run before the switch.
    int version = ipc_parse_version(&cmd);
    ipc_namespace *ns = cur_ns();
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        return msgctl_info(ns, cmd, buf);
    case MSG_STAT:
    case IPC_STAT:
        return msgctl_stat(ns, msqid, cmd, buf, version);
    case IPC_SET:
    case IPC_RMID:
        return msgctl_down(ns, msqid, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

// Sends one message, sleeping for room unless IPC_NOWAIT is set. Until it is handed over or
// queued, msg belongs to this function, and every error exit frees it.
long do_msgsnd(int msqid, long mtype, user_ptr<const void> mtext, size_t msgsz, int msgflg)
{
    ipc_namespace *ns = cur_ns();
    if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
        return -EINVAL;
    // Zero and negative types are reserved for receivers as selectors, so no message may carry
    // them.
    if (mtype < 1)
        return -EINVAL;
    // Allocates and copies from user space, which may sleep, and so comes before the RCU section
    // and the queue lock.
    msg_msg *msg = load_msg(mtext, msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    rcu_read_lock();
    long err;
    msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        goto out_unlock1;
    }
    ipc_lock_object(&msq->q_perm);
    // Each pass repeats the permission, validity and security checks, because all of them may have
    // changed while the task slept.
    for (;;) {
        err = -EACCES;
        if (ipcperms(ns, &msq->q_perm, 0222))
            goto out_unlock0;
        err = -EIDRM;
        if (!ipc_valid_object(&msq->q_perm))
            goto out_unlock0;
        err = security_msg_queue_msgsnd(msq, msg, msgflg);
        if (err)
            goto out_unlock0;
        // q_qbytes limits the bytes and also the number of messages, so that empty messages cannot
        // pile up without end. With a limit of 100 and 90 bytes queued, 10 more fit and 11 do not,
        // and at most 100 empty messages can wait.
        if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
            break;
        if (msgflg & IPC_NOWAIT) {
            err = -EAGAIN;
            goto out_unlock0;
        }
        msg_sender s;
        ss_add(msq, &s);
        // The reference keeps the queue's memory alive during the sleep, when no RCU section
        // protects it. If it cannot be had, the queue is being freed, so the record is unlinked
        // and the task state reset before leaving.
        if (!ipc_rcu_getref(msq)) {
            err = -EIDRM;
            list_del(&s.list);
            __set_current_state(TASK_RUNNING);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        ipc_lock_object(&msq->q_perm);
        // A removal while we slept dropped its reference first: ours is
        // then the last and must free the security blob too.
        ipc_rcu_putref(msq, msg_rcu_free);
        if (!ipc_valid_object(&msq->q_perm)) {
            err = -EIDRM;
            goto out_unlock0;
        }
        ss_del(&s);
        if (signal_pending_flag(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock0;
        }
    }
    msq->q_lspid = task_tgid_vnr(current);
    msq->q_stime = (time_t)get_seconds();
    // Only a queued message enters the counters. One that goes straight to a receiver never takes
    // up room, and the receiver does no accounting for it either.
    if (!pipelined_send(msq, msg)) {
        list_add_tail(&msg->m_list, &msq->q_messages);
        msq->q_cbytes += msgsz;
        msq->q_qnum++;
        atomic_add((int)msgsz, &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    err = 0;
    // Ownership has passed to the queue or the receiver, so the common exit must not free it.
    msg = nullptr;
out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (msg)
        free_msg(msg);
    return err;
}

// Takes one message, or a copy of one, and passes it to msg_handler, whose result is returned. A
// waiting receiver can get its message through msr_d without taking the queue lock again.
long do_msgrcv(int msqid, user_ptr<void> buf, size_t bufsz, long msgtyp, int msgflg,
               long (*msg_handler)(user_ptr<void>, struct msg_msg *, size_t))
{
    ipc_namespace *ns = cur_ns();
    if (msqid < 0 || (long)bufsz < 0)
        return -EINVAL;
    msg_msg *copy = nullptr;
    if (msgflg & MSG_COPY) {
        // A copy needs IPC_NOWAIT, as the number mode never waits, and excludes MSG_EXCEPT, as the
        // type argument is a position.
        if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
            return -EINVAL;
        size_t n = min(bufsz, (size_t)ns->msg_ctlmax);
        // Used to get a message of the right size before any lock is held. The text read from buf
        // is only filler, but buf must be readable for this to succeed.
        copy = load_msg(buf, n);
        if (IS_ERR(copy))
            return PTR_ERR(copy);
        copy->m_ts = n;
    }
    search mode = convert_mode(&msgtyp, msgflg);

    rcu_read_lock();
    msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        rcu_read_unlock();
        if (copy)
            free_msg(copy);
        return PTR_ERR(msq);
    }
    msg_msg *msg;
    for (;;) {
        msg = (msg_msg *)ERR_PTR(-EACCES);
        if (ipcperms(ns, &msq->q_perm, 0444))
            goto out_unlock1;
        ipc_lock_object(&msq->q_perm);
        if (!ipc_valid_object(&msq->q_perm)) {
            msg = (msg_msg *)ERR_PTR(-EIDRM);
            goto out_unlock0;
        }
        msg = find_msg(msq, &msgtyp, mode);
        if (!IS_ERR(msg)) {
            // Checked before unlinking, so a message that is too long stays in the queue and can
            // be received later with a larger buffer.
            if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
                msg = (msg_msg *)ERR_PTR(-E2BIG);
                goto out_unlock0;
            }
            if (msgflg & MSG_COPY) {
                // The original stays queued and no counter changes. On success msg is the private
                // copy, which is then delivered and freed like a received message.
                msg = copy_msg(msg, copy);
                goto out_unlock0;
            }
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = (time_t)get_seconds();
            msq->q_lrpid = task_tgid_vnr(current);
            msq->q_cbytes -= msg->m_ts;
            atomic_sub((int)msg->m_ts, &ns->msg_bytes);
            atomic_dec(&ns->msg_hdrs);
            // Comes after the counters have dropped, so senders that get the lock next see the new
            // room.
            ss_wakeup(&msq->q_senders, false);
            goto out_unlock0;
        }
        if (msgflg & IPC_NOWAIT) {
            // find_msg reports -EAGAIN, but a caller that does not want to wait gets -ENOMSG.
            msg = (msg_msg *)ERR_PTR(-ENOMSG);
            goto out_unlock0;
        }
        msg_receiver msr_d;
        list_add_tail(&msr_d.r_list, &msq->q_receivers);
        msr_d.r_tsk = current;
        msr_d.r_msgtype = msgtyp;
        msr_d.r_mode = mode;
        msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX : (long)bufsz;
        // Stands for "nothing handed over yet". If it is still there after a wake-up, the cause
        // was a signal or a changed queue setting.
        msr_d.r_msg = (msg_msg *)ERR_PTR(-EAGAIN);
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();

        // Entered before r_msg is read. If that still shows -EAGAIN, a removal has not yet reached
        // this record, so the queue's memory must outlast this section and locking it below is
        // valid, although no reference was taken.
        rcu_read_lock();
        // A waker publishes NULL, wakes us, then the final value.
        msg = msr_d.r_msg;
        while (!msg) {
            cpu_relax();
            msg = msr_d.r_msg;
        }
        // A message or a final error has arrived, and the queue is not touched again: after -EIDRM
        // it may be on its way out.
        if (msg != ERR_PTR(-EAGAIN))
            goto out_unlock1;
        ipc_lock_object(&msq->q_perm);
        // A sender may have handed over a message between the first read and the lock. Hand-overs
        // happen under the queue lock, so null cannot appear here and no spinning is needed.
        msg = msr_d.r_msg;
        if (msg != ERR_PTR(-EAGAIN))
            goto out_unlock0;
        // Still -EAGAIN under the lock means that no sender unlinked the record, so it is removed
        // here before msr_d goes out of scope.
        list_del(&msr_d.r_list);
        if (signal_pending_flag(current)) {
            msg = (msg_msg *)ERR_PTR(-ERESTARTNOHAND);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
    }
out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (IS_ERR(msg)) {
        if (copy)
            free_msg(copy);
        return PTR_ERR(msg);
    }
    long bufsz_out = msg_handler(buf, msg, bufsz);
    // The message is no longer in the queue, or is the private copy, so it is freed whether or not
    // the handler succeeded.
    free_msg(msg);
    return bufsz_out;
}

// Default handler: writes a 32-bit type and then the text at offset 4, the layout that sys_msgsnd
// reads. Returns the number of text bytes, so with MSG_NOERROR a 20-byte message and an 8-byte
// buffer give 8, and the rest is lost.
long do_msg_fill(user_ptr<void> dest, struct msg_msg *msg, size_t bufsz)
{
    if (put_user((s32)msg->m_type, user_ptr<s32>(dest.addr())))
        return -EFAULT;
    size_t msgsz = min(bufsz, msg->m_ts);
    if (store_msg(user_ptr<void>(dest.addr() + 4), msg, msgsz))
        return -EFAULT;
    return (long)msgsz;
}

long sys_msgsnd(int msqid, user_ptr<void> msgp, size_t msgsz, int msgflg)
{
    s32 mtype;
    if (get_user(mtype, user_ptr<const s32>(msgp.addr())))
        return -EFAULT;
    // The type is read here and passed by value, while the text is left to do_msgsnd, which checks
    // the size before copying it.
    return do_msgsnd(msqid, mtype, user_ptr<const void>(msgp.addr() + 4), msgsz, msgflg);
}

long sys_msgrcv(int msqid, user_ptr<void> msgp, size_t msgsz, long msgtyp, int msgflg)
{
    return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg, do_msg_fill);
}

} // extern "C"

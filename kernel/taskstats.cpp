// Task statistics: records of one task or one thread group, the group's
// record of its dead threads' delays, and the records sent to listeners
// when a task exits.
#include <tovra/cgroup.h>
#include <tovra/taskstats_kern.h>
#include <tovra/delayacct.h>
#include <tovra/tsacct_kern.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/user_namespace.h>
#include <tovra/pid_namespace.h>
#include <tovra/percpu.h>
#include <tovra/rwsem.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/genetlink.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/net_namespace.h>
#include <tovra/cpumask.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/cred.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <uapi/tovra/taskstats.h>
#include <uapi/tovra/cgroupstats.h>

extern "C" {

struct kmem_cache *taskstats_cache;

// Whether the generic-netlink family is up: no record is sent before.
bool family_registered;

// Netlink ports that receive the records of tasks exiting on one CPU.
struct listener {
    struct list_head list;
    u32 pid;                    // the listener socket's port
    char valid;                 // 0 once a send to it was refused
};

struct listener_list {
    struct rw_semaphore sem;    // read: senders; write: registration, clean-up
    struct list_head list;
};
DEFINE_PER_CPU(struct listener_list, listener_array);
// Sequence numbers of this CPU's unsolicited exit records.
DEFINE_PER_CPU(u32, taskstats_seqnum);

// A CPU list names at most every possible CPU, with ranges.
#define TASKSTATS_CPUMASK_MAXLEN (100 + 6 * NR_CPUS)

enum actions { REGISTER, DEREGISTER, CPU_DONT_CARE };

struct genl_family family = {
    .id = 0,
    .hdrsize = 0,
    .name = TASKSTATS_GENL_NAME,
    .version = TASKSTATS_GENL_VERSION,
    .maxattr = TASKSTATS_CMD_ATTR_MAX,
};

static const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
    {},
    { NLA_U32, 0 },         // TASKSTATS_CMD_ATTR_PID
    { NLA_U32, 0 },         // TASKSTATS_CMD_ATTR_TGID
    { NLA_STRING, 0 },      // TASKSTATS_CMD_ATTR_REGISTER_CPUMASK
    { NLA_STRING, 0 },      // TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK
};

static const struct nla_policy cgroupstats_cmd_get_policy[CGROUPSTATS_CMD_ATTR_MAX + 1] = {
    {},
    { NLA_U32, 0 },         // CGROUPSTATS_CMD_ATTR_FD
};


// Zeroed, then filled for tsk as seen from user_ns and pid_ns.
static void fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns,
                       struct task_struct *tsk, struct taskstats *stats)
{
    memset(stats, 0, sizeof(*stats));
    delayacct_add_tsk(stats, tsk);
    stats->version = TASKSTATS_VERSION;
    stats->nvcsw = tsk->nvcsw;
    stats->nivcsw = tsk->nivcsw;
    bacct_add_tsk(user_ns, pid_ns, stats, tsk);
    xacct_add_tsk(stats, tsk);
}

// A new message of command cmd: the reply to info, or (without info) an
// unsolicited one with this CPU's next sequence number.
static int prepare_reply(struct genl_info *info, u8 cmd, struct sk_buff **skbp, size_t size)
{
    struct sk_buff *skb = genlmsg_new(size, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    void *reply;
    if (!info) {
        u32 seq = this_cpu_inc_return(taskstats_seqnum) - 1;
        reply = genlmsg_put(skb, 0, seq, &family, 0, cmd);
    } else {
        reply = genlmsg_put_reply(skb, info, &family, 0, cmd);
    }
    if (!reply) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    *skbp = skb;
    return 0;
}

// Finishes the message and sends it to the requester; 0 or an error.
static int send_reply(struct sk_buff *skb, struct genl_info *info)
{
    int len = nlmsg_end(skb, (struct nlmsghdr *)skb->data);
    if (len < 0) {
        nlmsg_free(skb);
        return len;
    }
    int rc = genlmsg_reply(skb, info);
    return rc > 0 ? 0 : rc;
}

// To every listener of one CPU: clones for all but the last. A listener
// whose socket is gone is dropped afterwards.
static void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
    if (nlmsg_end(skb, (struct nlmsghdr *)skb->data) < 0) {
        nlmsg_free(skb);
        return;
    }
    struct sk_buff *skb_cur = skb;
    int delcount = 0;
    down_read(&listeners->sem);
    struct listener *s, *tmp;
    list_for_each_entry(s, &listeners->list, list) {
        struct sk_buff *skb_next = nullptr;
        if (!list_is_last(&s->list, &listeners->list)) {
            skb_next = skb_clone(skb_cur, GFP_KERNEL);
            if (!skb_next)
                break;
        }
        int rc = genlmsg_unicast(&init_net, skb_cur, s->pid);
        if (rc == -ECONNREFUSED) {
            s->valid = 0;
            delcount++;
        }
        skb_cur = skb_next;
    }
    up_read(&listeners->sem);
    if (skb_cur)
        nlmsg_free(skb_cur);
    if (!delcount)
        return;
    down_write(&listeners->sem);
    list_for_each_entry_safe(s, tmp, &listeners->list, list) {
        if (!s->valid) {
            list_del(&s->list);
            kfree(s);
        }
    }
    up_write(&listeners->sem);
}

static int fill_stats_for_pid(pid_t pid, struct taskstats *stats)
{
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk)
        get_task_struct(tsk);
    rcu_read_unlock();
    if (!tsk)
        return -ESRCH;
    fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
    put_task_struct(tsk);
    return 0;
}

// A group: its dead threads' record plus the delays and switches of the
// live threads. The other fields stay as copied or 0.
static int fill_stats_for_tgid(pid_t tgid, struct taskstats *stats)
{
    int rc = -ESRCH;
    unsigned long flags;
    rcu_read_lock();
    struct task_struct *first = find_task_by_vpid(tgid);
    if (first && lock_task_sighand(first, &flags)) {
        if (first->signal->stats)
            memcpy(stats, first->signal->stats, sizeof(*stats));
        else
            memset(stats, 0, sizeof(*stats));
        struct task_struct *tsk = first;
        do {
            if (tsk->exit_state)
                continue;
            // An exiting thread that gave its delays to the group's record
            // is in the copy already.
            if (!tsk->delays_in_group)
                delayacct_add_tsk(stats, tsk);
            stats->nvcsw += tsk->nvcsw;
            stats->nivcsw += tsk->nivcsw;
        } while_each_thread(first, tsk);
        unlock_task_sighand(first, &flags);
        rc = 0;
    }
    rcu_read_unlock();
    stats->version = TASKSTATS_VERSION;
    return rc;
}

// The CPU list of an attribute: 1 when absent, else 0 or an error.
static int parse(struct nlattr *na, struct cpumask *mask)
{
    if (!na)
        return 1;
    int len = nla_len(na);
    if (len > TASKSTATS_CPUMASK_MAXLEN)
        return -E2BIG;
    if (len < 1)
        return -EINVAL;
    // The payload need not end with NUL.
    auto *data = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    nla_strlcpy(data, na, (size_t)len + 1);
    int ret = cpulist_parse(data, mask);
    kfree(data);
    return ret;
}

static int add_del_listener(u32 pid, const struct cpumask *mask, enum actions isadd)
{
    if (!cpumask_subset(mask, cpu_possible_mask))
        return -EINVAL;
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
        return -EINVAL;
    unsigned int cpu;
    int ret = 0;
    if (isadd == REGISTER) {
        for_each_cpu(cpu, mask) {
            auto *s = (struct listener *)kmalloc(sizeof(struct listener), GFP_KERNEL);
            if (!s) {
                ret = -ENOMEM;
                break;
            }
            s->pid = pid;
            s->valid = 1;
            struct listener_list *listeners = &per_cpu(listener_array, cpu);
            bool exists = false;
            down_write(&listeners->sem);
            struct listener *s2;
            list_for_each_entry(s2, &listeners->list, list) {
                if (s2->pid == pid && s2->valid) {
                    exists = true;
                    break;
                }
            }
            if (!exists)
                list_add(&s->list, &listeners->list);
            up_write(&listeners->sem);
            if (exists)
                kfree(s);
        }
        if (!ret)
            return 0;
    }
    // Deregistration, or the undoing of a registration that ran out of memory.
    for_each_cpu(cpu, mask) {
        struct listener_list *listeners = &per_cpu(listener_array, cpu);
        down_write(&listeners->sem);
        struct listener *s, *tmp;
        list_for_each_entry_safe(s, tmp, &listeners->list, list) {
            if (s->pid == pid) {
                list_del(&s->list);
                kfree(s);
                break;
            }
        }
        up_write(&listeners->sem);
    }
    return ret;
}

// The nest of one task or group: its id and room for the record.
static struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 pid)
{
    int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
    struct nlattr *na = nla_nest_start(skb, aggr);
    if (!na)
        return nullptr;
    struct nlattr *ret;
    if (nla_put(skb, type, sizeof(pid), &pid) < 0 ||
        !(ret = nla_reserve(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats)))) {
        nla_nest_cancel(skb, na);
        return nullptr;
    }
    nla_nest_end(skb, na);
    return (struct taskstats *)nla_data(ret);
}

static size_t taskstats_packet_size(void)
{
    return (size_t)(nla_total_size(sizeof(u32)) + nla_total_size(sizeof(struct taskstats)) +
                    nla_total_size(0));
}

static int cmd_attr_pid_or_tgid(struct genl_info *info, int type, int attr)
{
    struct sk_buff *rep_skb;
    int rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, taskstats_packet_size());
    if (rc < 0)
        return rc;
    u32 id = nla_get_u32(info->attrs[attr]);
    struct taskstats *stats = mk_reply(rep_skb, type, id);
    if (!stats) {
        nlmsg_free(rep_skb);
        return -EINVAL;
    }
    rc = type == TASKSTATS_TYPE_PID ? fill_stats_for_pid((pid_t)id, stats)
                                    : fill_stats_for_tgid((pid_t)id, stats);
    if (rc < 0) {
        nlmsg_free(rep_skb);
        return rc;
    }
    return send_reply(rep_skb, info);
}

static int cmd_attr_cpumask(struct genl_info *info, int attr, enum actions action)
{
    struct cpumask mask = {};
    int rc = parse(info->attrs[attr], &mask);
    if (rc < 0)
        return rc;
    return add_del_listener(info->snd_portid, &mask, action);
}

static int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
    (void)skb;
    if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, REGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, DEREGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_PID])
        return cmd_attr_pid_or_tgid(info, TASKSTATS_TYPE_PID, TASKSTATS_CMD_ATTR_PID);
    if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
        return cmd_attr_pid_or_tgid(info, TASKSTATS_TYPE_TGID, TASKSTATS_CMD_ATTR_TGID);
    return -EINVAL;
}

static int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info)
{
    (void)skb;
    struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
    if (!na)
        return -EINVAL;
    struct file *f = fget(nla_get_u32(na));
    if (!f)
        return 0;
    struct sk_buff *rep_skb;
    size_t size = (size_t)nla_total_size(sizeof(struct cgroupstats));
    int rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, size);
    if (rc < 0) {
        fput(f);
        return rc;
    }
    na = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
    if (!na) {
        nlmsg_free(rep_skb);
        fput(f);
        return -EMSGSIZE;
    }
    memset(nla_data(na), 0, sizeof(struct cgroupstats));
    rc = cgroupstats_build((struct cgroupstats *)nla_data(na), f->f_path.dentry);
    if (rc < 0) {
        nlmsg_free(rep_skb);
        fput(f);
        return rc;
    }
    fput(f);
    return send_reply(rep_skb, info);
}

const struct genl_ops taskstats_ops[] = {
    {
        .policy = taskstats_cmd_get_policy,
        .doit = taskstats_user_cmd,
        .cmd = TASKSTATS_CMD_GET,
        .flags = GENL_ADMIN_PERM,
    },
    {
        .policy = cgroupstats_cmd_get_policy,
        .doit = cgroupstats_user_cmd,
        .cmd = CGROUPSTATS_CMD_GET,
    },
};

// The group's record of dead threads, made when a thread of a group with
// other threads exits first. May be NULL (allocation is best effort).
static struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct taskstats *stats = READ_ONCE(sig->stats);
    if (stats || thread_group_empty(tsk))
        return stats;
    auto *stats_new = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);
    spin_lock_irq(&tsk->sighand->siglock);
    if (!sig->stats) {
        sig->stats = stats_new;
        stats_new = nullptr;
    }
    stats = sig->stats;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (stats_new)
        kmem_cache_free(taskstats_cache, stats_new);
    return stats;
}

// The exiting task's delays go to its group's record.
static void fill_tgid_exit(struct task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    if (tsk->signal->stats) {
        delayacct_add_tsk(tsk->signal->stats, tsk);
        tsk->delays_in_group = true;
    }
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
    if (!family_registered)
        return;
    bool is_thread_group = taskstats_tgid_alloc(tsk) != nullptr;
    size_t size = taskstats_packet_size();
    if (is_thread_group) {
        size *= 2;              // the PID and the TGID nest
        fill_tgid_exit(tsk);
    }
    struct listener_list *listeners = raw_cpu_ptr(&listener_array);
    if (list_empty(&listeners->list))
        return;
    struct sk_buff *rep_skb;
    if (prepare_reply(nullptr, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
        return;
    struct taskstats *stats =
        mk_reply(rep_skb, TASKSTATS_TYPE_PID, (u32)task_pid_nr_ns(tsk, &init_pid_ns));
    if (!stats)
        goto err;
    fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);
    if (is_thread_group && group_dead) {
        stats = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, (u32)task_tgid_nr_ns(tsk, &init_pid_ns));
        if (!stats)
            goto err;
        // Threads that dropped out of the group before us may still be
        // adding their figures: the copy is taken under the lock they add
        // under, so each is in it whole or not at all.
        unsigned long flags;
        spin_lock_irqsave(&tsk->sighand->siglock, flags);
        memcpy(stats, tsk->signal->stats, sizeof(*stats));
        spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
    }
    send_cpu_listeners(rep_skb, listeners);
    return;
err:
    nlmsg_free(rep_skb);
}

void __init taskstats_init_early(void)
{
    taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC,
                                        nullptr);
    unsigned int i;
    for_each_possible_cpu(i) {
        INIT_LIST_HEAD(&per_cpu(listener_array, i).list);
        init_rwsem(&per_cpu(listener_array, i).sem);
    }
}

static int __init taskstats_init(void)
{
    int rc = genl_register_family_with_ops(&family, taskstats_ops, ARRAY_SIZE(taskstats_ops));
    if (rc)
        return rc;
    family_registered = true;
    pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
    return 0;
}
late_initcall(taskstats_init);

} // extern "C"

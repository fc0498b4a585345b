// The network core's tunables under /proc/sys/net/core: socket buffer
// limits, the receive core's budgets, the message rate limit, the
// receive-steering socket flow table, the per-CPU flow limits, the default
// queueing discipline, and the per-namespace listen backlog limit.
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/sch_generic.h>
#include <tovra/jump_label.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/sock.h>
#include <tovra/sysctl.h>
#include <tovra/user_namespace.h>
#include <tovra/bitmap.h>
#include <tovra/cpumask.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/uaccess.h>
#include <tovra/jiffies.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/export.h>


extern "C" {
// Lets an administrator read and change the network core's settings through sysctl files. Plain
// integers go straight to the generic proc handlers, while settings backed by allocated tables or
// a name have handlers that parse into a temporary, validate and then publish. The flow table and
// the per-CPU flow limits are read under RCU, so a writer swaps the pointer under a mutex, waits
// for a grace period and only then frees the old memory. At boot one table is registered for the
// initial namespace, and a pernet hook registers the backlog limit for each namespace.
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;
}

extern "C" {

// Lower bound handed to proc_dointvec_minmax by address, so it must stay in static storage.
static int one = 1;
static int max_somaxconn = 65535;

// Serializes readers and writers of the sysctl file, so the size seen at the start still describes
// the table being replaced. Packet processing does not take it and relies on RCU.
static DEFINE_MUTEX(sock_flow_mutex);

// Reads show the entries of the current table; a write of n above 2^30 is
// -EINVAL, 0 removes the table, otherwise n rounded up to a power of two
// entries all set to "no CPU".
static int rps_sock_flow_sysctl(struct ctl_table *table, int write, user_ptr<void> buffer,
                         size_t *lenp, loff_t *ppos)
{
    mutex_guard g(&sock_flow_mutex);

    struct rps_sock_flow_table *orig_sock_table =
        rcu_dereference_protected(rps_sock_flow_table, lockdep_is_held(&sock_flow_mutex));
    // The mask is the entry count minus one, so a table of 4096 entries stores 4095 and reports
    // 4096; no table reports 0.
    unsigned int orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;
    unsigned int size = orig_size;
    // The live table has no plain integer to point at, so the generic handler works on a stack
    // copy of the entry whose data is the local size.
    struct ctl_table tmp = {
        .procname = table->procname,
        .data = &size,
        .maxlen = sizeof(size),
        .mode = table->mode,
    };

    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;

    struct rps_sock_flow_table *sock_table = orig_sock_table;
    if (size) {
        // A negative number written as an int lands here as a huge unsigned value and is refused
        // too. The limit also keeps the doubling below from overflowing: it stops at 2^30 at the
        // latest.
        if (size > 1U << 30)
            return -EINVAL;
        // Finds the smallest power of two not below size: 1000 becomes 1024, and 1024 stays. Size
        // minus one can then serve as an index mask.
        unsigned int rounded = 1;
        while (rounded < size)
            rounded <<= 1;
        size = rounded;
        // An unchanged size reuses the table in place, so writing the same number again merely
        // resets its entries.
        if (size != orig_size) {
            sock_table = (struct rps_sock_flow_table *)vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(size));
            if (!sock_table)
                return -ENOMEM;
            sock_table->mask = size - 1;
        }
        // The entries are filled before a new table is published below, so a reader never sees
        // uninitialized CPU numbers.
        for (unsigned int i = 0; i < size; i++)
            sock_table->ents[i] = RPS_NO_CPU;
    } else {
        sock_table = nullptr;
    }

    if (sock_table != orig_sock_table) {
        // The key counts installed tables. On replacement it is raised for the new table before it
        // is lowered for the old one, so it does not drop to zero in between and switch steering
        // off for a moment.
        rcu_assign_pointer(rps_sock_flow_table, sock_table);
        if (sock_table)
            static_key_slow_inc(&rps_needed);
        if (orig_sock_table) {
            static_key_slow_dec(&rps_needed);
            // Readers that fetched the old pointer may still be using it; the free has to wait
            // until they have left their RCU sections.
            synchronize_rcu();
            vfree(orig_sock_table);
        }
    }
    return 0;
}

// Covers both the per-CPU flow_limit pointers and the table length, so the length cannot change
// while the bitmap handler is allocating tables with it.
DEFINE_MUTEX(flow_limit_update_mutex);

// A write takes a CPU mask and makes the set of CPUs that own a flow limit table match it; a read
// rebuilds the mask from the CPUs that have one. No mask is stored, so the per-CPU pointers are
// the only record.
static int flow_limit_cpu_sysctl(struct ctl_table *table, int write, user_ptr<void> buffer,
                          size_t *lenp, loff_t *ppos)
{
    cpumask_var_t mask;
    if (!alloc_cpumask_var(&mask, GFP_KERNEL))
        return -ENOMEM;
    int ret = 0;

    if (write) {
        ret = cpumask_parse_user(user_ptr_cast<const char>(buffer), (unsigned int)*lenp, mask);
        if (ret)
            goto done;

        {
            mutex_guard g(&flow_limit_update_mutex);
            // The table length is added as a byte count, so each bucket takes one byte behind the
            // header.
            size_t len = sizeof(struct sd_flow_limit) + netdev_flow_limit_table_len;
            unsigned int i;
            for_each_possible_cpu(i) {
                struct softnet_data *sd = &per_cpu(softnet_data, i);
                struct sd_flow_limit *cur =
                    rcu_dereference_protected(sd->flow_limit,
                                              lockdep_is_held(&flow_limit_update_mutex));
                // Only differences are acted on: a CPU whose state already matches the mask keeps
                // its table and the counts in it.
                if (cur && !cpumask_test_cpu(i, mask)) {
                    RCU_INIT_POINTER(sd->flow_limit, nullptr);
                    synchronize_rcu();
                    kfree(cur);
                } else if (!cur && cpumask_test_cpu(i, mask)) {
                    cur = (struct sd_flow_limit *)kzalloc_node(len, GFP_KERNEL, cpu_to_node(i));
                    if (!cur) {
                        // Running out of memory ends the walk without undoing it, so CPUs handled
                        // earlier keep their new state.
                        ret = -ENOMEM;
                        break;
                    }
                    // The bucket count is stored in the table before it is published, so a later
                    // change of the sysctl length does not affect tables that already exist.
                    cur->num_buckets = netdev_flow_limit_table_len;
                    rcu_assign_pointer(sd->flow_limit, cur);
                }
            }
        }
    } else {
        char kbuf[128];
        // The whole mask is delivered by the first read; a nonzero position means it was already
        // sent, and a zero length tells the reader it is at the end.
        if (*ppos || !*lenp) {
            *lenp = 0;
            goto done;
        }
        cpumask_clear(mask);
        rcu_read_lock();
        unsigned int i;
        for_each_possible_cpu(i) {
            struct softnet_data *sd = &per_cpu(softnet_data, i);
            if (rcu_dereference(sd->flow_limit))
                cpumask_set_cpu(i, mask);
        }
        rcu_read_unlock();

        // Formatting is limited to 127 bytes including the terminator, thus at most 126
        // characters, which leaves room in kbuf for the newline.
        size_t len = min(sizeof(kbuf) - 1, *lenp);
        len = (size_t)cpumask_scnprintf(kbuf, (int)len, mask);
        if (!len) {
            *lenp = 0;
            goto done;
        }
        if (len < *lenp)
            kbuf[len++] = '\n';
        if (copy_to_user(buffer, kbuf, len)) {
            ret = -EFAULT;
            goto done;
        }
        *lenp = len;
        *ppos += (loff_t)len;
    }

done:
    free_cpumask_var(mask);
    return ret;
}

// Accepts only powers of two. The generic handler stores the number first, so a bad one is rolled
// back afterwards: 6 & 5 is 4 and is refused, 4096 & 4095 is 0 and is kept. Zero would pass that
// test and is checked by itself.
static int flow_limit_table_len_sysctl(struct ctl_table *table, int write, user_ptr<void> buffer,
                                size_t *lenp, loff_t *ppos)
{
    mutex_guard g(&flow_limit_update_mutex);
    auto *ptr = (unsigned int *)table->data;
    unsigned int old = *ptr;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write && (*ptr == 0 || (*ptr & (*ptr - 1)))) {
        *ptr = old;
        ret = -EINVAL;
    }
    return ret;
}

// The buffer is preloaded with the current name, so a read prints it. After a successful write it
// holds the requested name, which qdisc_set_default then accepts or refuses.
static int set_default_qdisc(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                      loff_t *ppos)
{
    char id[IFNAMSIZ];
    struct ctl_table tbl = {
        .procname = table->procname,
        .data = id,
        .maxlen = IFNAMSIZ,
        .mode = table->mode,
    };
    qdisc_get_default(id, IFNAMSIZ);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = qdisc_set_default(id);
    return ret;
}

// Settings registered once, for the initial namespace only. Entries without a data pointer depend
// on a handler that supplies its own storage, so they cannot be switched to a generic handler. The
// empty entry ends the table.
struct ctl_table net_core_table[] = {
    {
        .procname = "wmem_max",
        .data = &sysctl_wmem_max,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &one,
    },
    {
        .procname = "rmem_max",
        .data = &sysctl_rmem_max,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &one,
    },
    {
        .procname = "wmem_default",
        .data = &sysctl_wmem_default,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &one,
    },
    {
        .procname = "rmem_default",
        .data = &sysctl_rmem_default,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &one,
    },
    {
        .procname = "dev_weight",
        .data = &weight_p,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "netdev_max_backlog",
        .data = &netdev_max_backlog,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "netdev_tstamp_prequeue",
        .data = &netdev_tstamp_prequeue,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "message_cost",
        .data = &net_ratelimit_state.interval,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {
        .procname = "message_burst",
        .data = &net_ratelimit_state.burst,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "optmem_max",
        .data = &sysctl_optmem_max,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "rps_sock_flow_entries",
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = rps_sock_flow_sysctl,
    },
    {
        .procname = "flow_limit_cpu_bitmap",
        .mode = 0644,
        .proc_handler = flow_limit_cpu_sysctl,
    },
    {
        .procname = "flow_limit_table_len",
        .data = &netdev_flow_limit_table_len,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = flow_limit_table_len_sysctl,
    },
    {
        .procname = "busy_poll",
        .data = &sysctl_net_busy_poll,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "busy_read",
        .data = &sysctl_net_busy_read,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "default_qdisc",
        .maxlen = 64,
        .mode = 0644,
        .proc_handler = set_default_qdisc,
    },
    {
        .procname = "netdev_budget",
        .data = &netdev_budget,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "warnings",
        .data = &net_msg_warn,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

static int zero = 0;

// Template for every namespace; the initial one uses it directly. sysctl_core_net_init patches
// entry 0 by index, so somaxconn has to stay first.
struct ctl_table netns_core_table[] = {
    {
        .procname = "somaxconn",
        .data = &init_net.core.sysctl_somaxconn,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &zero,
        .extra2 = &max_somaxconn,
    },
    {},
};

static int sysctl_core_net_init(struct net *net)
{
    net->core.sysctl_somaxconn = SOMAXCONN;

    struct ctl_table *tbl = netns_core_table;
    if (!net_eq(net, &init_net)) {
        // Another namespace needs its own copy because the data pointer differs for each. Clearing
        // the name of entry 0 makes it look like the terminator, which leaves the table empty.
        tbl = (struct ctl_table *)kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL);
        if (!tbl)
            return -ENOMEM;
        tbl[0].data = &net->core.sysctl_somaxconn;
        // Not shown in namespaces that an unprivileged user owns.
        if (net->user_ns != &init_user_ns)
            tbl[0].procname = nullptr;
    }

    net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
    if (!net->core.sysctl_hdr) {
        // Only the copy came from the allocator; the static template must not reach kfree.
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void sysctl_core_net_exit(struct net *net)
{
    // The table pointer is fetched first, because the header that holds it must not be used after
    // unregistering. The template belongs to the initial namespace, which is not expected to exit.
    struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->core.sysctl_hdr);
    BUG_ON(tbl == netns_core_table);
    kfree(tbl);
}

struct pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

static int __init sysctl_core_init(void)
{
    register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}

} // extern "C"

fs_initcall(sysctl_core_init);

// Routing's files and start-up: /proc/net/rt_cache, stat/rt_cache and
// rt_acct, the net.ipv4.route settings with the per-namespace flush, the
// per-namespace generations and peer base, and ip_rt_init.
#include <tovra/route.h>
#include <tovra/net/xfrm.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/inetpeer.h>
#include <tovra/netdevice.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/random.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/user_namespace.h>
#include "route_internal.h"

using namespace route;

// Holds the routing settings and publishes routing state through /proc and sysctl, then starts
// IPv4 routing at boot. The proc files are seq_file readers over the per-CPU counters and the
// accounting array. The tunables are plain globals shared by all namespaces, while the flush file,
// generation counters and peer base are set up for each namespace through pernet operations. The
// boot function allocates the accounting array before it registers the proc file that reads it.
#define RT_GC_TIMEOUT (300 * HZ)

namespace route {

// Zero only until ip_rt_init raises it to INT_MAX.
int ip_rt_max_size;
int ip_rt_gc_timeout = RT_GC_TIMEOUT;
int ip_rt_gc_interval = 60 * HZ;
// One variable behind two files: the default reads as 0 in gc_min_interval, which shows whole
// seconds, and as 500 in gc_min_interval_ms.
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
// 1024 times the default redirect load, the shift being one more than the default redirect number.
// With HZ at 1000 that is 20 << 10 = 20480 jiffies, about 20 seconds. It is computed once and does
// not follow later writes to the other two settings.
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
// 552 bytes by default.
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

} // namespace route

extern "C" {
// A per-CPU array of 256 entries. Boot panics if it cannot be allocated, so readers do not test it
// for null.
struct ip_rt_acct *ip_rt_acct;

const __u8 ip_tos2prio[16] = { 0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };
EXPORT_SYMBOL(ip_tos2prio);
}

// ---- /proc/net/rt_cache: only its header ---------------------------------------------

extern "C" {
static void *rt_cache_seq_start(struct seq_file *, loff_t *pos)
{
    // Any position past 0 is the end, so a reader that comes back after the header gets no more.
    return *pos ? nullptr : SEQ_START_TOKEN;
}

static void *rt_cache_seq_next(struct seq_file *, void *, loff_t *pos)
{
    // The position must advance even at the end; left at 0, the next read would start over and
    // print the header again.
    ++*pos;
    return nullptr;
}

static void rt_cache_seq_stop(struct seq_file *, void *)
{
}

static int rt_cache_seq_show(struct seq_file *seq, void *v)
{
    // The text has 101 characters, counting each tab as one, and is padded to 127, so the line
    // with its newline is 128 bytes.
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\t"
                   "Metric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
                   "HHUptod\tSpecDst");
    return 0;
}
} // extern "C"

static const struct seq_operations rt_cache_seq_ops = {
    .start = rt_cache_seq_start,
    .stop = rt_cache_seq_stop,
    .next = rt_cache_seq_next,
    .show = rt_cache_seq_show,
};

extern "C" {
static int rt_cache_seq_open(struct inode *, struct file *file)
{
    return seq_open(file, &rt_cache_seq_ops);
}
} // extern "C"

static const struct file_operations rt_cache_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cache_seq_open,
    .release = seq_release,
};

// ---- /proc/net/stat/rt_cache: per-CPU lookup counters ------------------------------------

extern "C" {
// Position 0 is the header, CPU number + 1 a CPU.
static void *rt_cpu_seq_start(struct seq_file *, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position n resumes at CPU n - 1, or at the next possible one. With CPUs 0 and 2 possible,
    // position 2 skips CPU 1, returns CPU 2 and becomes 3, so a restart at 3 finds CPU 2 again.
    for (int cpu = (int)*pos - 1; cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(&route::rt_cache_stat, cpu);
    }
    return nullptr;
}

static void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos)
{
    // The current position is already the number of the following CPU: 0 after the header gives
    // CPU 0, and 1 after CPU 0 gives CPU 1.
    for (int cpu = (int)*pos; cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(&route::rt_cache_stat, cpu);
    }
    // Steps past the last CPU's position, so a later start does not print that CPU a second time.
    ++*pos;
    return nullptr;
}

static void rt_cpu_seq_stop(struct seq_file *, void *)
{
}

static int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd "
                        "in_martian_dst in_martian_src  out_hit out_slow_tot out_slow_mc  "
                        "gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                        "out_hlist_search\n");
        return 0;
    }
    auto *st = (const struct rt_cache_stat *)v;
    local_bh_disable();
    // The total for the whole table rather than for one CPU, so the rows repeat it.
    int entries = dst_entries_get_slow(&ipv4_dst_ops);
    local_bh_enable();
    // All 17 columns of the header are kept, in hexadecimal. Those for cache hits, garbage
    // collection and hash searches have no counter here and are fixed at 0. A negative entry count
    // is shown as 0, since %08x would turn it into a huge number.
    seq_printf(seq,
               "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x "
               "%08x %08x \n",
               (unsigned int)(entries < 0 ? 0 : entries), 0u, st->in_slow_tot, st->in_slow_mc,
               st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, 0u,
               st->out_slow_tot, st->out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}
} // extern "C"

static const struct seq_operations rt_cpu_seq_ops = {
    .start = rt_cpu_seq_start,
    .stop = rt_cpu_seq_stop,
    .next = rt_cpu_seq_next,
    .show = rt_cpu_seq_show,
};

extern "C" {
static int rt_cpu_seq_open(struct inode *, struct file *file)
{
    return seq_open(file, &rt_cpu_seq_ops);
}
} // extern "C"

static const struct file_operations rt_cpu_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cpu_seq_open,
    .release = seq_release,
};

// ---- /proc/net/rt_acct: the per-class traffic summed over CPUs -----------------------

extern "C" {
static int rt_acct_proc_show(struct seq_file *m, void *)
{
    // The sums start from zeroed memory and are built anew in each call; seq_file calls again with
    // a larger buffer when the output did not fit.
    auto *dst = (struct ip_rt_acct *)kcalloc(256, sizeof(struct ip_rt_acct), GFP_KERNEL);
    if (!dst)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);
        for (int j = 0; j < 256; j++) {
            dst[j].o_bytes += src[j].o_bytes;
            dst[j].o_packets += src[j].o_packets;
            dst[j].i_bytes += src[j].i_bytes;
            dst[j].i_packets += src[j].i_packets;
        }
    }
    // The file is binary: the raw array of 256 structures, with no header or text.
    seq_write(m, dst, 256 * sizeof(struct ip_rt_acct));
    kfree(dst);
    return 0;
}

static int rt_acct_proc_open(struct inode *, struct file *file)
{
    return single_open(file, rt_acct_proc_show, nullptr);
}
} // extern "C"

static const struct file_operations rt_acct_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_acct_proc_open,
    .release = single_release,
};

extern "C" {
static int ip_rt_do_proc_init(struct net *net)
{
    // The two files named rt_cache do not clash, as one is in the net directory and the other in
    // its stat subdirectory.
    if (!proc_create("rt_cache", 0444, net->proc_net, &rt_cache_seq_fops))
        goto err1;
    if (!proc_create("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_fops))
        goto err2;
    // Mode 0 leaves the permissions to proc_create's default, which is readable by everyone.
    if (!proc_create("rt_acct", 0, net->proc_net, &rt_acct_proc_fops))
        goto err3;
    return 0;
// The labels fall through, removing in reverse order just the files already created.
err3:
    remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
    remove_proc_entry("rt_cache", net->proc_net);
err1:
    return -ENOMEM;
}

static void ip_rt_do_proc_exit(struct net *net)
{
    remove_proc_entry("rt_cache", net->proc_net_stat);
    remove_proc_entry("rt_cache", net->proc_net);
    remove_proc_entry("rt_acct", net->proc_net);
}
} // extern "C"

static struct pernet_operations ip_rt_proc_ops = {
    .init = ip_rt_do_proc_init,
    .exit = ip_rt_do_proc_exit,
};

// ---- Settings -----------------------------------------------------------------------------

extern "C" {
static int ipv4_sysctl_rtcache_flush(struct ctl_table *ctl, int write, user_ptr<void>,
                                     size_t *, loff_t *)
{
    // The file is write-only, and the value written is never looked at: any write flushes.
    if (!write)
        return -EINVAL;
    // sysctl_route_net_init stored the namespace here, which keeps the flush to the namespace the
    // file belongs to.
    auto *net = (struct net *)ctl->extra1;
    rt_cache_flush(net);
    atomic_inc(&net->fnhe_genid);
    return 0;
}
} // extern "C"

// The handler fixes the unit seen by the user: proc_dointvec shows the stored number, so
// redirect_load and error_cost appear in jiffies, while the _jiffies handlers convert from seconds
// and the _ms_jiffies one from milliseconds.
#define ROUTE_INT(name, var, handler)                                                        \
    { .procname = name, .data = &route::var, .maxlen = sizeof(int), .mode = 0644,            \
      .child = nullptr, .proc_handler = handler, .poll = nullptr, .extra1 = nullptr,         \
      .extra2 = nullptr }

static struct ctl_table ipv4_route_table[] = {
    { .procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int),
      .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec, .poll = nullptr,
      .extra1 = nullptr, .extra2 = nullptr },
    ROUTE_INT("max_size", ip_rt_max_size, proc_dointvec),
    ROUTE_INT("gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies),
    ROUTE_INT("gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
    ROUTE_INT("gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies),
    ROUTE_INT("gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies),
    ROUTE_INT("redirect_load", ip_rt_redirect_load, proc_dointvec),
    ROUTE_INT("redirect_number", ip_rt_redirect_number, proc_dointvec),
    ROUTE_INT("redirect_silence", ip_rt_redirect_silence, proc_dointvec),
    ROUTE_INT("error_cost", ip_rt_error_cost, proc_dointvec),
    ROUTE_INT("error_burst", ip_rt_error_burst, proc_dointvec),
    ROUTE_INT("gc_elasticity", ip_rt_gc_elasticity, proc_dointvec),
    ROUTE_INT("mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies),
    ROUTE_INT("min_pmtu", ip_rt_min_pmtu, proc_dointvec),
    ROUTE_INT("min_adv_mss", ip_rt_min_advmss, proc_dointvec),
    {},
};

// Used directly by the initial namespace and as the template for the copies of the others. The
// empty last entry ends the table and must be copied with it.
static struct ctl_table ipv4_route_flush_table[] = {
    { .procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
      .child = nullptr, .proc_handler = ipv4_sysctl_rtcache_flush, .poll = nullptr,
      .extra1 = nullptr, .extra2 = nullptr },
    {},
};

extern "C" void __init ip_static_sysctl_init(void)
{
    // Registered for the initial namespace only, since the variables behind the files are global.
    register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
}

extern "C" {
static int sysctl_route_net_init(struct net *net)
{
    struct ctl_table *tbl = ipv4_route_flush_table;
    if (!net_eq(net, &init_net)) {
        // Every other namespace needs its own copy because extra1 differs; writing it into the
        // shared table would redirect the initial namespace's flush. Clearing procname below makes
        // the first entry the terminator, so the table registers with no file.
        tbl = (struct ctl_table *)kmemdup(tbl, sizeof(ipv4_route_flush_table), GFP_KERNEL);
        if (!tbl)
            return -ENOMEM;
        // Only the namespace's owner may flush, not its guests.
        if (net->user_ns != &init_user_ns)
            tbl[0].procname = nullptr;
    }
    tbl[0].extra1 = net;
    net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
    if (!net->ipv4.route_hdr) {
        // Only a copy may be freed; the initial namespace's table is static.
        if (tbl != ipv4_route_flush_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void sysctl_route_net_exit(struct net *net)
{
    // The table pointer must be fetched before unregistering, which gives up the header. The copy
    // is freed last, once no file refers to it.
    struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.route_hdr);
    // The static table would mean that the initial namespace is being torn down, and kfree must
    // never get it.
    BUG_ON(tbl == ipv4_route_flush_table);
    kfree(tbl);
}
} // extern "C"

static struct pernet_operations sysctl_route_ops = {
    .init = sysctl_route_net_init,
    .exit = sysctl_route_net_exit,
};

// ---- Per-namespace state --------------------------------------------------------------------

extern "C" {
// The counters live inside struct net, so there is nothing to release and the operations have no
// exit.
static int rt_genid_init(struct net *net)
{
    atomic_set(&net->ipv4.rt_genid, 0);
    atomic_set(&net->fnhe_genid, 0);
    atomic_set(&net->ipv4.dev_addr_genid, (int)get_random_int());
    return 0;
}
} // extern "C"

static struct pernet_operations rt_genid_ops = {
    .init = rt_genid_init,
};

extern "C" {
static int ipv4_inetpeer_init(struct net *net)
{
    auto *bp = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
    if (!bp)
        return -ENOMEM;
    // The base is initialised before the namespace points to it, so nobody can find a half-built
    // one.
    inet_peer_base_init(bp);
    net->ipv4.peers = bp;
    return 0;
}

static void ipv4_inetpeer_exit(struct net *net)
{
    struct inet_peer_base *bp = net->ipv4.peers;
    // Taken down in the opposite order: the pointer is cleared first, then the tree is
    // invalidated, and only then is the base freed.
    net->ipv4.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}
} // extern "C"

static struct pernet_operations ipv4_inetpeer_ops = {
    .init = ipv4_inetpeer_init,
    .exit = ipv4_inetpeer_exit,
};

// ---- Start-up ---------------------------------------------------------------------------------

extern "C" int __init ip_rt_init(void)
{
    ip_rt_acct = (struct ip_rt_acct *)__alloc_percpu(256 * sizeof(struct ip_rt_acct),
                                                      __alignof__(struct ip_rt_acct));
    if (!ip_rt_acct)
        panic("IP: failed to allocate ip_rt_acct\n");

    route_dst_ops_init();
    ip_rt_max_size = INT_MAX;

    devinet_init();
    ip_fib_init();
    // A failure is only logged, because routing itself does not depend on these files.
    // Registration runs the init function for the namespaces that already exist and later for each
    // new one.
    if (register_pernet_subsys(&ip_rt_proc_ops))
        pr_err("IPv4: Unable to create route proc files\n");
    route_netlink_init();
    register_pernet_subsys(&sysctl_route_ops);
    register_pernet_subsys(&rt_genid_ops);
    register_pernet_subsys(&ipv4_inetpeer_ops);
    xfrm_init();
    xfrm4_init();
    return 0;
}

// IPv6 routing tables' life: the per-namespace tables, counters and
// collection timer, the boot set-up of the prefix tree, and the garbage
// collection that ages clones and expiring routes.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ndisc.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/socket.h>

extern "C" {

// Serialises collection runs and guards gc_args.
DEFINE_SPINLOCK(fib6_gc_lock);

// Shared by fib6_run_gc and fib6_age, which gets a null argument: timeout goes in, and more comes
// back as the number of routes still waiting to age.
struct fib6_gc_args gc_args;

} // extern "C"

namespace {

extern "C" {
// Cleaning callback: -1 deletes the route, 0 keeps it. Kept routes that may go later are counted
// in gc_args.more, which keeps the timer running; others are left alone.
static int fib6_age(struct rt6_info *rt, void *)
{
    unsigned long now = jiffies;
    if ((rt->rt6i_flags & RT6F_EXPIRES) && rt->dst.expires) {
        // Strictly after: a route expiring at 500 stays at jiffies 500 and goes at 501.
        if (time_after(now, rt->dst.expires))
            return -1;
        gc_args.more++;
    } else if (rt->rt6i_flags & RT6F_CACHE) {
        // An unreferenced clone goes once idle for the timeout: last used at 1000 with a timeout
        // of 300, it goes at 1300.
        if (atomic_read(&rt->dst.__refcnt) == 0 &&
            time_after_eq(now, rt->dst.lastuse + (unsigned long)gc_args.timeout))
            return -1;
        if (rt->rt6i_flags & RT6F_GATEWAY) {
            // Kept only while its gateway still routes.
            u8 neigh_flags = 0;
            // The lookup takes no reference, so the flags are copied out inside the read section.
            // Without an entry they stay 0 and the clone is deleted.
            rcu_read_lock_bh();
            struct neighbour *neigh = __ipv6_neigh_lookup_noref(rt->dst.dev, &rt->rt6i_gateway);
            if (neigh)
                neigh_flags = neigh->flags;
            rcu_read_unlock_bh();
            if (!(neigh_flags & NTF_ROUTER))
                return -1;
        }
        gc_args.more++;
    }
    return 0;
}
}

} // namespace

extern "C" {

// Builds the namespace's tables; on failure the labels undo the finished steps in reverse order.
int fib6_net_init(struct net *net)
{
    setup_timer(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, (unsigned long)net);

    net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(struct rt6_statistics),
                                                           GFP_KERNEL);
    if (!net->ipv6.rt6_stats)
        goto out_timer;
    net->ipv6.fib_table_hash = (struct hlist_head *)kcalloc(FIB6_TABLE_HASHSZ,
                                                            sizeof(struct hlist_head), GFP_KERNEL);
    if (!net->ipv6.fib_table_hash)
        goto out_rt6_stats;
    net->ipv6.fib6_main_tbl = fib6_new_table(net, RT_TABLE_MAIN);
    if (!net->ipv6.fib6_main_tbl)
        goto out_fib_table_hash;
    net->ipv6.fib6_local_tbl = fib6_new_table(net, RT_TABLE_LOCAL);
    if (!net->ipv6.fib6_local_tbl)
        goto out_fib6_main_tbl;
    return 0;

out_fib6_main_tbl:
    // Comes before the hash is freed, because unlinking writes to the bucket head inside it.
    hlist_del(&net->ipv6.fib6_main_tbl->tb6_hlist);
    kfree(net->ipv6.fib6_main_tbl);
out_fib_table_hash:
    kfree(net->ipv6.fib_table_hash);
out_rt6_stats:
    kfree(net->ipv6.rt6_stats);
out_timer:
    return -ENOMEM;
}

void fib6_net_exit(struct net *net)
{
    rt6_ifdown(net, nullptr);
    // Waits for a running collection, which walks these tables, before they are freed.
    del_timer_sync(&net->ipv6.ip6_fib_timer);
    for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_head *head = &net->ipv6.fib_table_hash[h];
        // Takes the head each time, as the freed table can no longer lead to the next one.
        while (head->first) {
            auto *tb = hlist_entry(head->first, struct fib6_table, tb6_hlist);
            hlist_del(&tb->tb6_hlist);
            inetpeer_invalidate_tree(&tb->tb6_peers);
            kfree(tb);
        }
    }
    kfree(net->ipv6.fib_table_hash);
    kfree(net->ipv6.rt6_stats);
}

struct pernet_operations fib6_net_ops = {
    .list = {},
    .init = fib6_net_init,
    .exit = fib6_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// Runs one collection. With force it waits for a run in progress; without, it leaves the work to
// the timer one second later. An expires of 0 selects the namespace's collection interval as the
// idle timeout.
void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
    if (force) {
        spin_lock_bh(&fib6_gc_lock);
    } else if (!spin_trylock_bh(&fib6_gc_lock)) {
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + HZ);
        return;
    }
    gc_args.timeout = expires ? (int)expires : net->ipv6.sysctl.ip6_rt_gc_interval;
    // Must precede the cleaning, as fib6_age adds to this count.
    gc_args.more = icmp6_dst_gc();
    fib6_clean_all(net, fib6_age, nullptr);
    net->ipv6.ip6_rt_last_gc = jiffies;
    // Something is left to age, so the timer is set again; otherwise it stops until
    // fib6_force_start_gc or another run arms it.
    if (gc_args.more)
        mod_timer(&net->ipv6.ip6_fib_timer,
                  round_jiffies(jiffies + (unsigned long)net->ipv6.sysctl.ip6_rt_gc_interval));
    else
        del_timer(&net->ipv6.ip6_fib_timer);
    spin_unlock_bh(&fib6_gc_lock);
}

void fib6_gc_timer_cb(unsigned long arg)
{
    fib6_run_gc(0, (struct net *)arg, true);
}

void fib6_force_start_gc(struct net *net)
{
    // A pending timer is left as it is, or frequent calls would keep pushing the collection back.
    if (!timer_pending(&net->ipv6.ip6_fib_timer))
        mod_timer(&net->ipv6.ip6_fib_timer,
                  jiffies + (unsigned long)net->ipv6.sysctl.ip6_rt_gc_interval);
}

int __init fib6_init(void)
{
    int ret = fib6_node_cache_init();
    if (ret)
        return ret;
    // Runs fib6_net_init for existing namespaces, so the node cache has to be ready first. The
    // dump handler is registered last, when there are tables to dump.
    ret = register_pernet_subsys(&fib6_net_ops);
    if (ret)
        goto out_kmem_cache_create;
    ret = __rtnl_register(PF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, nullptr);
    if (ret)
        goto out_unregister_subsys;
    return 0;

out_unregister_subsys:
    unregister_pernet_subsys(&fib6_net_ops);
out_kmem_cache_create:
    fib6_node_cache_exit();
    return ret;
}

// Reverse of fib6_init: no new dumps first, then the tables, and the node cache once no table
// needs it.
void fib6_gc_cleanup(void)
{
    rtnl_unregister(PF_INET6, RTM_GETROUTE);
    unregister_pernet_subsys(&fib6_net_ops);
    fib6_node_cache_exit();
}

} // extern "C"

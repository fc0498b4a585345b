// Listings of the IPv6 routing tables: the routing-netlink dump of every
// route and the files /proc/net/ipv6_route and /proc/net/rt6_stats. Both
// listings run on resumable walkers and pick up where they stopped when the
// tree changed between two calls.
#define pr_fmt(fmt) "IPv6: " fmt
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/fs.h>
#include <tovra/slab.h>
#include <tovra/rculist.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/sock.h>
#include "route6_internal.h"

namespace route6 {
// Hands out the routes of a namespace's tables piece by piece, to a netlink message or a seq_file
// reader, through a walker that stays linked while its walk is suspended. The netlink dump keeps
// the walker and its progress in cb->args; the proc listing keeps them in the open file's private
// area. Before resuming, both compare the root's fn_sernum with the remembered one and go through
// restart_walk if it differs. A linked walker must be unlinked before its memory is freed or
// zeroed, also when the reader gives up early. The counters file needs no walker.
pause_point_of<struct fib6_walker_t *> ipv6_route_node_done_pause;
// Reached in restart_walk with state already reset, node not yet, and the table lock held: taking
// that lock for writing here would deadlock.
pause_point_of<struct fib6_walker_t *> walker_restart_pause;
}

namespace {

// A suspended walk whose table changed starts again at the root, passing
// the route nodes it showed. Under the table lock: a deletion moves the
// walker off a node it frees, and its move must not land between these
// stores, or the walk restarts at the root in the moved-to state.
void restart_walk(struct fib6_walker_t *w)
{
    w->state = FWS_S;
    route6::walker_restart_pause.reached(w);
    w->node = w->root;
    // With 5 route nodes finished, count is 5 and the new walk passes 5 route nodes before it
    // calls func again.
    w->skip = w->count;
}

// ---- Netlink dump -----------------------------------------------------------------------------

extern "C" {
// Returning 1 suspends the walk with leaf at the first route that did not fit; 0 lets it move on.
// When an unchanged table is resumed, the loop starts at that leaf, so routes of the node that
// went into the previous message are not sent twice.
static int fib6_dump_node(struct fib6_walker_t *w)
{
    for (struct rt6_info *rt = w->leaf; rt; rt = rt->dst.rt6_next) {
        int res = rt6_dump_route(rt, w->args);
        if (res < 0) {
            // The message is full: resume with this route.
            w->leaf = rt;
            return 1;
        }
        // A written route is expected to give a positive result; zero warns and the loop goes on.
        WARN_ON(res == 0);
    }
    w->leaf = nullptr;
    return 0;
}
}

// Frees the walker and puts back the done callback saved in args[3], both for a dump that ran out
// and for one given up midway. Without a walker in args[2] it just restores done.
void fib6_dump_end(struct netlink_callback *cb)
{
    auto *w = (struct fib6_walker_t *)cb->args[2];
    if (w) {
        // A set args[4] means the walk is suspended and its walker still linked, so it has to
        // leave the list before kfree.
        if (cb->args[4]) {
            cb->args[4] = 0;
            fib6_walker_unlink(w);
        }
        cb->args[2] = 0;
        kfree(w);
    }
    cb->done = (int (*)(struct netlink_callback *))cb->args[3];
}

extern "C" {
static int fib6_dump_done(struct netlink_callback *cb)
{
    fib6_dump_end(cb);
    // fib6_dump_end has just put the saved callback back into cb->done, so this does not call
    // itself.
    return cb->done ? cb->done(cb) : 0;
}
}

// Dumps one table, from the root or from where the last call stopped. A positive result means the
// message is full and the walk suspended, zero that the table is finished, a negative one an
// error. args[4] marks a suspended walk and args[5] holds the serial number it is checked against.
int fib6_dump_table(struct fib6_table *table, struct sk_buff *skb, struct netlink_callback *cb)
{
    auto *w = (struct fib6_walker_t *)cb->args[2];
    int res;
    w->root = &table->tb6_root;

    if (cb->args[4] == 0) {
        // The same walker serves one table after another, so the counts of the previous table must
        // not carry over.
        w->count = 0;
        w->skip = 0;
        read_lock_bh(&table->tb6_lock);
        res = fib6_walk(w);
        read_unlock_bh(&table->tb6_lock);
        if (res > 0) {
            cb->args[4] = 1;
            cb->args[5] = w->root->fn_sernum;
        }
    } else {
        read_lock_bh(&table->tb6_lock);
        if (cb->args[5] != (long)w->root->fn_sernum) {
            // Routes were added: start over, passing the route nodes shown.
            cb->args[5] = w->root->fn_sernum;
            restart_walk(w);
        } else {
            // The walker goes on from its own position here; a leftover skip would make it pass
            // route nodes not dumped yet.
            w->skip = 0;
        }
        res = fib6_walk_continue(w);
        read_unlock_bh(&table->tb6_lock);
        if (res <= 0) {
            // Clearing args[4] along with the unlink makes the next table start afresh and keeps
            // fib6_dump_end from unlinking the walker a second time.
            fib6_walker_unlink(w);
            cb->args[4] = 0;
        }
    }
    return res;
}

// ---- /proc/net/ipv6_route ----------------------------------------------------------------------

struct ipv6_route_iter {
    // Has to stay first: seq_file_net reads the namespace from the start of the private area.
    struct seq_net_private p;
    struct fib6_walker_t w;
    // Routes still to pass before the reader's position; it runs on across tables.
    loff_t skip;
    // Table being walked, or null when there is none or the last one is finished.
    struct fib6_table *tbl;
    u32 sernum;
};

extern "C" {
// Walker callback that passes iter->skip routes and then suspends at the next one. For nodes with
// routes A1 A2 and B1 B2 and a skip of 3, the first node uses up two and returns 0; in the second
// the last one moves leaf from B1 to B2 and the walk stops there.
static int ipv6_route_yield(struct fib6_walker_t *w)
{
    auto *iter = (struct ipv6_route_iter *)w->args;
    if (!iter->skip)
        return 1;
    do {
        iter->w.leaf = iter->w.leaf->dst.rt6_next;
        iter->skip--;
        // If the skip runs out exactly at the end of a node, leaf is null and there is nothing to
        // show here; the next node then yields its first route.
        if (!iter->skip && iter->w.leaf)
            return 1;
    } while (iter->w.leaf);
    return 0;
}
}

void ipv6_route_seq_setup_walk(struct ipv6_route_iter *iter)
{
    // Clears the walker alone: iter->skip must survive, as the position may lie beyond this table.
    __builtin_memset(&iter->w, 0, sizeof(iter->w));
    iter->w.func = ipv6_route_yield;
    iter->w.root = &iter->tbl->tb6_root;
    iter->w.state = FWS_S;
    iter->w.node = iter->w.root;
    iter->w.args = iter;
    // Taken without the table lock. A change before the first step is caught by
    // ipv6_route_check_sernum, and the restart then passes nothing because count is still 0.
    iter->sernum = iter->w.root->fn_sernum;
    INIT_LIST_HEAD(&iter->w.lh);
    // Linked last, since a deletion may move a linked walker and needs its node and root in place.
    fib6_walker_link(&iter->w);
}

// Steps to the following table in the same hash bucket, then to the first table of a later bucket;
// a null tbl starts at bucket 0. Runs under rcu_read_lock_bh.
struct fib6_table *ipv6_route_seq_next_table(struct fib6_table *tbl, struct net *net)
{
    unsigned int h;
    if (tbl) {
        // The mask gives the table's own bucket, which relies on a power-of-two bucket count. With
        // 256 buckets, say, table 250 would continue the search at bucket 251.
        h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
        struct hlist_node *node = rcu_dereference_bh(hlist_next_rcu(&tbl->tb6_hlist));
        if (node)
            return hlist_entry(node, struct fib6_table, tb6_hlist);
    } else {
        h = 0;
    }
    for (; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_node *node = rcu_dereference_bh(hlist_first_rcu(&net->ipv6.fib_table_hash[h]));
        if (node)
            return hlist_entry(node, struct fib6_table, tb6_hlist);
    }
    return nullptr;
}

// Under the table lock.
void ipv6_route_check_sernum(struct ipv6_route_iter *iter)
{
    if (iter->sernum != iter->w.root->fn_sernum) {
        iter->sernum = iter->w.root->fn_sernum;
        // restart_walk overwrites skip, so a value left here means the previous restart had not
        // yet passed all its nodes.
        WARN_ON(iter->w.skip);
        restart_walk(&iter->w);
    }
}

extern "C" {
// Each route handed out carries a reference until the next step or stop, so
// a deletion between two steps cannot free it under the reader.
static void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = (struct ipv6_route_iter *)seq->private_;
    struct net *net = seq_file_net(seq);

    if (v) {
        auto *rt = (struct rt6_info *)v;
        read_lock(&iter->tbl->tb6_lock);
        // A null rt6i_node means the route was deleted since it was shown; its rt6_next is then
        // not followed. The next route is held before the lock is dropped, and the old one
        // released after its link was read.
        struct rt6_info *n = rt->rt6i_node ? rt->dst.rt6_next : nullptr;
        if (n)
            dst_hold(&n->dst);
        read_unlock(&iter->tbl->tb6_lock);
        dst_release(&rt->dst);
        if (n) {
            ++*pos;
            return n;
        }
        // The node's routes are shown: a walk that starts again at the
        // root after a change passes over it, like those it skipped.
        if (iter->w.node)
            iter->w.count++;
    }

    for (;;) {
        // No table lock is held here, so the tree may change at this point; the serial number is
        // therefore checked after the lock is taken again.
        route6::ipv6_route_node_done_pause.reached(&iter->w);
        read_lock(&iter->tbl->tb6_lock);
        ipv6_route_check_sernum(iter);
        int r = fib6_walk_continue(&iter->w);
        struct rt6_info *leaf = r > 0 ? iter->w.leaf : nullptr;
        if (leaf)
            dst_hold(&leaf->dst);
        read_unlock(&iter->tbl->tb6_lock);
        if (leaf) {
            // With a null v the call comes from start, whose *pos already names this route:
            // starting at 4 returns the fifth route and leaves *pos at 4.
            if (v)
                ++*pos;
            return leaf;
        }
        // The walker must be off the list before ipv6_route_seq_setup_walk zeroes it for the next
        // table.
        fib6_walker_unlink(&iter->w);
        if (r < 0)
            return nullptr;
        iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
        if (!iter->tbl)
            return nullptr;
        ipv6_route_seq_setup_walk(iter);
    }
}

static void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    auto *iter = (struct ipv6_route_iter *)seq->private_;

    // Held until stop, across all steps, to keep the table list readable. It is taken before the
    // early return because seq_file calls stop even when start returns null.
    rcu_read_lock_bh();
    iter->tbl = ipv6_route_seq_next_table(nullptr, net);
    iter->skip = *pos;
    if (!iter->tbl)
        return nullptr;
    ipv6_route_seq_setup_walk(iter);
    return ipv6_route_seq_next(seq, nullptr, pos);
}
}

// Tells stop whether the walker still needs unlinking: not if it has no node, nor if it has
// climbed back to its root, where a finished walk ends.
bool ipv6_route_iter_active(const struct ipv6_route_iter *iter)
{
    const struct fib6_walker_t *w = &iter->w;
    return w->node && !(w->state == FWS_U && w->node == w->root);
}

extern "C" {
static void ipv6_route_seq_stop(struct seq_file *seq, void *v)
{
    auto *iter = (struct ipv6_route_iter *)seq->private_;
    // Drops the reference on a route returned but not stepped past. The cast relies on dst lying
    // at the start of rt6_info.
    if (v)
        dst_release((struct dst_entry *)v);
    // tbl is null when no table was found or next ran out of them, and next has then unlinked the
    // walker itself.
    if (iter->tbl && ipv6_route_iter_active(iter))
        fib6_walker_unlink(&iter->w);
    rcu_read_unlock_bh();
}

static int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
    auto *rt = (struct rt6_info *)v;
    auto *iter = (struct ipv6_route_iter *)seq->private_;
    static const struct in6_addr zero = {};

    seq_printf(seq, "%pi6 %02x ", &rt->rt6i_dst.addr, rt->rt6i_dst.plen);
    seq_printf(seq, "%pi6 %02x ", &rt->rt6i_src.addr, rt->rt6i_src.plen);
    // Routes without a gateway print the zero address, so the columns stay the same.
    seq_printf(seq, "%pi6", (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &zero);
    // Less the reader's own reference.
    seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->rt6i_metric,
               atomic_read(&rt->dst.__refcnt) - 1, rt->dst.__use, rt->rt6i_flags,
               rt->dst.dev ? rt->dst.dev->name : "");
    // Marks the node as handed out, so the next fib6_walk_continue leaves it instead of yielding
    // it again; its other routes are reached through rt6_next.
    iter->w.leaf = nullptr;
    return 0;
}
}

const struct seq_operations ipv6_route_seq_ops = {
    .start = ipv6_route_seq_start,
    .stop = ipv6_route_seq_stop,
    .next = ipv6_route_seq_next,
    .show = ipv6_route_seq_show,
};

extern "C" {
static int ipv6_route_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ipv6_route_seq_ops, sizeof(struct ipv6_route_iter));
}
}

const struct file_operations ipv6_route_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipv6_route_open,
    .release = seq_release_net,
};

// ---- /proc/net/rt6_stats ---------------------------------------------------------------------

extern "C" {
static int rt6_stats_seq_show(struct seq_file *seq, void *)
{
    // single_open_net stores the namespace itself as private data, hence not seq_file_net as
    // above.
    struct net *net = seq_file_single_net(seq);
    const struct rt6_statistics *s = net->ipv6.rt6_stats;
    seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
               s->fib_rt_alloc, s->fib_rt_entries, s->fib_rt_cache,
               dst_entries_get_slow(&net->ipv6.ip6_dst_ops), s->fib_discarded_routes);
    return 0;
}

static int rt6_stats_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, rt6_stats_seq_show);
}
}

const struct file_operations rt6_stats_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt6_stats_seq_open,
    .release = single_release_net,
};

} // namespace

extern "C" {

// Fills one message and is called again until it returns 0. args[0] and args[1] keep the bucket
// and the index of the table within it, args[2] the walker.
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int s_h = (unsigned int)cb->args[0];
    long s_e = cb->args[1];
    struct rt6_rtnl_dump_arg arg;
    int res = 0;

    auto *w = (struct fib6_walker_t *)cb->args[2];
    if (!w) {
        // The socket may give up between calls: its done frees the walker.
        cb->args[3] = (long)cb->done;
        cb->done = fib6_dump_done;
        w = (struct fib6_walker_t *)kzalloc(sizeof(*w), GFP_ATOMIC);
        if (!w)
            return -ENOMEM;
        w->func = fib6_dump_node;
        INIT_LIST_HEAD(&w->lh);
        cb->args[2] = (long)w;
    }
    arg.skb = skb;
    arg.cb = cb;
    arg.net = net;
    // arg lives on this call's stack while the walker outlasts the call, so the pointer is set
    // anew each time.
    w->args = &arg;

    unsigned int h;
    long e = 0;
    rcu_read_lock();
    // The saved index counts for the first bucket alone. A dump suspended in the second table of
    // bucket 3 saves 3 and 1; the next call passes table 0 there, resumes table 1 and starts later
    // buckets at 0.
    for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        struct fib6_table *tb;
        hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
            if (e < s_e)
                goto next;
            res = fib6_dump_table(tb, skb, cb);
            if (res != 0)
                goto out;
        next:
            e++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = e;
    cb->args[0] = h;

    // A suspended or finished walk reports the bytes written. After the last table one more call
    // finds nothing to add, returns 0 and so releases the walker.
    res = res < 0 ? res : (int)skb->len;
    if (res <= 0)
        fib6_dump_end(cb);
    return res;
}

int ipv6_route_proc_init(struct net *net)
{
    if (!proc_create("ipv6_route", 0444, net->proc_net, &ipv6_route_proc_fops))
        return -ENOMEM;
    if (!proc_create("rt6_stats", 0444, net->proc_net, &rt6_stats_seq_fops)) {
        // Undoes the first entry, so that a failure leaves neither file behind.
        remove_proc_entry("ipv6_route", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ipv6_route_proc_exit(struct net *net)
{
    remove_proc_entry("ipv6_route", net->proc_net);
    remove_proc_entry("rt6_stats", net->proc_net);
}

} // extern "C"

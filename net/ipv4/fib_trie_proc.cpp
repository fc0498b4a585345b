// What the routing tables show: the route dump of routing netlink and the
// three /proc/net files (fib_trie, fib_triestat, route). Readers walk the
// tries under RCU.
#include "fib_trie_internal.h"
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rculist.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/byteorder.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/route.h>

#define FIB_TABLE_HASHSZ 256

extern "C" {

static int fn_trie_dump_fa(t_key key, int plen, struct list_head *fah, struct fib_table *tb,
                    struct sk_buff *skb, struct netlink_callback *cb)
{
    int s_i = (int)cb->args[5], i = 0;
    struct fib_alias *fa;
    list_for_each_entry_rcu(fa, fah, fa_list) {
        if (i < s_i) {
            i++;
            continue;
        }
        if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
                          tb->tb_id, fa->fa_type, htonl(key), plen, fa->fa_tos, fa->fa_info,
                          NLM_F_MULTI) < 0) {
            cb->args[5] = i;
            return -1;
        }
        i++;
    }
    cb->args[5] = i;
    return (int)skb->len;
}

static int fn_trie_dump_leaf(struct leaf *l, struct fib_table *tb, struct sk_buff *skb,
                      struct netlink_callback *cb)
{
    int s_i = (int)cb->args[4], i = 0;
    struct leaf_info *li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        if (i < s_i) {
            i++;
            continue;
        }
        if (i > s_i)
            cb->args[5] = 0;
        if (list_empty(&li->falh))
            continue;
        if (fn_trie_dump_fa(l->key, li->plen, &li->falh, tb, skb, cb) < 0) {
            cb->args[4] = i;
            return -1;
        }
        i++;
    }
    cb->args[4] = i;
    return (int)skb->len;
}

static struct leaf *trie_leafindex(struct trie *t, long index)
{
    struct leaf *l = trie_firstleaf(t);
    while (l && index-- > 0)
        l = trie_nextleaf(l);
    return l;
}

} // extern "C"

extern "C" int fib_table_dump(struct fib_table *tb, struct sk_buff *skb,
                              struct netlink_callback *cb)
{
    struct trie *t = fib_table_trie(tb);
    t_key key = (t_key)cb->args[2];
    long count = cb->args[3];
    struct leaf *l;

    rcu_read_lock();
    if (count == 0) {
        l = trie_firstleaf(t);
    } else {
        // The leaf dumped last, or the same number of leaves again when it
        // went away meanwhile.
        l = fib_find_node(t, key);
        if (!l)
            l = trie_leafindex(t, count);
    }
    while (l) {
        cb->args[2] = (long)l->key;
        if (fn_trie_dump_leaf(l, tb, skb, cb) < 0) {
            cb->args[3] = count;
            rcu_read_unlock();
            return -1;
        }
        count++;
        l = trie_nextleaf(l);
        cb->args[4] = 0;
        cb->args[5] = 0;
    }
    cb->args[3] = count;
    rcu_read_unlock();
    return (int)skb->len;
}

extern "C" {

// The preorder walk of /proc/net/fib_trie: the node whose children come
// next, the slot to look at, and the depth below the root.
struct fib_trie_iter {
    struct seq_net_private p;
    struct fib_table *tb;
    struct tnode *tnode;
    unsigned int index;
    unsigned int depth;
};

static struct rt_trie_node *fib_trie_get_next(struct fib_trie_iter *iter)
{
    struct tnode *tn = iter->tnode;
    if (!tn)
        return nullptr;
    unsigned int cindex = iter->index;
    for (;;) {
        while (cindex < tnode_child_length(tn)) {
            struct rt_trie_node *n = rcu_dereference(tn->child[cindex]);
            if (n) {
                if (trie_is_leaf(n)) {
                    iter->tnode = tn;
                    iter->index = cindex + 1;
                } else {
                    iter->tnode = (struct tnode *)n;
                    iter->index = 0;
                    ++iter->depth;
                }
                return n;
            }
            ++cindex;
        }
        struct tnode *p = node_parent_rcu((struct rt_trie_node *)tn);
        if (!p)
            return nullptr;
        cindex = tkey_extract_bits(tn->key, p->pos, p->bits) + 1;
        tn = p;
        --iter->depth;
    }
}

static struct rt_trie_node *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
    struct rt_trie_node *n = rcu_dereference(t->trie);
    if (!n)
        return nullptr;
    if (trie_is_leaf(n)) {
        iter->tnode = nullptr;
        iter->index = 0;
        iter->depth = 0;
    } else {
        iter->tnode = (struct tnode *)n;
        iter->index = 0;
        iter->depth = 1;
    }
    return n;
}

constexpr int max_stat_depth = 32;

struct trie_stat {
    unsigned int totdepth;
    unsigned int maxdepth;
    unsigned int tnodes;
    unsigned int leaves;
    unsigned int nullpointers;
    unsigned int prefixes;
    unsigned int nodesizes[max_stat_depth];
};

static void trie_collect_stats(struct trie *t, struct trie_stat *s)
{
    struct fib_trie_iter iter = {};
    *s = {};
    rcu_read_lock();
    for (struct rt_trie_node *n = fib_trie_get_first(&iter, t); n; n = fib_trie_get_next(&iter)) {
        if (trie_is_leaf(n)) {
            auto *l = (struct leaf *)n;
            s->leaves++;
            s->totdepth += iter.depth;
            if (iter.depth > s->maxdepth)
                s->maxdepth = iter.depth;
            struct leaf_info *li;
            hlist_for_each_entry_rcu(li, &l->list, hlist)
                ++s->prefixes;
        } else {
            auto *tn = (struct tnode *)n;
            s->tnodes++;
            if (tn->bits < max_stat_depth)
                s->nodesizes[tn->bits]++;
            for (unsigned int i = 0; i < tnode_child_length(tn); i++)
                if (!rcu_dereference(tn->child[i]))
                    s->nullpointers++;
        }
    }
    rcu_read_unlock();
}

static void trie_show_stats(struct seq_file *seq, const struct trie_stat *stat)
{
    unsigned int avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
    seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
    seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
    seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
    unsigned int bytes = (unsigned int)sizeof(struct leaf) * stat->leaves;
    seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
    bytes += (unsigned int)sizeof(struct leaf_info) * stat->prefixes;
    seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
    bytes += (unsigned int)sizeof(struct tnode) * stat->tnodes;
    unsigned int pointers = 0;
    for (int i = 1; i < max_stat_depth; i++) {
        if (!stat->nodesizes[i])
            continue;
        seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
        pointers += (1U << i) * stat->nodesizes[i];
    }
    seq_putc(seq, '\n');
    seq_printf(seq, "\tPointers: %u\n", pointers);
    bytes += (unsigned int)sizeof(struct rt_trie_node *) * pointers;
    seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
    seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

static void trie_show_usage(struct seq_file *seq, const struct trie_use_stats *stats)
{
    seq_printf(seq, "\nCounters:\n---------\n");
    seq_printf(seq, "gets = %u\n", stats->gets);
    seq_printf(seq, "backtracks = %u\n", stats->backtrack);
    seq_printf(seq, "semantic match passed = %u\n", stats->semantic_match_passed);
    seq_printf(seq, "semantic match miss = %u\n", stats->semantic_match_miss);
    seq_printf(seq, "null node hit= %u\n", stats->null_node_hit);
    seq_printf(seq, "skipped node resize = %u\n\n", stats->resize_node_skipped);
}

static void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", (int)tb->tb_id);
}

static int fib_triestat_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_printf(seq, "Basic info: size of leaf: %Zd bytes, size of tnode: %Zd bytes.\n",
               sizeof(struct leaf), sizeof(struct tnode));
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        rcu_read_lock();
        hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
            struct trie *t = fib_table_trie(tb);
            if (!t)
                continue;
            struct trie_stat stat;
            fib_table_print(seq, tb);
            trie_collect_stats(t, &stat);
            trie_show_stats(seq, &stat);
            trie_show_usage(seq, &t->stats);
        }
        rcu_read_unlock();
    }
    return 0;
}

static int fib_triestat_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, fib_triestat_seq_show);
}

static const struct file_operations fib_triestat_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_triestat_seq_open,
    .release = single_release_net,
};

// The node at position pos of all tables, in table-hash order.
static struct rt_trie_node *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
    auto *iter = (struct fib_trie_iter *)seq->private_;
    struct net *net = seq_file_net(seq);
    loff_t idx = 0;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct fib_table *tb;
        hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
            for (struct rt_trie_node *n = fib_trie_get_first(iter, fib_table_trie(tb)); n;
                 n = fib_trie_get_next(iter)) {
                if (pos == idx++) {
                    iter->tb = tb;
                    return n;
                }
            }
        }
    }
    return nullptr;
}

static void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return fib_trie_get_idx(seq, *pos);
}

static void *fib_trie_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    auto *iter = (struct fib_trie_iter *)seq->private_;
    struct net *net = seq_file_net(seq);
    struct fib_table *tb = iter->tb;
    ++*pos;
    struct rt_trie_node *n = fib_trie_get_next(iter);
    if (n)
        return n;

    // The rest of this bucket, then the later buckets.
    unsigned int h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
    for (struct hlist_node *tb_node = rcu_dereference(hlist_next_rcu(&tb->tb_hlist)); tb_node;
         tb_node = rcu_dereference(hlist_next_rcu(tb_node))) {
        tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
        n = fib_trie_get_first(iter, fib_table_trie(tb));
        if (n) {
            iter->tb = tb;
            return n;
        }
    }
    while (++h < FIB_TABLE_HASHSZ) {
        hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
            n = fib_trie_get_first(iter, fib_table_trie(tb));
            if (n) {
                iter->tb = tb;
                return n;
            }
        }
    }
    return nullptr;
}

static void fib_trie_seq_stop(struct seq_file *, void *)
{
    rcu_read_unlock();
}

static void seq_indent(struct seq_file *seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

static const char *rtn_scope(char *buf, size_t len, unsigned int s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE: return "universe";
    case RT_SCOPE_SITE:     return "site";
    case RT_SCOPE_LINK:     return "link";
    case RT_SCOPE_HOST:     return "host";
    case RT_SCOPE_NOWHERE:  return "nowhere";
    default:
        snprintf(buf, len, "scope=%d", s);
        return buf;
    }
}

constexpr const char *rtn_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
    "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};
static_assert(sizeof(rtn_type_names) / sizeof(rtn_type_names[0]) == 12);

static const char *rtn_type(char *buf, size_t len, unsigned int t)
{
    if (t <= RTN_MAX)
        return rtn_type_names[t];
    snprintf(buf, len, "type %u", t);
    return buf;
}

static int fib_trie_seq_show(struct seq_file *seq, void *v)
{
    auto *iter = (struct fib_trie_iter *)seq->private_;
    auto *n = (struct rt_trie_node *)v;
    if (!node_parent_rcu(n))
        fib_table_print(seq, iter->tb);

    if (!trie_is_leaf(n)) {
        auto *tn = (struct tnode *)n;
        __be32 prf = htonl(mask_pfx(tn->key, tn->pos));
        seq_indent(seq, (int)iter->depth - 1);
        seq_printf(seq, "  +-- %pI4/%d %d %d %d\n", &prf, tn->pos, tn->bits, tn->full_children,
                   tn->empty_children);
        return 0;
    }
    auto *l = (struct leaf *)n;
    __be32 val = htonl(l->key);
    seq_indent(seq, (int)iter->depth);
    seq_printf(seq, "  |-- %pI4\n", &val);
    struct leaf_info *li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        struct fib_alias *fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            char buf1[32], buf2[32];
            seq_indent(seq, (int)iter->depth + 1);
            seq_printf(seq, "  /%d %s %s", li->plen,
                       rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
                       rtn_type(buf2, sizeof(buf2), fa->fa_type));
            if (fa->fa_tos)
                seq_printf(seq, " tos=%d", fa->fa_tos);
            seq_putc(seq, '\n');
        }
    }
    return 0;
}

static const struct seq_operations fib_trie_seq_ops = {
    .start = fib_trie_seq_start,
    .stop = fib_trie_seq_stop,
    .next = fib_trie_seq_next,
    .show = fib_trie_seq_show,
};

static int fib_trie_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &fib_trie_seq_ops, sizeof(struct fib_trie_iter));
}

static const struct file_operations fib_trie_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_seq_open,
    .release = seq_release_net,
};

// /proc/net/route: the main table's leaves, with the position and key of
// the leaf returned last so that a reader going on finds it again.
struct fib_route_iter {
    struct seq_net_private p;
    struct trie *main_trie;
    loff_t pos;
    t_key key;
};

static struct leaf *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
    struct leaf *l = nullptr;
    if (iter->pos > 0 && pos >= iter->pos && (l = fib_find_node(iter->main_trie, iter->key))) {
        pos -= iter->pos;
    } else {
        iter->pos = 0;
        l = trie_firstleaf(iter->main_trie);
    }
    while (l && pos-- > 0) {
        iter->pos++;
        l = trie_nextleaf(l);
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

static void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *iter = (struct fib_route_iter *)seq->private_;
    rcu_read_lock();
    struct fib_table *tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
    if (!tb)
        return nullptr;
    iter->main_trie = fib_table_trie(tb);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return fib_route_get_idx(iter, *pos - 1);
}

static void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = (struct fib_route_iter *)seq->private_;
    struct leaf *l;
    ++*pos;
    if (v == SEQ_START_TOKEN) {
        iter->pos = 0;
        l = trie_firstleaf(iter->main_trie);
    } else {
        iter->pos++;
        l = trie_nextleaf((struct leaf *)v);
    }
    if (l)
        iter->key = l->key;
    else
        iter->pos = 0;
    return l;
}

static void fib_route_seq_stop(struct seq_file *, void *)
{
    rcu_read_unlock();
}

static unsigned int fib_flag_trans(int type, __be32 mask, const struct fib_info *fi)
{
    unsigned int flags = RTF_UP;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags |= RTF_REJECT;
    if (fi && fi->fib_nh[0].nh_gw)
        flags |= RTF_GATEWAY;
    if (mask == htonl(0xFFFFFFFF))
        flags |= RTF_HOST;
    return flags;
}

static int fib_route_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                   "\tWindow\tIRTT");
        return 0;
    }
    auto *l = (struct leaf *)v;
    struct leaf_info *li;
    hlist_for_each_entry_rcu(li, &l->list, hlist) {
        __be32 mask = htonl(li->mask_plen);
        __be32 prefix = htonl(l->key);
        struct fib_alias *fa;
        list_for_each_entry_rcu(fa, &li->falh, fa_list) {
            const struct fib_info *fi = fa->fa_info;
            if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
                continue;
            unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
            seq_setwidth(seq, 127);
            if (fi) {
                const struct fib_nh *nh = &fi->fib_nh[0];
                u32 advmss = fi->fib_metrics[RTAX_ADVMSS - 1];
                seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                           nh->nh_dev ? nh->nh_dev->name : "*", prefix, nh->nh_gw, flags, 0, 0,
                           (int)fi->fib_priority, mask, advmss ? (int)advmss + 40 : 0,
                           fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
            } else {
                seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0,
                           flags, 0, 0, 0, mask, 0, 0, 0);
            }
            seq_pad(seq, '\n');
        }
    }
    return 0;
}

static const struct seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

static int fib_route_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

static const struct file_operations fib_route_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_net,
};

} // extern "C"

extern "C" int fib_proc_init(struct net *net)
{
    if (!proc_create("fib_trie", 0444, net->proc_net, &fib_trie_fops))
        goto out1;
    if (!proc_create("fib_triestat", 0444, net->proc_net, &fib_triestat_fops))
        goto out2;
    if (!proc_create("route", 0444, net->proc_net, &fib_route_fops))
        goto out3;
    return 0;
out3:
    remove_proc_entry("fib_triestat", net->proc_net);
out2:
    remove_proc_entry("fib_trie", net->proc_net);
out1:
    return -ENOMEM;
}

extern "C" void fib_proc_exit(struct net *net)
{
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    remove_proc_entry("route", net->proc_net);
}

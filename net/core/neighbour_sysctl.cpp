// Neighbour parameter files under /proc/sys, the per-table statistics file
// in /proc/net/stat, and the iterator the families' listing files use.
#include "neighbour_internal.h"
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/sysctl.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <uapi/tovra/socket.h>

// ---- Parameter sysctls ---------------------------------------------------------

static int zero;
static int int_max = 0x7fffffff;
static int unres_qlen_max = 0x7fffffff / NEIGH_QLEN_UNIT;

extern "C" proc_handler neigh_proc_dointvec_zero_intmax;
extern "C" proc_handler neigh_proc_dointvec_userhz_jiffies;
extern "C" proc_handler neigh_proc_dointvec_unres_qlen;

#define NEIGH_SYSCTL_ENTRY(name, handler) \
    { .procname = (name), .data = nullptr, .maxlen = sizeof(int), .mode = 0644, \
      .child = nullptr, .proc_handler = (handler) }

static const struct neigh_sysctl_table neigh_sysctl_template = {
    .sysctl_header = nullptr,
    .neigh_vars = {
        [NEIGH_VAR_MCAST_PROBES] = NEIGH_SYSCTL_ENTRY("mcast_solicit", neigh_proc_dointvec_zero_intmax),
        [NEIGH_VAR_UCAST_PROBES] = NEIGH_SYSCTL_ENTRY("ucast_solicit", neigh_proc_dointvec_zero_intmax),
        [NEIGH_VAR_APP_PROBES] = NEIGH_SYSCTL_ENTRY("app_solicit", neigh_proc_dointvec_zero_intmax),
        [NEIGH_VAR_RETRANS_TIME] = NEIGH_SYSCTL_ENTRY("retrans_time", neigh_proc_dointvec_userhz_jiffies),
        [NEIGH_VAR_BASE_REACHABLE_TIME] = NEIGH_SYSCTL_ENTRY("base_reachable_time", neigh_proc_dointvec_jiffies),
        [NEIGH_VAR_DELAY_PROBE_TIME] = NEIGH_SYSCTL_ENTRY("delay_first_probe_time", neigh_proc_dointvec_jiffies),
        [NEIGH_VAR_GC_STALETIME] = NEIGH_SYSCTL_ENTRY("gc_stale_time", neigh_proc_dointvec_jiffies),
        [NEIGH_VAR_QUEUE_LEN_BYTES] = NEIGH_SYSCTL_ENTRY("unres_qlen_bytes", neigh_proc_dointvec_zero_intmax),
        [NEIGH_VAR_PROXY_QLEN] = NEIGH_SYSCTL_ENTRY("proxy_qlen", neigh_proc_dointvec_zero_intmax),
        [NEIGH_VAR_ANYCAST_DELAY] = NEIGH_SYSCTL_ENTRY("anycast_delay", neigh_proc_dointvec_userhz_jiffies),
        [NEIGH_VAR_PROXY_DELAY] = NEIGH_SYSCTL_ENTRY("proxy_delay", neigh_proc_dointvec_userhz_jiffies),
        [NEIGH_VAR_LOCKTIME] = NEIGH_SYSCTL_ENTRY("locktime", neigh_proc_dointvec_userhz_jiffies),
        [NEIGH_VAR_QUEUE_LEN] = NEIGH_SYSCTL_ENTRY("unres_qlen", neigh_proc_dointvec_unres_qlen),
        [NEIGH_VAR_RETRANS_TIME_MS] = NEIGH_SYSCTL_ENTRY("retrans_time_ms", neigh_proc_dointvec_ms_jiffies),
        [NEIGH_VAR_BASE_REACHABLE_TIME_MS] = NEIGH_SYSCTL_ENTRY("base_reachable_time_ms", neigh_proc_dointvec_ms_jiffies),
        [NEIGH_VAR_GC_INTERVAL] = NEIGH_SYSCTL_ENTRY("gc_interval", proc_dointvec_jiffies),
        [NEIGH_VAR_GC_THRESH1] = { .procname = "gc_thresh1", .data = nullptr, .maxlen = sizeof(int),
                                   .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax,
                                   .poll = nullptr, .extra1 = &zero, .extra2 = &int_max },
        [NEIGH_VAR_GC_THRESH2] = { .procname = "gc_thresh2", .data = nullptr, .maxlen = sizeof(int),
                                   .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax,
                                   .poll = nullptr, .extra1 = &zero, .extra2 = &int_max },
        [NEIGH_VAR_GC_THRESH3] = { .procname = "gc_thresh3", .data = nullptr, .maxlen = sizeof(int),
                                   .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax,
                                   .poll = nullptr, .extra1 = &zero, .extra2 = &int_max },
        [NEIGH_VAR_MAX] = {},
    },
};

// The data element each per-block file shows; three pairs share one.
static int neigh_sysctl_data_index(int var)
{
    switch (var) {
    case NEIGH_VAR_QUEUE_LEN:
        return NEIGH_VAR_QUEUE_LEN_BYTES;
    case NEIGH_VAR_RETRANS_TIME_MS:
        return NEIGH_VAR_RETRANS_TIME;
    case NEIGH_VAR_BASE_REACHABLE_TIME_MS:
        return NEIGH_VAR_BASE_REACHABLE_TIME;
    default:
        return var;
    }
}

// A written table default reaches every device block of the namespace that
// never had its own value written.
static void neigh_copy_dflt_parms(struct neigh_parms *dflt, int index)
{
    struct neigh_table *tbl = dflt->tbl;
    struct net *net = read_pnet(&dflt->net);
    write_lock_bh(&tbl->lock);
    for (struct neigh_parms *p = tbl->parms.next; p; p = p->next)
        if (net_eq(read_pnet(&p->net), net) && !test_bit(index, p->data_state))
            p->data[index] = dflt->data[index];
    write_unlock_bh(&tbl->lock);
}

static void neigh_proc_update(struct ctl_table *ctl, int write)
{
    if (!write)
        return;
    auto *dev = (struct net_device *)ctl->extra1;
    auto *p = (struct neigh_parms *)ctl->extra2;
    int index = (int)((int *)ctl->data - p->data);
    set_bit(index, p->data_state);
    if (!dev)
        neigh_copy_dflt_parms(p, index);
}

extern "C" int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write,
                                           user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table tmp = *ctl;
    tmp.extra1 = &zero;
    tmp.extra2 = &int_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

extern "C" int neigh_proc_dointvec(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec);

extern "C" int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write,
                                           user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

extern "C" int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}

extern "C" int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write,
                                              user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write);
    return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

// Packets of one full frame's charge each; the byte limit is what is kept.
extern "C" int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write,
                                          user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    int size;
    struct ctl_table tmp = *ctl;
    tmp.extra1 = &zero;
    tmp.extra2 = &unres_qlen_max;
    tmp.data = &size;
    size = *(int *)ctl->data / NEIGH_QLEN_UNIT;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        *(int *)ctl->data = size * NEIGH_QLEN_UNIT;
    neigh_proc_update(ctl, write);
    return ret;
}

extern "C" int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
                                     proc_handler *handler)
{
    auto *t = (struct neigh_sysctl_table *)kmemdup(&neigh_sysctl_template,
                                                   sizeof(struct neigh_sysctl_table),
                                                   GFP_KERNEL);
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < NEIGH_VAR_GC_INTERVAL; i++) {
        t->neigh_vars[i].data = &p->data[neigh_sysctl_data_index(i)];
        t->neigh_vars[i].extra1 = dev;
        t->neigh_vars[i].extra2 = p;
    }

    const char *dev_name_source;
    if (dev) {
        dev_name_source = dev->name;
        // No table-wide files in a device's directory.
        memset(&t->neigh_vars[NEIGH_VAR_GC_INTERVAL], 0, sizeof(t->neigh_vars[0]));
    } else {
        struct neigh_table *tbl = p->tbl;
        dev_name_source = "default";
        t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
        t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
        t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
        t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
    }

    if (handler) {
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
        t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
    }

    struct net *net = read_pnet(&p->net);
    // Unprivileged namespaces see an empty directory.
    if (net->user_ns != &init_user_ns)
        t->neigh_vars[0].procname = nullptr;

    const char *p_name;
    switch (neigh_parms_family(p)) {
    case AF_INET:
        p_name = "ipv4";
        break;
    case AF_INET6:
        p_name = "ipv6";
        break;
    default:
        BUG();
    }

    char neigh_path[sizeof("net//neigh/") + IFNAMSIZ + IFNAMSIZ];
    snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
    t->sysctl_header = register_net_sysctl(net, neigh_path, t->neigh_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = t;
    return 0;
}
EXPORT_SYMBOL(neigh_sysctl_register);

extern "C" void neigh_sysctl_unregister(struct neigh_parms *p)
{
    auto *t = (struct neigh_sysctl_table *)p->sysctl_table;
    if (!t)
        return;
    p->sysctl_table = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

// ---- Listing iterator ----------------------------------------------------------

// Whether the listing stops at n: an entry of the reader's namespace that
// the family's sub-iterator has records for, or that is not noarp-only when
// those are skipped.
static bool neigh_seq_stops_at(struct neigh_seq_state *state, struct net *net,
                               struct neighbour *n, loff_t *pos)
{
    if (!net_eq(dev_net(n->dev), net))
        return false;
    if (state->neigh_sub_iter)
        return state->neigh_sub_iter(state, n, pos) != nullptr;
    return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || n->nud_state != NUD_NOARP;
}

// The first entry at or after n (in its bucket, then the next buckets)
// where the listing stops.
static struct neighbour *neigh_seq_from(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    struct neigh_hash_table *nht = state->nht;
    for (;;) {
        for (; n; n = rcu_dereference_bh(n->next))
            if (neigh_seq_stops_at(state, net, n, pos))
                return n;
        if (++state->bucket >= (1U << nht->hash_shift))
            return nullptr;
        n = rcu_dereference_bh(nht->hash_buckets[state->bucket]);
    }
}

static struct neighbour *neigh_get_first(struct seq_file *seq)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    state->bucket = 0;
    loff_t fakep = 0;
    return neigh_seq_from(seq, rcu_dereference_bh(state->nht->hash_buckets[0]), &fakep);
}

static struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    // The family may list several records for one entry.
    if (state->neigh_sub_iter && state->neigh_sub_iter(state, n, pos))
        return n;
    n = neigh_seq_from(seq, rcu_dereference_bh(n->next), pos);
    if (n && pos)
        --(*pos);
    return n;
}

// The entry *pos places after the first, or null; *pos counts down on the way.
template <typename T>
static T *seq_get_idx(struct seq_file *seq, loff_t *pos, T *(*first)(struct seq_file *),
                      T *(*next)(struct seq_file *, T *, loff_t *))
{
    T *e = first(seq);
    if (e) {
        --(*pos);
        while (*pos) {
            e = next(seq, e, pos);
            if (!e)
                break;
        }
    }
    return *pos ? nullptr : e;
}

// pn, or the first proxy entry of this namespace after it, moving on
// through the buckets.
static struct pneigh_entry *pneigh_seq_from(struct seq_file *seq, struct pneigh_entry *pn)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    for (;;) {
        while (pn && !net_eq(read_pnet(&pn->net), net))
            pn = pn->next;
        if (pn || ++state->bucket > PNEIGH_HASHMASK)
            return pn;
        pn = state->tbl->phash_buckets[state->bucket];
    }
}

static struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    state->bucket = 0;
    return pneigh_seq_from(seq, state->tbl->phash_buckets[0]);
}

static struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn,
                                            loff_t *pos)
{
    pn = pneigh_seq_from(seq, pn->next);
    if (pn && pos)
        --(*pos);
    return pn;
}

static void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    loff_t idxpos = *pos;
    void *rc = seq_get_idx(seq, &idxpos, neigh_get_first, neigh_get_next);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
        rc = seq_get_idx(seq, &idxpos, pneigh_get_first, pneigh_get_next);
    return rc;
}

// Enters an RCU read section with bottom halves off and takes the table
// lock for reading; neigh_seq_stop lets go of both. Entries are freed after
// a grace period, but proxy entries at once when they are deleted: only the
// lock keeps the one being shown, and the chain it leads on, in place. The
// hash is the one the lock finds: a growth that ran while this waited for
// the lock relinked the chains of the one seen before.
extern "C" void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl,
                                 unsigned int neigh_seq_flags)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock_bh();
    read_lock(&tbl->lock);
    state->nht = rcu_dereference_protected(tbl->nht, 1);
    return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

extern "C" void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    void *rc;
    if (v == SEQ_START_TOKEN) {
        rc = neigh_get_first(seq);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
        goto out;
    }
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        rc = neigh_get_next(seq, (struct neighbour *)v, nullptr);
        if (rc)
            goto out;
        if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
    } else {
        BUG_ON(state->flags & NEIGH_SEQ_NEIGH_ONLY);
        rc = pneigh_get_next(seq, (struct pneigh_entry *)v, nullptr);
    }
out:
    ++(*pos);
    return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

extern "C" void neigh_seq_stop(struct seq_file *seq, void *)
{
    auto *state = (struct neigh_seq_state *)seq->private_;
    read_unlock(&state->tbl->lock);
    rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_seq_stop);

// ---- Statistics file -----------------------------------------------------------

extern "C" void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    auto *tbl = (struct neigh_table *)seq->private_;
    for (int cpu = (int)*pos - 1; cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    return nullptr;
}

extern "C" void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    auto *tbl = (struct neigh_table *)seq->private_;
    for (int cpu = (int)*pos; cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    // Past the end, so that a following start finds nothing either.
    *pos = nr_cpu_ids + 1;
    return nullptr;
}

extern "C" void neigh_stat_seq_stop(struct seq_file *, void *)
{
}

extern "C" int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
    auto *tbl = (struct neigh_table *)seq->private_;
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  "
                        "rcv_probes_mcast rcv_probes_ucast  periodic_gc_runs forced_gc_runs "
                        "unresolved_discards\n");
        return 0;
    }
    auto *st = (struct neigh_statistics *)v;
    seq_printf(seq,
               "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               (unsigned int)atomic_read(&tbl->entries), st->allocs, st->destroys,
               st->hash_grows, st->lookups, st->hits, st->res_failed, st->rcv_probes_mcast,
               st->rcv_probes_ucast, st->periodic_gc_runs, st->forced_gc_runs,
               st->unres_discards);
    return 0;
}

extern "C" const struct seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

extern "C" int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &neigh_stat_seq_ops);
    if (!ret) {
        auto *sf = (struct seq_file *)file->private_data;
        sf->private_ = PDE_DATA(inode);
    }
    return ret;
}

static const struct file_operations neigh_stat_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = seq_release,
};

extern "C" int neigh_stat_proc_create(struct neigh_table *tbl)
{
    struct proc_dir_entry *pde =
        proc_create_data(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
    return pde ? 0 : -ENOMEM;
}

extern "C" void neigh_stat_proc_remove(struct neigh_table *tbl)
{
    remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

// The device core's files under /proc/net of each namespace: dev,
// softnet_stat, ptype and dev_mcast.
#include <tovra/netdevice.h>
#include <tovra/iw_handler.h>
#include <tovra/net_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/byteorder.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/init.h>
#include <tovra/export.h>

extern "C" {

// The file position of /proc/net/dev and dev_mcast: the name-hash bucket
// above bit 23, the 1-based place in the bucket below it.
constexpr int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr loff_t get_bucket(loff_t x) { return x >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t x) { return x & ((1L << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t b, loff_t o) { return (b << BUCKET_SPACE) | o; }

static struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    struct hlist_head *h = &net->dev_name_head[get_bucket(*pos)];
    unsigned int count = 0;
    loff_t offset = get_offset(*pos);
    struct net_device *dev;
    hlist_for_each_entry_rcu(dev, h, name_hlist) {
        if (++count == offset)
            return dev;
    }
    return nullptr;
}

static struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
    do {
        if (struct net_device *dev = dev_from_same_bucket(seq, pos))
            return dev;
        loff_t bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (get_bucket(*pos) < NETDEV_HASHENTRIES);
    return nullptr;
}

static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

static void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return dev_from_bucket(seq, pos);
}

static void dev_seq_stop(struct seq_file *seq, void *v)
{
    rcu_read_unlock();
}

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    struct rtnl_link_stats64 temp;
    const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
               "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
               stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
               stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors +
                   stats->rx_frame_errors,
               stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets,
               stats->tx_errors, stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
               stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors,
               stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|"
                      "bytes    packets errs drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, (struct net_device *)v);
    return 0;
}

static struct softnet_data *softnet_get_online(loff_t *pos)
{
    while (*pos < nr_cpu_ids) {
        if (cpu_online((unsigned int)*pos))
            return &per_cpu(softnet_data, (unsigned int)*pos);
        ++*pos;
    }
    return nullptr;
}

static void *softnet_seq_start(struct seq_file *seq, loff_t *pos)
{
    return softnet_get_online(pos);
}

static void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}

static void softnet_seq_stop(struct seq_file *seq, void *v)
{
}

static int softnet_seq_show(struct seq_file *seq, void *v)
{
    auto *sd = (struct softnet_data *)v;
    unsigned int flow_limit_count = 0;
    rcu_read_lock();
    struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (fl)
        flow_limit_count = (unsigned int)fl->count;
    rcu_read_unlock();
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed,
               sd->dropped, sd->time_squeeze, 0, 0, 0, 0, 0, sd->cpu_collision, sd->received_rps,
               flow_limit_count);
    return 0;
}

static const struct seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

static int dev_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations dev_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_seq_open,
    .release = seq_release_net,
};

static const struct seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

static int softnet_seq_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &softnet_seq_ops);
}

static const struct file_operations softnet_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softnet_seq_open,
    .release = seq_release,
};

// Handlers bound to a device of another namespace are not shown.
static bool ptype_visible(struct seq_file *seq, const struct packet_type *pt)
{
    return !pt->dev || net_eq(dev_net(pt->dev), seq_file_net(seq));
}

static struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
    struct packet_type *pt;
    loff_t i = 0;
    list_for_each_entry_rcu(pt, &ptype_all, list) {
        if (i == pos)
            return pt;
        ++i;
    }
    for (int t = 0; t < PTYPE_HASH_SIZE; t++) {
        list_for_each_entry_rcu(pt, &ptype_base[t], list) {
            if (i == pos)
                return pt;
            ++i;
        }
    }
    return nullptr;
}

static void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ptype_get_idx(seq, 0);

    auto *pt = (struct packet_type *)v;
    struct list_head *nxt = pt->list.next;
    int hash;
    if (pt->type == htons(ETH_P_ALL)) {
        if (nxt != &ptype_all)
            goto found;
        hash = 0;
        nxt = ptype_base[0].next;
    } else {
        hash = ntohs(pt->type) & PTYPE_HASH_MASK;
    }
    while (nxt == &ptype_base[hash]) {
        if (++hash >= PTYPE_HASH_SIZE)
            return nullptr;
        nxt = ptype_base[hash].next;
    }
found:
    return list_entry(nxt, struct packet_type, list);
}

static void ptype_seq_stop(struct seq_file *seq, void *v)
{
    rcu_read_unlock();
}

static int ptype_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    auto *pt = (struct packet_type *)v;
    if (!ptype_visible(seq, pt))
        return 0;
    if (pt->type == htons(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", ntohs(pt->type));
    seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
    return 0;
}

static const struct seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

static int ptype_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations ptype_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ptype_seq_open,
    .release = seq_release_net,
};

static int dev_proc_net_init(struct net *net)
{
    if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops))
        return -ENOMEM;
    if (!proc_create("softnet_stat", 0444, net->proc_net, &softnet_seq_fops))
        goto out_dev;
    if (!proc_create("ptype", 0444, net->proc_net, &ptype_seq_fops))
        goto out_softnet;
    if (wext_proc_init(net))
        goto out_ptype;
    return 0;

out_ptype:
    remove_proc_entry("ptype", net->proc_net);
out_softnet:
    remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
    remove_proc_entry("dev", net->proc_net);
    return -ENOMEM;
}

static void dev_proc_net_exit(struct net *net)
{
    wext_proc_exit(net);
    remove_proc_entry("ptype", net->proc_net);
    remove_proc_entry("softnet_stat", net->proc_net);
    remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto *dev = (struct net_device *)v;
    netif_addr_lock_bh(dev);
    struct netdev_hw_addr *ha;
    netdev_for_each_mc_addr(ha, dev) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount,
                   ha->global_use);
        for (int i = 0; i < dev->addr_len; i++)
            seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
    }
    netif_addr_unlock_bh(dev);
    return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

static int dev_mc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations dev_mc_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_mc_seq_open,
    .release = seq_release_net,
};

static int dev_mc_net_init(struct net *net)
{
    if (!proc_create("dev_mcast", 0444, net->proc_net, &dev_mc_seq_fops))
        return -ENOMEM;
    return 0;
}

static void dev_mc_net_exit(struct net *net)
{
    remove_proc_entry("dev_mcast", net->proc_net);
}

struct pernet_operations dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

} // extern "C"

extern "C" int __init dev_proc_init(void)
{
    int ret = register_pernet_subsys(&dev_proc_ops);
    if (ret)
        return ret;
    return register_pernet_subsys(&dev_mc_net_ops);
}

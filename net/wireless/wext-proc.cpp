// /proc/net/wireless: the statistics of every device with wireless
// support in the namespace, read under rtnl_lock.
#include <tovra/iw_handler.h>
#include <tovra/fs.h>
#include "wext.h"
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/export.h>

extern "C" {

// Shown for a device with a handler table but no statistics.
struct iw_statistics nullstats;

static void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    struct iw_statistics *stats = get_wireless_stats(dev);
    if (!stats) {
        if (!dev->wireless_handlers)
            return;
        stats = &nullstats;
    }
    bool dbm = stats->qual.updated & IW_QUAL_DBM;
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name,
               stats->status, stats->qual.qual,
               stats->qual.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ',
               dbm ? (int)stats->qual.level - 256 : (int)stats->qual.level,
               stats->qual.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ',
               dbm ? (int)stats->qual.noise - 256 : (int)stats->qual.noise,
               stats->qual.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ',
               stats->discard.nwid, stats->discard.code, stats->discard.fragment,
               stats->discard.retries, stats->discard.misc, stats->miss.beacon);
    if (stats != &nullstats)
        stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

static int wireless_dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "Inter-| sta-|   Quality        |   Discarded packets               | "
                        "Missed | WE\n face | tus | link level noise |  nwid  crypt   frag  "
                        "retry   misc | beacon | %d\n", WIRELESS_EXT);
    else
        wireless_seq_printf_stats(seq, (struct net_device *)v);
    return 0;
}

static struct net_device *wireless_dev_idx(struct seq_file *seq, loff_t pos)
{
    struct net *net = seq_file_net(seq);
    struct net_device *dev;
    for_each_netdev(net, dev)
        if (--pos == 0)
            return dev;
    return nullptr;
}

static void *wireless_dev_seq_start(struct seq_file *seq, loff_t *pos)
{
    rtnl_lock();
    return *pos ? wireless_dev_idx(seq, *pos) : SEQ_START_TOKEN;
}

static void *wireless_dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return wireless_dev_idx(seq, *pos);
}

static void wireless_dev_seq_stop(struct seq_file *seq, void *v)
{
    rtnl_unlock();
}

static const struct seq_operations wireless_seq_ops = {
    .start = wireless_dev_seq_start,
    .stop = wireless_dev_seq_stop,
    .next = wireless_dev_seq_next,
    .show = wireless_dev_seq_show,
};

static int seq_open_wireless(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &wireless_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations wireless_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_open_wireless,
    .release = seq_release_net,
};

int wext_proc_init(struct net *net)
{
    if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
        return -ENOMEM;
    return 0;
}

void wext_proc_exit(struct net *net)
{
    remove_proc_entry("wireless", net->proc_net);
}

} // extern "C"

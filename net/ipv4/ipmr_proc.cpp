// /proc/net/ip_mr_vif and /proc/net/ip_mr_cache: the default table's
// VIFs and forwarding entries with their counters.
#include "ipmr_internal.h"
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/module.h>
#include <tovra/fs.h>
#include <tovra/errno.h>
#include <uapi/tovra/rtnetlink.h>

namespace {

int ipmr_vif_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
    rcu_read_lock();
    struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (mrt) {
        read_lock(&mrt_lock);
        for (int ct = 0; ct < mrt->maxvif; ct++) {
            const struct vif_device *vif = &mrt->vif_table[ct];
            if (!vif->dev)
                continue;
            seq_printf(seq, "%2Zd %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", (size_t)ct,
                       vif->dev->name, vif->bytes_in, vif->pkt_in, vif->bytes_out, vif->pkt_out,
                       vif->flags, vif->local, vif->remote);
        }
        read_unlock(&mrt_lock);
    }
    rcu_read_unlock();
    return 0;
}

void mfc_line(struct seq_file *seq, const struct mr_table *mrt, const struct mfc_cache *c,
              bool resolved)
{
    seq_printf(seq, "%08X %08X %-3hd", c->mfc_mcastgrp, c->mfc_origin, (short)c->mfc_parent);
    if (!resolved) {
        seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
    } else {
        seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes,
                   c->mfc_un.res.wrong_if);
        for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++) {
            if (VIF_EXISTS(mrt, n) && c->mfc_un.res.ttls[n] < 255)
                seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
        }
    }
    seq_putc(seq, '\n');
}

int ipmr_mfc_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    rcu_read_lock();
    struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (mrt) {
        read_lock(&mrt_lock);
        for (const struct list_head &line : mrt->mfc_cache_array) {
            struct mfc_cache *c;
            list_for_each_entry_rcu(c, &line, list)
                mfc_line(seq, mrt, c, true);
        }
        read_unlock(&mrt_lock);
        spin_lock_bh(&mfc_unres_lock);
        struct mfc_cache *c;
        list_for_each_entry(c, &mrt->mfc_unres_queue, list)
            mfc_line(seq, mrt, c, false);
        spin_unlock_bh(&mfc_unres_lock);
    }
    rcu_read_unlock();
    return 0;
}

int ipmr_vif_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, ipmr_vif_show);
}

} // namespace

extern "C" {

static int ipmr_mfc_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, ipmr_mfc_show);
}

} // extern "C"

namespace {

const struct file_operations ipmr_vif_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_vif_open,
    .release = single_release_net,
};

const struct file_operations ipmr_mfc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_mfc_open,
    .release = single_release_net,
};

} // namespace

extern "C" int ipmr_proc_init(struct net *net)
{
    if (!proc_create("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_fops))
        return -ENOMEM;
    if (!proc_create("ip_mr_cache", 0444, net->proc_net, &ipmr_mfc_fops)) {
        remove_proc_entry("ip_mr_vif", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

extern "C" void ipmr_proc_exit(struct net *net)
{
    remove_proc_entry("ip_mr_cache", net->proc_net);
    remove_proc_entry("ip_mr_vif", net->proc_net);
}

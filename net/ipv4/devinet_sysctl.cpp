// The IPv4 configuration files: net/ipv4/conf/{all,default,DEV}/* and
// net/ipv4/ip_forward, their handlers (propagation from "default", the
// forwarding switch, cache flushes), their registration per device and per
// namespace.
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/neighbour.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <uapi/tovra/netconf.h>
#include "devinet_internal.h"

namespace {

struct net *conf_net(const struct ctl_table *ctl)
{
    return (struct net *)ctl->extra2;
}

struct ipv4_devconf *conf_of(const struct ctl_table *ctl)
{
    return (struct ipv4_devconf *)ctl->extra1;
}

// The 0-based entry the file shows.
int conf_index(const struct ctl_table *ctl)
{
    return (int)((int *)ctl->data - conf_of(ctl)->data);
}

// The netconf index of a copy: -1 "all", -2 "default", else the device's.
int conf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
    if (cnf == net->ipv4.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == net->ipv4.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    struct in_device *idev = container_of(cnf, struct in_device, cnf);
    return idev->dev->ifindex;
}

inline void dflt_copy_test_pause(struct in_device *in_dev)
{
    devinet::dflt_copy_pause_point &p = devinet::dflt_copy_pause;
    if (p.in_dev == in_dev)
        p.reached(p.data);
}

// Devices that never wrote entry i take the new default value. conf_lock
// held.
void devinet_copy_dflt_conf(struct net *net, int i)
{
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !test_bit(i, in_dev->cnf.state)) {
            dflt_copy_test_pause(in_dev);
            in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
        }
    }
    rcu_read_unlock();
}

// "all" forwarding changed: every copy follows. rtnl held.
void inet_forward_change(struct net *net)
{
    int on = IPV4_DEVCONF_ALL(net, FORWARDING);
    IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
    IPV4_DEVCONF_DFLT(net, FORWARDING) = on;
    inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
                                net->ipv4.devconf_all);
    inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                net->ipv4.devconf_dflt);
    struct net_device *dev;
    for_each_netdev(net, dev) {
        if (on)
            dev_disable_lro(dev);
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            IN_DEV_CONF_SET(in_dev, FORWARDING, on);
            inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

} // namespace

namespace devinet {
DEFINE_SPINLOCK(conf_lock);
dflt_copy_pause_point dflt_copy_pause;
} // namespace devinet

extern "C" int devinet_conf_proc(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    if (!write)
        return proc_dointvec(ctl, 0, buffer, lenp, ppos);
    // Parsed aside, then stored with its mark under conf_lock, so that the
    // user's text is read without the lock.
    int *valp = (int *)ctl->data;
    int parsed = 0;
    struct ctl_table tmp = *ctl;
    tmp.data = &parsed;
    const bool empty = !*lenp;
    int ret = proc_dointvec(&tmp, 1, buffer, lenp, ppos);
    // A write the integer reader refused wrote nothing.
    if (ret)
        return ret;

    struct ipv4_devconf *cnf = conf_of(ctl);
    struct net *net = conf_net(ctl);
    int i = conf_index(ctl);
    spin_lock(&devinet::conf_lock);
    int old_value = *valp;
    if (!empty)
        WRITE_ONCE(*valp, parsed);
    int new_value = *valp;
    set_bit(i, cnf->state);
    if (cnf == net->ipv4.devconf_dflt)
        devinet_copy_dflt_conf(net, i);
    spin_unlock(&devinet::conf_lock);
    if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 && old_value && !new_value)
        rt_cache_flush(net);
    if (old_value != new_value) {
        if (i == IPV4_DEVCONF_RP_FILTER - 1)
            inet_netconf_notify_devconf(net, NETCONFA_RP_FILTER, conf_ifindex(net, cnf), cnf);
        else if (i == IPV4_DEVCONF_PROXY_ARP - 1)
            inet_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, conf_ifindex(net, cnf), cnf);
    }
    return ret;
}

extern "C" int devinet_sysctl_forward(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                      size_t *lenp, loff_t *ppos)
{
    int *valp = (int *)ctl->data;
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || *valp == val)
        return ret;

    struct net *net = conf_net(ctl);
    struct ipv4_devconf *cnf = conf_of(ctl);
    if (cnf == net->ipv4.devconf_dflt) {
        inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
        return ret;
    }
    if (!rtnl_trylock()) {
        // Restart the write rather than wait: rtnl holders remove these
        // files and wait for their users.
        *valp = val;
        *ppos = pos;
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    if (cnf == net->ipv4.devconf_all) {
        inet_forward_change(net);
    } else {
        struct in_device *idev = container_of(cnf, struct in_device, cnf);
        if (*valp)
            dev_disable_lro(idev->dev);
        inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
    }
    rtnl_unlock();
    rt_cache_flush(net);
    return ret;
}

extern "C" int ipv4_doint_and_flush(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                    size_t *lenp, loff_t *ppos)
{
    int *valp = (int *)ctl->data;
    int val = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val)
        rt_cache_flush(conf_net(ctl));
    return ret;
}

// ---- The directory template -----------------------------------------------------------

struct devinet_sysctl_table {
    struct ctl_table_header *sysctl_header;
    struct ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
};

#define DEVINET_SYSCTL_ENTRY(attr, name, mval, proc)                                         \
    { .procname = name, .data = ipv4_devconf.data + IPV4_DEVCONF_##attr - 1,                 \
      .maxlen = sizeof(int), .mode = mval, .child = nullptr, .proc_handler = proc,           \
      .poll = nullptr, .extra1 = &ipv4_devconf, .extra2 = nullptr }
#define DEVINET_SYSCTL_RW_ENTRY(attr, name) DEVINET_SYSCTL_ENTRY(attr, name, 0644, devinet_conf_proc)
#define DEVINET_SYSCTL_FLUSHING_ENTRY(attr, name)                                            \
    DEVINET_SYSCTL_ENTRY(attr, name, 0644, ipv4_doint_and_flush)

extern "C" const struct devinet_sysctl_table devinet_sysctl = {
    .sysctl_header = nullptr,
    .devinet_vars = {
        DEVINET_SYSCTL_ENTRY(FORWARDING, "forwarding", 0644, devinet_sysctl_forward),
        DEVINET_SYSCTL_ENTRY(MC_FORWARDING, "mc_forwarding", 0444, devinet_conf_proc),
        DEVINET_SYSCTL_RW_ENTRY(ACCEPT_REDIRECTS, "accept_redirects"),
        DEVINET_SYSCTL_RW_ENTRY(SECURE_REDIRECTS, "secure_redirects"),
        DEVINET_SYSCTL_RW_ENTRY(SHARED_MEDIA, "shared_media"),
        DEVINET_SYSCTL_RW_ENTRY(RP_FILTER, "rp_filter"),
        DEVINET_SYSCTL_RW_ENTRY(SEND_REDIRECTS, "send_redirects"),
        DEVINET_SYSCTL_RW_ENTRY(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
        DEVINET_SYSCTL_RW_ENTRY(ACCEPT_LOCAL, "accept_local"),
        DEVINET_SYSCTL_RW_ENTRY(SRC_VMARK, "src_valid_mark"),
        DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP, "proxy_arp"),
        DEVINET_SYSCTL_RW_ENTRY(MEDIUM_ID, "medium_id"),
        DEVINET_SYSCTL_RW_ENTRY(BOOTP_RELAY, "bootp_relay"),
        DEVINET_SYSCTL_RW_ENTRY(LOG_MARTIANS, "log_martians"),
        DEVINET_SYSCTL_RW_ENTRY(TAG, "tag"),
        DEVINET_SYSCTL_RW_ENTRY(ARPFILTER, "arp_filter"),
        DEVINET_SYSCTL_RW_ENTRY(ARP_ANNOUNCE, "arp_announce"),
        DEVINET_SYSCTL_RW_ENTRY(ARP_IGNORE, "arp_ignore"),
        DEVINET_SYSCTL_RW_ENTRY(ARP_ACCEPT, "arp_accept"),
        DEVINET_SYSCTL_RW_ENTRY(ARP_NOTIFY, "arp_notify"),
        DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP_PVLAN, "proxy_arp_pvlan"),
        DEVINET_SYSCTL_RW_ENTRY(FORCE_IGMP_VERSION, "force_igmp_version"),
        DEVINET_SYSCTL_RW_ENTRY(IGMPV2_UNSOLICITED_REPORT_INTERVAL,
                                "igmpv2_unsolicited_report_interval"),
        DEVINET_SYSCTL_RW_ENTRY(IGMPV3_UNSOLICITED_REPORT_INTERVAL,
                                "igmpv3_unsolicited_report_interval"),
        DEVINET_SYSCTL_FLUSHING_ENTRY(NOXFRM, "disable_xfrm"),
        DEVINET_SYSCTL_FLUSHING_ENTRY(NOPOLICY, "disable_policy"),
        DEVINET_SYSCTL_FLUSHING_ENTRY(PROMOTE_SECONDARIES, "promote_secondaries"),
        DEVINET_SYSCTL_FLUSHING_ENTRY(ROUTE_LOCALNET, "route_localnet"),
        {},
    },
};
static_assert(sizeof(devinet_sysctl.devinet_vars) / sizeof(struct ctl_table) == 29);

extern "C" int __devinet_sysctl_register(struct net *net, const char *dev_name,
                                         struct ipv4_devconf *p)
{
    auto *t = (struct devinet_sysctl_table *)kmemdup(&devinet_sysctl, sizeof(devinet_sysctl),
                                                     GFP_KERNEL);
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        t->devinet_vars[i].data = p->data + ((int *)t->devinet_vars[i].data - ipv4_devconf.data);
        t->devinet_vars[i].extra1 = p;
        t->devinet_vars[i].extra2 = net;
    }
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
    static_assert(sizeof(path) == 31);
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
    t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl = t;
    return 0;
}

extern "C" void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
    auto *t = (struct devinet_sysctl_table *)cnf->sysctl;
    if (!t)
        return;
    cnf->sysctl = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}

extern "C" void devinet_sysctl_register(struct in_device *idev)
{
    neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr);
    (void)__devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, &idev->cnf);
}

extern "C" void devinet_sysctl_unregister(struct in_device *idev)
{
    __devinet_sysctl_unregister(&idev->cnf);
    neigh_sysctl_unregister(idev->arp_parms);
}

extern "C" {
struct ctl_table ctl_forward_entry[] = {
    { .procname = "ip_forward", .data = ipv4_devconf.data + IPV4_DEVCONF_FORWARDING - 1,
      .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
      .proc_handler = devinet_sysctl_forward, .poll = nullptr, .extra1 = &ipv4_devconf,
      .extra2 = &init_net },
    {},
};
} // extern "C"

// ---- Per namespace ---------------------------------------------------------------------

extern "C" {
static int devinet_init_net(struct net *net)
{
    struct ipv4_devconf *all = &ipv4_devconf;
    struct ipv4_devconf *dflt = &ipv4_devconf_dflt;
    struct ctl_table *tbl = ctl_forward_entry;
    int err = -ENOMEM;

    if (!net_eq(net, &init_net)) {
        // A new namespace starts from the initial namespace's current values.
        all = (struct ipv4_devconf *)kmemdup(&ipv4_devconf, sizeof(ipv4_devconf), GFP_KERNEL);
        dflt = (struct ipv4_devconf *)kmemdup(&ipv4_devconf_dflt, sizeof(ipv4_devconf_dflt),
                                              GFP_KERNEL);
        tbl = (struct ctl_table *)kmemdup(ctl_forward_entry, sizeof(ctl_forward_entry),
                                          GFP_KERNEL);
        if (!all || !dflt || !tbl)
            goto err_alloc;
        all->sysctl = nullptr;
        dflt->sysctl = nullptr;
        tbl[0].data = all->data + IPV4_DEVCONF_FORWARDING - 1;
        tbl[0].extra1 = all;
        tbl[0].extra2 = net;
    }

    err = __devinet_sysctl_register(net, "all", all);
    if (err < 0)
        goto err_alloc;
    err = __devinet_sysctl_register(net, "default", dflt);
    if (err < 0)
        goto err_reg_dflt;
    net->ipv4.forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
    if (!net->ipv4.forw_hdr) {
        err = -ENOMEM;
        goto err_reg_ctl;
    }
    net->ipv4.devconf_all = all;
    net->ipv4.devconf_dflt = dflt;
    return 0;

err_reg_ctl:
    __devinet_sysctl_unregister(dflt);
err_reg_dflt:
    __devinet_sysctl_unregister(all);
err_alloc:
    if (tbl != ctl_forward_entry)
        kfree(tbl);
    if (dflt != &ipv4_devconf_dflt)
        kfree(dflt);
    if (all != &ipv4_devconf)
        kfree(all);
    return err;
}

static void devinet_exit_net(struct net *net)
{
    struct ctl_table *tbl = net->ipv4.forw_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.forw_hdr);
    __devinet_sysctl_unregister(net->ipv4.devconf_dflt);
    __devinet_sysctl_unregister(net->ipv4.devconf_all);
    if (!net_eq(net, &init_net)) {
        kfree(tbl);
        kfree(net->ipv4.devconf_dflt);
        kfree(net->ipv4.devconf_all);
    }
}

struct pernet_operations devinet_ops = {
    .init = devinet_init_net,
    .exit = devinet_exit_net,
};
} // extern "C"

namespace devinet {

void devinet_sysctl_init(void)
{
    register_pernet_subsys(&devinet_ops);
}

} // namespace devinet

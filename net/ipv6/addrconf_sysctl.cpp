// IPv6 interface settings: the templates of the all-interfaces and default
// blocks, the files under net/ipv6/conf/ with the three settings that act
// when written (forwarding, disable_ipv6, proxy_ndp), the address file
// /proc/net/if_inet6, and the start-up of address configuration.
#include <tovra/addrconf.h>
#include <tovra/ndisc.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/mcast6.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/workqueue.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/net_namespace.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/if.h>
#include "addrconf_internal.h"
#include <tovra/addrconf_saddr.h>

using namespace addrconf;

// ---- The templates ------------------------------------------------------------------------

namespace {

// Holds the IPv6 settings, serves them as files and starts address configuration. Two templates
// are copied for every namespace into an all-interfaces and a default block, and a registered
// block gets its own copy of one file table whose data pointers are moved into that block. The
// special write handlers compare the data pointer with the namespace's two blocks to learn what
// was written, and apply the change under rtnl. The address listing walks a hash shared by the
// namespaces under RCU. addrconf_init builds the parts in dependency order and unwinds them in
// reverse when a step fails.
constexpr struct ipv6_devconf devconf_initial()
{
    struct ipv6_devconf c{};
    c.forwarding = 0;
    c.hop_limit = 64;
    c.mtu6 = IPV6_MIN_MTU;
    c.accept_ra = 1;
    c.accept_redirects = 1;
    c.autoconf = 1;
    c.dad_transmits = 1;
    c.rtr_solicits = 3;
    // Intervals written with HZ are kept in jiffies, and their files convert: this one reads as 4
    // seconds.
    c.rtr_solicit_interval = 4 * HZ;
    c.rtr_solicit_delay = 1 * HZ;
    c.force_mld_version = 0;
    // The two report intervals are also in jiffies but are shown in milliseconds, so this one
    // reads as 10000 and the next as 1000.
    c.mldv1_unsolicited_report_interval = 10 * HZ;
    c.mldv2_unsolicited_report_interval = HZ;
    c.use_tempaddr = 0;
    // The temporary address lifetimes are plain seconds without HZ, 604800 here and 86400 below,
    // and their files show them unconverted.
    c.temp_valid_lft = 7 * 24 * 3600;
    c.temp_prefered_lft = 24 * 3600;
    c.regen_max_retry = 3;
    c.max_desync_factor = 600;
    c.max_addresses = 16;
    c.accept_ra_defrtr = 1;
    c.accept_ra_pinfo = 1;
    c.accept_ra_rtr_pref = 1;
    c.rtr_probe_interval = 60 * HZ;
    c.accept_ra_rt_info_max_plen = 0;
    c.proxy_ndp = 0;
    c.accept_source_route = 0;
    c.optimistic_dad = 0;
    c.mc_forwarding = 0;
    c.disable_ipv6 = 0;
    c.accept_dad = 1;
    c.force_tllao = 0;
    c.ndisc_notify = 0;
    c.suppress_frag_ndisc = 1;
    // Null means that no files are registered for the block, and __addrconf_sysctl_unregister then
    // does nothing.
    c.sysctl = nullptr;
    return c;
}

} // namespace

extern "C" {
// Besides being the source of the all-interfaces copies, this object is the base from which
// __addrconf_sysctl_register computes member offsets.
struct ipv6_devconf ipv6_devconf = devconf_initial();
struct ipv6_devconf ipv6_devconf_dflt = devconf_initial();
}

// ---- Handlers ------------------------------------------------------------------------------

namespace {

// Registration stores the namespace in extra2 for each setting, whichever block the table serves.
struct net *conf_net(const struct ctl_table *ctl)
{
    return (struct net *)ctl->extra2;
}

// Null for the "all" and "default" directories, so callers must rule those two blocks out first.
struct inet6_dev *conf_idev(const struct ctl_table *ctl)
{
    return (struct inet6_dev *)ctl->extra1;
}

// The written value parsed without touching the stored one. 0, or the
// parser's error; *changed tells whether a write delivered a value.
int parse_local(struct ctl_table *ctl, int write, user_ptr<void> buffer, size_t *lenp,
                loff_t *ppos, int *val)
{
    // The parser works on a copy of the entry whose data points to the caller's variable, so the
    // live setting changes only later, under rtnl. The variable starts with the current value,
    // which is what a read prints and what remains when a write delivers no number.
    struct ctl_table lctl = *ctl;
    *val = *(int *)ctl->data;
    lctl.data = val;
    return proc_dointvec(&lctl, write, buffer, lenp, ppos);
}

// rtnl could not be taken at once: the write is restarted rather than
// waiting, because rtnl holders remove these files and wait for their users.
int restart_write(loff_t *ppos, loff_t pos)
{
    *ppos = pos;
    // The pending-signal flag sends the task through signal handling on its way out of the kernel,
    // where -ERESTARTNOINTR makes the system call run again. The position is put back first, since
    // the parser has advanced it and the repeated write must start where the first did.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

// rtnl held. Every interface takes the all-interfaces value of a setting;
// those where it switched between zero and non-zero apply it.
void change_every_interface(struct net *net, __s32 ipv6_devconf::*setting, int newf,
                            void (*apply)(struct inet6_dev *))
{
    struct net_device *dev;
    for_each_netdev(net, dev) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        // Compares truth values, not numbers, and must do so before the store. Going from 1 to 2
        // stores 2 without calling apply; going from 0 to 1 or from 2 to 0 calls it.
        bool changed = (!(idev->cnf.*setting)) ^ (!newf);
        // Stored before the call, because the apply functions take no value and read the new one
        // from the interface.
        idev->cnf.*setting = newf;
        if (changed)
            apply(idev);
    }
}

// rtnl held. Whether existing interfaces may have changed (not for the
// default block, which only interfaces made later read).
bool addrconf_fixup_forwarding(struct ctl_table *ctl, int *p, int newf)
{
    struct net *net = conf_net(ctl);
    // Kept because the store comes next and the later tests need to know whether the setting
    // switched between zero and non-zero.
    int old = *p;
    *p = newf;
    // The block is recognized by the address of the value. A write to "default" touches no
    // interface, so it only sends a notification, and that only on a switch.
    if (p == &net->ipv6.devconf_dflt->forwarding) {
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         net->ipv6.devconf_dflt);
        return false;
    }
    if (p == &net->ipv6.devconf_all->forwarding) {
        // Interfaces created later copy the default block, so it has to follow the all-interfaces
        // value.
        net->ipv6.devconf_dflt->forwarding = newf;
        // Runs even when the all-interfaces value did not switch, since single interfaces may have
        // been set differently and are brought into line here.
        change_every_interface(net, &ipv6_devconf::forwarding, newf, dev_forward_change);
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
                                         net->ipv6.devconf_all);
    } else if ((!newf) ^ (!old)) {
        // Neither shared block matched, so the entry belongs to an interface and extra1 is set.
        dev_forward_change(conf_idev(ctl));
    }
    // True even if the value stayed the same; a caller that wrote non-zero then purges the default
    // routers again.
    return true;
}

// rtnl held.
void addrconf_disable_ipv6(struct ctl_table *ctl, int *p, int newf)
{
    // Same three-way choice as for forwarding, but without notifications, and with nothing to do
    // for the default block beyond the store.
    struct net *net = conf_net(ctl);
    int old = *p;
    *p = newf;
    if (p == &net->ipv6.devconf_dflt->disable_ipv6)
        return;
    if (p == &net->ipv6.devconf_all->disable_ipv6) {
        net->ipv6.devconf_dflt->disable_ipv6 = newf;
        change_every_interface(net, &ipv6_devconf::disable_ipv6, newf, dev_disable_change);
    } else if ((!newf) ^ (!old)) {
        dev_disable_change(conf_idev(ctl));
    }
}

} // namespace

// Brings one interface in line with its forwarding value. The caller holds rtnl, has already
// stored the new value in idev->cnf and calls only when it switched between zero and non-zero: the
// router groups are joined or left once per call, so a repeated call in the same state would
// unbalance them.
extern "C" void dev_forward_change(struct inet6_dev *idev)
{
    if (!idev)
        return;
    struct net_device *dev = idev->dev;
    // Large receive offload merges incoming packets, which must not happen to packets that are
    // sent on. It is not turned on again here when forwarding stops.
    if (idev->cnf.forwarding)
        dev_disable_lro(dev);
    if (dev->flags & IFF_MULTICAST) {
        const struct in6_addr *routers[] = { &in6addr_linklocal_allrouters,
                                             &in6addr_interfacelocal_allrouters,
                                             &in6addr_sitelocal_allrouters };
        for (const struct in6_addr *g : routers) {
            // A router is a member of the all-routers groups of the three scopes; turning
            // forwarding off leaves the same three.
            if (idev->cnf.forwarding)
                ipv6_dev_mc_inc(dev, g);
            else
                __ipv6_dev_mc_dec(idev, g);
        }
    }
    // Joining takes the interface lock for writing: the addresses are
    // gathered (referenced) under it and joined after it.
    read_lock_bh(&idev->lock);
    // The list is sized in a first pass because a GFP_KERNEL allocation may sleep, which is not
    // allowed under the lock. Tentative addresses are counted too, so n is an upper bound for what
    // the second pass stores.
    int n = 0;
    struct inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list)
        n++;
    read_unlock_bh(&idev->lock);
    // Without addresses nothing is allocated; list stays null, the loop below runs zero times and
    // kfree accepts null.
    auto **list = n ? (struct inet6_ifaddr **)kmalloc_array((size_t)n, sizeof(void *), GFP_KERNEL)
                    : nullptr;
    int got = 0;
    if (list) {
        read_lock_bh(&idev->lock);
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            // The lock was dropped for the allocation, so the list may have grown. Stopping at n
            // keeps the writes inside the array.
            if (got == n)
                break;
            // A tentative address has not finished duplicate detection and is not yet in use, so
            // it gets no anycast membership here.
            if (ifa->flags & IFA6F_TENTATIVE)
                continue;
            // The reference keeps the address alive after the lock is released, until the loop
            // below puts it.
            in6_ifa_hold(ifa);
            list[got++] = ifa;
        }
        read_unlock_bh(&idev->lock);
    }
    for (int i = 0; i < got; i++) {
        if (idev->cnf.forwarding)
            addrconf_join_anycast(list[i]);
        else
            addrconf_leave_anycast(list[i]);
        in6_ifa_put(list[i]);
    }
    kfree(list);
    inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

// Reads the new value from idev->cnf, so it has to be stored before the call. rtnl is held by the
// callers.
extern "C" void dev_disable_change(struct inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return;
    if (idev->cnf.disable_ipv6) {
        // The second argument is 0 here and 1 in addrconf_cleanup: this interface remains and can
        // be enabled again by a later write to the same setting.
        addrconf_ifdown(idev->dev, 0);
    } else if (idev->dev->flags & IFF_UP) {
        // Enabling replays the event of a device coming up, so addresses are set up by the same
        // path as for a real one. A device that is down needs nothing now, because the notifier
        // sees it when it comes up.
        struct netdev_notifier_info info = {};
        info.dev = idev->dev;
        addrconf_notify(nullptr, NETDEV_UP, &info);
    }
}

extern "C" int addrconf_sysctl_forward(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                       size_t *lenp, loff_t *ppos)
{
    int *valp = (int *)ctl->data;
    // Saved before parsing, as the parser moves *ppos and a restarted write needs the old
    // position.
    loff_t pos = *ppos;
    int val;
    int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
    if (!write || ret)
        return ret;
    if (!rtnl_trylock())
        return restart_write(ppos, pos);
    bool interfaces = addrconf_fixup_forwarding(ctl, valp, val);
    rtnl_unlock();
    // A router does not follow default routers learned from advertisements, so those routes go
    // once forwarding is on. Writing 1 to "default" purges nothing, because
    // addrconf_fixup_forwarding returns false for it. The purge runs after rtnl is released.
    if (val && interfaces)
        rt6_purge_dflt_routers(conf_net(ctl));
    // The whole write was taken, whichever block it changed.
    return 0;
}

extern "C" int addrconf_sysctl_disable(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                       size_t *lenp, loff_t *ppos)
{
    int *valp = (int *)ctl->data;
    loff_t pos = *ppos;
    int val;
    int ret = parse_local(ctl, write, buffer, lenp, ppos, &val);
    // Text that is no number fails the write rather than reading as a
    // success that changed nothing.
    if (!write || ret)
        return ret;
    if (!rtnl_trylock())
        return restart_write(ppos, pos);
    // valp still holds the old value at this point, as the parser wrote to val; the comparison of
    // old and new inside depends on that.
    addrconf_disable_ipv6(ctl, valp, val);
    rtnl_unlock();
    return 0;
}

extern "C" int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                         size_t *lenp, loff_t *ppos)
{
    int *valp = (int *)ctl->data;
    // Unlike the other two handlers, this one lets the parser write straight into the setting, so
    // the old value is kept for comparison and for undoing.
    int old = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    // Reads, failed writes and writes of the same number end here without a notification. The
    // comparison is of numbers, so going from 1 to 2 is a change.
    if (!write || ret || *valp == old)
        return ret;
    // The old value must be restored before the restart. Otherwise the repeated write would find
    // its number already stored, take it for no change and return without notifying.
    if (!rtnl_trylock()) {
        *valp = old;
        return restart_write(ppos, pos);
    }
    struct net *net = conf_net(ctl);
    int ifindex;
    struct ipv6_devconf *cnf;
    // No interface needs work for this setting; the branches only choose the index and the block
    // that the notification reports.
    if (valp == &net->ipv6.devconf_dflt->proxy_ndp) {
        ifindex = NETCONFA_IFINDEX_DEFAULT;
        cnf = net->ipv6.devconf_dflt;
    } else if (valp == &net->ipv6.devconf_all->proxy_ndp) {
        ifindex = NETCONFA_IFINDEX_ALL;
        cnf = net->ipv6.devconf_all;
    } else {
        struct inet6_dev *idev = conf_idev(ctl);
        ifindex = idev->dev->ifindex;
        cnf = &idev->cnf;
    }
    inet6_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, ifindex, cnf);
    rtnl_unlock();
    return 0;
}

// ---- The directories ---------------------------------------------------------------------

namespace {

// One registered directory. It is allocated per block, kept in the block's sysctl pointer and
// freed by __addrconf_sysctl_unregister.
struct addrconf_sysctl_table {
    struct ctl_table_header *sysctl_header;
    // The extra entry stays empty and ends the table for the sysctl code.
    struct ctl_table addrconf_vars[DEVCONF_MAX + 1];
};

// data points into the template ipv6_devconf and serves as an offset carrier: registration
// replaces it with the same member of the real block, and fills extra1 and extra2.
#define ADDRCONF_ENTRY(member, name, mval, proc)                                             \
    { .procname = name, .data = &ipv6_devconf.member, .maxlen = sizeof(int), .mode = mval, \
      .child = nullptr, .proc_handler = proc, .poll = nullptr, .extra1 = nullptr,           \
      .extra2 = nullptr }
#define ADDRCONF_INT(member, name) ADDRCONF_ENTRY(member, name, 0644, proc_dointvec)

} // namespace

extern "C" {

// Never registered itself, only copied. File names can differ from the members, as with mtu6 shown
// as "mtu". The handler has to fit the unit of the member: proc_dointvec_jiffies converts seconds,
// proc_dointvec_ms_jiffies milliseconds. mc_forwarding is read-only with mode 0444.
extern const struct addrconf_sysctl_table addrconf_sysctl = {
    .sysctl_header = nullptr,
    .addrconf_vars = {
        ADDRCONF_ENTRY(forwarding, "forwarding", 0644, addrconf_sysctl_forward),
        ADDRCONF_INT(hop_limit, "hop_limit"),
        ADDRCONF_INT(mtu6, "mtu"),
        ADDRCONF_INT(accept_ra, "accept_ra"),
        ADDRCONF_INT(accept_redirects, "accept_redirects"),
        ADDRCONF_INT(autoconf, "autoconf"),
        ADDRCONF_INT(dad_transmits, "dad_transmits"),
        ADDRCONF_INT(rtr_solicits, "router_solicitations"),
        ADDRCONF_ENTRY(rtr_solicit_interval, "router_solicitation_interval", 0644,
                       proc_dointvec_jiffies),
        ADDRCONF_ENTRY(rtr_solicit_delay, "router_solicitation_delay", 0644,
                       proc_dointvec_jiffies),
        ADDRCONF_INT(force_mld_version, "force_mld_version"),
        ADDRCONF_ENTRY(mldv1_unsolicited_report_interval, "mldv1_unsolicited_report_interval",
                       0644, proc_dointvec_ms_jiffies),
        ADDRCONF_ENTRY(mldv2_unsolicited_report_interval, "mldv2_unsolicited_report_interval",
                       0644, proc_dointvec_ms_jiffies),
        ADDRCONF_INT(use_tempaddr, "use_tempaddr"),
        ADDRCONF_INT(temp_valid_lft, "temp_valid_lft"),
        ADDRCONF_INT(temp_prefered_lft, "temp_prefered_lft"),
        ADDRCONF_INT(regen_max_retry, "regen_max_retry"),
        ADDRCONF_INT(max_desync_factor, "max_desync_factor"),
        ADDRCONF_INT(max_addresses, "max_addresses"),
        ADDRCONF_INT(accept_ra_defrtr, "accept_ra_defrtr"),
        ADDRCONF_INT(accept_ra_pinfo, "accept_ra_pinfo"),
        ADDRCONF_INT(accept_ra_rtr_pref, "accept_ra_rtr_pref"),
        ADDRCONF_ENTRY(rtr_probe_interval, "router_probe_interval", 0644, proc_dointvec_jiffies),
        ADDRCONF_INT(accept_ra_rt_info_max_plen, "accept_ra_rt_info_max_plen"),
        ADDRCONF_ENTRY(proxy_ndp, "proxy_ndp", 0644, addrconf_sysctl_proxy_ndp),
        ADDRCONF_INT(accept_source_route, "accept_source_route"),
        ADDRCONF_INT(optimistic_dad, "optimistic_dad"),
        ADDRCONF_ENTRY(mc_forwarding, "mc_forwarding", 0444, proc_dointvec),
        ADDRCONF_ENTRY(disable_ipv6, "disable_ipv6", 0644, addrconf_sysctl_disable),
        ADDRCONF_INT(accept_dad, "accept_dad"),
        ADDRCONF_INT(force_tllao, "force_tllao"),
        ADDRCONF_INT(ndisc_notify, "ndisc_notify"),
        ADDRCONF_INT(suppress_frag_ndisc, "suppress_frag_ndisc"),
        {},
    },
};

} // extern "C"

namespace {
static_assert(sizeof(addrconf_sysctl.addrconf_vars) / sizeof(struct ctl_table) == DEVCONF_MAX + 1);

} // namespace

// Creates the directory dev_name for the block p. idev is null for the two shared blocks. On
// failure nothing stays allocated and p->sysctl is untouched. The block must outlive the
// registration, since the files read and write it directly.
extern "C" int __addrconf_sysctl_register(struct net *net, const char *dev_name,
                                          struct inet6_dev *idev, struct ipv6_devconf *p)
{
    auto *t = (struct addrconf_sysctl_table *)kmemdup(&addrconf_sysctl, sizeof(addrconf_sysctl),
                                                      GFP_KERNEL);
    if (!t)
        return -ENOBUFS;
    // Stops before the last entry, whose empty contents mark the end of the table.
    for (int i = 0; i < DEVCONF_MAX; i++) {
        // The distance of a member from the start of the template is added to the new block: a
        // member 8 bytes into ipv6_devconf becomes the one 8 bytes into p. This holds because both
        // have the same type.
        t->addrconf_vars[i].data =
            (char *)p + ((char *)t->addrconf_vars[i].data - (char *)&ipv6_devconf);
        t->addrconf_vars[i].extra1 = idev;
        t->addrconf_vars[i].extra2 = net;
    }
    // The string with its terminator takes 15 bytes and IFNAMSIZ adds 16, giving 31. The longest
    // device name has 15 characters, so the path needs at most 14 + 15 + 1 = 30.
    char path[sizeof("net/ipv6/conf/") + IFNAMSIZ];
    static_assert(sizeof(path) == 31);
    snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name);
    t->sysctl_header = register_net_sysctl(net, path, t->addrconf_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    // Set last, so a block has a non-null pointer exactly when its files exist.
    p->sysctl = t;
    return 0;
}

extern "C" void __addrconf_sysctl_unregister(struct ipv6_devconf *p)
{
    auto *t = (struct addrconf_sysctl_table *)p->sysctl;
    if (!t)
        return;
    // Cleared first, which makes a second call return early.
    p->sysctl = nullptr;
    // Waits for handlers still running on these entries; the table is freed only after that, as
    // they read it.
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}

extern "C" int addrconf_sysctl_register(struct inet6_dev *idev)
{
    // An interface has two sets of files, those of its neighbour parameters and its settings. If
    // the second registration fails, the first is taken back, so the caller gets both or none.
    int err = neigh_sysctl_register(idev->dev, idev->nd_parms, &ndisc_ifinfo_sysctl_change);
    if (err)
        return err;
    err = __addrconf_sysctl_register(dev_net(idev->dev), idev->dev->name, idev, &idev->cnf);
    if (err)
        neigh_sysctl_unregister(idev->nd_parms);
    return err;
}

// Undoes the registrations in reverse order.
extern "C" void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
    __addrconf_sysctl_unregister(&idev->cnf);
    neigh_sysctl_unregister(idev->nd_parms);
}

// ---- Per namespace ----------------------------------------------------------------------

namespace {

extern "C" {
static int addrconf_init_net(struct net *net)
{
    int err = -ENOMEM;
    // Every namespace works on copies: the templates never change.
    auto *all = (struct ipv6_devconf *)kmemdup(&ipv6_devconf, sizeof(ipv6_devconf), GFP_KERNEL);
    auto *dflt = (struct ipv6_devconf *)kmemdup(&ipv6_devconf_dflt, sizeof(ipv6_devconf_dflt),
                                                GFP_KERNEL);
    // One test covers both copies: kfree ignores null, so the shared exit can free whichever one
    // was obtained.
    if (!all || !dflt)
        goto err_alloc;
    all->sysctl = dflt->sysctl = nullptr;
    // The start-up defaults go into the default block alone, so they reach interfaces through the
    // copy made when one is created, not through "all".
    dflt->autoconf = ipv6_defaults.autoconf;
    dflt->disable_ipv6 = ipv6_defaults.disable_ipv6;
    // Both pointers are set before any file appears, because a write may come at once and the
    // handlers compare against them to recognize the block.
    net->ipv6.devconf_all = all;
    net->ipv6.devconf_dflt = dflt;
    err = __addrconf_sysctl_register(net, "all", nullptr, all);
    if (err < 0)
        goto err_reg_all;
    err = __addrconf_sysctl_register(net, "default", nullptr, dflt);
    if (err < 0)
        goto err_reg_dflt;
    return 0;

// The labels fall through: a failure on "default" also removes the files of "all", then clears the
// pointers and frees both blocks.
err_reg_dflt:
    __addrconf_sysctl_unregister(all);
err_reg_all:
    net->ipv6.devconf_all = nullptr;
    net->ipv6.devconf_dflt = nullptr;
err_alloc:
    kfree(dflt);
    kfree(all);
    return err;
}

static void addrconf_exit_net(struct net *net)
{
    // The files go before the blocks, since their entries point into that memory.
    __addrconf_sysctl_unregister(net->ipv6.devconf_dflt);
    __addrconf_sysctl_unregister(net->ipv6.devconf_all);
    kfree(net->ipv6.devconf_dflt);
    kfree(net->ipv6.devconf_all);
    net->ipv6.devconf_dflt = nullptr;
    net->ipv6.devconf_all = nullptr;
}
}

} // namespace

extern "C" {

// Registering this runs the init function for the namespaces that exist and for later ones as they
// are created.
struct pernet_operations addrconf_ops = {
    .list = {},
    .init = addrconf_init_net,
    .exit = addrconf_exit_net,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // extern "C"

// ---- /proc/net/if_inet6 ---------------------------------------------------------------------

namespace {

struct if6_iter_state {
    // Must stay the first member: the seq_file network helpers treat the private area as a
    // seq_net_private.
    struct seq_net_private p;
    int bucket;
    int offset;                 // entries of this namespace already passed in the bucket
};

// The first address of the namespace at or after (bucket, offset); under RCU.
struct inet6_ifaddr *if6_get_from(struct seq_file *seq, int bucket, int offset)
{
    auto *state = (struct if6_iter_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    for (; bucket < (int)IN6_ADDR_HSIZE; bucket++, offset = 0) {
        // Counts entries of this namespace only, to match the meaning of offset. The hash is
        // shared, so entries of other namespaces are passed over without being counted.
        int n = 0;
        struct inet6_ifaddr *ifa;
        hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[bucket], addr_lst) {
            if (!net_eq(dev_net(ifa->idev->dev), net))
                continue;
            // With offset 2 the entries numbered 0 and 1 are skipped, the third is returned and
            // the stored offset becomes 3, so the next call goes on right behind it. In a later
            // bucket the offset starts again from 0.
            if (n++ < offset)
                continue;
            state->bucket = bucket;
            state->offset = n;
            return ifa;
        }
    }
    return nullptr;
}

// Walks from the first bucket on every call, taking *pos steps: position 0 is the first address,
// as there is no heading line. Addresses that come or go between two reads can therefore shift
// what a position means.
void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
    // Taken even if no address is found, because seq_file calls stop after start in either case,
    // and stop releases it.
    rcu_read_lock_bh();
    struct inet6_ifaddr *ifa = if6_get_from(seq, 0, 0);
    for (loff_t i = 0; ifa && i < *pos; i++) {
        auto *state = (struct if6_iter_state *)seq->private_;
        ifa = if6_get_from(seq, state->bucket, state->offset);
    }
    return ifa;
}

// The current element is not needed, since the state already says how far the walk has come. The
// position moves on even at the end of the list.
void *if6_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    auto *state = (struct if6_iter_state *)seq->private_;
    ++*pos;
    return if6_get_from(seq, state->bucket, state->offset);
}

void if6_seq_stop(struct seq_file *, void *)
{
    rcu_read_unlock_bh();
}

int if6_seq_show(struct seq_file *seq, void *v)
{
    auto *ifp = (struct inet6_ifaddr *)v;
    // The address prints as 32 hex digits without colons and the numbers are hex too, so a prefix
    // length of 64 shows as 40. Two digits are a minimum; a larger flag value takes more.
    seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex,
               ifp->prefix_len, ifp->scope, ifp->flags, ifp->idev->dev->name);
    return 0;
}

const struct seq_operations if6_seq_ops = {
    .start = if6_seq_start,
    .stop = if6_seq_stop,
    .next = if6_seq_next,
    .show = if6_seq_show,
};

int if6_seq_open(struct inode *inode, struct file *file)
{
    // Allocates the iterator state and ties the file to its namespace. seq_release_net is the
    // counterpart that undoes both, so the two must be used together.
    return seq_open_net(inode, file, &if6_seq_ops, sizeof(struct if6_iter_state));
}

const struct file_operations if6_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = if6_seq_open,
    .release = seq_release_net,
};

extern "C" {
static int if6_proc_net_init(struct net *net)
{
    if (!proc_create("if_inet6", 0444, net->proc_net, &if6_fops))
        return -ENOMEM;
    return 0;
}

static void if6_proc_net_exit(struct net *net)
{
    remove_proc_entry("if_inet6", net->proc_net);
}
}

} // namespace

extern "C" {

struct pernet_operations if6_proc_net_ops = {
    .list = {},
    .init = if6_proc_net_init,
    .exit = if6_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

} // extern "C"

extern "C" int if6_proc_init(void)
{
    return register_pernet_subsys(&if6_proc_net_ops);
}

extern "C" void if6_proc_exit(void)
{
    unregister_pernet_subsys(&if6_proc_net_ops);
}

// ---- Start-up ---------------------------------------------------------------------------------

extern "C" {

// Passed events by the device layer while registered. dev_disable_change calls the same function
// directly and gives null for this block.
struct notifier_block ipv6_dev_notf = {
    .notifier_call = addrconf_notify,
    .next = nullptr,
    .priority = 0,
};

} // extern "C"

extern "C" int addrconf_init(void)
{
    // Address labels come first and are cleaned up last on failure, as the other steps are undone
    // before them.
    int err = ipv6_addr_label_init();
    if (err < 0) {
        pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", __func__, err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_ops);
    if (err < 0)
        goto out_addrlabel;
    // Created before the loopback device and the notifier, since setting up an interface may queue
    // work on it.
    addrconf_wq = create_workqueue("ipv6_addrconf");
    if (!addrconf_wq) {
        err = -ENOMEM;
        goto out_nowq;
    }
    // The buckets must be ready before any interface is set up, because adding an address links it
    // into them.
    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++)
        INIT_HLIST_HEAD(&inet6_addr_lst[i]);
    rtnl_lock();
    // Loopback gets its IPv6 state by hand before the notifier is registered, since registration
    // replays events for existing devices and loopback should be ready by then. State that already
    // exists is kept.
    if (!__in6_dev_get(init_net.loopback_dev) && !ipv6_add_dev(init_net.loopback_dev)) {
        rtnl_unlock();
        err = -ENOMEM;
        goto out_loopback;
    }
    rtnl_unlock();
    register_netdevice_notifier(&ipv6_dev_notf);
    addrconf_verify();
    err = addrconf_netlink_init();
    if (err < 0)
        goto out_netlink;
    // Has no result to check and comes last, so no failure path has to unregister these message
    // types.
    ipv6_addr_label_rtnl_register();
    return 0;

out_netlink:
    unregister_netdevice_notifier(&ipv6_dev_notf);
    // Stopped before the workqueue it may use is destroyed; the later labels then undo the earlier
    // steps in reverse.
    addrconf_verify_stop();
out_loopback:
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
out_nowq:
    unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
    ipv6_addr_label_cleanup();
    return err;
}

extern "C" void addrconf_cleanup(void)
{
    // Goes first, so that no device event can create IPv6 state again while the interfaces are
    // being taken down.
    unregister_netdevice_notifier(&ipv6_dev_notf);
    rtnl_lock();
    addrconf_netlink_exit();
    struct net_device *dev;
    for_each_netdev(&init_net, dev) {
        // The 1 asks for full removal, in contrast to the 0 used for disable_ipv6.
        if (__in6_dev_get(dev))
            addrconf_ifdown(dev, 1);
    }
    // With the interfaces down no address should remain. An entry found here points to a leaked
    // address or one of another namespace, and is only warned about.
    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++)
        WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
    rtnl_unlock();
    static const int label_types[] = { RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL };
    for (int type : label_types)
        rtnl_unregister(PF_INET6, type);
    // Follows the interface teardown, which may still read the namespace's blocks.
    unregister_pernet_subsys(&addrconf_ops);
    ipv6_addr_label_cleanup();
    // The periodic check must be stopped before its workqueue disappears on the next line.
    addrconf_verify_stop();
    destroy_workqueue(addrconf_wq);
    addrconf_wq = nullptr;
}

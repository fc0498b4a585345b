// IPv6 multicast memberships: sockets' groups with their source filters,
// and per interface one record per group that merges every user's filter
// into one mode and one source list. Reports of the merged state belong to
// listener discovery, which the change events here wake.
#include <tovra/mcast6.h>
#include <tovra/mld.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>

// Keeps a list of memberships per socket and, per interface, records that count how many users
// include or exclude a source. A join runs from ipv6_sock_mc_join to ipv6_dev_mc_inc, which
// creates or shares a record; mc_socklist_release undoes it, filter first and user count second.
// ip6_mc_source and ip6_mc_msfilter change a socket's list and move the same counts in the record
// through ip6_mc_add_src and ip6_mc_del_src. On arrival ipv6_chk_mcast_addr judges for the
// interface and inet6_mc_check for one socket. Where locks nest, the interface's comes before a
// membership's sflock, and mca_lock is innermost.
pause_point_of<struct ifmcaddr6 *> mc_inc_unlocked_pause;

extern "C" {

// Serialises changes of every socket's membership list; readers use RCU.
DEFINE_SPINLOCK(ipv6_sk_mc_lock);

constexpr int MLD_QRV_DEFAULT = 2;

// ff02::1.
static bool is_ll_all_nodes(const struct in6_addr *a)
{
    return a->s6_addr32[0] == htonl(0xff020000) && !a->s6_addr32[1] && !a->s6_addr32[2] &&
           a->s6_addr32[3] == htonl(1);
}

// ff02::2 and ff02::1.
static const struct in6_addr ll_all_routers = {
    { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } } };
static const struct in6_addr ll_all_nodes = {
    { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };

// mca_lock held: whether the merged filter lets psf's traffic through.
static bool sf_forwarded(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf)
{
    // In exclude mode a source is blocked when all the excluding users list it and nobody includes
    // it. With two excluding users, a source listed by one passes and one listed by both is
    // blocked, unless some user includes it.
    if (pmc->mca_sfmode == MCAST_EXCLUDE)
        return !(psf->sf_count[MCAST_EXCLUDE] == pmc->mca_sfcount[MCAST_EXCLUDE] &&
                 !psf->sf_count[MCAST_INCLUDE]);
    // In include mode a single user who asks for the source is enough.
    return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Takes the snapshot that sf_setstate and ip6_mc_del1_src compare with. It must run before the
// first count changes, under the same hold of mca_lock as the change itself.
static void sf_markstate(struct ifmcaddr6 *pmc)
{
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
        psf->sf_oldin = sf_forwarded(pmc, psf);
}

// mca_lock held: the sources whose forwarding changed since sf_markstate,
// with their delete records; how many changed.
static int sf_setstate(struct ifmcaddr6 *pmc)
{
    // mc_qrv is the interface's robustness count: how many reports repeat a change, so that a lost
    // one does no harm.
    int qrv = pmc->idev->mc_qrv, rv = 0;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        bool now = sf_forwarded(pmc, psf);
        if (now && !psf->sf_oldin) {
            // No longer deleted.
            for (struct ip6_sf_list **pp = &pmc->mca_tomb; *pp; pp = &(*pp)->sf_next) {
                if (ipv6_addr_equal(&(*pp)->sf_addr, &psf->sf_addr)) {
                    struct ip6_sf_list *d = *pp;
                    *pp = d->sf_next;
                    kfree(d);
                    break;
                }
            }
            psf->sf_crcount = (unsigned char)qrv;
            rv++;
        } else if (!now && psf->sf_oldin) {
            // The live entry has nothing more to announce; the delete record found or made below
            // carries the change instead.
            psf->sf_crcount = 0;
            // A delete record already waiting for this address is used again with a full count, so
            // an address is not entered twice from here.
            struct ip6_sf_list *d = pmc->mca_tomb;
            while (d && !ipv6_addr_equal(&d->sf_addr, &psf->sf_addr))
                d = d->sf_next;
            if (!d) {
                // mca_lock is held, so the allocation must not sleep.
                d = (struct ip6_sf_list *)kmalloc(sizeof(*d), GFP_ATOMIC);
                // Without memory this change goes uncounted and no record is made; the filter
                // counts themselves are not affected.
                if (!d)
                    continue;
                *d = *psf;
                // The copy took over the link into the live source list, so it has to be replaced
                // before the record joins mca_tomb.
                d->sf_next = pmc->mca_tomb;
                pmc->mca_tomb = d;
            }
            d->sf_crcount = (unsigned char)qrv;
            rv++;
        }
    }
    return rv;
}

// idev->lock held.
static struct ifmcaddr6 *find_record_locked(struct inet6_dev *idev, const struct in6_addr *addr)
{
    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
        if (ipv6_addr_equal(&pmc->mca_addr, addr))
            return pmc;
    return nullptr;
}

// Adds one user's count for a source, appending an entry at the tail when the address is new. Runs
// under mca_lock; a failure leaves the list as it was.
static int ip6_mc_add1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
    struct ip6_sf_list *psf, *last = nullptr;
    for (psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
            break;
        last = psf;
    }
    if (!psf) {
        // Zeroed, so both counts start at 0 and the link is null, as the tail needs.
        psf = (struct ip6_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC);
        if (!psf)
            return -ENOBUFS;
        psf->sf_addr = *psfsrc;
        if (last)
            last->sf_next = psf;
        else
            pmc->mca_sources = psf;
    }
    // Users share the entry: two sockets that include the same source bring the count to 2, and
    // each later removes one through ip6_mc_del1_src.
    psf->sf_count[sfmode]++;
    return 0;
}

// -ESRCH, 0, or 1 when the source went to the delete records.
static int ip6_mc_del1_src(struct ifmcaddr6 *pmc, int sfmode, const struct in6_addr *psfsrc)
{
    struct ip6_sf_list *psf, *last = nullptr;
    for (psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
            break;
        last = psf;
    }
    // Also catches a source that is known but not counted in this mode, so the count cannot drop
    // below zero.
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    psf->sf_count[sfmode]--;
    // The entry stays as long as anyone counts on it in either mode.
    if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
        return 0;
    struct inet6_dev *idev = pmc->idev;
    if (last)
        last->sf_next = psf->sf_next;
    else
        pmc->mca_sources = psf->sf_next;
    // A delete record is kept just for a source that was let through at the snapshot, in a group
    // that is reported, and not in version 1 mode, whose reports carry no sources.
    if (psf->sf_oldin && !(pmc->mca_flags & MAF_NOREPORT) && !mld_in_v1_mode(idev)) {
        psf->sf_crcount = idev->mc_qrv;
        // The entry itself moves to the delete records, so it is not freed on this path.
        psf->sf_next = pmc->mca_tomb;
        pmc->mca_tomb = psf;
        return 1;
    }
    kfree(psf);
    return 0;
}

// mca_lock held: the merged mode changed; every source reports it anew.
static void mode_changed(struct ifmcaddr6 *pmc)
{
    struct inet6_dev *idev = pmc->idev;
    // The group as a whole is announced again, mc_qrv times, with its new mode. The loop below
    // clears the counters of single sources, as their changes are covered by that.
    pmc->mca_crcount = idev->mc_qrv;
    idev->mc_ifc_count = pmc->mca_crcount;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    mld_ifc_event(idev);
}

// Frees a whole list and accepts null. The link is read before its entry is freed.
void ip6_mc_free_sources(struct ip6_sf_list *psf)
{
    while (psf) {
        struct ip6_sf_list *next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

// The interface of a membership: by index, or by the route to the group;
// returned with its lock read-held (bottom halves off), or null. Under RCU.
static struct inet6_dev *ip6_mc_find_dev_rcu(struct net *net, const struct in6_addr *group,
                                             int ifindex)
{
    struct net_device *dev = nullptr;
    if (ifindex) {
        dev = dev_get_by_index_rcu(net, ifindex);
    } else {
        struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);
        if (rt) {
            dev = rt->dst.dev;
            // The route served to find the device. RCU, which the caller holds, keeps the device
            // in place once the route's reference is gone.
            dst_release(&rt->dst);
        }
    }
    if (!dev)
        return nullptr;
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return nullptr;
    // No reference is taken on idev: the caller stays under RCU and must end with read_unlock_bh
    // on this lock.
    read_lock_bh(&idev->lock);
    // Tested under the lock, so an interface already marked as going away is not used for new
    // changes.
    if (idev->dead) {
        read_unlock_bh(&idev->lock);
        return nullptr;
    }
    return idev;
}

// Readers such as inet6_mc_check may still stand on an unlinked membership, so its memory is freed
// here, after the grace period.
static void mc_socklist_free_rcu(struct rcu_head *h)
{
    kfree(container_of(h, struct ipv6_mc_socklist, rcu));
}

// Takes the membership's contribution off the interface (none: the
// interface is gone) and frees its source list.
static int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
    int err = 0;
    // Detached under the lock that readers of the filter take; the
    // interface's lock comes first when both are held.
    write_lock_bh(&iml->sflock);
    struct ip6_sf_socklist *psl = iml->sflist;
    iml->sflist = nullptr;
    write_unlock_bh(&iml->sflock);
    // Even without a source list the call is needed: with delta 0 it takes back the membership's
    // own count for its mode.
    if (idev)
        err = ip6_mc_del_src(idev, &iml->addr, (int)iml->sfmode, psl ? (int)psl->sl_count : 0,
                             psl ? psl->sl_addr : nullptr, 0);
    if (psl)
        sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
    return err;
}

// The socket's membership of group on ifindex (any interface for 0). Under
// RCU or ipv6_sk_mc_lock.
static struct ipv6_mc_socklist *find_membership(struct ipv6_pinfo *np, const struct in6_addr *group,
                                         int ifindex)
{
    // With ifindex 0 the first entry for the group wins, which is the latest joined, because joins
    // are put at the head.
    for (struct ipv6_mc_socklist *m = rcu_dereference_raw(np->ipv6_mc_list); m;
         m = rcu_dereference_raw(m->next))
        if (ipv6_addr_equal(&m->addr, group) && (!ifindex || m->ifindex == ifindex))
            return m;
    return nullptr;
}

// The membership of a request with its interface's lock read-held, or an
// error; *idevp set on success. Without an index the interface is the
// route's, and the membership must be the one on it: another interface's
// would move the counts of a record it never joined.
static int lookup_membership(struct sock *sk, const struct in6_addr *group, int ifindex,
                      struct inet6_dev **idevp, struct ipv6_mc_socklist **pmcp)
{
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(sock_net(sk), group, ifindex);
    if (!idev)
        return -ENODEV;
    struct ipv6_mc_socklist *pmc = find_membership(inet6_sk(sk), group, idev->dev->ifindex);
    if (!pmc) {
        // The lock came from ip6_mc_find_dev_rcu and stays held on success, so the failing path
        // has to release it itself.
        read_unlock_bh(&idev->lock);
        return -EINVAL;
    }
    *idevp = idev;
    *pmcp = pmc;
    return 0;
}

const struct in6_addr *sockaddr_in6_addr(const struct __kernel_sockaddr_storage *ss)
{
    return &((const struct sockaddr_in6 *)ss)->sin6_addr;
}



// ---- Interface records ----

void ma_put(struct ifmcaddr6 *mc)
{
    // The last reference frees both source lists, then gives back the interface reference that
    // ipv6_dev_mc_inc handed over, then the record. mc->idev must be read before the record goes.
    if (!atomic_dec_and_test(&mc->mca_refcnt))
        return;
    // Sources no report took away go with the record.
    ip6_mc_free_sources(mc->mca_tomb);
    ip6_mc_free_sources(mc->mca_sources);
    in6_dev_put(mc->idev);
    kfree(mc);
}

// Drops both source lists and puts the filter back to the state ipv6_dev_mc_inc gives a new
// record: exclude mode, one user, no sources. The guard holds mca_lock until the method returns.
void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
    spin_guard_bh g(&pmc->mca_lock);
    ip6_mc_free_sources(pmc->mca_tomb);
    pmc->mca_tomb = nullptr;
    ip6_mc_free_sources(pmc->mca_sources);
    pmc->mca_sources = nullptr;
    pmc->mca_sfmode = MCAST_EXCLUDE;
    pmc->mca_sfcount[MCAST_INCLUDE] = 0;
    pmc->mca_sfcount[MCAST_EXCLUDE] = 1;
}

// Adds one user's sources to the interface's record, all of them or none. With delta 0 a whole
// filter arrives and the user is counted in mca_sfcount too; with delta 1 a source joins a filter
// already counted. So sfcount 0 with delta 0 counts a user without sources.
int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta)
{
    if (!idev)
        return -ENODEV;
    read_lock_bh(&idev->lock);
    struct ifmcaddr6 *pmc = find_record_locked(idev, pmca);
    if (!pmc) {
        read_unlock_bh(&idev->lock);
        return -ESRCH;
    }
    spin_lock_bh(&pmc->mca_lock);
    // Before any count moves, so that sf_setstate below can tell what changed.
    sf_markstate(pmc);
    bool isexclude = pmc->mca_sfmode == MCAST_EXCLUDE;
    if (!delta)
        pmc->mca_sfcount[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        // i is the source that failed, so the ones before it are taken back: a failure at i = 3
        // undoes sources 0, 1 and 2, and the user count if it was raised.
        if (!delta)
            pmc->mca_sfcount[sfmode]--;
        for (int j = 0; j < i; j++)
            ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
    } else if (isexclude != (pmc->mca_sfcount[MCAST_EXCLUDE] != 0)) {
        // One excluding user puts the whole record in exclude mode; include mode holds when there
        // are none. This branch runs just when that answer differs from the old mode.
        if (pmc->mca_sfcount[MCAST_EXCLUDE])
            pmc->mca_sfmode = MCAST_EXCLUDE;
        else if (pmc->mca_sfcount[MCAST_INCLUDE])
            pmc->mca_sfmode = MCAST_INCLUDE;
        mode_changed(pmc);
    } else if (sf_setstate(pmc)) {
        // The mode stayed but single sources changed, so discovery is woken for those.
        mld_ifc_event(idev);
    }
    spin_unlock_bh(&pmc->mca_lock);
    read_unlock_bh(&idev->lock);
    return err;
}

// Takes back what ip6_mc_add_src counted, with the same meaning of delta. A source that is not
// found does not stop the loop: the rest are still removed, and the first error is returned.
int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta)
{
    if (!idev)
        return -ENODEV;
    read_lock_bh(&idev->lock);
    struct ifmcaddr6 *pmc = find_record_locked(idev, pmca);
    if (!pmc) {
        read_unlock_bh(&idev->lock);
        return -ESRCH;
    }
    spin_lock_bh(&pmc->mca_lock);
    sf_markstate(pmc);
    int err = 0;
    if (!delta) {
        // Refused before the decrement, or the count would wrap below zero. Both locks have to be
        // released on this early return.
        if (!pmc->mca_sfcount[sfmode]) {
            spin_unlock_bh(&pmc->mca_lock);
            read_unlock_bh(&idev->lock);
            return -EINVAL;
        }
        pmc->mca_sfcount[sfmode]--;
    }
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);
        // ip6_mc_del1_src returns 1 when it moved an entry to the delete records. sf_setstate
        // walks the live list and cannot see that entry, so the change is remembered here.
        changerec |= rv > 0;
        if (!err && rv < 0)
            err = rv;
    }
    // Exclude mode ends when its last user goes and including users remain: counts of 1 excluding
    // and 2 including become 0 and 2, and the mode flips. With no users of either kind the mode
    // stays as it is.
    if (pmc->mca_sfmode == MCAST_EXCLUDE && pmc->mca_sfcount[MCAST_EXCLUDE] == 0 &&
        pmc->mca_sfcount[MCAST_INCLUDE]) {
        pmc->mca_sfmode = MCAST_INCLUDE;
        mode_changed(pmc);
    } else if (sf_setstate(pmc) || changerec) {
        // In the condition above sf_setstate comes first so that it runs even if changerec is set;
        // it also sets the counters of the remaining sources.
        mld_ifc_event(idev);
    }
    spin_unlock_bh(&pmc->mca_lock);
    read_unlock_bh(&idev->lock);
    return err;
}

// Counts one more user of the group on dev and creates the record for the first. The new user
// counts as excluding nothing, so it wants all sources; a socket's own filter replaces that count
// later.
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
    // This reference passes to a newly made record; the other paths give it back.
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    write_lock_bh(&idev->lock);
    if (idev->dead) {
        write_unlock_bh(&idev->lock);
        in6_dev_put(idev);
        return -ENODEV;
    }
    if (struct ifmcaddr6 *mc = find_record_locked(idev, addr)) {
        // Raised under the write lock, so a matching decrement cannot take the record down to zero
        // users in between.
        mc->mca_users++;
        write_unlock_bh(&idev->lock);
        // The lock had to go because ip6_mc_add_src takes it again itself; the pause point sits in
        // that gap.
        mc_inc_unlocked_pause.reached(mc);
        // Unlocked, the record may go with its interface: looked up anew
        // by the caller's address, never through mc.
        ip6_mc_add_src(idev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
        in6_dev_put(idev);
        return 0;
    }
    // The write lock is held with bottom halves off, so the allocation must not sleep.
    auto *mc = (struct ifmcaddr6 *)kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC);
    if (!mc) {
        write_unlock_bh(&idev->lock);
        in6_dev_put(idev);
        return -ENOMEM;
    }
    setup_timer(&mc->mca_timer, igmp6_timer_handler, (unsigned long)mc);
    mc->mca_addr = *addr;
    mc->idev = idev;            // keeps the reference
    mc->mca_users = 1;
    // One reference is for the interface's list, the other for this method. The second keeps the
    // record alive through the calls after the unlock and is dropped by ma_put at the end.
    atomic_set(&mc->mca_refcnt, 2);
    spin_lock_init(&mc->mca_lock);
    mc->mca_cstamp = mc->mca_tstamp = jiffies;
    mc->mca_sfmode = MCAST_EXCLUDE;
    // Counts the first user directly, the same amount ip6_mc_add_src adds for later users.
    mc->mca_sfcount[MCAST_EXCLUDE] = 1;
    // Groups that never leave the node are not reported, such as scope 1, which is below
    // link-local scope 2. The all-nodes group is left out as well.
    if (is_ll_all_nodes(addr) || IPV6_ADDR_MC_SCOPE(addr) < IPV6_ADDR_SCOPE_LINKLOCAL)
        mc->mca_flags |= MAF_NOREPORT;
    mc->next = idev->mc_list;
    // The record is complete before it is linked, and readers of the list take idev->lock, which
    // is still write-held.
    idev->mc_list = mc;
    write_unlock_bh(&idev->lock);
    // A group joined again reports afresh rather than as left.
    mld_del_delrec(idev, mc);
    igmp6_group_added(mc);
    ma_put(mc);
    return 0;
}

// Takes one user off the group. The last one unlinks the record under the write lock, so nobody
// can find it any more, and the rest of the work is done unlocked. An unknown group gives -ENOENT.
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
    write_lock_bh(&idev->lock);
    for (struct ifmcaddr6 **map = &idev->mc_list; *map; map = &(*map)->next) {
        struct ifmcaddr6 *ma = *map;
        if (!ipv6_addr_equal(&ma->mca_addr, addr))
            continue;
        // Just the user count goes down here. The filter's counts are ip6_mc_del_src's part, which
        // mc_socklist_release does beforehand.
        if (--ma->mca_users == 0) {
            *map = ma->next;
            write_unlock_bh(&idev->lock);
            // Comes before the sources are cleared, so the record still has them when the group is
            // dropped.
            igmp6_group_dropped(ma);
            ip6_mc_clear_src(ma);
            // Gives up the list's reference; the memory lasts until any other holder is done.
            ma_put(ma);
            return 0;
        }
        write_unlock_bh(&idev->lock);
        return 0;
    }
    write_unlock_bh(&idev->lock);
    return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    int err = __ipv6_dev_mc_dec(idev, addr);
    in6_dev_put(idev);
    return err;
}

// Whether the interface should accept a packet sent to group from src_addr. A group without a
// record is refused; with no source, or the unspecified one, the record alone is enough.
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
                         const struct in6_addr *src_addr)
{
    bool rv = false;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        struct ifmcaddr6 *mc = find_record_locked(idev, group);
        if (mc) {
            if (!src_addr || ipv6_addr_any(src_addr)) {
                rv = true;
            } else {
                spin_lock_bh(&mc->mca_lock);
                struct ip6_sf_list *psf = mc->mca_sources;
                while (psf && !ipv6_addr_equal(&psf->sf_addr, src_addr))
                    psf = psf->sf_next;
                // A listed source passes if someone includes it or if not all excluding users list
                // it: excluded by 1 of 2 passes, by 2 of 2 does not. A source not listed passes as
                // soon as there is any excluding user.
                if (psf)
                    rv = psf->sf_count[MCAST_INCLUDE] ||
                         psf->sf_count[MCAST_EXCLUDE] != mc->mca_sfcount[MCAST_EXCLUDE];
                else
                    rv = mc->mca_sfcount[MCAST_EXCLUDE] != 0;
                spin_unlock_bh(&mc->mca_lock);
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return rv;
}

// ---- Interface life ----

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
    write_lock_bh(&idev->lock);
    spin_lock_init(&idev->mc_lock);
    idev->mc_tomb = nullptr;
    mld_init_dev(idev);
    write_unlock_bh(&idev->lock);
}

// Announces the groups on the list when the interface comes up. The delete record left from an
// earlier down is taken back first, so the group does not show as left and joined together.
void ipv6_mc_up(struct inet6_dev *idev)
{
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next) {
        mld_del_delrec(idev, i);
        igmp6_group_added(i);
    }
    read_unlock_bh(&idev->lock);
}

void ipv6_mc_remap(struct inet6_dev *idev)
{
    ipv6_mc_up(idev);
}

// Drops the groups from the wire side but leaves the records and their users on the list, so
// ipv6_mc_up can announce them again.
void ipv6_mc_unmap(struct inet6_dev *idev)
{
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
        igmp6_group_dropped(i);
    read_unlock_bh(&idev->lock);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
    // The leaves of the unmapping arm timers; stopping follows them. The
    // deleted records stay: those of groups still joined carry their
    // sources back on up (mld_del_delrec).
    ipv6_mc_unmap(idev);
    mld_stop_timers(idev);
}

// Final teardown. Sockets may still hold memberships on this interface; their own release later
// copes with finding no inet6_dev.
void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
    // Groups are dropped and timers stopped before the records start to go.
    ipv6_mc_down(idev);
    mld_clear_delrec(idev);
    // These memberships belong to the interface, not to a socket. They are given back with an
    // ordinary decrement, so the loop below finds them only if others still use them.
    __ipv6_dev_mc_dec(idev, &ll_all_nodes);
    if (idev->cnf.forwarding)
        __ipv6_dev_mc_dec(idev, &ll_all_routers);
    write_lock_bh(&idev->lock);
    // Removes the remaining records whatever their user count. The lock is let go in each round
    // for the calls that follow the unlinking, so the head is read anew each time.
    while (struct ifmcaddr6 *i = idev->mc_list) {
        idev->mc_list = i->next;
        write_unlock_bh(&idev->lock);
        igmp6_group_dropped(i);
        ip6_mc_clear_src(i);
        ma_put(i);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);
}

// ---- Sockets ----

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    rcu_read_lock();
    // With ifindex 0 a membership of the group on any interface counts as a duplicate: after a
    // join on interface 2, a join without an index gets -EADDRINUSE.
    bool dup = find_membership(np, addr, ifindex) != nullptr;
    rcu_read_unlock();
    if (dup)
        return -EADDRINUSE;
    // Allocated between the two RCU sections because GFP_KERNEL may sleep. The size is charged to
    // the socket, and mc_socklist_release takes it off again.
    auto *mc_lst = (struct ipv6_mc_socklist *)sock_kmalloc(sk, sizeof(struct ipv6_mc_socklist),
                                                             GFP_KERNEL);
    if (!mc_lst)
        return -ENOMEM;
    mc_lst->next = nullptr;
    mc_lst->addr = *addr;

    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (ifindex) {
        dev = dev_get_by_index_rcu(net, ifindex);
    } else {
        struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);
        if (rt) {
            dev = rt->dst.dev;
            dst_release(&rt->dst);
        }
    }
    if (!dev) {
        rcu_read_unlock();
        sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
        return -ENODEV;
    }
    // The real index is stored even when the caller gave 0, so later lookups can match on the
    // device found here.
    mc_lst->ifindex = dev->ifindex;
    // Exclude mode with no sources means receiving from everyone, and it matches the count
    // ipv6_dev_mc_inc adds to the record.
    mc_lst->sfmode = MCAST_EXCLUDE;
    rwlock_init(&mc_lst->sflock);
    mc_lst->sflist = nullptr;
    // Still inside the RCU section, which is what keeps dev in place, as no reference was taken on
    // it.
    int err = ipv6_dev_mc_inc(dev, addr);
    rcu_read_unlock();
    if (err) {
        // Never linked, so no reader can hold it and it is freed at once.
        sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
        return err;
    }
    spin_lock(&ipv6_sk_mc_lock);
    mc_lst->next = np->ipv6_mc_list;
    // Published once its fields and its link are set, so a reader that finds the entry sees it
    // whole.
    rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
    spin_unlock(&ipv6_sk_mc_lock);
    return 0;
}


// Unlinked already: leaves the interface and frees after a grace period.
static void mc_socklist_release(struct sock *sk, struct ipv6_mc_socklist *mc_lst)
{
    struct net *net = sock_net(sk);
    rcu_read_lock();
    // The interface may be gone by now. idev is then null, and the source list, the charge and the
    // membership are still released.
    struct net_device *dev = dev_get_by_index_rcu(net, mc_lst->ifindex);
    struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    // Must come before the user count drops: the last decrement removes the record, and
    // ip6_mc_del_src would no longer find it.
    ip6_mc_leave_src(sk, mc_lst, idev);
    if (idev)
        __ipv6_dev_mc_dec(idev, &mc_lst->addr);
    rcu_read_unlock();
    // The charge is taken off by hand because sock_kfree_s would free the memory at once, while
    // readers may still be on the entry.
    atomic_sub((int)sizeof(*mc_lst), &sk->sk_omem_alloc);
    call_rcu(&mc_lst->rcu, mc_socklist_free_rcu);
}


// Leaves a group. ifindex 0 matches the first membership of it, whatever its interface, and a
// group never joined gives -EADDRNOTAVAIL.
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;
    spin_lock(&ipv6_sk_mc_lock);
    // lnk is the link that points at the entry, so the head of the list needs no case of its own.
    for (struct ipv6_mc_socklist __rcu **lnk = &np->ipv6_mc_list; *lnk; lnk = &(*lnk)->next) {
        struct ipv6_mc_socklist *mc_lst = *lnk;
        if (ipv6_addr_equal(&mc_lst->addr, addr) && (!ifindex || mc_lst->ifindex == ifindex)) {
            *lnk = mc_lst->next;
            // Once unlinked, the entry belongs to this call alone, apart from RCU readers. The
            // spinlock is released before the interface's locks are taken.
            spin_unlock(&ipv6_sk_mc_lock);
            mc_socklist_release(sk, mc_lst);
            return 0;
        }
    }
    spin_unlock(&ipv6_sk_mc_lock);
    return -EADDRNOTAVAIL;
}

void ipv6_sock_mc_close(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np || !rcu_access_pointer(np->ipv6_mc_list))
        return;
    // Takes the head off and releases it with the spinlock free, then starts again, until the list
    // is empty.
    for (;;) {
        spin_lock(&ipv6_sk_mc_lock);
        struct ipv6_mc_socklist *mc_lst = np->ipv6_mc_list;
        if (!mc_lst) {
            spin_unlock(&ipv6_sk_mc_lock);
            return;
        }
        np->ipv6_mc_list = mc_lst->next;
        spin_unlock(&ipv6_sk_mc_lock);
        mc_socklist_release(sk, mc_lst);
    }
}

// Adds or removes one source in a membership's filter and keeps the interface's record in step.
// The group must already be joined; omode says which kind of list is meant. Removing the last
// included source leaves the group.
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
    const struct in6_addr *group = sockaddr_in6_addr(&pgsr->gsr_group);
    const struct in6_addr *source = sockaddr_in6_addr(&pgsr->gsr_source);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    int ifindex = (int)pgsr->gsr_interface;
    bool leavegroup = false;
    int err;
    rcu_read_lock();
    struct inet6_dev *idev;
    struct ipv6_mc_socklist *pmc;
    err = lookup_membership(sk, group, ifindex, &idev, &pmc);
    if (err) {
        rcu_read_unlock();
        return err;
    }
    // Once a membership has a source list its mode is fixed; a request for the other mode is
    // refused rather than mixed in.
    if (pmc->sflist) {
        if ((unsigned int)omode != pmc->sfmode) {
            err = -EINVAL;
            goto done;
        }
    } else if ((unsigned int)omode != pmc->sfmode) {
        // A mode change of a membership without sources.
        ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
        // The new mode was counted just above, before the old one is taken off here. In between
        // the record has one count too many instead of too few, so it does not pass through a
        // state without this user.
        ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = (unsigned int)omode;
    }

    // The plain form is enough, as bottom halves are already off from ip6_mc_find_dev_rcu.
    write_lock(&pmc->sflock);
    {
        struct ip6_sf_socklist *psl = pmc->sflist;
        unsigned int i = 0;
        if (!add) {
            if (!psl) {
                err = -EADDRNOTAVAIL;
                goto unlock;
            }
            for (i = 0; i < psl->sl_count; i++)
                if (ipv6_addr_equal(&psl->sl_addr[i], source))
                    break;
            if (i == psl->sl_count) {
                err = -EADDRNOTAVAIL;
                goto unlock;
            }
            // The last included source: the membership goes, this one
            // and not another interface's of the same group.
            if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
                // Leaving takes locks that are held here, so it is only noted and done after they
                // are released.
                leavegroup = true;
                ifindex = pmc->ifindex;
                goto unlock;
            }
            // delta 1: a single source goes while the socket stays counted as a user in this mode.
            ip6_mc_del_src(idev, group, omode, 1, source, 1);
            // Closes the gap and keeps the order: removing B from A, B, C leaves A, C.
            for (unsigned int j = i + 1; j < psl->sl_count; j++)
                psl->sl_addr[j - 1] = psl->sl_addr[j];
            psl->sl_count--;
            err = 0;
            goto unlock;
        }
        if (psl && psl->sl_count >= (unsigned int)sysctl_mld_max_msf) {
            err = -ENOBUFS;
            goto unlock;
        }
        if (!psl || psl->sl_count == psl->sl_max) {
            // A first list gets IP6_SFBLOCK slots, and a full one gets that many more than it had.
            // The allocation is atomic because locks are held.
            unsigned int count = IP6_SFBLOCK + (psl ? psl->sl_max : 0);
            auto *newpsl = (struct ip6_sf_socklist *)sock_kmalloc(sk, (int)IP6_SFLSIZE(count),
                                                                  GFP_ATOMIC);
            if (!newpsl) {
                err = -ENOBUFS;
                goto unlock;
            }
            newpsl->sl_max = count;
            newpsl->sl_count = psl ? psl->sl_count : 0;
            for (unsigned int k = 0; k < newpsl->sl_count; k++)
                newpsl->sl_addr[k] = psl->sl_addr[k];
            if (psl)
                sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
            // The old list is already freed; readers wait on sflock, so they cannot see the stale
            // pointer before it is replaced here.
            pmc->sflist = psl = newpsl;
        }
        // A duplicate is refused because it would be counted twice in the interface's record.
        for (i = 0; i < psl->sl_count; i++) {
            if (ipv6_addr_equal(&psl->sl_addr[i], source)) {
                err = -EADDRNOTAVAIL;
                goto unlock;
            }
        }
        psl->sl_addr[psl->sl_count++] = *source;
        err = ip6_mc_add_src(idev, group, omode, 1, source, 1);
        // A source the interface did not count must not stay listed: its
        // later removal would take another socket's count.
        if (err)
            psl->sl_count--;
    }
unlock:
    // Releases in the reverse order of taking; the paths that failed before sflock was taken jump
    // to done instead.
    write_unlock(&pmc->sflock);
done:
    read_unlock_bh(&idev->lock);
    rcu_read_unlock();
    // Runs with the locks released, since the drop ends in __ipv6_dev_mc_dec, which write-locks
    // the same idev->lock.
    if (leavegroup)
        return ipv6_sock_mc_drop(sk, ifindex, group);
    return err;
}

// Replaces a membership's whole filter, mode and sources together. The new filter is counted in
// the interface's record before the old one is taken off, so a failure leaves the old filter in
// force.
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
    const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    // The caller's buffer holds gf_numsrc sources; no filter may hold more
    // than the limit of one added at a time.
    if (gsf->gf_numsrc > (u32)sysctl_mld_max_msf)
        return -ENOBUFS;
    int ifindex = (int)gsf->gf_interface;
    rcu_read_lock();
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(sock_net(sk), group, ifindex);
    if (!idev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    int err = 0;
    bool leavegroup = false;
    struct ipv6_mc_socklist *pmc;
    struct ip6_sf_socklist *newpsl = nullptr;
    // Including no source at all means receiving nothing, so the request is carried out as leaving
    // the group.
    if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
        leavegroup = true;
        goto done;
    }
    for (pmc = rcu_dereference(inet6_sk(sk)->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next))
        if (pmc->ifindex == ifindex && ipv6_addr_equal(&pmc->addr, group))
            break;
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    if (gsf->gf_numsrc) {
        newpsl = (struct ip6_sf_socklist *)sock_kmalloc(sk, (int)IP6_SFLSIZE(gsf->gf_numsrc),
                                                        GFP_ATOMIC);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        // The list is exactly full; a later single addition in ip6_mc_source makes it grow.
        newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
        for (unsigned int i = 0; i < newpsl->sl_count; i++)
            newpsl->sl_addr[i] = *sockaddr_in6_addr(&gsf->gf_slist[i]);
        err = ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, (int)newpsl->sl_count,
                             newpsl->sl_addr, 0);
        // ip6_mc_add_src has already taken back its own partial counts, so only the new list has
        // to be freed.
        if (err) {
            sock_kfree_s(sk, newpsl, (int)IP6_SFLSIZE(newpsl->sl_max));
            goto done;
        }
    } else {
        ip6_mc_add_src(idev, group, (int)gsf->gf_fmode, 0, nullptr, 0);
    }
    write_lock(&pmc->sflock);
    {
        struct ip6_sf_socklist *psl = pmc->sflist;
        if (psl) {
            // delta 0 removes the old sources together with this user's count for the old mode, to
            // match the count the new filter added.
            ip6_mc_del_src(idev, group, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
            sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
        } else {
            ip6_mc_del_src(idev, group, (int)pmc->sfmode, 0, nullptr, 0);
        }
        // List and mode change under one hold of sflock, so inet6_mc_check never judges new
        // sources by the old mode.
        pmc->sflist = newpsl;
        pmc->sfmode = gsf->gf_fmode;
    }
    write_unlock(&pmc->sflock);
    err = 0;
done:
    read_unlock_bh(&idev->lock);
    rcu_read_unlock();
    if (leavegroup)
        err = ipv6_sock_mc_drop(sk, ifindex, group);
    return err;
}

// Reports a membership's filter to the caller: mode, total count and as many sources as gf_numsrc
// on entry asked for. gsf is used for the request and for the answer.
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                  user_ptr<int> optlen)
{
    const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    int ifindex = (int)gsf->gf_interface;
    rcu_read_lock();
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(sock_net(sk), group, ifindex);
    if (!idev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    struct ipv6_mc_socklist *pmc;
    for (pmc = rcu_dereference(inet6_sk(sk)->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next))
        if (pmc->ifindex == ifindex && ipv6_addr_equal(&pmc->addr, group))
            break;
    if (!pmc) {
        read_unlock_bh(&idev->lock);
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    // The sources are copied out first: user copies do not run under the locks.
    read_lock(&pmc->sflock);
    gsf->gf_fmode = pmc->sfmode;
    struct ip6_sf_socklist *psl = pmc->sflist;
    unsigned int count = psl ? psl->sl_count : 0;
    // With 5 sources held and room for 2, two are copied, while gf_numsrc returns 5 so the caller
    // can tell that more exist.
    unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_numsrc = count;
    struct in6_addr *buf = nullptr;
    if (copycount) {
        // Spinning locks are held, so the allocation must not sleep. A failure is noticed after
        // they are released.
        buf = (struct in6_addr *)kmalloc(copycount * sizeof(struct in6_addr), GFP_ATOMIC);
        if (buf)
            memcpy(buf, psl->sl_addr, copycount * sizeof(struct in6_addr));
    }
    read_unlock(&pmc->sflock);
    read_unlock_bh(&idev->lock);
    rcu_read_unlock();
    if (copycount && !buf)
        return -ENOMEM;

    // The length covers the entries really copied, not the total count.
    int len = (int)GROUP_FILTER_SIZE(copycount);
    int err = 0;
    if (put_user(len, optlen) ||
        copy_to_user(user_ptr<char>(optval.addr()), gsf, offsetof(struct group_filter, gf_slist)))
        err = -EFAULT;
    // The stored list holds bare addresses. Each is placed in a zeroed socket address first, so
    // the unused bytes that reach the caller are zero.
    for (unsigned int i = 0; !err && i < copycount; i++) {
        struct __kernel_sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        auto *sin6 = (struct sockaddr_in6 *)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = buf[i];
        if (copy_to_user(user_ptr<char>(optval.addr() + offsetof(struct group_filter, gf_slist) +
                                        i * sizeof(ss)),
                         &ss, sizeof(ss)))
            err = -EFAULT;
    }
    // buf is null when there was nothing to copy, which kfree accepts.
    kfree(buf);
    return err;
}

// Decides for one socket whether a packet from src_addr to the group mc_addr passes its own
// filter. The list is walked under RCU, and the filter is read under the membership's sflock.
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr,
                    const struct in6_addr *src_addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    bool rv = true;
    rcu_read_lock();
    struct ipv6_mc_socklist *mc;
    for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->addr, mc_addr))
            break;
    // A socket with no membership of this group has no filter to apply, so nothing is held back
    // here.
    if (!mc) {
        rcu_read_unlock();
        return true;
    }
    read_lock(&mc->sflock);
    struct ip6_sf_socklist *psl = mc->sflist;
    // Without a list the mode decides alone: excluding nothing accepts all sources, including
    // nothing accepts none.
    if (!psl) {
        rv = mc->sfmode == MCAST_EXCLUDE;
    } else {
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
                break;
        // i reaches sl_count when the source is not in the list. Include mode refuses in that
        // case, and exclude mode refuses in the opposite one.
        if (mc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
            rv = false;
        if (mc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
            rv = false;
    }
    read_unlock(&mc->sflock);
    rcu_read_unlock();
    return rv;
}

} // extern "C"

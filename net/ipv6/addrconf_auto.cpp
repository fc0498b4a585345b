// Stateless autoconfiguration: prefix options of accepted router
// advertisements become prefix routes and addresses, temporary addresses
// with a random identifier follow each public one, and one periodic check
// deprecates, removes and regenerates addresses as their lifetimes run out.
#include <tovra/addrconf.h>
#include <tovra/addrconf_dad.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/workqueue.h>
#include <tovra/random.h>
#include <tovra/rculist.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/ipv6_route.h>
#include "addrconf_internal.h"

using namespace addrconf;

namespace {

// An advertisement never cuts an address's remaining valid lifetime below this.
constexpr u32 MIN_VALID_LFT = 2 * 3600;
// Without an earlier expiry the check still runs about every two minutes. The three fuzz values
// below are ticks: how early an expiry may be acted on, how late a rounded wake-up may be, and the
// smallest gap between runs.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

// Seconds before a temporary address's deprecation at which its successor is made.
u32 regen_advance(const struct inet6_dev *idev)
{
    // RETRANS_TIME is in ticks, so the product is divided by HZ to give seconds, rounded down:
    // with HZ 1000, 3 retries, 1 probe and 1000 ticks give 3, while 250 ticks give 0.
    return (u32)((unsigned long)idev->cnf.regen_max_retry * (unsigned long)idev->cnf.dad_transmits *
                 (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) / HZ);
}

// Whole seconds since stamp, rounded as the check rounds them.
unsigned long age_secs(unsigned long now, unsigned long stamp, unsigned long slack)
{
    // The slack is in ticks and is added before the division cuts the fraction off: at HZ 1000,
    // 2990 ticks count as 2 seconds with slack 0 but as 3 with slack 20.
    return (now - stamp + slack) / HZ;
}

} // namespace

extern "C" {

// A single work item serves all interfaces, because the check walks the global address hash and
// not one device's list.
DECLARE_DELAYED_WORK(addr_chk_work, addrconf_verify_work);

// Counts the whole list, temporary and link-local addresses included. The lock is released before
// the return, so the number is a snapshot that may be out of date when the caller compares it.
int ipv6_count_addresses(struct inet6_dev *idev)
{
    int cnt = 0;
    read_lock_bh(&idev->lock);
    struct list_head *p;
    list_for_each(p, &idev->addr_list)
        cnt++;
    read_unlock_bh(&idev->lock);
    return cnt;
}

// The identifier of a usable link-local address; interface lock held.
int ipv6_inherit_eui64(u8 *eui, struct inet6_dev *idev)
{
    int err = -1;
    struct inet6_ifaddr *ifp;
    // The walk goes backwards and stops at the first wider scope, which relies on the list being
    // kept with wider scopes towards its head. If nothing matches, eui is left untouched and -1
    // returned.
    list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
        if (ifp->scope > ADDR6_LINKLOCAL)
            break;
        if (ifp->scope == ADDR6_LINKLOCAL && !(ifp->flags & IFA6F_TENTATIVE)) {
            memcpy(eui, ifp->addr.s6_addr + 8, 8);
            err = 0;
            break;
        }
    }
    return err;
}

} // extern "C"

namespace {

// True for identifiers that must not be used for a host. The all-zero one at the end is included
// because prefix plus zeros is the subnet-router anycast address.
bool rndid_reserved(const u8 *id)
{
    static constexpr u8 zero[8] = {};
    // Reserved subnet anycast identifiers.
    if (id[0] == 0xfd && id[1] == 0xff && id[2] == 0xff && id[3] == 0xff && id[4] == 0xff &&
        id[5] == 0xff && id[6] == 0xff && (id[7] & 0x80))
        return true;
    // The tunnelling identifier of embedded IPv4 addresses.
    if (id[0] == 0 && id[1] == 0 && id[2] == 0x5e && id[3] == 0xfe)
        return true;
    return !memcmp(id, zero, 8);
}

} // namespace

// ---- Random identifiers ----------------------------------------------------------------------

extern "C" void __ipv6_regen_rndid(struct inet6_dev *idev)
{
    // Draws again until the identifier is allowed. The caller holds the interface lock for
    // writing, since rndid is changed in place and may briefly hold a rejected value.
    do {
        get_random_bytes(idev->rndid, sizeof(idev->rndid));
        // Clears the universal bit, marking the identifier as locally chosen. This happens before
        // the reserved test because it can create a reserved value: a first byte of 0xff becomes
        // 0xfd.
        idev->rndid[0] &= ~0x02;
    } while (rndid_reserved(idev->rndid));
}

// Timer handler that replaces the identifier and arms itself again. The put at the end drops the
// reference held for the timer that just fired, and a newly armed timer gets its own.
extern "C" void ipv6_regen_rndid(unsigned long data)
{
    auto *idev = (struct inet6_dev *)data;
    write_lock_bh(&idev->lock);
    if (!idev->dead) {
        __ipv6_regen_rndid(idev);
        // The next change comes early enough to finish detection retries before addresses lose
        // preference. With 86400 s preferred, 3 retries of 1 probe at 1 s and a desync of 600 s,
        // that is 85797 s from now.
        unsigned long expires =
            jiffies + (unsigned long)idev->cnf.temp_prefered_lft * HZ -
            (unsigned long)idev->cnf.regen_max_retry * (unsigned long)idev->cnf.dad_transmits *
                (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) -
            (unsigned long)idev->cnf.max_desync_factor * HZ;
        // Settings whose margins exceed the preferred lifetime make the unsigned sum wrap to a
        // time in the past. Arming the timer with it would fire at once, again and again, so it
        // stays off.
        if (time_before(expires, jiffies)) {
            pr_warn("IPv6: %s: too short regeneration interval; timer disabled for %s\n",
                    "ipv6_regen_rndid", idev->dev->name);
        } else if (!mod_timer(&idev->regen_timer, expires)) {
            // mod_timer returns 0 when no timer was pending, and only then is a new reference due;
            // a pending one already has its own.
            in6_dev_hold(idev);
        }
    }
    write_unlock_bh(&idev->lock);
    in6_dev_put(idev);
}

// ---- Temporary addresses ---------------------------------------------------------------------

extern "C" int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift)
{
    // Makes a temporary address for the public address ifp; ift, if given, is the one being
    // replaced. Returns 0 once detection is started and -1 if nothing was made. The caller must
    // not hold the interface lock.
    struct inet6_dev *idev = ifp->idev;
    unsigned long now = jiffies;
    struct in6_addr addr = {};
    bool have_prev = false;
    int ret = 0;

    write_lock_bh(&idev->lock);
    if (ift) {
        spin_lock_bh(&ift->lock);
        // The old identifier is kept in addr so that the comparison further down can tell whether
        // rndid has changed since that address was made.
        memcpy(&addr.s6_addr[8], &ift->addr.s6_addr[8], 8);
        spin_unlock_bh(&ift->lock);
        have_prev = true;
    }
retry:
    // Each pass enters here with the interface lock held for writing and takes its own references
    // on interface and public address, so a failed pass must drop both before jumping back.
    in6_dev_hold(idev);
    if (idev->cnf.use_tempaddr <= 0) {
        write_unlock_bh(&idev->lock);
        pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
        in6_dev_put(idev);
        return -1;
    }
    spin_lock_bh(&ifp->lock);
    // Bounds the retry loop as well as repeated detection failures. With regen_max_retry 3, counts
    // 0, 1 and 2 go on; the fourth attempt turns temporary addresses off for the whole interface.
    // The lifetime check resets the count before a regular replacement.
    if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
        idev->cnf.use_tempaddr = -1;
        spin_unlock_bh(&ifp->lock);
        write_unlock_bh(&idev->lock);
        pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
                "ipv6_create_tempaddr");
        in6_dev_put(idev);
        return -1;
    }
    in6_ifa_hold(ifp);
    memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
    // On a retry addr still holds the identifier that just failed, so it equals rndid and a new
    // one is drawn. If the timer has changed rndid meanwhile, the current value is used as it is.
    if (have_prev && !memcmp(idev->rndid, &addr.s6_addr[8], 8))
        __ipv6_regen_rndid(idev);
    memcpy(&addr.s6_addr[8], idev->rndid, 8);
    {
        unsigned long age = age_secs(now, ifp->tstamp, 0);
        // The new address inherits the public one's tstamp, so the age is added to make its
        // lifetime count from now. With an age of 1000 s and temp_valid_lft 604800 the stored
        // value is 605800, leaving 604800, unless the public address ends sooner.
        u32 tmp_valid_lft = (u32)idev->cnf.temp_valid_lft + (u32)age;
        if (tmp_valid_lft > ifp->valid_lft)
            tmp_valid_lft = ifp->valid_lft;
        u32 tmp_prefered_lft =
            (u32)idev->cnf.temp_prefered_lft + (u32)age - (u32)idev->cnf.max_desync_factor;
        if (tmp_prefered_lft > ifp->prefered_lft)
            tmp_prefered_lft = ifp->prefered_lft;
        int tmp_plen = (int)ifp->prefix_len;
        unsigned long tmp_tstamp = ifp->tstamp;
        spin_unlock_bh(&ifp->lock);
        u32 advance = regen_advance(idev);
        write_unlock_bh(&idev->lock);

        // Not worth making when it would be replaced at once.
        age = age_secs(now, tmp_tstamp, 5);
        // With an advance of 3 s and an age of 10 s, a preferred lifetime of 13 is refused and 14
        // accepted. Otherwise the lifetime check would ask for a successor immediately, which
        // would be just as short.
        if (tmp_prefered_lft <= advance + age) {
            in6_ifa_put(ifp);
            in6_dev_put(idev);
            return -1;
        }

        u32 addr_flags = IFA6F_TEMPORARY;
        if (ifp->flags & IFA6F_OPTIMISTIC)
            addr_flags |= IFA6F_OPTIMISTIC;
        struct inet6_ifaddr *ift_new = ipv6_add_addr(idev, &addr, nullptr, tmp_plen,
                                                     ipv6_addr_scope(&addr), addr_flags,
                                                     tmp_valid_lft, tmp_prefered_lft);
        if (IS_ERR(ift_new)) {
            in6_ifa_put(ifp);
            in6_dev_put(idev);
            pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
            have_prev = true;
            write_lock_bh(&idev->lock);
            goto retry;
        }
        spin_lock_bh(&ift_new->lock);
        ift_new->ifpub = ifp;           // the reference taken above
        // cstamp is the real creation time, from which manage_tempaddrs measures the total
        // lifetime cap. tstamp is the public address's, because the lifetimes above were computed
        // relative to it.
        ift_new->cstamp = now;
        ift_new->tstamp = tmp_tstamp;
        spin_unlock_bh(&ift_new->lock);
        addrconf_dad_start(ift_new);
        // Drops the reference from ipv6_add_addr; the queued detection work has its own. The one
        // on ifp is not dropped here, as it now belongs to ifpub.
        in6_ifa_put(ift_new);
        in6_dev_put(idev);
    }
    return ret;
}

extern "C" void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp,
                                 __u32 valid_lft, __u32 prefered_lft, bool create,
                                 unsigned long now)
{
    // Passes new lifetimes of a public address on to its temporary ones, and makes the first
    // temporary address where needed.
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ift;
    list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
        if (ift->ifpub != ifp)
            continue;
        // Age runs from creation, not from the last refresh, so repeated advertisements cannot
        // keep a temporary address alive for ever. With temp_valid_lft 604800 and an age of 600000
        // s, an advertised 2592000 is cut to 4800.
        long age = (long)((now - ift->cstamp) / HZ);
        long max_valid = idev->cnf.temp_valid_lft - age;
        if (max_valid < 0)
            max_valid = 0;
        long max_prefered = idev->cnf.temp_prefered_lft - idev->cnf.max_desync_factor - age;
        if (max_prefered < 0)
            max_prefered = 0;
        if (valid_lft > (u32)max_valid)
            valid_lft = (u32)max_valid;
        if (prefered_lft > (u32)max_prefered)
            prefered_lft = (u32)max_prefered;

        spin_lock(&ift->lock);
        u32 flags = ift->flags;
        ift->valid_lft = valid_lft;
        ift->prefered_lft = prefered_lft;
        ift->tstamp = now;
        if (prefered_lft > 0)
            ift->flags &= ~IFA6F_DEPRECATED;
        spin_unlock(&ift->lock);
        // A tentative address has not been announced yet; detection does that when it completes.
        if (!(flags & IFA6F_TENTATIVE))
            ipv6_ifa_notify(0, ift);
    }
    // Decided under the lock but acted on after it is released, since ipv6_create_tempaddr takes
    // the same lock for writing. The empty-list test lets an existing public address get a
    // temporary one when use_tempaddr is switched on later.
    bool make = (create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0;
    read_unlock_bh(&idev->lock);
    if (make)
        ipv6_create_tempaddr(ifp, nullptr);
}
EXPORT_SYMBOL(manage_tempaddrs);

// ---- Prefix options ----------------------------------------------------------------------------

extern "C" void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
    if (len < (int)sizeof(struct prefix_info))
        return;
    auto *pinfo = (struct prefix_info *)opt;
    // The length byte comes from the wire: beyond 128 it names no prefix,
    // and the route lookup would compare past the address.
    if (pinfo->prefix_len > 128)
        return;
    int addr_type = ipv6_addr_type(&pinfo->prefix);
    if (addr_type & (ADDR6_MULTICAST | ADDR6_LINKLOCAL))
        return;
    u32 valid_lft = ntohl(pinfo->valid);
    u32 prefered_lft = ntohl(pinfo->prefered);
    if (prefered_lft > valid_lft) {
        net_warn_ratelimited("IPv6: addrconf: prefix option has invalid lifetime\n");
        return;
    }
    struct inet6_dev *in6_dev = in6_dev_get(dev);
    if (!in6_dev) {
        net_dbg_ratelimited("IPv6: addrconf: device %s not configured\n", dev->name);
        return;
    }
    struct net *net = dev_net(dev);
    // The two bits are handled independently: on-link alone yields a route without an address,
    // autoconf alone an address without touching the route here.
    bool onlink = pinfo->flags & 0x80;
    bool autoconf = pinfo->flags & 0x40;

    if (onlink) {
        bool finite = valid_lft != LIFETIME6_INFINITE;
        unsigned long rt_expires = lifetime_ticks(valid_lft);
        struct rt6_info *rt = addrconf_get_prefix_route(
            &pinfo->prefix, pinfo->prefix_len, dev, RT6F_ADDRCONF | RT6F_PREFIX_RT,
            RT6F_GATEWAY | RT6F_DEFAULT);
        if (rt) {
            // Zero withdraws the route at once; the two-hour floor further down protects addresses
            // only. rt is cleared so that the release below is skipped for a route already handed
            // to ip6_del_rt.
            if (valid_lft == 0) {
                ip6_del_rt(rt);
                rt = nullptr;
            } else if (finite) {
                rt6_set_expires(rt, jiffies + rt_expires);
            } else {
                rt6_clean_expires(rt);
            }
        } else if (valid_lft) {
            u32 flags = RT6F_ADDRCONF | RT6F_PREFIX_RT;
            unsigned long expires = 0;
            if (finite) {
                flags |= RT6F_EXPIRES;
                // A new route takes a relative time in clock ticks, whereas rt6_set_expires above
                // takes an absolute time in jiffies.
                expires = (unsigned long)jiffies_to_clock_t(rt_expires);
            }
            struct in6_addr pfx;
            ipv6_addr_prefix(&pfx, &pinfo->prefix, pinfo->prefix_len);
            addrconf_prefix_route(&pfx, pinfo->prefix_len, dev, expires, flags);
        }
        if (rt)
            dst_release(&rt->dst);
    }

    if (autoconf && in6_dev->cnf.autoconf) {
        // The identifier fills the low 8 bytes, so only a 64-bit prefix leaves exactly that room.
        // The route has been dealt with by now, but this return skips the prefix notification at
        // the end.
        if (pinfo->prefix_len != 64) {
            net_dbg_ratelimited("IPv6: IPv6 addrconf: prefix with wrong length %d\n",
                                pinfo->prefix_len);
            in6_dev_put(in6_dev);
            return;
        }
        struct in6_addr addr;
        bool tokenized = false;
        memcpy(addr.s6_addr, pinfo->prefix.s6_addr, 8);
        read_lock_bh(&in6_dev->lock);
        // A configured token takes precedence, then the identifier derived from the device, then
        // the one of a usable link-local address. If all three fail, no address is made.
        bool have_token = !ipv6_addr_any(&in6_dev->token);
        if (have_token)
            memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
        read_unlock_bh(&in6_dev->lock);
        if (have_token) {
            tokenized = true;
        } else if (ipv6_generate_eui64(addr.s6_addr + 8, dev)) {
            read_lock_bh(&in6_dev->lock);
            int err = ipv6_inherit_eui64(addr.s6_addr + 8, in6_dev);
            read_unlock_bh(&in6_dev->lock);
            if (err) {
                in6_dev_put(in6_dev);
                return;
            }
        }

        unsigned long now = jiffies;
        bool create = false;
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, dev, 1);
        // An unknown address with a valid lifetime of zero is not created just to be removed. From
        // here a non-null ifp carries a reference, dropped after manage_tempaddrs.
        if (!ifp && valid_lft) {
            int max_addresses = in6_dev->cnf.max_addresses;
            // A max_addresses of 0 means no limit.
            if (max_addresses && ipv6_count_addresses(in6_dev) >= max_addresses) {
                in6_dev_put(in6_dev);
                return;
            }
            u32 addr_flags = 0;
            if (in6_dev->cnf.optimistic_dad && !net->ipv6.devconf_all->forwarding && sllao)
                addr_flags = IFA6F_OPTIMISTIC;
            ifp = ipv6_add_addr(in6_dev, &addr, nullptr, pinfo->prefix_len,
                                ipv6_addr_scope(&addr), addr_flags, valid_lft,
                                prefered_lft);
            if (IS_ERR(ifp)) {
                in6_dev_put(in6_dev);
                return;
            }
            spin_lock_bh(&ifp->lock);
            ifp->flags |= IFA6F_MANAGETEMPADDR;
            ifp->cstamp = now;
            ifp->tokenized = tokenized;
            spin_unlock_bh(&ifp->lock);
            addrconf_dad_start(ifp);
            create = true;
        }

        if (ifp) {
            spin_lock_bh(&ifp->lock);
            unsigned long age = age_secs(now, ifp->tstamp, 0);
            // Lifetimes count from tstamp, so the age is taken off first; an address already past
            // its end gives 0 instead of wrapping, and is then not revived.
            u32 stored_lft = ifp->valid_lft > age ? ifp->valid_lft - (u32)age : 0;
            // What the administrator configured, no router may shorten.
            bool update_lft = !create && stored_lft && !(ifp->flags & IFA6F_PERMANENT);
            if (update_lft) {
                // A forged advertisement may shorten an address only to two hours.
                u32 floor = stored_lft < MIN_VALID_LFT ? stored_lft : MIN_VALID_LFT;
                // With 10000 s left, an advertised 60 becomes 7200; with 3000 s left it becomes
                // 3000; an advertised 86400 is taken as it is. The preferred lifetime has no such
                // floor, so a router can deprecate an address immediately.
                if (valid_lft < floor)
                    valid_lft = floor;
                ifp->valid_lft = valid_lft;
                ifp->prefered_lft = prefered_lft;
                ifp->tstamp = now;
                u32 flags = ifp->flags;
                // Cleared even for a preferred lifetime of zero; the check queued at the end then
                // finds the age has reached it and sets the flag again.
                ifp->flags &= ~IFA6F_DEPRECATED;
                spin_unlock_bh(&ifp->lock);
                if (!(flags & IFA6F_TENTATIVE))
                    ipv6_ifa_notify(0, ifp);
            } else {
                spin_unlock_bh(&ifp->lock);
            }
            manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
            in6_ifa_put(ifp);
            addrconf_verify();
        }
    }
    inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, pinfo);
    in6_dev_put(in6_dev);
}
EXPORT_SYMBOL(addrconf_prefix_rcv);

// ---- The lifetime check ------------------------------------------------------------------------

extern "C" void addrconf_verify_rtnl(void)
{
    ASSERT_RTNL();
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    // This pass sets the next run itself at the end, from the earliest expiry it finds in next.
    cancel_delayed_work(&addr_chk_work);

    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
    restart:
        // After the read lock has been dropped the current entry may be gone, so the bucket is
        // walked again from its head. This ends because each restart follows a lasting change: the
        // address was deleted, marked deprecated, or had its regen_count raised.
        rcu_read_lock_bh();
        struct inet6_ifaddr *ifp;
        hlist_for_each_entry_rcu(ifp, &inet6_addr_lst[i], addr_lst) {
            // A permanent address with a finite preferred lifetime is still checked, because it
            // has to become deprecated in time.
            if ((ifp->flags & IFA6F_PERMANENT) && ifp->prefered_lft == LIFETIME6_INFINITE)
                continue;
            spin_lock(&ifp->lock);
            // The slack batches expiries that are nearly due. At HZ 1000 it is 20 ticks, so a 60 s
            // lifetime counts as over after 59985 ticks and needs no further run 15 ticks later.
            unsigned long age = age_secs(now, ifp->tstamp, ADDRCONF_TIMER_FUZZ_MINUS);
            if (ifp->valid_lft != LIFETIME6_INFINITE && age >= ifp->valid_lft) {
                spin_unlock(&ifp->lock);
                // A count already at zero means the address is being freed, and it must not be
                // taken up again. Otherwise ipv6_del_addr uses up this reference, hence no put
                // after it.
                if (!atomic_inc_not_zero(&ifp->refcnt))
                    continue;
                rcu_read_unlock_bh();
                ipv6_del_addr(ifp);
                goto restart;
            } else if (ifp->prefered_lft == LIFETIME6_INFINITE) {
                spin_unlock(&ifp->lock);
                continue;
            } else if (age >= ifp->prefered_lft) {
                bool deprecate = false;
                // The flag makes the notification go out once, not on every later check while the
                // address remains valid.
                if (!(ifp->flags & IFA6F_DEPRECATED)) {
                    deprecate = true;
                    ifp->flags |= IFA6F_DEPRECATED;
                }
                if (ifp->valid_lft != LIFETIME6_INFINITE &&
                    time_before(ifp->tstamp + lifetime_ticks(ifp->valid_lft), next))
                    next = ifp->tstamp + lifetime_ticks(ifp->valid_lft);
                spin_unlock(&ifp->lock);
                if (deprecate && atomic_inc_not_zero(&ifp->refcnt)) {
                    rcu_read_unlock_bh();
                    ipv6_ifa_notify(0, ifp);
                    in6_ifa_put(ifp);
                    goto restart;
                }
            } else if ((ifp->flags & IFA6F_TEMPORARY) && !(ifp->flags & IFA6F_TENTATIVE)) {
                unsigned long advance = regen_advance(ifp->idev);
                struct inet6_ifaddr *ifpub = ifp->ifpub;
                unsigned long pref_end = ifp->tstamp + lifetime_ticks(ifp->prefered_lft);
                // Written as a sum because prefered_lft - advance would wrap if the advance were
                // the larger. With 86400 s preferred and an advance of 3 s, an age of 86396 just
                // schedules a wake-up and 86397 makes the successor.
                if (age + advance >= ifp->prefered_lft) {
                    if (time_before(pref_end, next))
                        next = pref_end;
                    // On the temporary address regen_count is a one-time mark that its successor
                    // has been requested; on the public address it counts attempts and starts
                    // again from zero here.
                    if (!ifp->regen_count && ifpub && atomic_inc_not_zero(&ifp->refcnt)) {
                        ifp->regen_count++;
                        in6_ifa_hold(ifpub);
                        // The temporary address's lock is released before the public one's is
                        // taken, so the two are not nested; the references taken just before keep
                        // both alive meanwhile.
                        spin_unlock(&ifp->lock);
                        rcu_read_unlock_bh();
                        spin_lock_bh(&ifpub->lock);
                        ifpub->regen_count = 0;
                        spin_unlock_bh(&ifpub->lock);
                        ipv6_create_tempaddr(ifpub, ifp);
                        in6_ifa_put(ifpub);
                        in6_ifa_put(ifp);
                        goto restart;
                    }
                } else if (time_before(pref_end - advance * HZ, next)) {
                    next = pref_end - advance * HZ;
                }
                spin_unlock(&ifp->lock);
            } else {
                unsigned long pref_end = ifp->tstamp + lifetime_ticks(ifp->prefered_lft);
                if (time_before(pref_end, next))
                    next = pref_end;
                spin_unlock(&ifp->lock);
            }
        }
        rcu_read_unlock_bh();
    }

    // Whole seconds let wake-ups coincide. At HZ 1000, a next of 10900 rounded to 11000 is
    // accepted, being under 11150, but 10600 rounded to 11000 is not, and the exact time stays.
    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    // A rounded time is taken when it lies within a quarter second.
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    // Never sooner than a second ahead.
    now = jiffies;
    // This also keeps the delay below from wrapping: an expiry already past would otherwise give a
    // huge unsigned difference and the check would not run for a very long time.
    if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
    mod_delayed_work(addrconf_wq, &addr_chk_work, next_sched - now);
}

extern "C" void addrconf_verify_work(struct work_struct *)
{
    // The check requires the rtnl lock, which the work item takes here on its behalf.
    rtnl_lock();
    addrconf_verify_rtnl();
    rtnl_unlock();
}

extern "C" void addrconf_verify(void)
{
    // Just queues the check to run at once, so callers need not hold the rtnl lock. Before the
    // workqueue exists the call does nothing.
    if (addrconf_wq)
        mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}
EXPORT_SYMBOL(addrconf_verify);

// Start-up failed or the address code goes: no check runs any more.
void addrconf::addrconf_verify_stop(void)
{
    // Waits for a running check to finish. The caller must not hold the rtnl lock, because the
    // work item takes it and both would wait for each other.
    cancel_delayed_work_sync(&addr_chk_work);
}

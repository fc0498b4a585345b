// Multicast listener discovery, host side: answers to version 1 and 2
// queries, unsolicited and state-change reports of the merged group
// records (mcast.cpp), version-1 fallback while such a querier is heard,
// the deleted records of left groups, and /proc/net/igmp6 and mcfilter6.
//
// Locks, outermost first: the interface's lock (read), a group's
// mca_lock, the interface's mc_lock (its deleted records).
#include <tovra/mld.h>
#include <tovra/mcast6.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/icmpv6.h>
#include <tovra/addrconf.h>
#include <tovra/ndisc.h>
#include <tovra/ip6_route.h>
#include <tovra/dst.h>
#include <tovra/ferrowan.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv6.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/random.h>
#include <tovra/timer.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/fs.h>
#include <tovra/net_utils.h>
#include <tovra/checksum.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <uapi/tovra/pkt_sched.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_packet.h>
#include <x86/checksum.h>

extern "C" {
// ff02::16, the destination mld_newpack gives the version 2 reports; version 1 messages get their
// destination in igmp6_send instead.
const struct in6_addr mld2_all_mcr = {
    { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16 } } };
}

namespace {

// Floor for mc_qrv, the number of times a change is reported. At 2 a change goes out once and is
// repeated once, so a single lost packet does not lose it.
constexpr unsigned char MLD_QRV_MIN = 2;
constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ;
constexpr unsigned long MLD_QRI_DEFAULT = 10 * HZ;
// A report buffer stays within one page with its shared-info block.
constexpr unsigned int MLD_BUF_MAX = 3904;
// The IPv6 header and the hop-by-hop header with the router alert.
constexpr unsigned int MLD_HDRS = sizeof(struct ipv6hdr) + 8;

// The namespace-wide setting wins over the interface's own. 0 means nothing is forced, and
// mld_in_v1_mode then goes by the queriers heard.
int forced_version(const struct inet6_dev *idev)
{
    const struct ipv6_devconf *all = dev_net(idev->dev)->ipv6.devconf_all;
    if (all && all->force_mld_version)
        return all->force_mld_version;
    return idev->cnf.force_mld_version;
}

// Depends on the version in force at the moment of the call, so mc_v1_seen must be valid before
// this runs. A zero or negative setting becomes 1, which keeps the result usable as a bound for
// rand_delay.
unsigned long unsolicited_interval(const struct inet6_dev *idev)
{
    int iv = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
                                  : idev->cnf.mldv2_unsolicited_report_interval;
    return iv > 0 ? (unsigned long)iv : 1;
}

// Scopes 0 and 1 do not leave the host: ff01::1 gives true, ff02::1 gives false. Such groups are
// neither loaded into the device filter nor reported nor given a query timer.
bool never_reported_scope(const struct in6_addr *a)
{
    return IPV6_ADDR_MC_SCOPE(a) < IPV6_ADDR_SCOPE_LINKLOCAL;
}

// The result lies in 0 to bound - 1. A zero bound gives 0 instead of a division by zero.
unsigned long rand_delay(unsigned long bound)
{
    return bound ? prandom_u32() % bound : 0;
}

// Malformed input: counted as an ICMPv6 input error.
int mld_bad(struct sk_buff *skb)
{
    ICMP6_INC_STATS_BH(dev_net(skb->dev), __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
    return -EINVAL;
}

// ---- Timers ----

// Arms an interface timer within bound (+2 jiffies); an idle one takes a
// reference, which its handler or its stopping drops.
void arm_idev_timer(struct inet6_dev *idev, struct timer_list *t, unsigned long bound)
{
    // mod_timer returns 0 only for a timer that was not pending, so moving a pending one keeps the
    // single reference it has. With a bound of 100 the timer fires 2 to 101 jiffies from now.
    if (!mod_timer(t, jiffies + rand_delay(bound) + 2))
        in6_dev_hold(idev);
}

} // namespace

extern "C" {

// Delays the answer to a version 2 general query. mc_maxdelay must already hold that query's
// response bound, as igmp6_event_query stores it before calling.
static void mld_gq_start_timer(struct inet6_dev *idev)
{
    idev->mc_gq_running = 1;
    arm_idev_timer(idev, &idev->mc_gq_timer, idev->mc_maxdelay);
}

// The delay is 1 for a fresh change (mld_ifc_event) and mc_maxdelay for the repeats that the
// handler arms.
static void mld_ifc_start_timer(struct inet6_dev *idev, unsigned long delay)
{
    arm_idev_timer(idev, &idev->mc_ifc_timer, delay);
}

static void mld_dad_start_timer(struct inet6_dev *idev, unsigned long delay)
{
    arm_idev_timer(idev, &idev->mc_dad_timer, delay);
}

} // extern "C"

namespace {

// del_timer reports true only when it removed a pending timer. If the handler is already running
// it drops the reference itself, so the reference goes exactly once either way.
void stop_idev_timer(struct inet6_dev *idev, struct timer_list *t)
{
    if (del_timer(t))
        in6_dev_put(idev);
}

// mca_lock held.
void group_timer_stop(struct ifmcaddr6 *ma)
{
    // A plain decrement frees nothing at zero, so the caller must be sure that another reference
    // keeps the record alive.
    if (del_timer(&ma->mca_timer))
        atomic_dec(&ma->mca_refcnt);
}

// mca_lock held: the group's timer at now + delay; a record holds one
// reference for its pending timer.
void group_timer_set(struct ifmcaddr6 *ma, unsigned long delay)
{
    // The reference is counted after arming, yet the handler cannot drop it first: it takes
    // mca_lock, held here, before its ma_put.
    if (!mod_timer(&ma->mca_timer, jiffies + delay))
        atomic_inc(&ma->mca_refcnt);
    ma->mca_flags |= MAF_TIMER_RUNNING;
}

// ---- Building and sending ----

void mld_saddr(struct inet6_dev *idev, struct in6_addr *saddr)
{
    // A nonzero return means no link-local address that is past its tentative state. The packet
    // then leaves from the unspecified address, which igmp6_event_report also accepts from other
    // hosts.
    if (ipv6_get_lladdr(idev->dev, saddr, IFA6F_TENTATIVE))
        *saddr = in6addr_any;
}

// The IPv6 and hop-by-hop headers at skb's data (empty so far).
void mld_hdrs(struct sock *sk, struct sk_buff *skb, const struct in6_addr *saddr,
              const struct in6_addr *daddr, int payload_len)
{
    // The caller must have reserved the link-layer headroom already, since the network header is
    // set at the current data pointer.
    skb->protocol = htons(ETH_P_IPV6);
    skb->priority = TC_PRIO_CONTROL;
    skb_reset_network_header(skb);
    auto *hdr = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
    ip6_flow_hdr(hdr, 0, 0);
    hdr->payload_len = htons((u16)payload_len);
    hdr->nexthdr = NEXTHDR_HOP;
    // Comes from the control socket, where igmp6_net_init sets it to 1. Receivers drop MLD packets
    // with another hop limit, as both event handlers here do.
    hdr->hop_limit = (u8)inet6_sk(sk)->hop_limit;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
    // Must stay 8 bytes long: MLD_HDRS counts 8 for it when igmp6_send sizes its buffer.
    static const u8 ra[8] = { IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0 };
    memcpy(skb_put(skb, sizeof(ra)), ra, sizeof(ra));
    // Marks where the ICMPv6 message will begin. report_of finds the report there, and mld_xmit
    // measures and sums from there.
    skb_set_transport_header(skb, (int)skb->len);
}

// Sums, routes and sends a finished MLD packet, counting it.
void mld_xmit(struct sk_buff *skb, u8 type)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    struct sock *sk = net->ipv6.igmp_sk;
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    // Two lengths are needed: the checksum covers the ICMPv6 message alone, while the IPv6 payload
    // also includes the 8-byte hop-by-hop header. A version 1 report has mldlen 24 and payload_len
    // 32.
    int mldlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
    int payload_len = (int)(skb->len - sizeof(struct ipv6hdr));
    hdr->payload_len = htons((u16)payload_len);
    auto *icmph = (struct icmp6hdr *)skb_transport_header(skb);
    // The field is part of the summed bytes and has to be zero while the sum is taken.
    icmph->icmp6_cksum = 0;
    icmph->icmp6_cksum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, (u32)mldlen, IPPROTO_ICMPV6,
                                         csum_partial(icmph, mldlen, 0));

    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    struct flowi6 fl6;
    icmpv6_flow_init(sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
    struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
    int err;
    // Without a route the packet is freed here; otherwise it is handed to the output hook. Either
    // way skb is gone afterwards, so the counters below use the payload length saved earlier.
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        kfree_skb(skb);
    } else {
        skb_dst_set(skb, dst);
        err = HX_HOOK(HXPROTO_IPV6, HX_INET_LOCAL_OUT, skb, nullptr, dev, dst_output);
    }
    if (!err) {
        icmp6_out_stats(net, idev, type);
        IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCAST, (u64)payload_len);
    } else {
        IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
    }
    rcu_read_unlock();
}

// Valid only after mld_hdrs has set the transport header.
struct mld2_report *report_of(struct sk_buff *skb)
{
    return (struct mld2_report *)skb_transport_header(skb);
}

extern "C" {
// Returns a report with no records yet, or null without a control socket, with too small a size,
// or when allocation fails. The caller owns it until mld_sendpack.
static struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int size)
{
    struct net_device *dev = idev->dev;
    struct sock *sk = dev_net(dev)->ipv6.igmp_sk;
    // Below IPv6's minimum MTU (a moment before IPv6 leaves the device) the
    // headers and a first record would not fit the buffer sized by it.
    if (!sk || size < IPV6_MIN_MTU)
        return nullptr;
    unsigned int hlen = LL_RESERVED_SPACE(dev), tlen = dev->needed_tailroom;
    unsigned int total = size + hlen + tlen;
    // With a large MTU, such as 9000, this cap and not the MTU limits the report, so mld_avail has
    // to look at the tailroom as well.
    if (total > MLD_BUF_MAX)
        total = MLD_BUF_MAX;
    int err;
    // The 1 asks for an allocation that does not sleep; reports are built with spinlocks held.
    struct sk_buff *skb = sock_alloc_send_skb(sk, total, 1, &err);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen);
    skb->dev = dev;
    struct in6_addr saddr;
    mld_saddr(idev, &saddr);
    // The payload length 0 is a placeholder that mld_xmit overwrites once the records are in.
    mld_hdrs(sk, skb, &saddr, &mld2_all_mcr, 0);
    auto *pmr = (struct mld2_report *)skb_put(skb, sizeof(struct mld2_report));
    // Also starts the record count at 0, which add_grhead then raises for each record.
    memset(pmr, 0, sizeof(*pmr));
    pmr->mld2r_type = ICMPV6_MLD2_REPORT;
    return skb;
}

// Takes over skb. add_grec calls it for full reports with the interface's and the record's locks
// held, so nothing on the send path may take those locks again.
static void mld_sendpack(struct sk_buff *skb)
{
    rcu_read_lock();
    IP6_UPD_PO_STATS(dev_net(skb->dev), __in6_dev_get(skb->dev), IPSTATS_MIB_OUT, skb->len);
    rcu_read_unlock();
    mld_xmit(skb, ICMPV6_MLD2_REPORT);
}
}

// Bytes a report may still take: up to the device MTU and within its buffer.
unsigned int mld_avail(const struct sk_buff *skb)
{
    // No report counts as no room, which steers add_grec into its branch for a new buffer.
    if (!skb)
        return 0;
    unsigned int mtu = skb->dev->mtu, tail = skb_tailroom(skb);
    unsigned int tlen = skb->dev->needed_tailroom;
    unsigned int room = mtu > skb->len ? mtu - skb->len : 0;
    // The device's needed tailroom is kept free. With an MTU of 1500 a new report already holds 40
    // + 8 + 8 = 56 bytes, leaving 1444: a 20-byte record header and (1444 - 20) / 16 = 89 sources.
    tail = tail > tlen ? tail - tlen : 0;
    return room < tail ? room : tail;
}

// Opens a record in skb, or in a new report if skb is null. For an existing skb the caller must
// have checked with mld_avail that the header fits, because skb_put does not tolerate an overrun.
struct sk_buff *add_grhead(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type,
                           struct mld2_grec **ppgr)
{
    if (!skb) {
        skb = mld_newpack(pmc->idev, pmc->idev->dev->mtu);
        if (!skb)
            return nullptr;
    }
    auto *pgr = (struct mld2_grec *)skb_put(skb, sizeof(struct mld2_grec));
    pgr->grec_type = (u8)type;
    pgr->grec_auxwords = 0;
    // Stays 0 until add_grec knows how many sources followed and fills it in through ppgr.
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->mca_addr;
    struct mld2_report *pmr = report_of(skb);
    pmr->mld2r_ngrec = htons((u16)(ntohs(pmr->mld2r_ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// Whether a record of type lists psf (gdeleted: the group was left;
// sdeleted: psf is on the deleted-sources list).
bool is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf, int type, bool gdeleted,
           bool sdeleted)
{
    switch (type) {
    case MLD2_MODE_IS_INCLUDE:
    case MLD2_MODE_IS_EXCLUDE:
        // Current-state records describe live membership only, so left groups and deleted sources
        // do not appear in them.
        if (gdeleted || sdeleted)
            return false;
        // While a source-specific query is being answered, only the sources mld_marksources marked
        // are listed.
        if ((pmc->mca_flags & MAF_GSQUERY) && !psf->sf_gsresp)
            return false;
        if (pmc->mca_sfmode == MCAST_INCLUDE)
            return true;
        // In exclude mode, a source that some user explicitly includes is wanted, so it must not
        // appear in an exclude list.
        if (psf->sf_count[MCAST_INCLUDE])
            return type == MLD2_MODE_IS_INCLUDE;
        // A source is blocked for the host only if every exclude-mode user blocks it. With two
        // such users and a source blocked by one, 2 differs from 1 and the source is left out.
        return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case MLD2_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case MLD2_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (!pmc->mca_sfcount[MCAST_EXCLUDE] || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case MLD2_ALLOW_NEW_SOURCES:
        // sf_crcount is the number of reports the source's change is still due in; at 0 there is
        // nothing left to announce.
        if (gdeleted || !psf->sf_crcount)
            return false;
        // Include mode allows its live sources, and exclude mode allows the ones removed from its
        // block list. So exactly one of "include mode" and "sdeleted" has to hold.
        return (pmc->mca_sfmode == MCAST_INCLUDE) != sdeleted;
    case MLD2_BLOCK_OLD_SOURCES:
        // The mirror image of the allow case. A left include-mode group blocks all its sources
        // whatever their count, while a group still joined blocks only deleted ones with reports
        // due.
        if (pmc->mca_sfmode == MCAST_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        // In exclude mode it is the live sources, newly added to the block list, that are reported
        // as blocked.
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Walks mca_sources even if sdeleted is set. That suits its one use, the exclude-type records,
// which are built only from live sources.
unsigned int listed_count(const struct ifmcaddr6 *pmc, int type, bool gdeleted, bool sdeleted)
{
    unsigned int n = 0;
    for (const struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
        n += is_in(pmc, psf, type, gdeleted, sdeleted);
    return n;
}

// Appends a record of type for pmc, sending full reports on the way; the
// (possibly new) report, or null when a buffer could not be had. The
// record's lock held (the deleted list's for a deleted record).
struct sk_buff *add_grec(struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, bool gdeleted,
                         bool sdeleted, bool crsend)
{
    struct inet6_dev *idev = pmc->idev;
    // The report built so far is passed through unchanged, so callers can chain calls without
    // checking the flag.
    if (pmc->mca_flags & MAF_NOREPORT)
        return skb;
    unsigned int mtu = idev->dev->mtu;
    bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    // An exclude list cannot be spread over several records, because each one replaces the state
    // before it. Such a record is cut short when it does not fit; the other types continue in a
    // further report.
    bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    struct ip6_sf_list **psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;
    struct mld2_grec *pgr = nullptr;
    unsigned int scount = 0, stotal = 0;

    if (*psf_list) {
        // Starts a new report if that lets the exclude list fit whole. Ten sources need 20 + 160 =
        // 180 bytes, so with 100 left the current report goes out first. A report still without
        // records is kept, as a new one would have no more room.
        if (truncate && skb && report_of(skb)->mld2r_ngrec &&
            mld_avail(skb) < sizeof(struct mld2_grec) +
                                 sizeof(struct in6_addr) * listed_count(pmc, type, gdeleted, sdeleted)) {
            mld_sendpack(skb);
            skb = mld_newpack(idev, mtu);
        }
        bool first = true;
        struct ip6_sf_list *psf_prev = nullptr, *psf_next;
        for (struct ip6_sf_list *psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            // The mark is used up by this answer; the next source-specific query sets its own.
            if (isquery)
                psf->sf_gsresp = 0;
            // A record's first source needs room for the record header too, 36 bytes in all; later
            // ones need 16.
            if (mld_avail(skb) < sizeof(struct in6_addr) + (first ? sizeof(struct mld2_grec) : 0)) {
                // The remaining sources are dropped from the list. A source missing from an
                // exclude list is treated as wanted, so this can bring unwanted traffic but loses
                // none.
                if (truncate && !first)
                    break;
                // Close the record before its report goes out, since its count is still 0. With
                // 100 sources to allow and room for 89, this writes 89, and the other 11 go into a
                // new record.
                if (pgr)
                    pgr->grec_nsrcs = htons((u16)scount);
                if (skb)
                    mld_sendpack(skb);
                // May yield null; add_grhead then tries once more before the function gives up.
                skb = mld_newpack(idev, mtu);
                pgr = nullptr;
                first = true;
                scount = 0;
            }
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr);
                first = false;
            }
            // The current source's sf_crcount has not been lowered yet, so it stays due for the
            // next timer run.
            if (!skb)
                return nullptr;
            auto *psrc = (struct in6_addr *)skb_put(skb, sizeof(struct in6_addr));
            *psrc = psf->sf_addr;
            scount++;
            stotal++;
            // One of the source's due reports is now used. With mc_qrv at 2 the count goes 2, 1, 0
            // over two timer runs.
            if ((type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) &&
                psf->sf_crcount) {
                psf->sf_crcount--;
                // A deleted source exists only to be reported, so it is unlinked and freed with
                // its last report. Live sources of a joined group stay at 0.
                if ((sdeleted || gdeleted) && !psf->sf_crcount) {
                    if (psf_prev)
                        psf_prev->sf_next = psf_next;
                    else
                        *psf_list = psf_next;
                    kfree(psf);
                    // Skips the update of psf_prev, which must not point at the source just freed.
                    continue;
                }
            }
            psf_prev = psf;
        }
    }
    if (!stotal) {
        // An allow or block record without sources would say nothing. The mode records do mean
        // something when empty: an empty exclude list asks for all sources.
        if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES)
            return skb;
        // An empty mode record goes out if a mode change is still due, a query asked for the
        // state, or the caller insists through crsend.
        if (pmc->mca_crcount || isquery || crsend) {
            if (skb && mld_avail(skb) < sizeof(struct mld2_grec)) {
                mld_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr);
        }
    }
    // pgr is null if no record was opened; otherwise it is the last one, whose count was not
    // written in the loop.
    if (pgr)
        pgr->grec_nsrcs = htons((u16)scount);
    // The source-specific answer is complete, so later current-state records list the full filter
    // again.
    if (isquery)
        pmc->mca_flags &= ~MAF_GSQUERY;
    return skb;
}

// Goes by the number of exclude-mode users: a single one is enough to make the merged state an
// exclude record.
int current_state_type(const struct ifmcaddr6 *pmc)
{
    return pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
}

extern "C" {
// One group's current state, or (pmc null) every reported group's.
static void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
    struct sk_buff *skb = nullptr;
    if (!pmc) {
        read_lock_bh(&idev->lock);
        for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
            if (pmc->mca_flags & MAF_NOREPORT)
                continue;
            spin_lock_bh(&pmc->mca_lock);
            skb = add_grec(skb, pmc, current_state_type(pmc), false, false, false);
            spin_unlock_bh(&pmc->mca_lock);
        }
        read_unlock_bh(&idev->lock);
    } else {
        // The interface's lock first, as everywhere: the report's source
        // address is read under it.
        read_lock_bh(&idev->lock);
        spin_lock_bh(&pmc->mca_lock);
        skb = add_grec(skb, pmc, current_state_type(pmc), false, false, false);
        spin_unlock_bh(&pmc->mca_lock);
        read_unlock_bh(&idev->lock);
    }
    // The last report is sent after the locks are released. Only reports that filled up on the way
    // are sent inside add_grec, under them.
    if (skb)
        mld_sendpack(skb);
}
}

// The record must already be off mc_tomb. The interface reference dropped here is the one
// mld_add_delrec took, and it is dropped before the record that holds the pointer is freed.
void free_record(struct ifmcaddr6 *pmc)
{
    ip6_mc_free_sources(pmc->mca_tomb);
    ip6_mc_free_sources(pmc->mca_sources);
    in6_dev_put(pmc->idev);
    kfree(pmc);
}

// Frees the sources whose reports were all sent.
void clear_zeros(struct ip6_sf_list **ppsf)
{
    // ppsf points at the link leading to the current source, so removing the first one needs no
    // special case.
    while (struct ip6_sf_list *psf = *ppsf) {
        if (psf->sf_crcount) {
            ppsf = &psf->sf_next;
            continue;
        }
        *ppsf = psf->sf_next;
        kfree(psf);
    }
}

// The interface-change timer's report: deleted groups, then every group's
// source and mode changes.
void mld_send_cr(struct inet6_dev *idev)
{
    struct sk_buff *skb = nullptr;
    read_lock_bh(&idev->lock);
    spin_lock_bh(&idev->mc_lock);
    for (struct ifmcaddr6 **pp = &idev->mc_tomb; *pp;) {
        struct ifmcaddr6 *pmc = *pp;
        // A left include-mode group is reported by blocking all its sources, taken from both its
        // live and its deleted list.
        if (pmc->mca_sfmode == MCAST_INCLUDE) {
            skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, false, false);
            skb = add_grec(skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, true, false);
        }
        if (pmc->mca_crcount) {
            // Leaving an exclude-mode group is a change to include mode with no sources. gdeleted
            // keeps any source out, and the nonzero mca_crcount makes add_grec send the empty
            // record.
            if (pmc->mca_sfmode == MCAST_EXCLUDE)
                skb = add_grec(skb, pmc, MLD2_CHANGE_TO_INCLUDE, true, false, false);
            // Runs once per report round. After the last one the sources with no reports due are
            // freed, so that the check below can release the record.
            if (!--pmc->mca_crcount) {
                clear_zeros(&pmc->mca_tomb);
                clear_zeros(&pmc->mca_sources);
            }
        }
        if (!pmc->mca_crcount && !pmc->mca_tomb && !pmc->mca_sources) {
            *pp = pmc->next;
            free_record(pmc);
        } else {
            pp = &pmc->next;
        }
    }
    // Must be released before the groups are walked, since a group's mca_lock comes before mc_lock
    // in the lock order.
    spin_unlock_bh(&idev->mc_lock);

    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        // The mode decides what the lists mean. Exclude mode blocks its live sources and allows
        // its deleted ones; include mode does the opposite.
        bool excl = pmc->mca_sfcount[MCAST_EXCLUDE] != 0;
        skb = add_grec(skb, pmc, excl ? MLD2_BLOCK_OLD_SOURCES : MLD2_ALLOW_NEW_SOURCES, false,
                       false, false);
        skb = add_grec(skb, pmc, excl ? MLD2_ALLOW_NEW_SOURCES : MLD2_BLOCK_OLD_SOURCES, false,
                       true, false);
        // A pending mode change is sent once per round until mca_crcount reaches 0.
        if (pmc->mca_crcount) {
            int type = pmc->mca_sfmode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE
                                                        : MLD2_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false, false);
            pmc->mca_crcount--;
        }
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    if (skb)
        mld_sendpack(skb);
}

extern "C" {
static void mld_send_initial_cr(struct inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    struct sk_buff *skb = nullptr;
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
        // crsend is true, so a group is reported even with no change due and no sources. No count
        // is lowered here; the caller keeps its own in mc_dad_count.
        skb = add_grec(skb, pmc, type, false, false, true);
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    if (skb)
        mld_sendpack(skb);
}
}

// A left group's record goes to the deleted list for its reports.
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
    auto *pmc = (struct ifmcaddr6 *)kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC);
    // The leave then goes unreported, and the sources stay with im.
    if (!pmc)
        return;
    spin_lock_init(&pmc->mca_lock);
    atomic_set(&pmc->mca_refcnt, 1);
    // Only im needs its lock; pmc is not visible to anyone until it is linked into mc_tomb.
    spin_lock_bh(&im->mca_lock);
    pmc->idev = idev;
    in6_dev_hold(idev);
    pmc->mca_addr = im->mca_addr;
    pmc->mca_crcount = idev->mc_qrv;
    pmc->mca_sfmode = im->mca_sfmode;
    // Only an include-mode leave has to name its sources. They are moved, not copied, and im's
    // lists are emptied so that each source has one owner. An exclude-mode leave is an empty
    // record, so im keeps its sources.
    if (pmc->mca_sfmode == MCAST_INCLUDE) {
        pmc->mca_tomb = im->mca_tomb;
        pmc->mca_sources = im->mca_sources;
        im->mca_tomb = im->mca_sources = nullptr;
        // Every source is made due for the full number of reports, whatever was left from earlier
        // changes.
        for (struct ip6_sf_list *psf = pmc->mca_tomb; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->mca_crcount;
        for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->mca_crcount;
    }
    spin_unlock_bh(&im->mca_lock);
    spin_lock_bh(&idev->mc_lock);
    pmc->next = idev->mc_tomb;
    idev->mc_tomb = pmc;
    spin_unlock_bh(&idev->mc_lock);
}

// ---- Groups ----

void igmp6_join_group(struct ifmcaddr6 *ma)
{
    if (ma->mca_flags & MAF_NOREPORT)
        return;
    // Reports at once; the timer set below sends the second report after a random delay, in case
    // the first is lost.
    igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
    unsigned long delay = rand_delay(unsolicited_interval(ma->idev));
    spin_lock_bh(&ma->mca_lock);
    // An answer already pending keeps its due time. Its reference is dropped here, and
    // group_timer_set takes it again.
    if (del_timer(&ma->mca_timer)) {
        atomic_dec(&ma->mca_refcnt);
        delay = ma->mca_timer.expires - jiffies;
    }
    group_timer_set(ma, delay);
    // Leaving in version 1 mode sends a Done message only if this flag is still set, that is, if
    // no other host has reported the group since.
    ma->mca_flags |= MAF_LAST_REPORTER;
    spin_unlock_bh(&ma->mca_lock);
}

void igmp6_leave_group(struct ifmcaddr6 *ma)
{
    if (mld_in_v1_mode(ma->idev)) {
        if (ma->mca_flags & MAF_LAST_REPORTER)
            igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REDUCTION);
        return;
    }
    // The record must be on the deleted list before the timer is armed, because the timer's report
    // is built from that list.
    mld_add_delrec(ma->idev, ma);
    mld_ifc_event(ma->idev);
}

extern "C" {
// mca_lock held: an answer within resptime; a sooner one already due stays.
static void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
    if (ipv6_addr_is_ll_all_nodes(&ma->mca_addr) || never_reported_scope(&ma->mca_addr))
        return;
    unsigned long delay = resptime;
    if (del_timer(&ma->mca_timer)) {
        atomic_dec(&ma->mca_refcnt);
        delay = ma->mca_timer.expires - jiffies;
    }
    // With a bound of 1000, an answer due in 300 stays at 300, and one due in 5000 is redrawn from
    // 0 to 999. With no timer pending, delay equals the bound and a random one is drawn.
    if (delay >= resptime)
        delay = rand_delay(resptime);
    group_timer_set(ma, delay);
}
}

// Exclude mode: whether anything is left to answer once the queried
// sources every exclude-mode user blocks are taken out.
bool mld_xmarksources(struct ifmcaddr6 *pmc, unsigned int nsrcs, const struct in6_addr *srcs)
{
    unsigned int scount = 0;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf && scount < nsrcs; psf = psf->sf_next) {
        // Skips sources that someone wants: one user includes it, or not every exclude-mode user
        // blocks it.
        if (psf->sf_count[MCAST_INCLUDE] ||
            pmc->mca_sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
            continue;
        for (unsigned int i = 0; i < nsrcs; i++) {
            if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
                scount++;
                break;
            }
        }
    }
    pmc->mca_flags &= ~MAF_GSQUERY;
    // If both A and B are queried and both are blocked, scount is 2 and no answer is due. If only
    // A is blocked, 1 differs from 2 and the group answers with its whole filter, as the flag was
    // cleared above.
    return scount != nsrcs;
}

bool mld_marksources(struct ifmcaddr6 *pmc, unsigned int nsrcs, const struct in6_addr *srcs)
{
    if (pmc->mca_sfmode == MCAST_EXCLUDE)
        return mld_xmarksources(pmc, nsrcs, srcs);
    // Include mode marks the queried sources it holds, and is_in then lists only those. A query
    // for A and B to a group holding A and C is answered with A alone.
    unsigned int scount = 0;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf && scount < nsrcs; psf = psf->sf_next) {
        for (unsigned int i = 0; i < nsrcs; i++) {
            if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    // None of the queried sources is wanted here, so the group stays silent.
    if (!scount) {
        pmc->mca_flags &= ~MAF_GSQUERY;
        return false;
    }
    pmc->mca_flags |= MAF_GSQUERY;
    return true;
}

extern "C" {
static void mld_gq_timer_expire(unsigned long data)
{
    auto *idev = (struct inet6_dev *)data;
    idev->mc_gq_running = 0;
    mld_send_report(idev, nullptr);
    // Drops the reference taken when the timer was armed; idev may not be used after this.
    in6_dev_put(idev);
}
}

// One of the repeated reports went: true when the next is due within the
// response bound.
bool another_report(unsigned char *count)
{
    // From 2 the first call leaves 1 and returns true, the next leaves 0 and returns false. A
    // count that was reset to 0 stays there instead of wrapping to 255.
    return *count && --*count;
}

extern "C" {
static void mld_ifc_timer_expire(unsigned long data)
{
    auto *idev = (struct inet6_dev *)data;
    mld_send_cr(idev);
    // The timer is no longer pending here, so arming it takes a fresh reference, separate from the
    // one dropped below.
    if (another_report(&idev->mc_ifc_count))
        mld_ifc_start_timer(idev, idev->mc_maxdelay);
    in6_dev_put(idev);
}

// Repeats the reports begun by ipv6_mc_dad_complete until mc_dad_count runs out.
static void mld_dad_timer_expire(unsigned long data)
{
    auto *idev = (struct inet6_dev *)data;
    mld_send_initial_cr(idev);
    if (another_report(&idev->mc_dad_count))
        mld_dad_start_timer(idev, idev->mc_maxdelay);
    in6_dev_put(idev);
}
}

// ---- Files ----

int igmp6_mc_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        for (struct ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
            // A timer that fired is still flagged until its handler's
            // report is out: nothing is left of it, not a wrapped count.
            unsigned long expires = READ_ONCE(im->mca_timer.expires), now = jiffies;
            long left = 0;
            if ((im->mca_flags & MAF_TIMER_RUNNING) && time_after(expires, now))
                left = (long)jiffies_to_clock_t(expires - now);
            seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name,
                       &im->mca_addr, im->mca_users, im->mca_flags, left);
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return 0;
}

int igmp6_mcf_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_printf(seq, "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device", "Multicast Address",
               "Source Address", "INC", "EXC");
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        for (struct ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
            // mca_lock keeps the source list and its counts steady while they are printed. Deleted
            // sources in mca_tomb are not shown.
            spin_lock_bh(&im->mca_lock);
            for (struct ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next)
                seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name,
                           &im->mca_addr, &psf->sf_addr, psf->sf_count[MCAST_INCLUDE],
                           psf->sf_count[MCAST_EXCLUDE]);
            spin_unlock_bh(&im->mca_lock);
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return 0;
}

int igmp6_mc_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, igmp6_mc_show);
}

int igmp6_mcf_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, igmp6_mcf_show);
}

// single_open_net has to be paired with single_release_net, which undoes the namespace reference
// it takes.
const struct file_operations igmp6_mc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp6_mc_open,
    .release = single_release_net,
};

const struct file_operations igmp6_mcf_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp6_mcf_open,
    .release = single_release_net,
};

extern "C" {
static int igmp6_net_init(struct net *net)
{
    int err = inet_ctl_sock_create(&net->ipv6.igmp_sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        return err;
    }
    // mld_hdrs copies this into the packets it builds, so they stay on the link.
    inet6_sk(net->ipv6.igmp_sk)->hop_limit = 1;
    // No copies looped back: the loop check takes the lock of the group a
    // report is built under (ff02::16 on a router).
    inet6_sk(net->ipv6.igmp_sk)->mc_loop = 0;
    if (!proc_create_data("igmp6", 0444, net->proc_net, &igmp6_mc_fops, nullptr))
        goto fail;
    if (!proc_create_data("mcfilter6", 0444, net->proc_net, &igmp6_mcf_fops, nullptr)) {
        remove_proc_entry("igmp6", net->proc_net);
        goto fail;
    }
    return 0;
// Clearing the pointer matters after the release: mld_newpack and igmp6_send test it and send
// nothing when it is null.
fail:
    sk_release_kernel(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
    return -ENOMEM;
}

static void igmp6_net_exit(struct net *net)
{
    remove_proc_entry("mcfilter6", net->proc_net);
    remove_proc_entry("igmp6", net->proc_net);
    if (net->ipv6.igmp_sk)
        sk_release_kernel(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
}
}

} // namespace

extern "C" {

struct pernet_operations igmp6_net_ops = {
    .init = igmp6_net_init,
    .exit = igmp6_net_exit,
};

// A forced version decides alone. Otherwise mc_v1_seen is the time at which version 1 mode ends,
// not when the querier was heard, and 0 means none was heard.
bool mld_in_v1_mode(const struct inet6_dev *idev)
{
    int v = forced_version(idev);
    if (v == 2)
        return false;
    if (v == 1)
        return true;
    return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

// Has to run before anything arms the timers or handles a query for this interface.
void mld_init_dev(struct inet6_dev *idev)
{
    setup_timer(&idev->mc_gq_timer, mld_gq_timer_expire, (unsigned long)idev);
    setup_timer(&idev->mc_ifc_timer, mld_ifc_timer_expire, (unsigned long)idev);
    setup_timer(&idev->mc_dad_timer, mld_dad_timer_expire, (unsigned long)idev);
    idev->mc_gq_running = 0;
    idev->mc_ifc_count = 0;
    idev->mc_dad_count = 0;
    idev->mc_qrv = MLD_QRV_MIN;
    idev->mc_qi = MLD_QI_DEFAULT;
    idev->mc_qri = MLD_QRI_DEFAULT;
    idev->mc_v1_seen = 0;
    // Comes after mc_v1_seen is cleared, because the interval is chosen by mld_in_v1_mode, which
    // reads it.
    idev->mc_maxdelay = unsolicited_interval(idev);
}

void mld_stop_timers(struct inet6_dev *idev)
{
    // The repeat counts are cleared first so that a handler still running sees 0 and does not arm
    // its timer again.
    idev->mc_gq_running = 0;
    idev->mc_ifc_count = 0;
    idev->mc_dad_count = 0;
    // Waits for a running handler to finish. The handlers take the interface's lock, so the caller
    // must not hold it for writing here.
    if (del_timer_sync(&idev->mc_gq_timer))
        in6_dev_put(idev);
    if (del_timer_sync(&idev->mc_ifc_timer))
        in6_dev_put(idev);
    if (del_timer_sync(&idev->mc_dad_timer))
        in6_dev_put(idev);
}

void mld_ifc_event(struct inet6_dev *idev)
{
    // A down interface sends nothing, and its reports would use up the
    // deleted records its up takes back; the up reports afresh.
    if (mld_in_v1_mode(idev) || !(idev->dev->flags & IFF_UP))
        return;
    // A new change restarts the full number of rounds, even if earlier ones were still being
    // repeated.
    idev->mc_ifc_count = idev->mc_qrv;
    // A bound of 1 gives a random part of 0, so the report goes out 2 jiffies from now, and
    // changes made until then share it.
    mld_ifc_start_timer(idev, 1);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
    idev->mc_dad_count = idev->mc_qrv;
    // Guards the decrement below, which would wrap a zero count to 255.
    if (!idev->mc_dad_count)
        return;
    // With mc_qrv at 2 this is the first report and the timer sends the second.
    mld_send_initial_cr(idev);
    if (--idev->mc_dad_count)
        mld_dad_start_timer(idev, idev->mc_maxdelay);
}
EXPORT_SYMBOL(ipv6_mc_dad_complete);

void mld_clear_delrec(struct inet6_dev *idev)
{
    spin_lock_bh(&idev->mc_lock);
    // The whole list is detached under mc_lock and freed after the lock is dropped, when nobody
    // else can reach it.
    struct ifmcaddr6 *pmc = idev->mc_tomb;
    idev->mc_tomb = nullptr;
    spin_unlock_bh(&idev->mc_lock);
    while (pmc) {
        struct ifmcaddr6 *next = pmc->next;
        free_record(pmc);
        pmc = next;
    }
    read_lock_bh(&idev->lock);
    for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        ip6_mc_free_sources(pmc->mca_tomb);
        pmc->mca_tomb = nullptr;
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
}

// Moves the sources of *from onto *to, due for crcount change reports; a
// source *to already holds (its filter changed meanwhile) stays on *from.
static void restore_sources(struct ip6_sf_list **to, struct ip6_sf_list **from, int crcount)
{
    // Holds the link to the current source, so a source can be unlinked from *from and pushed onto
    // the head of *to without tracking its predecessor.
    struct ip6_sf_list **pp = from;
    while (struct ip6_sf_list *psf = *pp) {
        bool held = false;
        for (struct ip6_sf_list *t = *to; t && !held; t = t->sf_next)
            held = ipv6_addr_equal(&t->sf_addr, &psf->sf_addr);
        if (held) {
            pp = &psf->sf_next;
            continue;
        }
        *pp = psf->sf_next;
        psf->sf_crcount = (unsigned char)crcount;
        psf->sf_next = *to;
        *to = psf;
    }
}

void mld_del_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
    struct ifmcaddr6 *found = nullptr;
    spin_lock_bh(&idev->mc_lock);
    for (struct ifmcaddr6 **pp = &idev->mc_tomb; *pp; pp = &(*pp)->next) {
        // The record is unlinked while mc_lock is held; from then on it belongs to this function
        // alone, and free_record can run without the lock.
        if (ipv6_addr_equal(&(*pp)->mca_addr, &im->mca_addr)) {
            found = *pp;
            *pp = found->next;
            break;
        }
    }
    spin_unlock_bh(&idev->mc_lock);
    if (!found)
        return;
    // A group that kept its filter through a down takes back the sources
    // its leave moved to the record; a group joined anew starts from its
    // own filter, and the old sources go with the record.
    spin_lock_bh(&im->mca_lock);
    // Only include-mode records carry sources, and they fit back only into a group that is in
    // include mode now.
    if (im->mca_sfmode == MCAST_INCLUDE && found->mca_sfmode == MCAST_INCLUDE) {
        restore_sources(&im->mca_sources, &found->mca_sources, idev->mc_qrv);
        restore_sources(&im->mca_tomb, &found->mca_tomb, idev->mc_qrv);
    }
    // Makes the group's current mode due again for the full number of reports, which mld_send_cr
    // counts down.
    im->mca_crcount = idev->mc_qrv;
    spin_unlock_bh(&im->mca_lock);
    // Also frees the sources restore_sources left behind because the group already held them.
    free_record(found);
}

void igmp6_timer_handler(unsigned long data)
{
    auto *ma = (struct ifmcaddr6 *)data;
    if (mld_in_v1_mode(ma->idev))
        igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
    else
        mld_send_report(ma->idev, ma);
    // Taken only after sending, since mld_send_report takes the same lock itself.
    spin_lock_bh(&ma->mca_lock);
    ma->mca_flags |= MAF_LAST_REPORTER;
    ma->mca_flags &= ~MAF_TIMER_RUNNING;
    spin_unlock_bh(&ma->mca_lock);
    // Drops the timer's reference, possibly the last one, so ma may not be touched afterwards.
    ma_put(ma);
}

void igmp6_group_added(struct ifmcaddr6 *mc)
{
    struct net_device *dev = mc->idev->dev;
    if (never_reported_scope(&mc->mca_addr))
        return;
    spin_lock_bh(&mc->mca_lock);
    // MAF_LOADED pairs the device filter's add and delete, so a group added twice is entered only
    // once.
    if (!(mc->mca_flags & MAF_LOADED)) {
        mc->mca_flags |= MAF_LOADED;
        char buf[MAX_ADDR_LEN];
        if (!ndisc_mc_map(&mc->mca_addr, buf, dev, 0))
            dev_mc_add(dev, (const unsigned char *)buf);
    }
    spin_unlock_bh(&mc->mca_lock);
    if (!(dev->flags & IFF_UP) || (mc->mca_flags & MAF_NOREPORT))
        return;
    if (mld_in_v1_mode(mc->idev)) {
        igmp6_join_group(mc);
        return;
    }
    spin_lock_bh(&mc->mca_lock);
    // Makes the group's mode due for reporting; without it mld_send_cr would skip a group that has
    // no source changes.
    mc->mca_crcount = mc->idev->mc_qrv;
    spin_unlock_bh(&mc->mca_lock);
    mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
    struct net_device *dev = mc->idev->dev;
    if (never_reported_scope(&mc->mca_addr))
        return;
    spin_lock_bh(&mc->mca_lock);
    if (mc->mca_flags & MAF_LOADED) {
        mc->mca_flags &= ~MAF_LOADED;
        char buf[MAX_ADDR_LEN];
        if (!ndisc_mc_map(&mc->mca_addr, buf, dev, 0))
            dev_mc_del(dev, (const unsigned char *)buf);
    }
    spin_unlock_bh(&mc->mca_lock);
    if (!(mc->mca_flags & MAF_NOREPORT)) {
        // Nothing is reported for an interface being removed, and no deleted record is created
        // that would hold a reference to it.
        if (!mc->idev->dead)
            igmp6_leave_group(mc);
        spin_lock_bh(&mc->mca_lock);
        // A timer still pending would report a group that has been left, and it would keep its
        // reference until it fired.
        group_timer_stop(mc);
        mc->mca_flags &= ~MAF_TIMER_RUNNING;
        spin_unlock_bh(&mc->mca_lock);
    }
    // The filter stays: a group dropped by a down is added again on up;
    // whoever frees the group clears its sources.
}

int igmp6_event_query(struct sk_buff *skb)
{
    // Data already starts after the ICMPv6 header, so only the group address is pulled here. The
    // later pulls subtract that header's size for the same reason.
    if (!pskb_may_pull(skb, sizeof(struct in6_addr)))
        return mld_bad(skb);
    // Length of the MLD message without extension headers. For a version 1 query the payload is
    // 32, and 32 + 40 - 48 gives 24.
    int len = ntohs(ipv6_hdr(skb)->payload_len) + (int)sizeof(struct ipv6hdr) -
              (int)skb_network_header_len(skb);
    // Only link-local queriers speak for the link, and only from it.
    if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDR6_LINKLOCAL) ||
        ipv6_hdr(skb)->hop_limit != 1)
        return mld_bad(skb);
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return 0;
    const auto *mld = (const struct mld_msg *)icmp6_hdr(skb);
    int group_type = ipv6_addr_type(&mld->mld_mca);
    if (group_type != ADDR6_ANY && !(group_type & ADDR6_MULTICAST))
        return mld_bad(skb);

    unsigned long max_delay;
    unsigned int nsrcs = 0;
    bool mark = false;
    // The length tells the versions apart: exactly MLD_MINLEN is version 1, MLD2_MINLEN or more is
    // version 2, and anything between or below is malformed.
    if (len == MLD_MINLEN) {
        if (forced_version(idev) == 2)
            return -EINVAL;
        max_delay = msecs_to_jiffies(ntohs(mld->mld_maxdelay));
        if (!max_delay)
            max_delay = 1;
        // With the defaults, 2 * 125 s + 10 s keeps the interface in version 1 mode for 260
        // seconds after the last such query.
        idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
        // Version 2 reports still pending are of no use to a version 1 querier, so their timers,
        // counts and deleted records are dropped.
        stop_idev_timer(idev, &idev->mc_gq_timer);
        idev->mc_gq_running = 0;
        stop_idev_timer(idev, &idev->mc_ifc_timer);
        idev->mc_ifc_count = 0;
        mld_clear_delrec(idev);
    } else if (len >= MLD2_MINLEN) {
        if (!pskb_may_pull(skb, sizeof(struct mld2_query) - sizeof(struct icmp6hdr)))
            return mld_bad(skb);
        // While a version 1 querier is about, or version 1 is forced, version 2 queries are
        // ignored and change none of the interface's values.
        if (mld_in_v1_mode(idev))
            return -EINVAL;
        const auto *q = (const struct mld2_query *)icmp6_hdr(skb);
        unsigned long mrc = msecs_to_jiffies((unsigned int)mld::mrc_ms(ntohs(q->mld2q_mrc)));
        // The bound is at least 1 jiffy, while mc_qri below keeps the value as received, even if
        // it is 0.
        max_delay = mrc ? mrc : 1;
        // A query that carries 0 leaves the earlier value in place; a query that carries 1 is
        // raised to 2 below.
        if (q->mld2q_qrv)
            idev->mc_qrv = q->mld2q_qrv;
        if (idev->mc_qrv < MLD_QRV_MIN) {
            if (net_ratelimit())
                pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", (unsigned int)idev->mc_qrv,
                        (unsigned int)MLD_QRV_MIN);
            idev->mc_qrv = MLD_QRV_MIN;
        }
        idev->mc_qi = mld::qqic_s(q->mld2q_qqic) * HZ;
        idev->mc_qri = mrc;
        idev->mc_maxdelay = max_delay;
        nsrcs = ntohs(q->mld2q_nsrcs);
        // One interface timer answers for all groups together, so the per-group timers below are
        // not used. A general query that lists sources is malformed.
        if (group_type == ADDR6_ANY) {
            if (nsrcs)
                return mld_bad(skb);
            mld_gq_start_timer(idev);
            return 0;
        }
        if (nsrcs) {
            // The sources must lie in the packet before any is read.
            if (!pskb_may_pull(skb, sizeof(struct mld2_query) - sizeof(struct icmp6hdr) +
                                        nsrcs * sizeof(struct in6_addr)))
                return mld_bad(skb);
            mark = true;
        }
    } else {
        return mld_bad(skb);
    }

    // The pulls may have moved the header.
    mld = (const struct mld_msg *)icmp6_hdr(skb);
    const auto *srcs = ((const struct mld2_query *)mld)->mld2q_srcs;
    read_lock_bh(&idev->lock);
    // Only a version 1 general query gets here, the version 2 one having returned above. Each
    // group is given its own random delay.
    if (group_type == ADDR6_ANY) {
        for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
            spin_lock_bh(&ma->mca_lock);
            igmp6_group_queried(ma, max_delay);
            spin_unlock_bh(&ma->mca_lock);
        }
    } else {
        for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
            if (!ipv6_addr_equal(&mld->mld_mca, &ma->mca_addr))
                continue;
            spin_lock_bh(&ma->mca_lock);
            // If the group's timer is already running for a full answer, the flag stays clear and
            // that answer covers this query too. If it runs for an earlier source query, the flag
            // is already set and the new sources are marked in addition.
            if (mark)
                ma->mca_flags |= (ma->mca_flags & MAF_TIMER_RUNNING) ? 0 : MAF_GSQUERY;
            else
                ma->mca_flags &= ~MAF_GSQUERY;
            // mld_marksources runs only for a source-specific answer, and its false means there is
            // nothing to say. srcs is therefore read only after its length was checked.
            if (!(ma->mca_flags & MAF_GSQUERY) || mld_marksources(ma, nsrcs, srcs))
                igmp6_group_queried(ma, max_delay);
            spin_unlock_bh(&ma->mca_lock);
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return 0;
}

int igmp6_event_report(struct sk_buff *skb)
{
    // The host's own report coming back must not cancel its own timers.
    if (skb->pkt_type == PACKET_LOOPBACK)
        return 0;
    if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
        return 0;
    if (!pskb_may_pull(skb, sizeof(struct mld_msg) - sizeof(struct icmp6hdr)))
        return mld_bad(skb);
    int addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
    // Hosts without a usable link-local address report from the unspecified one, so that source is
    // accepted as well.
    if ((addr_type != ADDR6_ANY && !(addr_type & ADDR6_LINKLOCAL)) ||
        ipv6_hdr(skb)->hop_limit != 1)
        return mld_bad(skb);
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return -ENODEV;
    const auto *mld = (const struct mld_msg *)icmp6_hdr(skb);
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
        if (!ipv6_addr_equal(&ma->mca_addr, &mld->mld_mca))
            continue;
        // Another listener answered: this host's report and Done are spared.
        spin_lock_bh(&ma->mca_lock);
        // Clearing both flags also keeps igmp6_leave_group from sending a Done message for the
        // group, as another listener remains.
        group_timer_stop(ma);
        ma->mca_flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
        spin_unlock_bh(&ma->mca_lock);
        break;
    }
    read_unlock_bh(&idev->lock);
    return 0;
}

void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type)
{
    struct net *net = dev_net(dev);
    struct sock *sk = net->ipv6.igmp_sk;
    // 40 + 8 + 24 = 72 bytes, the complete packet without its link-layer header.
    const unsigned int full = MLD_HDRS + sizeof(struct mld_msg);
    // A Done message goes to the routers, while a report goes to the group itself, so that other
    // listeners hear it and can hold back theirs.
    const struct in6_addr *daddr = type == ICMPV6_MGM_REDUCTION ? &in6addr_linklocal_allrouters : addr;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUT, full);
    int err = -ENOBUFS;
    struct sk_buff *skb = nullptr;
    // Without a control socket skb stays null, and the message is counted as discarded like a
    // failed allocation.
    if (sk)
        skb = sock_alloc_send_skb(sk, LL_RESERVED_SPACE(dev) + dev->needed_tailroom + full, 1, &err);
    if (!skb) {
        IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    skb_reserve(skb, (int)LL_RESERVED_SPACE(dev));
    skb->dev = dev;
    struct in6_addr saddr;
    if (ipv6_get_lladdr(dev, &saddr, IFA6F_TENTATIVE))
        saddr = in6addr_any;
    mld_hdrs(sk, skb, &saddr, daddr, (int)(full - sizeof(struct ipv6hdr)));
    auto *hdr = (struct mld_msg *)skb_put(skb, sizeof(struct mld_msg));
    memset(hdr, 0, sizeof(*hdr));
    hdr->mld_type = (u8)type;
    hdr->mld_mca = *addr;
    mld_xmit(skb, (u8)type);
}
EXPORT_SYMBOL(igmp6_send);

int igmp6_init(void)
{
    // Runs igmp6_net_init for the existing namespaces and for those created later, so each gets
    // its own control socket and proc files.
    return register_pernet_subsys(&igmp6_net_ops);
}

void igmp6_cleanup(void)
{
    unregister_pernet_subsys(&igmp6_net_ops);
}

} // extern "C"

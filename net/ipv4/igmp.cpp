// IPv4 multicast memberships and the host side of IGMP versions 1 to 3.
//
// Each device keeps one record per group (struct ip_mc_list) with the
// sources its sockets name; the sockets keep their own memberships and
// source lists. Records are read under RCU on receive and route lookups and
// changed under the routing-netlink mutex, their fields under their lock.
#include <tovra/igmp.h>
#include <tovra/inetdevice.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/mroute.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/hash.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/random.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/notifier.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <uapi/tovra/pkt_sched.h>
#include "igmp_internal.h"

extern "C" {

// Per-socket limit checked by ip_mc_join_group: with 20, a socket that already holds 20
// memberships gets -ENOBUFS for the next one.
int sysctl_igmp_max_memberships = 20;
// Sources one membership may list through ip_mc_source. A list that already has this many refuses
// another with -ENOBUFS.
int sysctl_igmp_max_msf = 10;

}

namespace {

// Version 1 queries carry no response time, so igmp_heard_query uses these 10 seconds as the
// report window.
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// How long after its last query an older querier keeps the device in its version: 400 seconds,
// restarted by each such query.
constexpr unsigned long IGMP_OLDER_QUERIER_PRESENT = 400 * HZ;
// With a delay of 1, jitter() computes a remainder modulo 1, which is 0, so the first report goes
// out 2 jiffies after the join.
constexpr int IGMP_INITIAL_REPORT_DELAY = 1;
// Repeats after the first unsolicited report. igmp_timer_expire re-arms while the count is
// non-zero, so an undisturbed join in version 1 or 2 sends three reports: counts 2, 1, 0.
constexpr int IGMP_UNSOLICITED_COUNT = 2;
constexpr int IGMP_QRV_DEFAULT = 2;
constexpr unsigned int IGMP_MC_HASH_SZ = 1U << IGMP_MC_HASH_SZ_LOG;

const __be32 IGMP_ALL_HOSTS = htonl(0xE0000001U);
const __be32 IGMP_ALL_ROUTER = htonl(0xE0000002U);
const __be32 IGMPV3_ALL_MCR = htonl(0xE0000016U);

// The IPv4 header of every message this host sends: 20 bytes and the
// router-alert option.
constexpr unsigned int IGMP_IPHLEN = sizeof(struct iphdr) + 4;
// Size of a version 1 or 2 message: 24 bytes of IPv4 header and option, then the 8-byte IGMP
// header, 32 in total.
constexpr unsigned int IGMP_SIZE = IGMP_IPHLEN + sizeof(struct igmphdr);

struct net *in_dev_net(struct in_device *in_dev)
{
    return dev_net(in_dev->dev);
}

int force_version(struct in_device *in_dev, int v)
{
    // The version can be forced for the whole namespace or for one device; either setting is
    // enough.
    return IPV4_DEVCONF_ALL(in_dev_net(in_dev), FORCE_IGMP_VERSION) == v ||
           IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == v;
}

bool v1_seen(struct in_device *in_dev)
{
    // A deadline of 0 means that no version 1 query was heard. The separate test is needed because
    // time_before() against 0 would give an arbitrary answer as jiffies moves on.
    return force_version(in_dev, 1) ||
           (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}

bool v2_seen(struct in_device *in_dev)
{
    return force_version(in_dev, 2) ||
           (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

int version_in_force(struct in_device *in_dev)
{
    // The oldest version wins. A device forced to 2 that hears a version 1 query works as version
    // 1 until that deadline passes, then as version 2 again.
    return v1_seen(in_dev) ? 1 : v2_seen(in_dev) ? 2 : 3;
}

unsigned char qrv(struct in_device *in_dev)
{
    // The querier's robustness value when one was learned, else 2. It sets how often state changes
    // are repeated, so it must not come out as 0.
    return in_dev->mr_qrv ? in_dev->mr_qrv : IGMP_QRV_DEFAULT;
}

unsigned long unsolicited_interval(struct in_device *in_dev)
{
    // Versions 1 and 2 share one setting; version 3 has its own.
    int ms = version_in_force(in_dev) < 3
                 ? IN_DEV_CONF_GET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : IN_DEV_CONF_GET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    // A zero or negative setting must not reach the unsigned conversion, where -1 would become a
    // huge delay. The result is at least one jiffy.
    unsigned long j = ms > 0 ? msecs_to_jiffies((unsigned int)ms) : 0;
    return j ? j : 1;
}

// ---- Records --------------------------------------------------------------------------------

void ip_ma_put(struct ip_mc_list *im)
{
    // The last reference also gives back the record's hold on its device. The memory itself waits
    // for a grace period, because receive and lookup paths may still be walking through the record
    // under RCU.
    if (atomic_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        kfree_rcu(im, rcu);
    }
}

// Walks the device's records inside an RCU read section. The next macro is the walk for holders of
// the routing-netlink mutex, who need no dereference barrier since no one else can change the
// list.
#define for_each_pmc_rcu(in_dev, pmc) \
    for (pmc = rcu_dereference((in_dev)->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
#define for_each_pmc_rtnl(in_dev, pmc) \
    for (pmc = (in_dev)->mc_list; pmc; pmc = pmc->next_rcu)

// ---- Timers ---------------------------------------------------------------------------------

unsigned long jitter(unsigned long max_delay)
{
    // Spreads reports over 0 to max_delay - 1 jiffies so that hosts answering one query do not all
    // speak at once. A zero window is caught here, as the remainder would divide by zero.
    return max_delay ? prandom_u32() % max_delay : 0;
}

// Cancels a pending report and forgets that this host was the last reporter. Used when a group is
// dropped and when another host's report made ours needless.
void igmp_stop_timer(struct ip_mc_list *im)
{
    spin_lock_bh(&im->lock);
    // A pending timer owns one reference. del_timer() returns non-zero only when it took a pending
    // timer off, so a callback that is already running keeps its reference and drops it itself.
    // The plain decrement does not free the record, so another reference, such as the list's, must
    // still be held.
    if (del_timer(&im->timer))
        atomic_dec(&im->refcnt);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
    spin_unlock_bh(&im->lock);
}

// im->lock held.
void igmp_start_timer(struct ip_mc_list *im, unsigned long max_delay)
{
    // mod_timer() returns 0 when the timer was idle, and only then is a reference taken for it.
    // Re-arming a pending timer keeps the one it already has.
    im->tm_running = 1;
    // A record without references is being freed: arming it would leave
    // a pending timer in freed memory.
    if (!mod_timer(&im->timer, jiffies + jitter(max_delay) + 2))
        WARN_ON_ONCE(atomic_inc_return(&im->refcnt) == 1);
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
    // Schedules the answer to a general version 3 query for the whole device, within the delay
    // igmp_heard_query stored in mr_maxdelay. The pending timer holds a reference on the device,
    // dropped in igmp_gq_timer_expire or in ip_mc_down.
    in_dev->mr_gq_running = 1;
    if (!mod_timer(&in_dev->mr_gq_timer, jiffies + jitter(in_dev->mr_maxdelay) + 2))
        in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
    // Same reference rule as the general-query timer: one device reference per pending timer,
    // taken only on the change from idle to pending.
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + jitter(delay) + 2))
        in_dev_hold(in_dev);
}

// A query asks for a report within max_delay: a timer that fires sooner stays.
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
    spin_lock_bh(&im->lock);
    // A query walking under RCU may meet a record whose last user left:
    // its list reference is going, so it takes no timer (and no reference
    // that would outlive its free). The user count drops before the
    // record's timer is stopped under this lock.
    if (!READ_ONCE(im->users)) {
        spin_unlock_bh(&im->lock);
        return;
    }
    // A query replaces the unsolicited repeats of a fresh join: the answer to it will do.
    im->unsolicit_count = 0;
    if (del_timer(&im->timer)) {
        // The timer was taken off to read its expiry without a race. If it was due sooner than the
        // query demands, it goes back unchanged and keeps its reference: a report due in 3 seconds
        // stays when the query allows 10. The signed difference survives a wrap of jiffies.
        if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
            add_timer(&im->timer);
            im->tm_running = 1;
            spin_unlock_bh(&im->lock);
            return;
        }
        // The removed timer's reference is given back here because igmp_start_timer takes a new
        // one for the timer it arms.
        atomic_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
    spin_unlock_bh(&im->lock);
}

} // namespace

extern "C" {

static void igmp_ifc_event(struct in_device *in_dev)
{
    // State-change reports exist only in version 3; with an older version in force this does
    // nothing.
    if (version_in_force(in_dev) < 3)
        return;
    // The count is the number of repeats after the first run. With 2, igmp_ifc_timer_expire runs
    // three times, seeing 2, 1 and 0, and stops. A new change restarts the count, so it gets its
    // full number of repeats.
    in_dev->mr_ifc_count = qrv(in_dev);
    igmp_ifc_start_timer(in_dev, 1);
}

} // extern "C"

namespace {

// ---- Sending --------------------------------------------------------------------------------

unsigned int reserved_space(const struct net_device *dev)
{
    // Room for the link-layer header in front of the packet, rounded up so that the IPv4 header
    // behind it stays aligned.
    return HH_DATA_ALIGN(dev->hard_header_len + dev->needed_headroom);
}

// Routes to dst out of dev for IGMP; null when there is none.
struct rtable *igmp_route(struct net_device *dev, __be32 dst, struct flowi4 *fl4)
{
    // The lookup also fills in the flow's source address, which igmp_build_iphdr copies into the
    // header afterwards.
    flowi4_init_output(fl4, dev->ifindex, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_IGMP, 0, dst, 0,
                       0, 0);
    struct rtable *rt = ip_route_output_key(dev_net(dev), fl4);
    // A failed lookup is an error pointer, never null; it is turned into null so that callers have
    // one test. A route that is returned carries a reference, which the caller hands to the skb or
    // puts back.
    return IS_ERR(rt) ? nullptr : rt;
}

// The IPv4 header with router alert, at the network header of skb.
void igmp_build_iphdr(struct sk_buff *skb, const struct flowi4 *fl4)
{
    // The network header must be marked before skb_put() moves the tail, and the transport header
    // is set at the end, once header and option are in place. igmpv3_sendpack and add_grhead find
    // the IGMP part through that mark.
    skb_reset_network_header(skb);
    auto *iph = (struct iphdr *)skb_put(skb, IGMP_IPHLEN);
    iph->version = 4;
    // The header length counts 32-bit words: 24 bytes give 6, so the option is covered by it.
    iph->ihl = IGMP_IPHLEN / 4;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    // Messages stay on the local link; a time to live of 1 keeps routers from forwarding them.
    iph->ttl = 1;
    iph->daddr = fl4->daddr;
    iph->saddr = fl4->saddr;
    iph->protocol = IPPROTO_IGMP;
    // The length is not known yet, since version 3 appends records after this header is written.
    iph->tot_len = 0;
    iph->check = 0;
    // Don't-fragment and no socket: the identification stays 0.
    iph->id = 0;
    // The option fills the 4 bytes after the fixed header: type, length 4, and a zero value that
    // asks routers to examine the packet.
    u8 *ra = (u8 *)(iph + 1);
    ra[0] = IPOPT_RA;
    ra[1] = 4;
    ra[2] = 0;
    ra[3] = 0;
    skb_set_transport_header(skb, (int)(skb_tail_pointer(skb) - skb->data));
}

} // namespace

extern "C" {

static struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu)
{
    unsigned int hlen = reserved_space(dev);
    unsigned int tlen = dev->needed_tailroom;
    unsigned int size = mtu;
    struct sk_buff *skb;
    // Under memory pressure a smaller packet is better than none. For an MTU of 1500 the attempts
    // are 1500, 750 and 375 bytes; the next half, 187, is below 256 and gives up. available()
    // later keeps the records within whatever size was obtained.
    for (;;) {
        // Callers hold spinlocks, so the allocation must not sleep.
        skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        size >>= 1;
        if (size < 256)
            return nullptr;
    }
    skb->priority = TC_PRIO_CONTROL;
    struct flowi4 fl4;
    struct rtable *rt = igmp_route(dev, IGMPV3_ALL_MCR, &fl4);
    if (!rt) {
        // The skb does not own a route yet, so freeing it is the whole cleanup.
        kfree_skb(skb);
        return nullptr;
    }
    // From here the skb owns the route reference and releases it when it is freed.
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    // The link-layer room must be set aside before the first skb_put(), while the buffer is empty.
    skb_reserve(skb, (int)hlen);
    igmp_build_iphdr(skb, &fl4);
    auto *pig = (struct igmpv3_report *)skb_put(skb, sizeof(struct igmpv3_report));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    pig->resv1 = 0;
    pig->csum = 0;
    pig->resv2 = 0;
    // Starts at no records; add_grhead raises the count as it appends them.
    pig->ngrec = 0;
    return skb;
}

} // extern "C"

namespace {

// Bytes a report may still take: up to the device MTU, never more than
// the buffer holds (it may have been allocated smaller).
int available(const struct sk_buff *skb)
{
    // With an MTU of 1500 and the 24 and 8 header bytes used, 1468 bytes are left: one record of 8
    // bytes and up to 365 sources of 4 bytes. For a buffer that was allocated smaller, the
    // tailroom is the tighter limit. The result can be negative, hence the signed type.
    int planned = (int)skb->dev->mtu - (int)skb->len;
    int room = skb_tailroom(skb) - (int)skb->dev->needed_tailroom;
    return planned < room ? planned : room;
}

} // namespace

extern "C" {

static int igmpv3_sendpack(struct sk_buff *skb)
{
    auto *pig = (struct igmpv3_report *)skb_transport_header(skb);
    int igmplen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
    // The checksum covers the header and all the records, so it is computed when nothing more will
    // be added. The skb is handed over here, and callers must not touch it afterwards.
    pig->csum = ip_compute_csum(pig, igmplen);
    return ip_local_out(skb);
}

// Decides whether one source belongs in a record of the given type. gdeleted says that pmc is a
// tombstone of a dropped group, sdeleted that psf comes from the tomb list. add_grec uses it to
// choose what it writes and sf_count_listed to predict the size, so both must see the same answer.
static bool is_in(struct ip_mc_list *pmc, struct ip_sf_list *psf, int type, int gdeleted, int sdeleted)
{
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // After a group-and-source query (gsquery set) only the sources igmp_marksources marked
        // are answered; for other queries the mark is ignored.
        if (!(pmc->gsquery && !psf->sf_gsresp)) {
            if (pmc->sfmode == MCAST_INCLUDE)
                return true;
            // Exclude mode: an include-mode socket's source is only listed
            // in a mode-is-include record.
            if (psf->sf_count[MCAST_INCLUDE])
                return type == IGMPV3_MODE_IS_INCLUDE;
            // In exclude mode a source is listed only when every exclude-mode socket excludes it.
            // With two such sockets and a source excluded by one, the counts are 2 and 1: the
            // other socket still wants it, so it stays out of the list.
            return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
        }
        return false;
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // With no exclude-mode socket there is nothing to exclude, and a source that an
        // include-mode socket names must keep flowing, so it is left out of the exclude list.
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        // sf_crcount is the number of announcements this source still needs; at 0 it is no longer
        // part of a change report.
        if (gdeleted || !psf->sf_crcount)
            return false;
        // In include mode the sources to allow are live entries. In exclude mode they are tomb
        // entries: sources that have left the exclude list and are therefore wanted again.
        return (pmc->sfmode == MCAST_INCLUDE) ^ (sdeleted != 0);
    case IGMPV3_BLOCK_OLD_SOURCES:
        // The mirror case. In include mode the blocked sources are those in the tomb list, or
        // everything a dropped group had. In exclude mode they are the live entries newly
        // excluded.
        if (pmc->sfmode == MCAST_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

} // extern "C"

namespace {

int sf_count_listed(struct ip_mc_list *pmc, int type, int gdeleted, int sdeleted)
{
    int n = 0;
    // Walks the live sources even if sdeleted is set. add_grec asks for the count only for the two
    // exclude record types, which its callers request with sdeleted 0.
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
        if (is_in(pmc, psf, type, gdeleted, sdeleted))
            n++;
    return n;
}

} // namespace

extern "C" {

// Appends an empty group record and counts it in the report header, opening a new packet when skb
// is null. On failure it returns null and leaves *ppgr unset. The caller fills in the source count
// later through *ppgr.
static struct sk_buff *add_grhead(struct sk_buff *skb, struct ip_mc_list *pmc, int type,
                                  struct igmpv3_grec **ppgr)
{
    struct net_device *dev = pmc->interface->dev;
    // A fresh packet has room for the header; for an existing one the caller must have checked
    // available() first.
    if (!skb)
        skb = igmpv3_newpack(dev, dev->mtu);
    if (!skb)
        return nullptr;
    auto *pgr = (struct igmpv3_grec *)skb_put(skb, sizeof(struct igmpv3_grec));
    pgr->grec_type = (u8)type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->multiaddr;
    auto *pih = (struct igmpv3_report *)skb_transport_header(skb);
    pih->ngrec = htons((u16)(ntohs(pih->ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// Appends a record of type for pmc (a tombstone when gdeleted; its tomb
// list's sources when sdeleted), sending full packets on the way. pmc->lock
// (or the tombstone lock) held.
static struct sk_buff *add_grec(struct sk_buff *skb, struct ip_mc_list *pmc, int type, int gdeleted,
                                int sdeleted)
{
    // Membership of the all-hosts group is never reported.
    if (pmc->multiaddr == IGMP_ALL_HOSTS)
        return skb;
    struct net_device *dev = pmc->interface->dev;
    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // The exclude types may lose sources without harm to delivery: a source missing from an
    // exclude list is merely still forwarded. A split record would be wrong, since the second one
    // would replace the first at the router. Other types can go on in another record.
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    // The address of the list head is kept, because entries are unlinked below and the first one
    // may be among them.
    struct ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
    if (!*psf_list)
        goto empty_source;

    {
        auto *pih = skb ? (struct igmpv3_report *)skb_transport_header(skb) : nullptr;
        // A record that may be truncated should not be split: start it in a
        // fresh packet when it does not fit.
        if (truncate && pih && pih->ngrec &&
            available(skb) < (int)sizeof(struct igmpv3_grec) +
                                 4 * sf_count_listed(pmc, type, gdeleted, sdeleted)) {
            igmpv3_sendpack(skb);
            skb = nullptr;
        }
        bool first = true;
        struct igmpv3_grec *pgr = nullptr;
        struct ip_sf_list *psf_prev = nullptr;
        struct ip_sf_list *psf_next;
        int scount = 0;
        for (struct ip_sf_list *psf = *psf_list; psf; psf = psf_next) {
            // Saved first, since psf may be freed before the loop moves on.
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            // Clears the mark, so that a later query does not repeat this source as an answer to
            // the earlier one.
            if (isquery)
                psf->sf_gsresp = 0;
            // The first source needs 12 bytes, 8 for the record header and 4 for the address;
            // later ones need 4.
            if (!skb || available(skb) < (first ? 12 : 4)) {
                if (truncate && !first)
                    break;      // the rest of a truncated record is dropped
                // The count of a record that is being closed must be written before its packet
                // leaves; pgr points into that packet.
                if (pgr)
                    pgr->grec_nsrcs = htons((u16)scount);
                if (skb)
                    igmpv3_sendpack(skb);
                skb = igmpv3_newpack(dev, dev->mtu);
                // Forces a new record header for the same group in the new packet, with its own
                // source count.
                first = true;
                scount = 0;
            }
            // Written only once a source was found, so a list without a match leaves no empty
            // record here and falls through to the code below the loop.
            if (first) {
                skb = add_grhead(skb, pmc, type, &pgr);
                first = false;
            }
            if (!skb)
                return nullptr;
            auto *psrc = (__be32 *)skb_put(skb, sizeof(__be32));
            *psrc = psf->sf_inaddr;
            scount++;
            if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) &&
                psf->sf_crcount) {
                // Counted down as the source is written. Sources that were not reached, for want
                // of memory, keep their count for a later run of the timer.
                psf->sf_crcount--;
                // An entry from a tomb list or of a dropped group exists only to be announced, so
                // it is freed with its last announcement. psf_prev stays where it is, since the
                // entry behind it is now its successor. Live entries stay, as sockets still name
                // them.
                if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf->sf_next;
                    else
                        *psf_list = psf->sf_next;
                    kfree(psf);
                    continue;
                }
            }
            psf_prev = psf;
        }
        // At least one source was written: the last open record gets its count, and the answer to
        // a query is complete.
        if (!first) {
            if (pgr)
                pgr->grec_nsrcs = htons((u16)scount);
            if (isquery)
                pmc->gsquery = 0;
            return skb;
        }
    }

empty_source:
    // A change record without sources says nothing, so none is sent.
    if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
        return skb;
    // The mode records mean something even when empty: an empty change to include is a leave, an
    // empty mode-is-exclude asks for every source. They are sent as a query answer or while the
    // group's own change count is running.
    if (pmc->crcount || isquery) {
        if (skb && available(skb) < (int)sizeof(struct igmpv3_grec)) {
            igmpv3_sendpack(skb);
            skb = nullptr;
        }
        struct igmpv3_grec *pgr;
        skb = add_grhead(skb, pmc, type, &pgr);
    }
    // The query is answered, so the next report is again about the whole group.
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

} // extern "C"

namespace {

// Sends current-state records: for one group when its own timer fired, or for the whole device,
// packed into as few packets as possible, when pmc is null.
int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
    struct sk_buff *skb = nullptr;
    if (!pmc) {
        rcu_read_lock();
        for_each_pmc_rcu(in_dev, pmc) {
            if (pmc->multiaddr == IGMP_ALL_HOSTS)
                continue;
            spin_lock_bh(&pmc->lock);
            // One exclude-mode socket is enough to put the interface in exclude mode.
            int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE
                                                   : IGMPV3_MODE_IS_INCLUDE;
            // The same skb is passed from group to group. add_grec sends it when full and returns
            // the one still open, or null.
            skb = add_grec(skb, pmc, type, 0, 0);
            spin_unlock_bh(&pmc->lock);
        }
        rcu_read_unlock();
    } else {
        spin_lock_bh(&pmc->lock);
        int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        skb = add_grec(skb, pmc, type, 0, 0);
        spin_unlock_bh(&pmc->lock);
    }
    // Null when nothing had to be reported or no packet could be built.
    if (!skb)
        return 0;
    return igmpv3_sendpack(skb);
}

} // namespace

extern "C" {

// Sends one message for pmc. Version 3 takes its own path; versions 1 and 2 use a single
// fixed-size packet here. The skb and its route are consumed by ip_local_out.
static int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
        return igmpv3_send_report(in_dev, pmc);
    struct net_device *dev = in_dev->dev;
    __be32 group = pmc ? pmc->multiaddr : 0;
    // A report goes to the group itself, so that other members hear it and stay silent. A leave
    // goes to the routers.
    __be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
    struct flowi4 fl4;
    struct rtable *rt = igmp_route(dev, dst, &fl4);
    if (!rt)
        return -1;
    unsigned int hlen = reserved_space(dev);
    struct sk_buff *skb = alloc_skb(IGMP_SIZE + hlen + dev->needed_tailroom, GFP_ATOMIC);
    if (!skb) {
        // The route was not attached to an skb yet, so its reference must be put back by hand.
        ip_rt_put(rt);
        return -1;
    }
    skb->priority = TC_PRIO_CONTROL;
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, (int)hlen);
    igmp_build_iphdr(skb, &fl4);
    auto *ih = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
    ih->type = (u8)type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    // The checksum field was zeroed above and is part of the sum, so this has to come after the
    // other fields.
    ih->csum = ip_compute_csum(ih, sizeof(struct igmphdr));
    return ip_local_out(skb);
}

} // extern "C"

namespace {

int report_type(struct in_device *in_dev)
{
    switch (version_in_force(in_dev)) {
    case 1:
        return IGMP_HOST_MEMBERSHIP_REPORT;
    case 2:
        return IGMPV2_HOST_MEMBERSHIP_REPORT;
    default:
        return IGMPV3_HOST_MEMBERSHIP_REPORT;
    }
}

// ---- Tombstones -----------------------------------------------------------------------------

void kfree_pmc(struct ip_mc_list *pmc)
{
    // For tombstones, which have no reference count or timer and are reached only under
    // mc_tomb_lock. That is why kfree() is enough here, unlike in ip_ma_put.
    in_dev_put(pmc->interface);
    kfree(pmc);
}

void free_sf_list(struct ip_sf_list *psf)
{
    while (psf) {
        struct ip_sf_list *next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

// A dropped group is announced qrv more times in version 3.
void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
    auto *pmc = (struct ip_mc_list *)kzalloc(sizeof(struct ip_mc_list), GFP_KERNEL);
    // Without memory the leave is not announced, and routers find out when their queries go
    // unanswered.
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    spin_lock_bh(&im->lock);
    // The tombstone keeps its own hold on the device, since the record it was made from may be
    // freed first.
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = qrv(in_dev);
    pmc->sfmode = im->sfmode;
    // In include mode the leave is announced by blocking the sources, so the lists move over, and
    // im is left without them for ip_mc_clear_src. In exclude mode an empty change to include says
    // it all, and the sources stay with im.
    if (pmc->sfmode == MCAST_INCLUDE) {
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = im->sources = nullptr;
        for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    spin_unlock_bh(&im->lock);
    spin_lock_bh(&in_dev->mc_tomb_lock);
    pmc->next = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
}

// Drops the tombstone of a group that is joined again. Otherwise its remaining leave reports would
// go out after the new join and tell routers that the group is gone.
void igmpv3_del_delrec(struct in_device *in_dev, __be32 multiaddr)
{
    struct ip_mc_list *pmc, *pmc_prev = nullptr;
    spin_lock_bh(&in_dev->mc_tomb_lock);
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next) {
        if (pmc->multiaddr == multiaddr)
            break;
        pmc_prev = pmc;
    }
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next = pmc->next;
        else
            in_dev->mc_tomb = pmc->next;
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    // Once unlinked the record is private, so it is freed without the lock.
    if (pmc) {
        free_sf_list(pmc->tomb);
        free_sf_list(pmc->sources);
        kfree_pmc(pmc);
    }
}

} // namespace

extern "C" {

// Forgets pending announcements of dropped groups and dropped sources, when an older querier takes
// over or the device goes down. Lists are detached under their locks and freed outside them.
static void igmpv3_clear_delrec(struct in_device *in_dev)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct ip_mc_list *pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    while (pmc) {
        struct ip_mc_list *next = pmc->next;
        free_sf_list(pmc->tomb);
        free_sf_list(pmc->sources);
        kfree_pmc(pmc);
        pmc = next;
    }
    // The live records stay; they only lose their lists of removed sources.
    rcu_read_lock();
    for_each_pmc_rcu(in_dev, pmc) {
        spin_lock_bh(&pmc->lock);
        struct ip_sf_list *psf = pmc->tomb;
        pmc->tomb = nullptr;
        spin_unlock_bh(&pmc->lock);
        free_sf_list(psf);
    }
    rcu_read_unlock();
}

} // extern "C"

namespace {

// Frees the sources of a list whose reports were all sent.
void igmpv3_clear_zeros(struct ip_sf_list **ppsf)
{
    struct ip_sf_list *psf_prev = nullptr, *psf_next;
    for (struct ip_sf_list *psf = *ppsf; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf->sf_next;
            else
                *ppsf = psf->sf_next;
            kfree(psf);
        } else {
            psf_prev = psf;
        }
    }
}

// One round of state-change reports: first the dropped groups, then the live ones, packed
// together. Counts go down as records are written, and tombstones are freed when they have nothing
// left to say.
void igmpv3_send_cr(struct in_device *in_dev)
{
    struct sk_buff *skb = nullptr;
    struct ip_mc_list *pmc, *pmc_prev = nullptr, *pmc_next;

    spin_lock_bh(&in_dev->mc_tomb_lock);
    for (pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
        pmc_next = pmc->next;
        if (pmc->sfmode == MCAST_INCLUDE) {
            // Two passes, as a source may be in either list: the live ones at the time of the
            // drop, and those already in the tomb list.
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 0);
            skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 1);
        }
        if (pmc->crcount) {
            // The tombstone of an exclude-mode group has no sources, so this becomes an empty
            // change to include. It must come before the decrement, because add_grec writes an
            // empty record only while crcount is non-zero.
            if (pmc->sfmode == MCAST_EXCLUDE)
                skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, 1, 0);
            pmc->crcount--;
            if (pmc->crcount == 0) {
                igmpv3_clear_zeros(&pmc->tomb);
                igmpv3_clear_zeros(&pmc->sources);
            }
        }
        // Sources can outlast the group's count when memory was short, so both lists are tested as
        // well.
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            in_dev_put(pmc->interface);
            kfree(pmc);
        } else {
            pmc_prev = pmc;
        }
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    rcu_read_lock();
    for_each_pmc_rcu(in_dev, pmc) {
        spin_lock_bh(&pmc->lock);
        int dtype, stype;
        // What a list entry means depends on the mode. In exclude mode a new live entry is a newly
        // blocked source and a tomb entry an allowed one; in include mode it is the other way
        // round.
        if (pmc->sfcount[MCAST_EXCLUDE]) {
            stype = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            stype = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        skb = add_grec(skb, pmc, stype, 0, 0);
        skb = add_grec(skb, pmc, dtype, 0, 1);
        // A mode change is sent as a record with the whole filter. mode_changed zeroed the
        // per-source counts, so the two calls above do not also announce the live sources one by
        // one.
        if (pmc->crcount) {
            int type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE
                                                    : IGMPV3_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, pmc, type, 0, 0);
            pmc->crcount--;
        }
        spin_unlock_bh(&pmc->lock);
    }
    rcu_read_unlock();
    // The last, partly filled packet.
    if (skb)
        igmpv3_sendpack(skb);
}

// ---- Timer callbacks ------------------------------------------------------------------------

void igmp_gq_timer_expire(unsigned long data)
{
    // Answers a general query for all groups at once. The final put drops the reference taken when
    // the timer was armed.
    auto *in_dev = (struct in_device *)data;
    in_dev->mr_gq_running = 0;
    igmpv3_send_report(in_dev, nullptr);
    in_dev_put(in_dev);
}

} // namespace

extern "C" {

static void igmp_ifc_timer_expire(unsigned long data)
{
    auto *in_dev = (struct in_device *)data;
    // The report goes first and the count is tested after it, so the run that sees 0 still reports
    // but arms nothing.
    igmpv3_send_cr(in_dev);
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        igmp_ifc_start_timer(in_dev, unsolicited_interval(in_dev));
    }
    // Drops the reference of the run that just fired. A re-armed timer has taken its own.
    in_dev_put(in_dev);
}

static void igmp_timer_expire(unsigned long data)
{
    auto *im = (struct ip_mc_list *)data;
    struct in_device *in_dev = im->interface;
    // Runs in softirq context, so the plain lock is enough where process context needs the _bh
    // form.
    spin_lock(&im->lock);
    im->tm_running = 0;
    // Arms the next repeat before this report is sent. The timer is not pending inside its own
    // callback, so igmp_start_timer takes a new reference, and the put at the end drops the old
    // one.
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, unsolicited_interval(in_dev));
    }
    // This host answered last for the group. igmp_group_dropped looks at this to decide whether a
    // version 2 leave is due.
    im->reporter = 1;
    spin_unlock(&im->lock);
    // Sent after the lock is dropped, because the version 3 path takes im->lock itself.
    igmp_send_report(in_dev, im, report_type(in_dev));
    ip_ma_put(im);
}

} // extern "C"

namespace {

// ---- Receiving ------------------------------------------------------------------------------

// Marks the sources a group-and-source query names; false when this host
// has nothing to report for them. pmc->lock held.
bool excluded_by_all(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
    // With exclude counts of 2 for the group and 2 for the source, nobody wants it; with 2 and 1,
    // one socket still does.
    return !psf->sf_count[MCAST_INCLUDE] &&
           psf->sf_count[MCAST_EXCLUDE] == pmc->sfcount[MCAST_EXCLUDE];
}

// Exclude mode: nothing to report when every queried source is excluded
// by all exclude-mode sockets and named by no include-mode one.
bool igmp_xmarksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
    // In exclude mode the answer is the full mode-is-exclude record, not a selection of marked
    // sources.
    pmc->gsquery = 0;
    for (int i = 0; i < nsrcs; i++) {
        struct ip_sf_list *psf;
        for (psf = pmc->sources; psf; psf = psf->sf_next)
            if (psf->sf_inaddr == srcs[i])
                break;
        // A source missing from the list is excluded by no one, so it is wanted and must be
        // reported.
        if (!psf || !excluded_by_all(pmc, psf))
            return true;
    }
    return false;
}

// In include mode, marks the queried sources that sockets named and returns whether there were
// any. With sources A and B listed and a query for B and C, only B is marked and later reported.
bool igmp_marksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
    if (pmc->sfmode != MCAST_INCLUDE)
        return igmp_xmarksources(pmc, nsrcs, srcs);
    int scount = 0;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// Another host reported the group, so in versions 1 and 2 the router needs no report from us.
// Stopping the timer also clears reporter, which makes our later version 2 leave unnecessary.
void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
    if (group == IGMP_ALL_HOSTS)
        return;
    rcu_read_lock();
    struct ip_mc_list *im;
    for_each_pmc_rcu(in_dev, im) {
        if (im->multiaddr == group) {
            igmp_stop_timer(im);
            break;
        }
    }
    rcu_read_unlock();
}

// data holds len bytes of the message, which classify() found a query.
void igmp_heard_query(struct in_device *in_dev, const u8 *data, unsigned int len, igmp::kind k)
{
    auto *ih = (const struct igmphdr *)data;
    auto *ih3 = (const struct igmpv3_query *)data;
    __be32 group = ih->group;
    unsigned long max_delay;
    int nsrcs = 0;
    const __be32 *srcs = nullptr;

    if (k == igmp::kind::query_v1 || k == igmp::kind::query_v2) {
        // Which version the querier speaks was decided by the caller from the message; here it
        // sets the compatibility deadline and the response window.
        if (k == igmp::kind::query_v1) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_OLDER_QUERIER_PRESENT;
            // Group 0 matches every record in the walk below, so the query is answered as a
            // general one.
            group = 0;
        } else {
            // The code counts tenths of a second: 100 gives 100 * (HZ / 10), which is 10 seconds.
            max_delay = (unsigned long)ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_OLDER_QUERIER_PRESENT;
        }
        // An older querier: version-3 state-change reports stop.
        in_dev->mr_ifc_count = 0;
        // A timer that was taken off no longer drops its device reference itself, so that is done
        // here.
        if (del_timer(&in_dev->mr_ifc_timer))
            in_dev_put(in_dev);
        igmpv3_clear_delrec(in_dev);
    } else if (k == igmp::kind::query_ignored) {
        return;
    } else if (v1_seen(in_dev)) {
        // While a version 1 querier counts as present, other queries are answered by its rules:
        // the fixed window, for all groups.
        max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
        group = 0;
    } else if (v2_seen(in_dev)) {
        // The version 3 code is decoded to tenths of a second, since large values use a compressed
        // form.
        max_delay = igmp::mrc_decode(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
    } else {
        if (k != igmp::kind::query_v3)
            return;     // the sources run past the message
        max_delay = igmp::mrc_decode(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        // Stored for igmp_gq_start_timer, which reads the window from the device.
        in_dev->mr_maxdelay = max_delay;
        // A robustness value of 0 in the query keeps the one in use.
        if (IGMPV3_QRV(ih3))
            in_dev->mr_qrv = IGMPV3_QRV(ih3);
        nsrcs = ntohs(ih3->nsrcs);
        srcs = ih3->srcs;
        if (!group) {
            if (nsrcs)
                return;     // a general query with sources is malformed
            // A general query gets one answer for the whole device through its own timer, so the
            // per-group timers below are not touched.
            igmp_gq_start_timer(in_dev);
            return;
        }
        (void)len;
    }

    rcu_read_lock();
    struct ip_mc_list *im;
    for_each_pmc_rcu(in_dev, im) {
        if (group && group != im->multiaddr)
            continue;
        if (im->multiaddr == IGMP_ALL_HOSTS)
            continue;
        bool changed;
        spin_lock_bh(&im->lock);
        // A report already pending for the whole group must not shrink to some sources, and a new
        // query without sources widens a pending one. Only when both name sources does the answer
        // stay limited to marked sources.
        if (im->tm_running)
            im->gsquery = im->gsquery && nsrcs;
        else
            im->gsquery = nsrcs != 0;
        // A query for sources that this host has nothing to say about does not arm the timer.
        changed = !im->gsquery || igmp_marksources(im, nsrcs, srcs);
        spin_unlock_bh(&im->lock);
        // Called after the unlock, because igmp_mod_timer takes im->lock itself.
        if (changed)
            igmp_mod_timer(im, max_delay);
    }
    rcu_read_unlock();
}

// ---- Link-layer filters and the device's record list ----------------------------------------

void ip_mc_filter_add(struct in_device *in_dev, __be32 addr)
{
    // Maps the group to a link-layer address and adds it to the device's filter. A group that has
    // no mapping on this link type is skipped. dev_mc_add() counts users, so every add needs its
    // matching delete.
    unsigned char buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, __be32 addr)
{
    unsigned char buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
        dev_mc_del(in_dev->dev, buf);
}

u32 ip_mc_hash(const struct ip_mc_list *im)
{
    // Hashes the address as stored, in network byte order. ip_check_mc_rcu must hash in the same
    // way or it would search the wrong chain.
    return hash_32((u32)im->multiaddr, IGMP_MC_HASH_SZ_LOG);
}

// Enters a record in the hash, building the table when it is first worth having. im must already
// be on the list and in mc_count, because a new table is filled from the list.
void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
    struct ip_mc_list __rcu **mc_hash = in_dev->mc_hash;
    if (mc_hash) {
        u32 h = ip_mc_hash(im);
        // The chain link is set before the record becomes visible, so that a lookup never follows
        // an unset pointer.
        im->next_hash = mc_hash[h];
        rcu_assign_pointer(mc_hash[h], im);
        return;
    }
    if (in_dev->mc_count < 4)
        return;
    // From the fourth group on lookups go through a hash; without memory
    // they stay on the list.
    mc_hash = (struct ip_mc_list __rcu **)kzalloc(sizeof(*mc_hash) * IGMP_MC_HASH_SZ,
                                                  GFP_KERNEL);
    if (!mc_hash)
        return;
    struct ip_mc_list *i;
    // No reader sees the table yet, so plain stores will do; the assignment at the end publishes
    // it complete.
    for_each_pmc_rtnl(in_dev, i) {
        u32 h = ip_mc_hash(i);
        i->next_hash = mc_hash[h];
        mc_hash[h] = i;
    }
    rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
    struct ip_mc_list __rcu **mc_hash = in_dev->mc_hash;
    if (!mc_hash)
        return;
    struct ip_mc_list __rcu **mc_ptr = &mc_hash[ip_mc_hash(im)];
    struct ip_mc_list *aux;
    // There is no end-of-chain test: the record must be in the table, which holds because every
    // listed record is hashed once the table exists. Its own next_hash is left alone, so lookups
    // standing on it can go on.
    while ((aux = *mc_ptr) != im)
        mc_ptr = &aux->next_hash;
    *mc_ptr = im->next_hash;
}

} // namespace

extern "C" {

// Takes a group off the link: filter, timer and the announcement that its version calls for. It
// does not free the record, and ip_mc_unmap and ip_mc_down use it on records that stay listed.
static void igmp_group_dropped(struct ip_mc_list *im)
{
    struct in_device *in_dev = im->interface;
    // The flag pairs each filter add with one delete, even when this runs twice for a record, as
    // when the device goes down and the group is dropped later.
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter_del(in_dev, im->multiaddr);
    }
    if (im->multiaddr == IGMP_ALL_HOSTS)
        return;
    // Read first, because igmp_stop_timer clears it.
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    // A device that is being destroyed sends nothing more.
    if (in_dev->dead)
        return;
    switch (version_in_force(in_dev)) {
    // Version 1 has no leave message; membership simply times out at the router.
    case 1:
        return;
    case 2:
        // Only the last host to report a group announces its leave. If another host reported after
        // us, the group still has a member.
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    default:
        // The tombstone must be on the list before the event starts the timer that reports it.
        igmpv3_add_delrec(in_dev, im);
        igmp_ifc_event(in_dev);
    }
}

// The counterpart of igmp_group_dropped: sets the filter and starts announcing. It may run for a
// record that is already loaded, for example from ip_mc_up after a join on a device that was down.
static void igmp_group_added(struct ip_mc_list *im)
{
    struct in_device *in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter_add(in_dev, im->multiaddr);
    }
    if (im->multiaddr == IGMP_ALL_HOSTS || in_dev->dead)
        return;
    if (version_in_force(in_dev) < 3) {
        spin_lock_bh(&im->lock);
        igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
        spin_unlock_bh(&im->lock);
        return;
    }
    // Version 3 announces the group through the device's change timer, as a mode-change record
    // repeated qrv times, so the record's own timer is not used.
    im->crcount = qrv(in_dev);
    igmp_ifc_event(in_dev);
}

} // extern "C"

namespace {

// ---- Device source filters ------------------------------------------------------------------

// Whether psf is reported as included by the device.
bool sf_included(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
    // In exclude mode, true means that the source is on the exclude list, that is blocked. With no
    // exclude-mode socket, true means that some socket asks for it.
    if (pmc->sfcount[MCAST_EXCLUDE])
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] &&
               !psf->sf_count[MCAST_INCLUDE];
    return psf->sf_count[MCAST_INCLUDE] != 0;
}

// Remembers which sources the interface filter lists before a change. sf_setstate compares with it
// afterwards, so both must run under one hold of the lock.
void sf_markstate(struct ip_mc_list *pmc)
{
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_oldin = sf_included(pmc, psf);
}

// Sources whose inclusion changed get qrv reports each; tomb entries are
// made or removed to match. Returns how many changed. pmc->lock held.
int sf_setstate(struct ip_mc_list *pmc)
{
    int q = qrv(pmc->interface);
    int rv = 0;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
        // For example, one exclude-mode socket excludes S: counts 1 and 1, S is listed. A second
        // one joins without sources: counts 2 and 1, S is no longer listed, and its tomb entry
        // makes igmpv3_send_cr allow S again.
        bool new_in = sf_included(pmc, psf);
        if (new_in) {
            if (!psf->sf_oldin) {
                // The source came back while its removal was still being announced. The tomb entry
                // goes, or both opposite messages would be sent.
                struct ip_sf_list *prev = nullptr, *dpsf;
                for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
                    if (dpsf->sf_inaddr == psf->sf_inaddr)
                        break;
                    prev = dpsf;
                }
                if (dpsf) {
                    if (prev)
                        prev->sf_next = dpsf->sf_next;
                    else
                        pmc->tomb = dpsf->sf_next;
                    kfree(dpsf);
                }
                psf->sf_crcount = (unsigned char)q;
                rv++;
            }
        } else if (psf->sf_oldin) {
            // The live entry stays, since sockets still name it, but any announcement of its
            // addition is cancelled.
            psf->sf_crcount = 0;
            // Announce it as blocked: a tomb entry, refreshed or new.
            struct ip_sf_list *dpsf;
            for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
                if (dpsf->sf_inaddr == psf->sf_inaddr)
                    break;
            if (!dpsf) {
                // The caller holds pmc->lock, so this must not sleep.
                dpsf = (struct ip_sf_list *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                // The copy brought along the link of the live list, which has to be replaced.
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = (unsigned char)q;
            rv++;
        }
    }
    return rv;
}

// Unlinks psf when no socket names it any longer. Returns 1 when it went
// to the tomb list.
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, __be32 *psfsrc)
{
    struct ip_sf_list *psf, *psf_prev = nullptr;
    for (psf = pmc->sources; psf; psf = psf->sf_next) {
        if (psf->sf_inaddr == *psfsrc)
            break;
        psf_prev = psf;
    }
    // Also protects the unsigned count: taking from 0 would wrap to a huge value.
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    // The last user in this mode is gone, so routing decisions that depended on the source may
    // have changed.
    if (--psf->sf_count[sfmode] == 0)
        ip_rt_multicast_event(pmc->interface);
    int rv = 0;
    if (psf->sf_count[MCAST_INCLUDE] == 0 && psf->sf_count[MCAST_EXCLUDE] == 0) {
        struct in_device *in_dev = pmc->interface;
        if (psf_prev)
            psf_prev->sf_next = psf->sf_next;
        else
            pmc->sources = psf->sf_next;
        // A listed source that vanishes has to be announced, so the entry itself moves to the tomb
        // list. Versions 1 and 2 cannot report sources, and one that was not listed leaves no
        // change to tell; then it is freed.
        if (psf->sf_oldin && !v1_seen(in_dev) && !v2_seen(in_dev)) {
            psf->sf_crcount = qrv(in_dev);
            psf->sf_next = pmc->tomb;
            pmc->tomb = psf;
            rv = 1;
        } else {
            kfree(psf);
        }
    }
    return rv;
}

// Looks up a group's record for callers that hold the routing-netlink mutex, without RCU.
struct ip_mc_list *find_group_rtnl(struct in_device *in_dev, __be32 addr)
{
    struct ip_mc_list *pmc;
    for_each_pmc_rtnl(in_dev, pmc)
        if (pmc->multiaddr == addr)
            return pmc;
    return nullptr;
}

// Mode change bookkeeping shared by add and delete. pmc->lock held.
void mode_changed(struct in_device *in_dev, struct ip_mc_list *pmc)
{
    // The mode-change record carries the complete source list, so the separate announcements of
    // live sources are cancelled.
    pmc->crcount = qrv(in_dev);
    in_dev->mr_ifc_count = pmc->crcount;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    igmp_ifc_event(in_dev);
}

} // namespace

extern "C" {

// Takes one socket's part out of the group's filter. With delta 0 the socket's mode count goes
// down too; with delta non-zero only the given sources do, for a socket that keeps its membership.
static int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
                         __be32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    struct ip_mc_list *pmc = find_group_rtnl(in_dev, *pmca);
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->lock);
    // Must come before the counts change, as it records the old state for the comparison below.
    sf_markstate(pmc);
    if (!delta) {
        if (!pmc->sfcount[sfmode]) {
            spin_unlock_bh(&pmc->lock);
            return -EINVAL;
        }
        // Checked above, so the count cannot fall below 0.
        pmc->sfcount[sfmode]--;
    }
    int err = 0;
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        int rv = ip_mc_del1_src(pmc, sfmode, &psfsrc[i]);
        changerec |= rv > 0;
        // The first error is remembered but the loop goes on, so that the other sources are still
        // released.
        if (!err && rv < 0)
            err = rv;
    }
    // The last exclude-mode socket left and include-mode ones remain. When neither kind is left,
    // the mode stays as it is.
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 &&
        pmc->sfcount[MCAST_INCLUDE]) {
        pmc->sfmode = MCAST_INCLUDE;
        mode_changed(in_dev, pmc);
    } else if (sf_setstate(pmc) || changerec) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&pmc->lock);
    return err;
}

// Adds one socket's mode (and its sources) to the device's group record.
static int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount,
                         __be32 *psfsrc, int delta)
{
    if (!in_dev)
        return -ENODEV;
    struct ip_mc_list *pmc = find_group_rtnl(in_dev, *pmca);
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->lock);
    sf_markstate(pmc);
    // The old mode, before the count changes. After the loop it shows whether this socket changed
    // the mode of the interface.
    bool isexclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta)
        pmc->sfcount[sfmode]++;
    int err = 0;
    int i;
    for (i = 0; i < sfcount; i++) {
        struct ip_sf_list *psf, *psf_prev = nullptr;
        for (psf = pmc->sources; psf; psf = psf->sf_next) {
            if (psf->sf_inaddr == psfsrc[i])
                break;
            psf_prev = psf;
        }
        if (!psf) {
            // Zeroed memory gives sf_oldin 0, so a new source that ends up listed counts as a
            // change in sf_setstate. Atomic, because the lock is held.
            psf = (struct ip_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC);
            if (!psf) {
                err = -ENOBUFS;
                break;
            }
            psf->sf_inaddr = psfsrc[i];
            if (psf_prev)
                psf_prev->sf_next = psf;
            else
                pmc->sources = psf;
        }
        if (++psf->sf_count[sfmode] == 1)
            ip_rt_multicast_event(in_dev);
    }
    // On failure i is the index that got no entry, so the sources before it are taken back and the
    // device's filter is as it was.
    if (err) {
        // Undo what this call did.
        if (!delta)
            pmc->sfcount[sfmode]--;
        for (int j = 0; j < i; j++)
            (void)ip_mc_del1_src(pmc, sfmode, &psfsrc[j]);
    } else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        if (pmc->sfcount[MCAST_EXCLUDE])
            pmc->sfmode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            pmc->sfmode = MCAST_INCLUDE;
        mode_changed(in_dev, pmc);
    } else if (sf_setstate(pmc)) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&pmc->lock);
    return err;
}

// Puts the record back to the filter it has after a first join, one exclude-mode user and no
// sources, and frees both source lists. The lists are detached under the lock, so readers that
// take it never see freed entries.
static void ip_mc_clear_src(struct ip_mc_list *pmc)
{
    spin_lock_bh(&pmc->lock);
    struct ip_sf_list *tomb = pmc->tomb, *sources = pmc->sources;
    pmc->tomb = pmc->sources = nullptr;
    pmc->sfmode = MCAST_EXCLUDE;
    pmc->sfcount[MCAST_INCLUDE] = 0;
    pmc->sfcount[MCAST_EXCLUDE] = 1;
    spin_unlock_bh(&pmc->lock);
    free_sf_list(tomb);
    free_sf_list(sources);
}

// Adds one user to a group on the device, creating its record for the first. A join starts in
// exclude mode without sources, which means all senders; source calls narrow it afterwards.
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
    ASSERT_RTNL();
    struct ip_mc_list *im = find_group_rtnl(in_dev, addr);
    if (im) {
        im->users++;
        // The new user counts as one more exclude-mode socket. If the group was in include mode,
        // this switches it over and announces the change.
        ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
        return;
    }
    im = (struct ip_mc_list *)kzalloc(sizeof(*im), GFP_KERNEL);
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_EXCLUDE] = 1;
    // This one reference belongs to the device's list and is dropped by ip_mc_dec_group or
    // ip_mc_destroy_dev.
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    setup_timer(&im->timer, igmp_timer_expire, (unsigned long)im);
    im->unsolicit_count = IGMP_UNSOLICITED_COUNT;
    // The record must be complete, with lock and timer set up, before it is published below: a
    // query may find it at once.
    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    rcu_assign_pointer(in_dev->mc_list, im);
    // After the list insertion and the count, both of which the hash code relies on.
    ip_mc_hash_add(in_dev, im);
    // An earlier leave that is still being announced is cancelled before the join is.
    igmpv3_del_delrec(in_dev, im->multiaddr);
    igmp_group_added(im);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

// Takes one user off a group and tears the record down with the last one. An address without a
// record is ignored.
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
    ASSERT_RTNL();
    struct ip_mc_list *i;
    struct ip_mc_list __rcu **ip;
    for (ip = &in_dev->mc_list; (i = *ip) != nullptr; ip = &i->next_rcu) {
        if (i->multiaddr != addr)
            continue;
        // igmp_mod_timer reads this count without the mutex, hence the marked write. It reaches 0
        // before igmp_group_dropped stops the timer, so a query cannot arm the timer again after
        // that.
        WRITE_ONCE(i->users, i->users - 1);
        if (i->users == 0) {
            ip_mc_hash_remove(in_dev, i);
            *ip = i->next_rcu;
            in_dev->mc_count--;
            // Comes before ip_mc_clear_src, because the tombstone takes over the sources that the
            // clearing would free.
            igmp_group_dropped(i);
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                ip_rt_multicast_event(in_dev);
            // Drops the list's reference; a report still running keeps the record alive until it
            // is done.
            ip_ma_put(i);
        }
        return;
    }
}
EXPORT_SYMBOL(ip_mc_dec_group);

// Takes the groups off the link but keeps their records and users, so that ip_mc_remap can put
// them back.
void ip_mc_unmap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    struct ip_mc_list *pmc;
    for_each_pmc_rtnl(in_dev, pmc)
        igmp_group_dropped(pmc);
}

void ip_mc_remap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    struct ip_mc_list *pmc;
    for_each_pmc_rtnl(in_dev, pmc)
        igmp_group_added(pmc);
}

// Stops IGMP on a device that goes down. Memberships stay, so that ip_mc_up can announce them
// again.
void ip_mc_down(struct in_device *in_dev)
{
    ASSERT_RTNL();
    struct ip_mc_list *pmc;
    for_each_pmc_rtnl(in_dev, pmc)
        igmp_group_dropped(pmc);
    // Only after the loop: dropping version 3 groups adds tombstones and starts this timer, which
    // must not outlast the device being up.
    in_dev->mr_ifc_count = 0;
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    // Throws away the tombstones the loop above has just made, as they cannot be reported any
    // more.
    igmpv3_clear_delrec(in_dev);
    // Gives back the user that ip_mc_up added.
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

// Sets up the tombstone lock and both timers. It has to run before other calls for the device,
// since joins take that lock and arm those timers.
void ip_mc_init_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    spin_lock_init(&in_dev->mc_tomb_lock);
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, (unsigned long)in_dev);
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, (unsigned long)in_dev);
    in_dev->mr_qrv = IGMP_QRV_DEFAULT;
}

void ip_mc_up(struct in_device *in_dev)
{
    ASSERT_RTNL();
    // The device's own membership, which lets it hear general queries.
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    struct ip_mc_list *pmc;
    // Announces the groups that were joined before or while the device was down. The loaded flag
    // keeps the filter from being set twice for the group just added.
    for_each_pmc_rtnl(in_dev, pmc)
        igmp_group_added(pmc);
}

// Frees the records whatever their user counts are. Sockets may still list these memberships;
// ip_mc_drop_socket copes with a device that is gone.
void ip_mc_destroy_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    struct ip_mc_list *i;
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
    struct ip_mc_list __rcu **mc_hash = in_dev->mc_hash;
    // Lookups load the table pointer under RCU, so the table is freed after a grace period that
    // begins once the pointer is null.
    if (mc_hash) {
        rcu_assign_pointer(in_dev->mc_hash, nullptr);
        synchronize_rcu();
        kfree(mc_hash);
    }
}

} // extern "C"

// ---- Socket memberships ---------------------------------------------------------------------

extern "C" {

// The device a request names; its index is written back. rtnl held.
static struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
    struct in_device *idev = nullptr;
    // An index wins over an address, and an address over the route to the group. With an index
    // given, imr is left as it is.
    if (imr->imr_ifindex) {
        idev = inetdev_by_index(net, imr->imr_ifindex);
        return idev;
    }
    if (imr->imr_address.s_addr) {
        struct net_device *dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
        if (!dev)
            return nullptr;
        idev = __in_dev_get_rtnl(dev);
    } else {
        // Neither index nor address: the device that the route to the group would use.
        struct flowi4 fl4;
        flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, imr->imr_multiaddr.s_addr,
                           0, 0, 0);
        struct rtable *rt = ip_route_output_key(net, &fl4);
        if (IS_ERR(rt))
            return nullptr;
        struct net_device *dev = rt->dst.dev;
        ip_rt_put(rt);
        if (dev)
            idev = __in_dev_get_rtnl(dev);
    }
    // Callers compare memberships by index, so the one found here has to be filled in for them.
    if (idev)
        imr->imr_ifindex = idev->dev->ifindex;
    return idev;
}

// Takes a socket's mode and sources out of the device's record and frees its source list. in_dev
// may be null: ip_mc_del_src then returns -ENODEV, but the socket's memory is released all the
// same.
static int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
    struct ip_sf_socklist *psf = iml->sflist;
    if (!psf)
        return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0,
                             nullptr, 0);
    int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode,
                            (int)psf->sl_count, psf->sl_addr, 0);
    RCU_INIT_POINTER(iml->sflist, nullptr);
    // kfree_rcu() knows nothing of the socket's memory account, so the charge made by
    // sock_kmalloc() is taken back here. The size must be that of the allocation, hence sl_max and
    // not sl_count.
    atomic_sub((int)IP_SFLSIZE(psf->sl_max), &sk->sk_omem_alloc);
    kfree_rcu(psf, rcu);
    return err;
}

} // extern "C"

namespace {

// The first n sources of psl, copied under the mutex so that the user
// copies after it may fault and sleep: in local when they fit.
__be32 *copy_sources(const struct ip_sf_socklist *psl, unsigned int n, __be32 *local)
{
    // With n 0 the local buffer is returned, so a null result means that the allocation failed,
    // and psl may be null in that case.
    __be32 *buf = n <= IP_SFBLOCK ? local : (__be32 *)kmalloc(n * sizeof(__be32), GFP_KERNEL);
    if (buf && n)
        memcpy(buf, psl->sl_addr, n * sizeof(__be32));
    return buf;
}

void free_socklist(struct sock *sk, struct ip_mc_socklist *iml)
{
    // Same accounting as for source lists: the charge is undone by hand because the memory is
    // freed after a grace period.
    atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
    kfree_rcu(iml, rcu);
}

struct ip_mc_socklist *find_membership(struct inet_sock *inet, __be32 addr, int ifindex)
{
    for (struct ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr.s_addr == addr && pmc->multi.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

} // namespace

extern "C" {

// Joins a socket to a group on one device. A repeated join of the same pair gives -EADDRINUSE, so
// a socket adds at most one user to a device's record.
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
    __be32 addr = imr->imr_multiaddr.s_addr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    rtnl_lock();
    int err;
    struct in_device *in_dev = ip_mc_find_dev(net, imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    {
        err = -EADDRINUSE;
        int ifindex = imr->imr_ifindex;
        int count = 0;
        for (struct ip_mc_socklist *i = inet->mc_list; i; i = i->next_rcu) {
            if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == ifindex)
                goto done;
            // Counts the memberships on the way, so one walk serves both the duplicate test and
            // the limit.
            count++;
        }
        err = -ENOBUFS;
        if (count >= sysctl_igmp_max_memberships)
            goto done;
        auto *iml = (struct ip_mc_socklist *)sock_kmalloc(sk, sizeof(struct ip_mc_socklist),
                                                           GFP_KERNEL);
        if (!iml)
            goto done;
        // Copies the request with the index that ip_mc_find_dev filled in, by which later calls
        // find the membership.
        memcpy(&iml->multi, imr, sizeof(*imr));
        iml->next_rcu = inet->mc_list;
        iml->sflist = nullptr;
        iml->sfmode = MCAST_EXCLUDE;
        rcu_assign_pointer(inet->mc_list, iml);
        ip_mc_inc_group(in_dev, addr);
        err = 0;
    }
done:
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(ip_mc_join_group);

// Leaves a group on the device the request resolves to. It takes the mutex itself, so callers must
// not hold it.
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    __be32 group = imr->imr_multiaddr.s_addr;
    rtnl_lock();
    struct in_device *in_dev = ip_mc_find_dev(net, imr);
    int ret = -ENODEV;
    if (!in_dev)
        goto out;
    {
        int ifindex = imr->imr_ifindex;
        ret = -EADDRNOTAVAIL;
        struct ip_mc_socklist *iml;
        struct ip_mc_socklist __rcu **imlp;
        for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
            if (iml->multi.imr_multiaddr.s_addr != group)
                continue;
            if (ifindex) {
                if (iml->multi.imr_ifindex != ifindex)
                    continue;
            } else if (imr->imr_address.s_addr &&
                       imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
                continue;
            }
            (void)ip_mc_leave_src(sk, iml, in_dev);
            *imlp = iml->next_rcu;
            // After ip_mc_leave_src, since that needs the device's record, which this call may
            // remove.
            ip_mc_dec_group(in_dev, group);
            free_socklist(sk, iml);
            ret = 0;
            break;
        }
    }
out:
    rtnl_unlock();
    return ret;
}
EXPORT_SYMBOL(ip_mc_leave_group);

// Adds or removes one source of a membership. omode says which list is meant: allowed sources for
// MCAST_INCLUDE, blocked ones for MCAST_EXCLUDE. The socket's list and the device's counts are
// changed together under the mutex.
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
    __be32 addr = mreqs->imr_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int leavegroup = 0;
    int err;
    rtnl_lock();
    struct ip_mreqn imr;
    imr.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
    imr.imr_address.s_addr = mreqs->imr_interface;
    imr.imr_ifindex = ifindex;
    struct in_device *in_dev = ip_mc_find_dev(net, &imr);
    struct ip_mc_socklist *pmc;
    struct ip_sf_socklist *psl;
    unsigned int i, j;
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EADDRNOTAVAIL;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu) {
        if (pmc->multi.imr_multiaddr.s_addr != imr.imr_multiaddr.s_addr)
            continue;
        if (pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    }
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    psl = pmc->sflist;
    if (psl) {
        // A membership that has a list keeps its mode; a request for the other one is refused
        // rather than converted.
        if ((int)pmc->sfmode != omode) {
            err = -EINVAL;
            goto done;
        }
    } else if ((int)pmc->sfmode != omode) {
        // The first source decides the membership's mode.
        ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 0, nullptr, 0);
        // The new mode is counted before the old one goes. For a lone socket the counts run from
        // exclude 1, include 0 through 1 and 1 to 0 and 1, and the last step switches the record
        // to include.
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = (unsigned int)omode;
    }

    if (!add) {
        if (!psl)
            goto done;      // -EADDRNOTAVAIL
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
                break;
        if (i == psl->sl_count)
            goto done;
        // The last source of an include-mode list is a leave.
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
            // ip_mc_leave_group takes the mutex itself, so it is called after the unlock and
            // supplies the result.
            leavegroup = 1;
            goto done;
        }
        // delta 1: the socket stays a member in the same mode, and only the source is taken out.
        ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
        // Closes the gap: removing index 1 of A, B, C moves C down and leaves A, C.
        for (j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        err = 0;
        goto done;
    }

    if (psl && psl->sl_count >= (unsigned int)sysctl_igmp_max_msf) {
        err = -ENOBUFS;
        goto done;
    }
    if (!psl || psl->sl_count == psl->sl_max) {
        // Lists grow by a fixed step. One that is full at IP_SFBLOCK entries becomes 2 *
        // IP_SFBLOCK.
        unsigned int count = IP_SFBLOCK;
        if (psl)
            count += psl->sl_max;
        auto *newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(count),
                                                               GFP_KERNEL);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        newpsl->sl_max = count;
        // The old capacity, which equals the old count because only a full list grows; for a first
        // list it is 0.
        newpsl->sl_count = count - IP_SFBLOCK;
        if (psl) {
            for (i = 0; i < psl->sl_count; i++)
                newpsl->sl_addr[i] = psl->sl_addr[i];
            atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
            kfree_rcu(psl, rcu);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    err = 1;
    for (i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
            break;
    // The source is already listed. Counting it twice on the device would leave a count behind
    // when it is removed once.
    if (i < psl->sl_count) {
        err = -EADDRNOTAVAIL;
        goto done;
    }
    psl->sl_addr[psl->sl_count++] = mreqs->imr_sourceaddr;
    err = ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
    // A source the interface did not count must not stay listed: its
    // later removal would take another socket's count.
    if (err)
        psl->sl_count--;
done:
    rtnl_unlock();
    if (leavegroup)
        return ip_mc_leave_group(sk, &imr);
    return err;
}
EXPORT_SYMBOL(ip_mc_source);

// Replaces a membership's whole filter, mode and sources, in one call.
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
    __be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int leavegroup = 0;
    int err;
    struct ip_mreqn imr;
    struct ip_mc_socklist *pmc;
    struct ip_sf_socklist *newpsl, *psl;
    rtnl_lock();
    imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
    imr.imr_address.s_addr = msf->imsf_interface;
    imr.imr_ifindex = ifindex;
    struct in_device *in_dev = ip_mc_find_dev(net, &imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    // An include list without sources wants no traffic, so it is treated as leaving the group. The
    // call is made after the unlock because ip_mc_leave_group takes the mutex.
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
        leavegroup = 1;
        err = 0;
        goto done;
    }
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr.s_addr == msf->imsf_multiaddr &&
            pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    // The option layer bounded imsf_numsrc by the per-socket source limit.
    if (msf->imsf_numsrc) {
        newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc),
                                                       GFP_KERNEL);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        // The list is allocated to fit, so the next source added through ip_mc_source makes it
        // grow.
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(__be32));
        // The new filter is counted before the old one is removed. If this fails, ip_mc_add_src
        // has undone its part and the old filter stays in force.
        err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode,
                            (int)newpsl->sl_count, newpsl->sl_addr, 0);
        if (err) {
            // No reader has seen this list, so it is freed at once, and the helper also returns
            // the charge.
            sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
            goto done;
        }
    } else {
        newpsl = nullptr;
        (void)ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode, 0, nullptr, 0);
    }
    psl = pmc->sflist;
    // Takes out the old filter with the mode and sources it was counted with; pmc->sfmode must
    // therefore still hold the old mode here.
    if (psl) {
        (void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode,
                            (int)psl->sl_count, psl->sl_addr, 0);
        atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
        kfree_rcu(psl, rcu);
    } else {
        (void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    pmc->sfmode = msf->imsf_fmode;
    err = 0;
done:
    rtnl_unlock();
    if (leavegroup)
        err = ip_mc_leave_group(sk, &imr);
    return err;
}
EXPORT_SYMBOL(ip_mc_msfilter);

// Copies a membership's filter to user space. It is read under the mutex into a private buffer,
// and the user copies, which may sleep, follow after the unlock.
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, user_ptr<struct ip_msfilter> optval,
                 user_ptr<int> optlen)
{
    __be32 addr = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    rtnl_lock();
    struct ip_mreqn imr;
    imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
    imr.imr_address.s_addr = msf->imsf_interface;
    imr.imr_ifindex = 0;
    struct in_device *in_dev = ip_mc_find_dev(net, &imr);
    if (!in_dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    struct ip_mc_socklist *pmc;
    for (pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr.s_addr == msf->imsf_multiaddr &&
            pmc->multi.imr_ifindex == imr.imr_ifindex)
            break;
    if (!pmc) {
        rtnl_unlock();
        return -EADDRNOTAVAIL;
    }
    msf->imsf_fmode = pmc->sfmode;
    struct ip_sf_socklist *psl = pmc->sflist;
    unsigned int count = psl ? psl->sl_count : 0;
    // The caller's imsf_numsrc is the room it has. With 5 sources and room for 3, three are
    // copied, but the count returned is 5, which tells the caller that there are more.
    unsigned int copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
    // The structure already includes one source slot, which is subtracted: three sources give the
    // fixed part and 12 bytes.
    int len = (int)(copycount * sizeof(__be32) + (sizeof(*msf) - sizeof(__be32)));
    msf->imsf_numsrc = count;
    __be32 local[IP_SFBLOCK];
    __be32 *buf = copy_sources(psl, copycount, local);
    rtnl_unlock();
    if (!buf)
        return -ENOMEM;
    int err = 0;
    if (put_user(len, optlen) ||
        copy_to_user(user_ptr<char>(optval.addr()), msf, sizeof(*msf) - sizeof(__be32)) ||
        (copycount && copy_to_user(user_ptr<char>(optval.addr() + offsetof(struct ip_msfilter,
                                                                           imsf_slist)),
                                   buf, copycount * sizeof(__be32))))
        err = -EFAULT;
    if (buf != local)
        kfree(buf);
    return err;
}
EXPORT_SYMBOL(ip_mc_msfget);

// The protocol-independent form of ip_mc_msfget: the device is given by index alone, and each
// source goes out as a full socket address.
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                 user_ptr<int> optlen)
{
    auto *psin = (struct sockaddr_in *)&gsf->gf_group;
    if (psin->sin_family != AF_INET)
        return -EINVAL;
    __be32 addr = psin->sin_addr.s_addr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    struct inet_sock *inet = inet_sk(sk);
    rtnl_lock();
    struct ip_mc_socklist *pmc = find_membership(inet, addr, (int)gsf->gf_interface);
    if (!pmc) {
        rtnl_unlock();
        return -EADDRNOTAVAIL;
    }
    gsf->gf_fmode = pmc->sfmode;
    struct ip_sf_socklist *psl = pmc->sflist;
    unsigned int count = psl ? psl->sl_count : 0;
    // Copies what fits but reports the full count, as in ip_mc_msfget.
    unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_numsrc = count;
    __be32 local[IP_SFBLOCK];
    __be32 *buf = copy_sources(psl, copycount, local);
    rtnl_unlock();
    if (!buf)
        return -ENOMEM;
    int len = (int)(GROUP_FILTER_SIZE(copycount));
    int err = 0;
    if (put_user(len, optlen) ||
        copy_to_user(user_ptr<char>(optval.addr()), gsf, offsetof(struct group_filter, gf_slist)))
        err = -EFAULT;
    for (unsigned int i = 0; !err && i < copycount; i++) {
        struct __kernel_sockaddr_storage ss;
        // Cleared because the whole storage is copied out; otherwise old stack contents would go
        // to user space with it.
        memset(&ss, 0, sizeof(ss));
        auto *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = buf[i];
        if (copy_to_user(user_ptr<char>(optval.addr() + offsetof(struct group_filter,
                                                                 gf_slist) +
                                        i * sizeof(ss)),
                         &ss, sizeof(ss)))
            err = -EFAULT;
    }
    if (buf != local)
        kfree(buf);
    return err;
}
EXPORT_SYMBOL(ip_mc_gsfget);

// Whether a datagram from rmt_addr to loc_addr, received on device dif, may go to this socket.
// Runs under RCU without the mutex.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!ipv4_is_multicast(loc_addr))
        return 1;
    int ret;
    rcu_read_lock();
    struct ip_mc_socklist *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
        if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
            break;
    if (!pmc) {
        // The socket did not join this group on this device; its mc_all setting decides whether it
        // gets traffic that others joined for.
        ret = inet->mc_all;
        goto unlock;
    }
    {
        struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
        // Without a source list, exclude mode blocks no one and include mode allows no one.
        ret = pmc->sfmode == MCAST_EXCLUDE;
        if (!psl)
            goto unlock;
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == rmt_addr)
                break;
        // With a list, include mode needs a match and exclude mode must not have one. For a list
        // holding A, a packet from B is refused in include mode and accepted in exclude mode.
        ret = 0;
        if (pmc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
            goto unlock;
        if (pmc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
            goto unlock;
        ret = 1;
    }
unlock:
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(ip_mc_sf_allow);

// Leaves all groups of a socket that is being closed.
void ip_mc_drop_socket(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    // Sockets without memberships, the common case, avoid the mutex.
    if (!inet->mc_list)
        return;
    struct net *net = sock_net(sk);
    rtnl_lock();
    struct ip_mc_socklist *iml;
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next_rcu;
        // Null when the device has gone. The socket's own memory is still freed, while there is no
        // device record left to update.
        struct in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);
        (void)ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
        free_socklist(sk, iml);
    }
    rtnl_unlock();
}

// Whether the device should accept a packet for mc_addr from src_addr. It is the device-wide test
// over all sockets; ip_mc_sf_allow makes the decision per socket. The caller is in an RCU read
// section.
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto)
{
    struct ip_mc_list *im;
    struct ip_mc_list __rcu **mc_hash = rcu_dereference(in_dev->mc_hash);
    if (mc_hash) {
        u32 h = hash_32((u32)mc_addr, IGMP_MC_HASH_SZ_LOG);
        for (im = rcu_dereference(mc_hash[h]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == mc_addr)
                break;
    } else {
        for_each_pmc_rcu(in_dev, im)
            if (im->multiaddr == mc_addr)
                break;
    }
    if (!im)
        return 0;
    // IGMP itself must get through whatever the source filters say, and without a source address
    // there is nothing to filter on.
    if (proto == IPPROTO_IGMP || !src_addr)
        return 1;
    int rv = 0;
    spin_lock_bh(&im->lock);
    struct ip_sf_list *psf;
    for (psf = im->sources; psf; psf = psf->sf_next)
        if (psf->sf_inaddr == src_addr)
            break;
    if (psf)
        rv = psf->sf_count[MCAST_INCLUDE] ||
             psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    else
        rv = im->sfcount[MCAST_EXCLUDE] != 0;
    spin_unlock_bh(&im->lock);
    return rv;
}

// Entry point for received IGMP messages. It owns the skb and frees it at the end on every path
// but PIM version 1, where pim_rcv_v1 takes it over.
int igmp_rcv(struct sk_buff *skb)
{
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    if (!in_dev)
        goto drop;
    // The whole message is judged: make it linear (it is small, and a
    // large one only costs its own copy).
    if (skb_linearize(skb))
        goto drop;
    {
        const u8 *data = skb->data;
        unsigned int len = skb->len;
        // The kind decides how far the message may be read; igmp_heard_query depends on it and
        // does not check the length again.
        igmp::kind k = igmp::classify(data, len);
        auto *ih = (const struct igmphdr *)data;
        switch (k) {
        case igmp::kind::drop:
            goto drop;
        case igmp::kind::query_v1:
        case igmp::kind::query_v2:
        case igmp::kind::query_v3:
        case igmp::kind::query_ignored:
        case igmp::kind::query_truncated:
            igmp_heard_query(in_dev, data, len, k);
            break;
        case igmp::kind::report: {
            // Ours looped back, or not sent to a group: no other host answered.
            struct rtable *rt = skb_rtable(skb);
            if ((rt && rt_is_output_route(rt)) ||
                (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST))
                break;
            igmp_heard_report(in_dev, ih->group);
            break;
        }
        case igmp::kind::pim_v1:
            // Returns at once: the skb now belongs to the handler and must not be freed below.
            return pim_rcv_v1(skb);
        default:
            break;
        }
    }
drop:
    kfree_skb(skb);
    return 0;
}

} // extern "C"

// ---- Files, device events, start-up ---------------------------------------------------------

namespace {

// Prints one line per device with its group count and querier version, then one per group.
int igmp_mc_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        bool first = true;
        struct ip_mc_list *im;
        for_each_pmc_rcu(in_dev, im) {
            // The device line waits for the first group, so devices without any are left out.
            if (first) {
                static const char *const querier[] = { "V1", "V2", "V3" };
                // version_in_force gives 1 to 3, so minus 1 is a valid index.
                seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name,
                           in_dev->mc_count, querier[version_in_force(in_dev) - 1]);
                first = false;
            }
            // Jiffies until the pending report. An idle timer holds an old expiry, so 0 is shown
            // for it.
            unsigned long delta = im->tm_running ? im->timer.expires - jiffies : 0;
            seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (u32)im->multiaddr, im->users,
                       im->tm_running, delta, im->reporter);
        }
    }
    rcu_read_unlock();
    return 0;
}

// Prints one line per source with its include and exclude counts. Groups without sources do not
// appear.
int igmp_mcf_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        struct ip_mc_list *im;
        for_each_pmc_rcu(in_dev, im) {
            // Entries of the source list are freed without a grace period, so RCU alone does not
            // protect the walk.
            spin_lock_bh(&im->lock);
            for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
                seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
                           ntohl(im->multiaddr), ntohl(psf->sf_inaddr),
                           psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
            spin_unlock_bh(&im->lock);
        }
    }
    rcu_read_unlock();
    return 0;
}

int igmp_mc_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, igmp_mc_show);
}

int igmp_mcf_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, igmp_mcf_show);
}

const struct file_operations igmp_mc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mc_open,
    .release = single_release_net,
};

const struct file_operations igmp_mcf_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_mcf_open,
    .release = single_release_net,
};

// Creates both files for a namespace or neither: if the second fails, the first is removed again.
int igmp_net_init(struct net *net)
{
    if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_fops))
        return -ENOMEM;
    if (!proc_create("mcfilter", 0444, net->proc_net, &igmp_mcf_fops)) {
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void igmp_net_exit(struct net *net)
{
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
}

} // namespace

extern "C" {

struct pernet_operations igmp_net_ops = {
    .init = igmp_net_init,
    .exit = igmp_net_exit,
};

// Sends the memberships again when a driver asks for it, for example after a link failover, so
// that switches and routers on the new path learn of them.
static int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    // One type for the whole walk, from the version in force now. In version 3 each group gets its
    // own packet here.
    int type = report_type(in_dev);
    struct ip_mc_list *im;
    for_each_pmc_rtnl(in_dev, im) {
        if (im->multiaddr == IGMP_ALL_HOSTS)
            continue;
        (void)igmp_send_report(in_dev, im, type);
    }
    // Other listeners on the chain are to see the event too, so the result is the same in every
    // case.
    return NOTIFY_DONE;
}

struct notifier_block igmp_notifier = {
    .notifier_call = igmp_netdev_event,
};

} // extern "C"

// Once; a second call finds the files in place.
extern "C" int igmp_mc_init(void)
{
    // Set only when both registrations succeeded, so a call after a failure tries again.
    static bool registered;
    if (registered)
        return 0;
    int err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    // Without the notifier the per-namespace files are taken back as well, which leaves nothing
    // half registered.
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    else
        registered = true;
    return err;
}

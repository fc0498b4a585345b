// Packet rings TPACKET V1-V3: set-up, mapping, the ring receive hook, the V3
// blocks with their retire timer, transmission from the ring, and poll.
//
// Frames and blocks are memory the process writes at any time: the kernel
// reads a transmit frame's length once and checks it before use, and never
// writes outside the frame or block it owns. A V3 packet is copied into its
// block under the receive queue's lock (a sleeping lock in this build), so
// closing a block never has to wait for copies in progress.
#include "internal.h"
#include "af_packet_geom.h"
#include <tovra/errno.h>
#include <tovra/ethtool.h>
#include <tovra/flow_keys.h>
#include <tovra/fs.h>
#include <tovra/jiffies.h>
#include <tovra/mm.h>
#include <tovra/net.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rtnetlink.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/socket.h>

namespace {

constexpr u16 vlan_tag_present = 0x1000;
constexpr unsigned int v3_block_hdr = sizeof(struct tpacket_block_desc);

constexpr unsigned int align8(unsigned int n) { return (n + 7) & ~7u; }

union tpacket_uhdr {
    struct tpacket_hdr *h1;
    struct tpacket2_hdr *h2;
    struct tpacket3_hdr *h3;
    void *raw;
};

struct tpacket_block_desc *block_at(const struct tpacket_kbdq_core *pkc, unsigned int n)
{
    return (struct tpacket_block_desc *)pkc->pkbdq[n].buffer;
}

u32 block_status(const struct tpacket_block_desc *pbd)
{
    return READ_ONCE(pbd->hdr.bh1.block_status);
}

// ---- Frames ------------------------------------------------------------------------

void *packet_lookup_frame_raw(const struct packet_ring_buffer *rb, unsigned int position)
{
    unsigned int pg_vec_pos = position / rb->frames_per_block;
    unsigned int frame_offset = position % rb->frames_per_block;
    return rb->pg_vec[pg_vec_pos].buffer + frame_offset * rb->frame_size;
}

} // namespace

extern "C" {

static void __packet_set_status(struct packet_sock *po, void *frame, unsigned long status)
{
    union tpacket_uhdr h;
    h.raw = frame;
    smp_wmb();
    switch (po->tp_version) {
    case TPACKET_V1:
        WRITE_ONCE(h.h1->tp_status, status);
        break;
    case TPACKET_V2:
        WRITE_ONCE(h.h2->tp_status, (u32)status);
        break;
    case TPACKET_V3:
        WARN_ON_ONCE(1);
        break;
    }
}

static unsigned long __packet_get_status(struct packet_sock *po, void *frame)
{
    union tpacket_uhdr h;
    h.raw = frame;
    unsigned long status = 0;
    switch (po->tp_version) {
    case TPACKET_V1:
        status = READ_ONCE(h.h1->tp_status);
        break;
    case TPACKET_V2:
        status = READ_ONCE(h.h2->tp_status);
        break;
    case TPACKET_V3:
        WARN_ON_ONCE(1);
        break;
    }
    smp_rmb();
    return status;
}

static void *packet_lookup_frame(struct packet_sock *po, struct packet_ring_buffer *rb,
                                 unsigned int position, unsigned long status)
{
    void *frame = packet_lookup_frame_raw(rb, position);
    return __packet_get_status(po, frame) == status ? frame : nullptr;
}

static void *packet_current_frame(struct packet_sock *po, struct packet_ring_buffer *rb,
                                  unsigned long status)
{
    return packet_lookup_frame(po, rb, rb->head, status);
}

static void *packet_previous_frame(struct packet_sock *po, struct packet_ring_buffer *rb,
                                   unsigned long status)
{
    unsigned int previous = rb->head ? rb->head - 1 : rb->frame_max;
    return packet_lookup_frame(po, rb, previous, status);
}

static void packet_increment_head(struct packet_ring_buffer *buff)
{
    buff->head = buff->head != buff->frame_max ? buff->head + 1 : 0;
}

unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
    if (!rb->pending_refcnt)
        return 0;
    unsigned int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        refcnt += *per_cpu_ptr(rb->pending_refcnt, cpu);
    return refcnt;
}

static unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec *ts,
                                          unsigned int flags)
{
    struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);
    if (shhwtstamps) {
        if ((flags & SOF_TIMESTAMPING_SYS_HARDWARE) && ktime_to_ns(shhwtstamps->syststamp)) {
            *ts = ktime_to_timespec(shhwtstamps->syststamp);
            return TP_STATUS_TS_SYS_HARDWARE;
        }
        if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && ktime_to_ns(shhwtstamps->hwtstamp)) {
            *ts = ktime_to_timespec(shhwtstamps->hwtstamp);
            return TP_STATUS_TS_RAW_HARDWARE;
        }
    }
    if (ktime_to_ns(skb->tstamp)) {
        *ts = ktime_to_timespec(skb->tstamp);
        return TP_STATUS_TS_SOFTWARE;
    }
    return 0;
}

// ---- V3 blocks ----------------------------------------------------------------------

static void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *pbd)
{
    struct timespec ts;
    getnstimeofday(&ts);
    struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
    h1->seq_num = pkc->knxt_seq_num++;
    h1->num_pkts = 0;
    h1->ts_first_pkt.ts_sec = (unsigned int)ts.tv_sec;
    h1->ts_first_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
    pkc->pkblk_start = (char *)pbd;
    pkc->nxt_offset = pkc->pkblk_start + v3_block_hdr + align8(pkc->blk_sizeof_priv);
    h1->offset_to_first_pkt = v3_block_hdr + align8(pkc->blk_sizeof_priv);
    h1->blk_len = h1->offset_to_first_pkt;
    pbd->version = pkc->version;
    pbd->offset_to_priv = v3_block_hdr;
    pkc->prev = pkc->nxt_offset;
    pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
    pkc->reset_pending_on_curr_blk = 0;
    mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
    pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

// Under the receive queue's lock.
static void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po,
                                     unsigned int status)
{
    struct tpacket_block_desc *pbd = block_at(pkc, pkc->kactive_blk_num);
    if (block_status(pbd) != TP_STATUS_KERNEL)
        return;
    // Copies happen under the same lock: none can be in progress here.
    WARN_ON_ONCE(atomic_read(&pkc->blk_fill_in_prog));
    struct tpacket_hdr_v1 *h1 = &pbd->hdr.bh1;
    if (po->stats.stats1.tp_drops)
        status |= TP_STATUS_LOSING;
    if (h1->num_pkts) {
        struct tpacket3_hdr *last = (struct tpacket3_hdr *)pkc->prev;
        last->tp_next_offset = 0;
        h1->ts_last_pkt.ts_sec = last->tp_sec;
        h1->ts_last_pkt.ts_nsec = last->tp_nsec;
    } else {
        struct timespec ts;
        getnstimeofday(&ts);
        h1->ts_last_pkt.ts_sec = (unsigned int)ts.tv_sec;
        h1->ts_last_pkt.ts_nsec = (unsigned int)ts.tv_nsec;
    }
    smp_wmb();
    WRITE_ONCE(h1->block_status, TP_STATUS_USER | status);
    pkc->kactive_blk_num =
        pkc->kactive_blk_num < pkc->knum_blocks - 1 ? pkc->kactive_blk_num + 1 : 0;
}

static void prb_freeze_queue(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
    pkc->reset_pending_on_curr_blk = 1;
    po->stats.stats3.tp_freeze_q_cnt++;
}

// Opens the current block when the process released it: its address, or
// null (queue frozen).
static void *prb_dispatch_next_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
    struct tpacket_block_desc *pbd = block_at(pkc, pkc->kactive_blk_num);
    if (block_status(pbd) & TP_STATUS_USER) {
        prb_freeze_queue(pkc, po);
        return nullptr;
    }
    smp_rmb();
    prb_open_block(pkc, pbd);
    return pbd;
}

static void prb_retire_rx_blk_timer_expired(unsigned long data)
{
    struct packet_sock *po = (struct packet_sock *)data;
    struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
    spin_lock(&po->sk.sk_receive_queue.lock);
    if (pkc->delete_blk_timer)
        goto out;
    if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
        if (!pkc->reset_pending_on_curr_blk) {
            // An empty block stays open: closing it would hand the process
            // empty blocks all the time and fill the ring with them.
            if (!block_at(pkc, pkc->kactive_blk_num)->hdr.bh1.num_pkts)
                goto refresh;
            prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
            if (prb_dispatch_next_block(pkc, po))
                goto out;
        } else {
            struct tpacket_block_desc *pbd = block_at(pkc, pkc->kactive_blk_num);
            if (!(block_status(pbd) & TP_STATUS_USER)) {
                prb_open_block(pkc, pbd);
                goto out;
            }
        }
    }
refresh:
    mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
    pkc->last_kactive_blk_num = pkc->kactive_blk_num;
out:
    spin_unlock(&po->sk.sk_receive_queue.lock);
    if (pkc->delete_blk_timer == 0)
        po->sk.sk_data_ready(&po->sk, 0);
}

// Block time-out when the request leaves it to us: 8 ms below 1 Gb/s (or
// without a device), the time the block takes to fill at a higher speed,
// 0 (the next tick) when the driver gives no link settings.
static unsigned int prb_calc_retire_blk_tmo(struct packet_sock *po, unsigned int blk_size)
{
    struct ethtool_cmd ecmd = {};
    rtnl_lock();
    struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), po->ifindex);
    if (!dev) {
        rtnl_unlock();
        return 8;
    }
    int err = __ethtool_get_settings(dev, &ecmd);
    u32 speed = ethtool_cmd_speed(&ecmd);
    rtnl_unlock();
    if (err)
        return 0;
    if (speed < SPEED_1000 || speed == (u32)SPEED_UNKNOWN)
        return 8;
    return (unsigned int)((u64)blk_size * 8 / (1024 * 1024) / (speed / 1000) + 1);
}

static void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
                          const struct tpacket_req3 *req3)
{
    struct tpacket_kbdq_core *p1 = GET_PBDQC_FROM_RB(rb);
    memset(p1, 0, sizeof(*p1));
    p1->pkbdq = pg_vec;
    p1->kblk_size = (int)req3->tp_block_size;
    p1->knum_blocks = req3->tp_block_nr;
    p1->hdrlen = po->tp_hdrlen;
    p1->version = (unsigned short)po->tp_version;
    p1->knxt_seq_num = 1;
    po->stats.stats3.tp_freeze_q_cnt = 0;
    p1->blk_sizeof_priv = req3->tp_sizeof_priv;
    p1->feature_req_word = req3->tp_feature_req_word;
    unsigned int tov = req3->tp_retire_blk_tov ? req3->tp_retire_blk_tov
                                               : prb_calc_retire_blk_tmo(po, req3->tp_block_size);
    p1->retire_blk_tov = (unsigned short)min_t(unsigned int, tov, 0xffff);
    p1->tov_in_jiffies = msecs_to_jiffies(p1->retire_blk_tov);
    setup_timer(&p1->retire_blk_timer, prb_retire_rx_blk_timer_expired, (unsigned long)po);
    prb_open_block(p1, block_at(p1, 0));
}

static void prb_fill_curr_block(char *curr, struct tpacket_kbdq_core *pkc,
                                struct tpacket_block_desc *pbd, unsigned int len)
{
    struct tpacket3_hdr *ppd = (struct tpacket3_hdr *)curr;
    ppd->tp_next_offset = align8(len);
    pkc->prev = curr;
    pkc->nxt_offset += align8(len);
    pbd->hdr.bh1.blk_len += align8(len);
    pbd->hdr.bh1.num_pkts++;
    atomic_inc(&pkc->blk_fill_in_prog);
    ppd->hv1.tp_padding = 0;
    struct sk_buff *skb = pkc->skb;
    if (skb->vlan_tci & vlan_tag_present) {
        ppd->hv1.tp_vlan_tci = skb->vlan_tci & ~vlan_tag_present;
        ppd->hv1.tp_vlan_tpid = ntohs(skb->vlan_proto);
        ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->hv1.tp_vlan_tci = 0;
        ppd->hv1.tp_vlan_tpid = 0;
        ppd->tp_status = 0;
    }
    ppd->hv1.tp_rxhash = (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) ? skb_get_hash(skb) : 0;
}

// Room for len bytes: the place, or null (ring full). Under the receive
// queue's lock.
static void *__packet_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb,
                                            unsigned int len)
{
    struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
    struct tpacket_block_desc *pbd = block_at(pkc, pkc->kactive_blk_num);
    if (pkc->reset_pending_on_curr_blk) {
        if (block_status(pbd) & TP_STATUS_USER)
            return nullptr;
        prb_open_block(pkc, pbd);
    }
    char *curr = pkc->nxt_offset;
    pkc->skb = skb;
    char *end = pkc->pkblk_end;
    if (curr + align8(len) < end) {
        prb_fill_curr_block(curr, pkc, pbd, len);
        return curr;
    }
    prb_retire_current_block(pkc, po, 0);
    pbd = (struct tpacket_block_desc *)prb_dispatch_next_block(pkc, po);
    if (!pbd)
        return nullptr;
    curr = pkc->nxt_offset;
    pkc->skb = skb;
    prb_fill_curr_block(curr, pkc, pbd, len);
    return curr;
}

// ---- Ring receive -------------------------------------------------------------------

bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
    struct sock *sk = &po->sk;
    bool has_room;
    if (po->prot_hook.func != tpacket_rcv) {
        return atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize <= sk->sk_rcvbuf;
    }
    spin_lock(&sk->sk_receive_queue.lock);
    if (po->tp_version == TPACKET_V3) {
        struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
        has_room = po->rx_ring.pg_vec &&
                   block_status(block_at(pkc, pkc->kactive_blk_num)) == TP_STATUS_KERNEL;
    } else {
        has_room = po->rx_ring.pg_vec &&
                   packet_lookup_frame(po, &po->rx_ring, po->rx_ring.head, TP_STATUS_KERNEL);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return has_room;
}

int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                struct net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    struct packet_sock *po = pkt_sk(sk);
    struct sk_buff *copy_skb = nullptr;
    unsigned char *skb_head = skb->data;
    int skb_len = (int)skb->len;
    unsigned long status = TP_STATUS_USER;
    unsigned int snaplen, res;
    unsigned int macoff, netoff, hdrlen = 0;
    union tpacket_uhdr h;
    struct timespec ts;
    struct sockaddr_ll *sll;
    char *frame_end;

    if (skb->pkt_type == PACKET_LOOPBACK)
        goto drop;
    if (!net_eq(dev_net(dev), sock_net(sk)))
        goto drop;

    packet_adjust_start(sk, skb, dev);
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= TP_STATUS_CSUMNOTREADY;

    snaplen = skb->len;
    res = packet_run_filter(skb, sk, snaplen);
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;

    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
    } else {
        unsigned int maclen = (unsigned int)skb_network_offset(skb);
        netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
        macoff = netoff - maclen;
    }
    // The header's offset fields are 16 bits: a reserve that pushes the
    // data further is no place to deliver to.
    if (netoff > 0xffff)
        goto ring_is_full_nolock;

    if (po->tp_version <= TPACKET_V2) {
        if (macoff + snaplen > po->rx_ring.frame_size) {
            if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
                if (skb_shared(skb)) {
                    copy_skb = skb_clone(skb, GFP_ATOMIC);
                } else {
                    copy_skb = skb_get(skb);
                    skb_head = skb->data;
                }
                if (copy_skb) {
                    skb_set_owner_r(copy_skb, sk);
                    // The receive call reads the address and length here;
                    // the control block holds whatever the layers below
                    // left in it, a link-layer address length among them.
                    struct packet_skb_cb *cb = PACKET_SKB_CB(copy_skb);
                    packet_fill_ll(po, &cb->sa.ll, skb, dev, orig_dev);
                    cb->origlen = skb->len;
                }
            }
            snaplen = po->rx_ring.frame_size > macoff ? po->rx_ring.frame_size - macoff : 0;
        }
    } else {
        // Left to us: a packet larger than a block's room is cut to it.
        struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
        unsigned int room = (unsigned int)pkc->kblk_size - v3_block_hdr -
                            align8(pkc->blk_sizeof_priv);
        if (macoff >= room)
            goto ring_is_full_nolock;
        // One byte short of the end: the placement test is strict.
        room = (room - macoff - 1) & ~7u;
        if (snaplen > room)
            snaplen = room;
    }

    spin_lock(&sk->sk_receive_queue.lock);
    if (po->tp_version <= TPACKET_V2) {
        h.raw = packet_current_frame(po, &po->rx_ring, TP_STATUS_KERNEL);
        if (!h.raw)
            goto ring_is_full;
        packet_increment_head(&po->rx_ring);
        if (po->stats.stats1.tp_drops)
            status |= TP_STATUS_LOSING;
        frame_end = (char *)h.raw + po->rx_ring.frame_size;
    } else {
        h.raw = __packet_lookup_frame_in_block(po, skb, macoff + snaplen);
        if (!h.raw)
            goto ring_is_full;
        frame_end = GET_PBDQC_FROM_RB(&po->rx_ring)->pkblk_end;
    }
    po->stats.stats1.tp_packets++;
    if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
    }
    // V1/V2 frames are ours once head moved; V3 copies stay under the lock.
    if (po->tp_version <= TPACKET_V2)
        spin_unlock(&sk->sk_receive_queue.lock);

    if ((char *)h.raw + macoff + snaplen > frame_end)
        snaplen = 0;    // cannot happen after the checks above; never write past
    skb_copy_bits(skb, 0, (char *)h.raw + macoff, (int)snaplen);

    if (unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp))
        status |= ts_status;
    else
        getnstimeofday(&ts);

    switch (po->tp_version) {
    case TPACKET_V1:
        h.h1->tp_len = skb->len;
        h.h1->tp_snaplen = snaplen;
        h.h1->tp_mac = (unsigned short)macoff;
        h.h1->tp_net = (unsigned short)netoff;
        h.h1->tp_sec = (unsigned int)ts.tv_sec;
        h.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
        hdrlen = sizeof(*h.h1);
        break;
    case TPACKET_V2:
        h.h2->tp_len = skb->len;
        h.h2->tp_snaplen = snaplen;
        h.h2->tp_mac = (u16)macoff;
        h.h2->tp_net = (u16)netoff;
        h.h2->tp_sec = (u32)ts.tv_sec;
        h.h2->tp_nsec = (u32)ts.tv_nsec;
        if (skb->vlan_tci & vlan_tag_present) {
            h.h2->tp_vlan_tci = skb->vlan_tci & ~vlan_tag_present;
            h.h2->tp_vlan_tpid = ntohs(skb->vlan_proto);
            status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        } else {
            h.h2->tp_vlan_tci = 0;
            h.h2->tp_vlan_tpid = 0;
        }
        memset(h.h2->tp_padding, 0, sizeof(h.h2->tp_padding));
        hdrlen = sizeof(*h.h2);
        break;
    case TPACKET_V3:
        h.h3->tp_status |= (u32)status;
        h.h3->tp_len = skb->len;
        h.h3->tp_snaplen = snaplen;
        h.h3->tp_mac = (u16)macoff;
        h.h3->tp_net = (u16)netoff;
        h.h3->tp_sec = (u32)ts.tv_sec;
        h.h3->tp_nsec = (u32)ts.tv_nsec;
        memset(h.h3->tp_padding, 0, sizeof(h.h3->tp_padding));
        hdrlen = sizeof(*h.h3);
        break;
    }

    sll = (struct sockaddr_ll *)((char *)h.raw + TPACKET_ALIGN(hdrlen));
    sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;

    if (po->tp_version <= TPACKET_V2) {
        __packet_set_status(po, h.raw, status);
    } else {
        atomic_dec(&GET_PBDQC_FROM_RB(&po->rx_ring)->blk_fill_in_prog);
        spin_unlock(&sk->sk_receive_queue.lock);
    }
    sk->sk_data_ready(sk, 0);

drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = (unsigned int)skb_len;
    }
drop:
    kfree_skb(skb);
    return 0;

ring_is_full:
    po->stats.stats1.tp_drops++;
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk, 0);
    kfree_skb(copy_skb);
    goto drop_n_restore;

ring_is_full_nolock:
    spin_lock(&sk->sk_receive_queue.lock);
    po->stats.stats1.tp_drops++;
    spin_unlock(&sk->sk_receive_queue.lock);
    goto drop_n_restore;
}

// ---- Ring transmission --------------------------------------------------------------

static void tpacket_destruct_skb(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    struct packet_sock *po = pkt_sk(sk);
    // Tested and written under the lock the ring is replaced under: a
    // close does not wait for frames in flight, and once the ring is gone
    // their blocks and the in-flight counters are freed.
    spin_lock_bh(&sk->sk_write_queue.lock);
    if (likely(po->tx_ring.pg_vec)) {
        void *ph = skb_shinfo(skb)->destructor_arg;
        this_cpu_dec(*po->tx_ring.pending_refcnt);
        struct timespec ts;
        unsigned int ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
        union tpacket_uhdr h;
        h.raw = ph;
        if (ts_status) {
            if (po->tp_version == TPACKET_V1) {
                h.h1->tp_sec = (unsigned int)ts.tv_sec;
                h.h1->tp_usec = (unsigned int)(ts.tv_nsec / NSEC_PER_USEC);
            } else {
                h.h2->tp_sec = (u32)ts.tv_sec;
                h.h2->tp_nsec = (u32)ts.tv_nsec;
            }
        }
        __packet_set_status(po, ph, TP_STATUS_AVAILABLE | ts_status);
    }
    spin_unlock_bh(&sk->sk_write_queue.lock);
    sock_wfree(skb);
}

// Fills skb from the frame ph; tp_len of the frame: the bytes sent, or a
// negative errno.
static int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame,
                            struct net_device *dev, int size_max, __be16 proto,
                            unsigned char *addr, int hlen)
{
    union tpacket_uhdr ph;
    struct sock *sk = &po->sk;
    ph.raw = frame;
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    skb_shinfo(skb)->destructor_arg = frame;

    // Read once: the process may change the frame meanwhile.
    unsigned int tp_len = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_len)
                                                        : READ_ONCE(ph.h1->tp_len);
    if (unlikely(tp_len > (unsigned int)size_max)) {
        pr_err("packet size is too long (%d > %d)\n", (int)tp_len, size_max);
        return -EMSGSIZE;
    }
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);

    unsigned int base = po->tp_hdrlen - sizeof(struct sockaddr_ll);
    unsigned int off = base;
    if (po->tp_tx_has_off) {
        unsigned int off_max = po->tx_ring.frame_size - tp_len;
        if (sk->sk_type == SOCK_DGRAM)
            off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_net) : READ_ONCE(ph.h1->tp_net);
        else
            off = po->tp_version == TPACKET_V2 ? READ_ONCE(ph.h2->tp_mac) : READ_ONCE(ph.h1->tp_mac);
        if (unlikely(off < base || off > off_max))
            return -EINVAL;
    }
    char *data = (char *)frame + off;
    int to_write = (int)tp_len;

    if (po->xmit != packet_direct_xmit)
        packet_probe_transport_header(skb, 0);

    if (sk->sk_type == SOCK_DGRAM) {
        int err = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, tp_len);
        if (unlikely(err < 0))
            return -EINVAL;
    } else if (dev->hard_header_len) {
        if (unlikely(tp_len <= dev->hard_header_len)) {
            pr_err("packet size is too short (%d < %d)\n", (int)tp_len, dev->hard_header_len);
            return -EINVAL;
        }
        skb_push(skb, dev->hard_header_len);
        if (skb_store_bits(skb, 0, data, dev->hard_header_len))
            return -EFAULT;
        data += dev->hard_header_len;
        to_write -= dev->hard_header_len;
    }

    // The rest stays in the ring: one page fragment per page touched.
    unsigned int offset = (unsigned int)offset_in_page(data);
    int len_max = (int)(PAGE_SIZE - offset);
    int len = to_write > len_max ? len_max : to_write;
    skb->data_len = (unsigned int)to_write;
    skb->len += (unsigned int)to_write;
    skb->truesize += (unsigned int)to_write;
    atomic_add(to_write, &sk->sk_wmem_alloc);
    int nr_frags = skb_shinfo(skb)->nr_frags;
    while (likely(to_write)) {
        if (unlikely(nr_frags >= MAX_SKB_FRAGS)) {
            pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
            return -EFAULT;
        }
        struct page *page = vmalloc_to_page(data);
        get_page(page);
        skb_fill_page_desc(skb, nr_frags, page, (int)offset, len);
        to_write -= len;
        data += len;
        offset = 0;
        len_max = PAGE_SIZE;
        len = to_write > len_max ? len_max : to_write;
        nr_frags++;
    }
    return (int)tp_len;
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
    struct sock *sk = &po->sk;
    int err;
    int len_sum = 0;
    int status = TP_STATUS_AVAILABLE;
    __be16 proto;
    unsigned char *addr;

    mutex_lock(&po->pg_vec_lock);
    // The send chose the ring before this lock: a removal may have come
    // in between.
    if (unlikely(!po->tx_ring.pg_vec)) {
        mutex_unlock(&po->pg_vec_lock);
        return TPACKET_SND_NO_RING;
    }
    struct net_device *dev = packet_send_dev(po, msg, &proto, &addr, &err);
    if (!dev) {
        mutex_unlock(&po->pg_vec_lock);
        return err;
    }
    int size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
    if (size_max > (int)(dev->mtu + dev->hard_header_len))
        size_max = (int)(dev->mtu + dev->hard_header_len);

    do {
        void *ph = packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST);
        if (unlikely(ph == nullptr)) {
            if (need_resched())
                schedule();
            continue;
        }
        status = TP_STATUS_SEND_REQUEST;
        int hlen = LL_RESERVED_SPACE(dev);
        int tlen = dev->needed_tailroom;
        struct sk_buff *skb = sock_alloc_send_skb(sk, (unsigned long)(hlen + tlen) +
                                                          sizeof(struct sockaddr_ll),
                                                  0, &err);
        if (unlikely(skb == nullptr))
            goto out_status;
        int tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, proto, addr, hlen);
        if (unlikely(tp_len < 0)) {
            if (po->tp_loss) {
                __packet_set_status(po, ph, TP_STATUS_AVAILABLE);
                packet_increment_head(&po->tx_ring);
                kfree_skb(skb);
                continue;
            }
            status = TP_STATUS_WRONG_FORMAT;
            err = tp_len;
            kfree_skb(skb);
            goto out_status;
        }
        packet_pick_tx_queue(dev, skb);
        skb->destructor = tpacket_destruct_skb;
        __packet_set_status(po, ph, TP_STATUS_SENDING);
        this_cpu_inc(*po->tx_ring.pending_refcnt);
        status = TP_STATUS_SEND_REQUEST;
        err = po->xmit(skb);
        if (unlikely(err > 0)) {
            err = net_xmit_errno(err);
            if (err && __packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
                // The packet was dropped and its frame returned already.
                goto out_status;
            }
            err = 0;
        }
        packet_increment_head(&po->tx_ring);
        len_sum += tp_len;
        // A signal ends the wait for frames in flight: a device may hold
        // them for as long as it likes.
    } while (likely(packet_current_frame(po, &po->tx_ring, TP_STATUS_SEND_REQUEST) != nullptr ||
                    (!(msg->msg_flags & MSG_DONTWAIT) && packet_read_pending(&po->tx_ring) &&
                     !signal_pending_flag(current))));
    err = len_sum;
    goto out_put;

out_status:
    __packet_set_status(po, packet_lookup_frame_raw(&po->tx_ring, po->tx_ring.head),
                        (unsigned long)status);
out_put:
    dev_put(dev);
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

// ---- Poll, set-up, mapping ---------------------------------------------------------

unsigned int packet_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    unsigned int mask = datagram_poll(file, sock, wait);

    spin_lock_bh(&sk->sk_receive_queue.lock);
    if (po->rx_ring.pg_vec) {
        if (po->tp_version == TPACKET_V3) {
            struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
            unsigned int prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1
                                                     : pkc->knum_blocks - 1;
            if (block_status(block_at(pkc, prev)) != TP_STATUS_KERNEL)
                mask |= POLLIN | POLLRDNORM;
        } else if (!packet_previous_frame(po, &po->rx_ring, TP_STATUS_KERNEL)) {
            mask |= POLLIN | POLLRDNORM;
        }
    }
    spin_unlock_bh(&sk->sk_receive_queue.lock);
    spin_lock_bh(&sk->sk_write_queue.lock);
    if (po->tx_ring.pg_vec && packet_current_frame(po, &po->tx_ring, TP_STATUS_AVAILABLE))
        mask |= POLLOUT | POLLWRNORM;
    spin_unlock_bh(&sk->sk_write_queue.lock);
    return mask;
}

static void free_pg_vec(struct pgv *pg_vec, unsigned int len)
{
    if (!pg_vec)
        return;
    for (unsigned int i = 0; i < len; i++)
        vfree(pg_vec[i].buffer);
    kfree(pg_vec);
}

static struct pgv *alloc_pg_vec(unsigned int block_nr, unsigned int block_size)
{
    struct pgv *pg_vec = (struct pgv *)kcalloc(block_nr, sizeof(struct pgv), GFP_KERNEL);
    if (!pg_vec)
        return nullptr;
    for (unsigned int i = 0; i < block_nr; i++) {
        // Zeroed and mappable page by page.
        pg_vec[i].buffer = (char *)vmalloc_user(block_size);
        if (!pg_vec[i].buffer) {
            free_pg_vec(pg_vec, i);
            return nullptr;
        }
    }
    return pg_vec;
}

static u64 ring_bytes(const struct packet_ring_buffer *rb)
{
    return (u64)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
}

// Stops a V3 receive ring's retire timer for good: the flag keeps a
// running expiry from arming it again, the sync waits for that expiry.
static void prb_shutdown_retire_blk_timer(struct packet_sock *po)
{
    struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&po->rx_ring);
    spin_lock_bh(&po->sk.sk_receive_queue.lock);
    pkc->delete_blk_timer = 1;
    spin_unlock_bh(&po->sk.sk_receive_queue.lock);
    del_timer_sync(&pkc->retire_blk_timer);
}

int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring)
{
    struct packet_sock *po = pkt_sk(sk);
    struct tpacket_req3 req = {};
    struct pgv *pg_vec = nullptr;
    struct tpacket_geometry geo = {};
    int was_running, err = -EINVAL;
    bool v3_rx;
    __be16 num;

    struct packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

    // The whole change under the socket's lock: two set-ups at once would
    // both pass the busy check and prepare the one block state (and its
    // armed timer) twice; the version, reserve and virtio header change
    // under it too, so they are tested under it.
    lock_sock(sk);
    // Any process with a packet socket can ask this: a message, not a
    // warning with its trace and taint.
    if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
        net_warn_ratelimited("Tx-ring is not supported.\n");
        goto out;
    }
    if (!closing && po->has_vnet_hdr)
        goto out;
    v3_rx = po->tp_version == TPACKET_V3 && !tx_ring;
    // V1 and V2 requests are the first 16 bytes; the V3 fields read as 0.
    if (po->tp_version == TPACKET_V3)
        req = req_u->req3;
    else
        memcpy(&req, &req_u->req, sizeof(req_u->req));

    if (!closing && (atomic_read(&po->mapped) || packet_read_pending(rb))) {
        err = -EBUSY;
        goto out;
    }

    if (req.tp_block_nr) {
        err = -EBUSY;
        if (unlikely(rb->pg_vec))
            goto out;
        po->tp_hdrlen = tpacket_hdrlen(po->tp_version);
        const struct packet_ring_buffer *other = tx_ring ? &po->rx_ring : &po->tx_ring;
        err = tpacket_check_geometry(&req, po->tp_version, po->tp_reserve, ring_bytes(other), &geo);
        if (err)
            goto out;
        pg_vec = alloc_pg_vec(req.tp_block_nr, req.tp_block_size);
        err = -ENOMEM;
        if (unlikely(!pg_vec))
            goto out;
        if (v3_rx)
            init_prb_bdqc(po, rb, pg_vec, &req);
    } else if (unlikely(req.tp_frame_nr)) {
        err = -EINVAL;
        goto out;
    }

    spin_lock(&po->bind_lock);
    was_running = po->running;
    num = po->num;
    // No protocol until the ring is in place, hooked or not: the device
    // notifier hooks a socket with one when its device comes up, and that
    // receive would run on the ring being replaced, past the grace period
    // below.
    po->num = 0;
    if (was_running)
        __unregister_prot_hook(sk, false);
    spin_unlock(&po->bind_lock);
    synchronize_net();

    // A send holds pg_vec_lock while it puts frames in flight: the count
    // tested above may have grown since.
    err = -EBUSY;
    mutex_lock(&po->pg_vec_lock);
    if (closing || (atomic_read(&po->mapped) == 0 && !packet_read_pending(rb))) {
        err = 0;
        unsigned int new_len = req.tp_block_nr;
        spin_lock_bh(&rb_queue->lock);
        struct pgv *old = rb->pg_vec;
        unsigned int old_len = rb->pg_vec_len;
        rb->pg_vec = pg_vec;
        rb->frame_max = req.tp_frame_nr ? req.tp_frame_nr - 1 : 0;
        rb->head = 0;
        rb->frame_size = req.tp_frame_size;
        rb->frames_per_block = geo.frames_per_block;
        spin_unlock_bh(&rb_queue->lock);
        pg_vec = old;
        req.tp_block_nr = old_len;
        rb->pg_vec_order = req.tp_block_size ? (unsigned int)get_order(req.tp_block_size) : 0;
        rb->pg_vec_len = new_len;
        rb->pg_vec_pages = geo.pg_vec_pages;
        po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
        skb_queue_purge(rb_queue);
        if (atomic_read(&po->mapped))
            pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
    }
    mutex_unlock(&po->pg_vec_lock);

    spin_lock(&po->bind_lock);
    po->num = num;
    // The device events of the window found the socket unhooked: one that
    // came up found no protocol to hook, one that went down or away
    // neither unhooked it nor told it. The hook follows the binding as it
    // is now; a device gone (index -1, no device) must not leave a hook
    // on every device.
    if (num && po->ifindex != -1 && (!po->prot_hook.dev || (po->prot_hook.dev->flags & IFF_UP))) {
        register_prot_hook(sk);
    } else if (was_running) {
        sk->sk_err = ENETDOWN;
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_error_report(sk);
    }
    spin_unlock(&po->bind_lock);

    // Blocks about to be freed, the ring's old ones (removed, on close or
    // by a request of none) or a refused replacement's, must have no timer
    // left: it walks them and arms itself again.
    if (pg_vec && v3_rx)
        prb_shutdown_retire_blk_timer(po);
    if (pg_vec)
        free_pg_vec(pg_vec, req.tp_block_nr);
out:
    release_sock(sk);
    return err;
}

static void packet_mm_open(struct vm_area_struct *vma)
{
    struct socket *sock = (struct socket *)vma->vm_file->private_data;
    if (sock->sk)
        atomic_inc(&pkt_sk(sock->sk)->mapped);
}

static void packet_mm_close(struct vm_area_struct *vma)
{
    struct socket *sock = (struct socket *)vma->vm_file->private_data;
    if (sock->sk)
        atomic_dec(&pkt_sk(sock->sk)->mapped);
}

extern const struct vm_operations_struct packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma)
{
    struct packet_sock *po = pkt_sk(sock->sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_guard g(&po->pg_vec_lock);
    u64 expected = ring_bytes(&po->rx_ring) + ring_bytes(&po->tx_ring);
    if (expected == 0 || vma->vm_end - vma->vm_start != expected)
        return -EINVAL;
    unsigned long start = vma->vm_start;
    struct packet_ring_buffer *rings[] = { &po->rx_ring, &po->tx_ring };
    for (struct packet_ring_buffer *rb : rings) {
        if (!rb->pg_vec)
            continue;
        for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
            char *kaddr = rb->pg_vec[i].buffer;
            for (unsigned int pg = 0; pg < rb->pg_vec_pages; pg++) {
                int err = vm_insert_page(vma, start, vmalloc_to_page(kaddr + pg * PAGE_SIZE));
                if (err < 0)
                    return err;
                start += PAGE_SIZE;
            }
        }
    }
    atomic_inc(&po->mapped);
    vma->vm_ops = &packet_mmap_ops;
    return 0;
}

} // extern "C"

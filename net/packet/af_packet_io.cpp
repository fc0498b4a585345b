// Packet sockets without rings: the receive hooks that queue captured
// packets, the receive call, the send calls and direct transmission.
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/filter.h>
#include <tovra/flow_keys.h>
#include <tovra/net.h>
#include <tovra/net_utils.h>
#include <tovra/net_namespace.h>
#include <tovra/printk.h>
#include <tovra/socket.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/socket.h>

namespace {

constexpr u16 vlan_tag_present = 0x1000;
constexpr __be16 eth_p_8021q = cpu_to_be16(0x8100);
constexpr unsigned int vlan_hlen = 4;

} // namespace

namespace packet_detail {
void (*queued_hook)(struct sock *sk);
}

extern "C" {

// ---- Receive ------------------------------------------------------------------------

void packet_adjust_start(struct sock *sk, struct sk_buff *skb, struct net_device *dev)
{
    if (!dev->header_ops)
        return;
    // The device layer hands packets over at the network header; SOCK_RAW
    // wants the link-layer header, SOCK_DGRAM the network header of an
    // outgoing one too.
    if (sk->sk_type != SOCK_DGRAM)
        skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    else if (skb->pkt_type == PACKET_OUTGOING)
        skb_pull(skb, (unsigned int)skb_network_offset(skb));
}

unsigned int packet_run_filter(const struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter)
        res = SK_RUN_FILTER(filter, skb);
    rcu_read_unlock();
    return res;
}

void packet_fill_ll(struct packet_sock *po, struct sockaddr_ll *sll, struct sk_buff *skb,
                    struct net_device *dev, struct net_device *orig_dev)
{
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
    sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
}

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
               struct net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    struct packet_sock *po = pkt_sk(sk);
    unsigned char *skb_head = skb->data;
    int skb_len = (int)skb->len;
    unsigned int snaplen;
    struct packet_skb_cb *cb;

    if (skb->pkt_type == PACKET_LOOPBACK)
        goto drop;
    if (!net_eq(dev_net(dev), sock_net(sk)))
        goto drop;
    skb->dev = dev;
    packet_adjust_start(sk, skb, dev);

    snaplen = packet_run_filter(skb, sk, skb->len);
    if (!snaplen)
        goto drop_n_restore;
    if (snaplen > skb->len)
        snaplen = skb->len;

    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_n_acct;

    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = (unsigned int)skb_len;
        }
        consume_skb(skb);
        skb = nskb;
    }

    cb = PACKET_SKB_CB(skb);
    static_assert(sizeof(struct packet_skb_cb) <= sizeof(skb->cb));
    packet_fill_ll(po, &cb->sa.ll, skb, dev, orig_dev);
    cb->origlen = skb->len;

    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;

    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);
    hx_reset(skb);

    {
        // Once queued the packet is the readers': one on another CPU may
        // take and free it before the wake-up below.
        unsigned int len = skb->len;
        spin_lock(&sk->sk_receive_queue.lock);
        po->stats.stats1.tp_packets++;
        skb->dropcount = (u32)atomic_read(&sk->sk_drops);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock(&sk->sk_receive_queue.lock);
        if (auto hook = READ_ONCE(packet_detail::queued_hook); unlikely(hook))
            hook(sk);
        sk->sk_data_ready(sk, (int)len);
    }
    return 0;

drop_n_acct:
    spin_lock(&sk->sk_receive_queue.lock);
    po->stats.stats1.tp_drops++;
    atomic_inc(&sk->sk_drops);
    spin_unlock(&sk->sk_receive_queue.lock);
drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = (unsigned int)skb_len;
    }
drop:
    consume_skb(skb);
    return 0;
}

int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                    struct net_device *orig_dev)
{
    struct sock *sk = (struct sock *)pt->af_packet_priv;
    if (skb->pkt_type == PACKET_LOOPBACK)
        goto out;
    if (!net_eq(dev_net(dev), sock_net(sk)))
        goto out;
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return 0;
    skb_dst_drop(skb);
    hx_reset(skb);
    skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    {
        struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
        spkt->spkt_family = dev->type;
        strlcpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
        spkt->spkt_protocol = skb->protocol;
    }
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
    return 0;
}

int packet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len,
                   int flags)
{
    struct sock *sk = sock->sk;
    int copied, err;
    int vnet_hdr_len = 0;
    struct sk_buff *skb;

    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP);

    skb = skb_recv_datagram(sk, (unsigned int)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;

    if (pkt_sk(sk)->has_vnet_hdr) {
        struct virtio_net_hdr vnet_hdr = {};
        err = -EINVAL;
        vnet_hdr_len = sizeof(vnet_hdr);
        if (len < (size_t)vnet_hdr_len)
            goto out_free;
        len -= (size_t)vnet_hdr_len;
        if (skb_is_gso(skb)) {
            struct skb_shared_info *sinfo = skb_shinfo(skb);
            vnet_hdr.hdr_len = (u16)skb_headlen(skb);
            vnet_hdr.gso_size = sinfo->gso_size;
            if (sinfo->gso_type & SKB_GSO_TCPV4)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
            else if (sinfo->gso_type & SKB_GSO_TCPV6)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
            else if (sinfo->gso_type & SKB_GSO_UDP)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP;
            else
                goto out_free;  // FCoE or no type we can describe
            if (sinfo->gso_type & SKB_GSO_TCP_ECN)
                vnet_hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
        }
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            vnet_hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            vnet_hdr.csum_start = (u16)skb_checksum_start_offset(skb);
            vnet_hdr.csum_offset = skb->csum_offset;
        } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            vnet_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
        }
        err = memcpy_toiovec(msg->msg_iov, (unsigned char *)&vnet_hdr, vnet_hdr_len);
        if (err < 0)
            goto out_free;
    }

    copied = (int)skb->len;
    if ((size_t)copied > len) {
        copied = (int)len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free;
    sock_recv_ts_and_drops(msg, sk, skb);

    if (msg->msg_name) {
        if (sock->type == SOCK_PACKET) {
            msg->msg_namelen = sizeof(struct sockaddr_pkt);
            memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa.pkt, sizeof(struct sockaddr_pkt));
        } else {
            const struct sockaddr_ll *sll = &PACKET_SKB_CB(skb)->sa.ll;
            msg->msg_namelen = (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
            memcpy(msg->msg_name, sll, (size_t)msg->msg_namelen);
        }
    }

    if (pkt_sk(sk)->auxdata) {
        struct tpacket_auxdata aux = {};
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        aux.tp_len = PACKET_SKB_CB(skb)->origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = (u16)skb_network_offset(skb);
        if (skb->vlan_tci & vlan_tag_present) {
            aux.tp_vlan_tci = skb->vlan_tci & ~vlan_tag_present;
            aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        }
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }
    err = vnet_hdr_len + ((flags & MSG_TRUNC) ? (int)skb->len : copied);
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

// ---- Send ---------------------------------------------------------------------------

u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
    return (u16)(raw_smp_processor_id() % dev->real_num_tx_queues);
}

void packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    u16 queue_index;
    if (ops->ndo_select_queue) {
        queue_index = ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
        if (queue_index >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                        queue_index, dev->real_num_tx_queues);
            queue_index = 0;
        }
    } else {
        queue_index = __packet_pick_tx_queue(dev, skb);
    }
    skb->queue_mapping = queue_index;
}

// Whether the device cannot take the packet's fragments as they are.
static bool needs_linearize(const struct sk_buff *skb, netdev_features_t features)
{
    return (skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
           (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG));
}

int packet_queue_xmit(struct sk_buff *skb)
{
    // Without the transmit core the driver's path is the only one.
    return dev_queue_xmit ? dev_queue_xmit(skb) : packet_direct_xmit(skb);
}

int packet_direct_xmit(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    int ret = NETDEV_TX_BUSY;
    if (!netif_running(dev) || !netif_carrier_ok(dev))
        goto drop;
    if (needs_linearize(skb, dev->features) && skb_linearize(skb))
        goto drop;
    {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
        bool lltx = dev->features & NETIF_F_LLTX;
        local_bh_disable();
        if (!lltx) {
            spin_lock(&txq->_xmit_lock);
            txq->xmit_lock_owner = smp_processor_id();
        }
        if (!netif_xmit_frozen_or_stopped(txq)) {
            ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
            if (ret == NETDEV_TX_OK)
                txq_trans_update(txq);
        }
        if (!lltx) {
            txq->xmit_lock_owner = -1;
            spin_unlock(&txq->_xmit_lock);
        }
        local_bh_enable();
        if (!dev_xmit_complete(ret))
            kfree_skb(skb);
        return ret;
    }
drop:
    dev->stats.tx_dropped++;
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

void packet_probe_transport_header(struct sk_buff *skb, int offset_hint)
{
    if (skb_transport_header_was_set(skb))
        return;
    struct flow_keys keys;
    if (skb_flow_dissect(skb, &keys))
        skb_set_transport_header(skb, keys.thoff);
    else
        skb_set_transport_header(skb, offset_hint);
}

struct net_device *packet_send_dev(struct packet_sock *po, struct msghdr *msg, __be16 *proto,
                                   unsigned char **addr, int *err)
{
    struct sock *sk = &po->sk;
    struct net_device *dev;
    struct sockaddr_ll *saddr = (struct sockaddr_ll *)msg->msg_name;
    *addr = nullptr;
    if (!saddr) {
        rcu_read_lock();
        dev = rcu_dereference(po->cached_dev);
        if (dev)
            dev_hold(dev);
        rcu_read_unlock();
        *proto = packet_bound_proto(po);
    } else {
        *err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
            return nullptr;
        if (msg->msg_namelen < (int)(saddr->sll_halen + offsetof(struct sockaddr_ll, sll_addr)))
            return nullptr;
        *proto = saddr->sll_protocol;
        *addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }
    *err = -ENXIO;
    if (!dev)
        return nullptr;
    *err = -ENETDOWN;
    if (!(dev->flags & IFF_UP)) {
        dev_put(dev);
        return nullptr;
    }
    *err = 0;
    return dev;
}

// A frame past the MTU is allowed only when it carries a VLAN tag.
static bool oversize_vlan_ok(const struct sk_buff *skb)
{
    if (skb->len < 14)
        return false;
    __be16 type;
    if (skb_copy_bits(skb, 12, &type, sizeof(type)) < 0)
        return false;
    return type == eth_p_8021q;
}

int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    struct sk_buff *skb;
    struct virtio_net_hdr vnet_hdr = {};
    int vnet_hdr_len = 0;
    int extra_len = 0;
    int offset = 0;
    int reserve = 0;
    int hlen, tlen, err;
    __be16 proto;
    unsigned char *addr;

    struct net_device *dev = packet_send_dev(po, msg, &proto, &addr, &err);
    if (!dev)
        return err;
    if (sock->type == SOCK_RAW)
        reserve = dev->hard_header_len;

    // Read once: the option may change meanwhile, and a header parsed
    // but not applied would send an offload packet past the size check
    // as one frame.
    const bool has_vnet_hdr = READ_ONCE(po->has_vnet_hdr);
    if (has_vnet_hdr) {
        vnet_hdr_len = sizeof(vnet_hdr);
        err = -EINVAL;
        if (len < (size_t)vnet_hdr_len)
            goto out_unlock;
        len -= (size_t)vnet_hdr_len;
        err = memcpy_fromiovecend((unsigned char *)&vnet_hdr, msg->msg_iov, 0, vnet_hdr_len);
        if (err < 0)
            goto out_unlock;
        if ((vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
            (u32)vnet_hdr.csum_start + vnet_hdr.csum_offset + 2 > vnet_hdr.hdr_len)
            vnet_hdr.hdr_len = (u16)(vnet_hdr.csum_start + vnet_hdr.csum_offset + 2);
        err = -EINVAL;
        if (vnet_hdr.hdr_len > len)
            goto out_unlock;
        if (vnet_hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
            switch (vnet_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
            case VIRTIO_NET_HDR_GSO_TCPV4:
            case VIRTIO_NET_HDR_GSO_TCPV6:
            case VIRTIO_NET_HDR_GSO_UDP:
                break;
            default:
                goto out_unlock;
            }
            if (vnet_hdr.gso_size == 0)
                goto out_unlock;
            // Segmentation sums each piece from the partial checksum: an
            // offload without one would reach the device layer's bad-offload
            // warning.
            if (!(vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
                goto out_unlock;
        } else if (vnet_hdr.gso_size) {
            // A size without an offload type would be taken as one.
            goto out_unlock;
        }
    }

    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (!vnet_hdr.gso_type && len > dev->mtu + reserve + vlan_hlen + extra_len)
        goto out_unlock;

    hlen = LL_RESERVED_SPACE(dev);
    tlen = dev->needed_tailroom;
    {
        // The whole message in the linear part, unless a large one with a
        // virtio header length: then that many bytes, the rest in pages.
        size_t linear = (hlen + len < PAGE_SIZE || !vnet_hdr.hdr_len) ? len : vnet_hdr.hdr_len;
        skb = sock_alloc_send_pskb(sk, hlen + tlen + linear, len - linear,
                                   msg->msg_flags & MSG_DONTWAIT, &err, 0);
        if (!skb)
            goto out_unlock;
        skb_reserve(skb, hlen);
        // The pages' bytes are counted in the buffer already; the head
        // takes the rest.
        __skb_put(skb, (unsigned int)linear);
    }
    skb_set_network_header(skb, reserve);

    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, (unsigned int)len);
        if (unlikely(offset < 0))
            goto out_free;
    }

    err = skb_copy_datagram_from_iovec(skb, offset, msg->msg_iov, vnet_hdr_len, (int)len);
    if (err)
        goto out_free;
    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);

    if (!vnet_hdr.gso_type && len > dev->mtu + reserve + extra_len) {
        // Only a VLAN-tagged frame may carry 4 bytes more.
        if (!oversize_vlan_ok(skb)) {
            err = -EMSGSIZE;
            goto out_free;
        }
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    packet_pick_tx_queue(dev, skb);

    if (has_vnet_hdr) {
        if (vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            if (!skb_partial_csum_set(skb, vnet_hdr.csum_start, vnet_hdr.csum_offset)) {
                err = -EINVAL;
                goto out_free;
            }
        }
        skb_shinfo(skb)->gso_size = vnet_hdr.gso_size;
        unsigned short gso_type = 0;
        switch (vnet_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            gso_type = SKB_GSO_TCPV4;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            gso_type = SKB_GSO_TCPV6;
            break;
        case VIRTIO_NET_HDR_GSO_UDP:
            gso_type = SKB_GSO_UDP;
            break;
        }
        if (vnet_hdr.gso_type & VIRTIO_NET_HDR_GSO_ECN)
            gso_type |= SKB_GSO_TCP_ECN;
        if (gso_type)
            skb_shinfo(skb)->gso_type = gso_type | SKB_GSO_DODGY;
        skb_shinfo(skb)->gso_segs = 0;
        len += (size_t)vnet_hdr_len;
    }

    if (po->xmit != packet_direct_xmit)
        packet_probe_transport_header(skb, reserve);
    if (unlikely(extra_len == 4))
        skb->no_fcs = 1;

    err = po->xmit(skb);
    if (err > 0 && (err = net_xmit_errno(err)) != 0)
        goto out_unlock;
    dev_put(dev);
    return (int)len;

out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
    return err;
}

int packet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct packet_sock *po = pkt_sk(sock->sk);
    if (READ_ONCE(po->tx_ring.pg_vec)) {
        int err = tpacket_snd(po, msg);
        if (err != TPACKET_SND_NO_RING)
            return err;
    }
    return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sockaddr_pkt *saddr = (struct sockaddr_pkt *)msg->msg_name;
    struct sk_buff *skb = nullptr;
    struct net_device *dev;
    __be16 proto = 0;
    int err;
    int extra_len = 0;

    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < (int)sizeof(struct sockaddr))
        return -EINVAL;
    if (msg->msg_namelen == (int)sizeof(struct sockaddr_pkt))
        proto = saddr->spkt_protocol;
    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), (const char *)saddr->spkt_device);
    err = -ENODEV;
    if (!dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (unlikely(sock_flag(sk, SOCK_NOFCS))) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + vlan_hlen + extra_len)
        goto out_unlock;

    if (!skb) {
        size_t reserved = LL_RESERVED_SPACE(dev);
        int tlen = dev->needed_tailroom;
        unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        if (!skb)
            return -ENOBUFS;
        skb_reserve(skb, (int)reserved);
        skb_reset_network_header(skb);
        // A link-layer header written by the caller precedes the network
        // header.
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
        if (err)
            goto out_free;
        goto retry;
    }

    if (len > dev->mtu + dev->hard_header_len + extra_len && !oversize_vlan_ok(skb)) {
        err = -EMSGSIZE;
        goto out_unlock;
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    if (unlikely(extra_len == 4))
        skb->no_fcs = 1;
    packet_probe_transport_header(skb, 0);
    packet_queue_xmit(skb);
    rcu_read_unlock();
    return (int)len;

out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

} // extern "C"

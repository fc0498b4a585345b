// The IP level of the socket options, the control messages IPv4 adds to
// received datagrams and accepts with sent ones, the router-alert chain's
// registration, and the error-queue entries of ICMP and local errors.
#include <tovra/net/xfrm_glue.h>
#include <tovra/inet_sock.h>
#include <tovra/net/xfrm.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/sock.h>
#include <tovra/errqueue.h>
#include <tovra/inet_ecn.h>
#include <tovra/ferrowan.h>
#include <tovra/netdevice.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/errno.h>

namespace {

// Carries IPv4 settings and per-packet details between user space and the stack. Setting an option
// changes fields of the inet socket under the socket lock or hands the work to the multicast,
// policy or filter code, and getting one mostly reads the same fields back. The cmsg_flags bits
// set that way decide which of the small writers here add a control message when a datagram is
// read; the arrival details have to be saved in the buffer before its route is dropped. Errors
// travel apart from data, as buffers on the socket's error queue with the error in their control
// block.
void ip_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
    struct in_pktinfo info = *PKTINFO_SKB_CB(skb);
    info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_ttl(struct msghdr *msg, struct sk_buff *skb)
{
    // Widened to an int because the message is declared with that size; the tos message sends its
    // single byte as it lies in the header.
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

void ip_cmsg_recv_tos(struct msghdr *msg, struct sk_buff *skb)
{
    put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

// Copies the options just as they arrived: they start right behind the fixed header, at
// ip_hdr(skb) + 1, and optlen gives their length. A packet without options gets no message.
void ip_cmsg_recv_opts(struct msghdr *msg, struct sk_buff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

// Gives the options as a reply would carry them. The echo is built in a local buffer from the
// received packet, then ip_options_undo changes it to the form shown to user space, the same step
// do_ip_getsockopt takes for the socket's own options.
void ip_cmsg_recv_retopts(struct msghdr *msg, struct sk_buff *skb)
{
    struct ip_options_data opt;
    if (IPCB(skb)->opt.optlen == 0)
        return;
    // This host's address for a reversed source route comes from the
    // route and the routing tables, read here long after receive.
    rcu_read_lock();
    int err = ip_options_echo(&opt.opt.opt, skb);
    rcu_read_unlock();
    // Nothing can be returned from here, so the reader learns from MSG_CTRUNC that a control
    // message is missing.
    if (err) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(&opt.opt.opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.opt.optlen, opt.opt.opt.__data);
}

// Goes from the packet to a security id and from the id to a context string. If either step fails
// the message is left out without an error. The string belongs to the security code and is
// released once it has been copied out.
void ip_cmsg_recv_security(struct msghdr *msg, struct sk_buff *skb)
{
    u32 secid;
    if (security_socket_getpeersec_dgram(nullptr, skb, &secid))
        return;
    char *secdata;
    u32 seclen;
    if (security_secid_to_secctx(secid, &secdata, &seclen))
        return;
    put_cmsg(msg, SOL_IP, SCM_SECURITY, (int)seclen, secdata);
    security_release_secctx(secdata, seclen);
}

// Reports the address and port the packet was sent to. ports[1] is the second 16-bit field, the
// destination port in TCP and UDP, so four bytes are needed: at offset 20 a packet of 23 bytes is
// passed over and one of 24 is used. The offset counts from skb->data and is negative once the
// headers are pulled, hence the signed comparison.
void ip_cmsg_recv_dstaddr(struct msghdr *msg, struct sk_buff *skb)
{
    // The transport's ports must lie inside the packet.
    if (skb_transport_offset(skb) + 4 > (int)skb->len)
        return;
    const __be16 *ports = (const __be16 *)skb_transport_header(skb);
    // Zeroed as a whole because sin_zero is copied out too and would otherwise carry stack bytes.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

} // namespace

extern "C" {

// Writes the control messages the socket asked for. The socket is taken from skb->sk, so the
// buffer must still be charged to one. With flags 0x42, bits 1 and 6 are set: the TTL is written,
// then the original destination, and the loop ends.
void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
    // In the order of the IP_CMSG_* bits.
    static void (*const recv[])(struct msghdr *, struct sk_buff *) = {
        ip_cmsg_recv_pktinfo, ip_cmsg_recv_ttl,      ip_cmsg_recv_tos,     ip_cmsg_recv_opts,
        ip_cmsg_recv_retopts, ip_cmsg_recv_security, ip_cmsg_recv_dstaddr,
    };
    // Ties the last bit to the last slot, index 6 of seven. A new flag needs its writer at the
    // index of its bit, or a wrong message is sent for it.
    static_assert(IP_CMSG_ORIGDSTADDR == 1 << 6);
    unsigned int flags = inet_sk(skb->sk)->cmsg_flags;
    // Each bit in turn; nothing is left to do once no higher bit is set.
    for (unsigned int i = 0; flags && i < ARRAY_SIZE(recv); ++i, flags >>= 1) {
        if (flags & 1)
            recv[i](msg, skb);
    }
}
EXPORT_SYMBOL(ip_cmsg_recv);

// Fills ipc from the sender's control messages and changes just the fields a message names, so
// defaults must be in place beforehand. ipc->opt must be null or a kmalloc'ed block on entry,
// since the error path frees it. After success the caller owns it.
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc)
{
    auto parse = [&]() -> int {
        for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
            // The length comes from the sender, and both the data size and the step to the next
            // message depend on it, so it is checked before anything else is read.
            if (!CMSG_OK(msg, cmsg))
                return -EINVAL;
            // Messages for other levels are passed over, while an unknown type at this level is
            // refused below.
            if (cmsg->cmsg_level != SOL_IP)
                continue;
            int err;
            switch (cmsg->cmsg_type) {
            case IP_RETOPTS:
                // err serves as the length here: the message's data bytes without the aligned
                // header. An IPv4 header has at most 60 bytes, 20 of them fixed, so 52 bytes of
                // data are cut to 40.
                err = (int)(cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr)));
                err = ip_options_get(net, &ipc->opt, CMSG_DATA(cmsg), err < 40 ? err : 40);
                if (err)
                    return err;
                break;
            case IP_PKTINFO: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
                    return -EINVAL;
                auto *info = (struct in_pktinfo *)CMSG_DATA(cmsg);
                // The interface and ipi_spec_dst are used; ipi_addr, which matters on receive, is
                // ignored.
                ipc->oif = info->ipi_ifindex;
                ipc->addr = info->ipi_spec_dst.s_addr;
                break;
            }
            case IP_TTL: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val = *(int *)CMSG_DATA(cmsg);
                // Stricter than the socket option of the same name, which also takes -1 for the
                // default.
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->ttl = (u8)val;
                break;
            }
            case IP_TOS: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val = *(int *)CMSG_DATA(cmsg);
                if (val < 0 || val > 255)
                    return -EINVAL;
                ipc->tos = (s16)val;
                // The priority follows the tos for this one datagram, as it does for the whole
                // socket when IP_TOS is set there.
                ipc->priority = rt_tos2priority((u8)val);
                break;
            }
            default:
                return -EINVAL;
            }
        }
        return 0;
    };
    int err = parse();
    // A later message may fail after an earlier one set the options: the
    // callers free only what a successful call leaves them.
    if (err) {
        kfree(ipc->opt);
        ipc->opt = nullptr;
    }
    return err;
}
EXPORT_SYMBOL(ip_cmsg_send);

// Saves the interface and local address for a later IP_PKTINFO message. Both are worked out while
// the route is still attached, so this must run before the datagram waits for its reader. If they
// are not wanted or there is no route, both become 0, so that old control block bytes are not
// reported. The destination address is added by ip_cmsg_recv_pktinfo.
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
    struct in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
    // A dual IPv6 socket reports the arrival interface of IPv4 datagrams too.
    bool prepare = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) ||
                   (sk->sk_family == PF_INET6 && inet6_sk(sk)->rxopt.bits.rxinfo);
    if (prepare && skb_rtable(skb)) {
        pktinfo->ipi_ifindex = inet_iif(skb);
        pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
    } else {
        pktinfo->ipi_ifindex = 0;
        pktinfo->ipi_spec_dst.s_addr = 0;
    }
    // Reply options built when the datagram is read need its route: a
    // datagram with options keeps it, with a reference of its own.
    if (unlikely(IPCB(skb)->opt.optlen))
        skb_dst_force(skb);
    else
        skb_dst_drop(skb);
}

} // extern "C"

// ---- the router-alert chain ------------------------------------------------------------

extern "C" {
// Writers of the chain (defined with its reader, IPv4 receive).
DEFINE_SPINLOCK(ip_ra_lock);

// Runs once the grace period is over. It drops the socket reference taken when the entry was
// added, and must do so before the entry that holds the pointer is freed.
static void ip_ra_destroy_rcu(struct callback_head *head)
{
    struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}
} // extern "C"

// Adds or removes the socket's entry in the chain, at most one per socket. Only raw sockets for a
// real protocol qualify: one opened with IPPROTO_RAW is for sending and receives nothing. An entry
// holds a reference on its socket for as long as a reader may find it.
extern "C" int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
        return -EINVAL;
    // Allocated before the lock, because GFP_KERNEL may sleep and a spinlock holder must not. The
    // result is not tested until the search is over.
    auto *new_ra = on ? (struct ip_ra_chain *)kmalloc(sizeof(struct ip_ra_chain), GFP_KERNEL)
                      : nullptr;

    spin_lock_bh(&ip_ra_lock);
    struct ip_ra_chain *ra;
    struct ip_ra_chain __rcu **rap;
    // rap is the address of the link that leads to ra, so the head is unlinked in the same way as
    // a later entry. If nothing matches, rap ends at the last null link and ra is null, and a new
    // entry goes to the tail.
    for (rap = &ip_ra_chain; (ra = rcu_dereference_protected(*rap, 1)) != nullptr;
         rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            spin_unlock_bh(&ip_ra_lock);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        // Readers may still see the entry: it goes after a grace period.
        RCU_INIT_POINTER(*rap, ra->next);
        spin_unlock_bh(&ip_ra_lock);
        // Called with the spinlock released, so the destructor is free to take locks of its own.
        if (ra->destructor)
            ra->destructor(sk);
        ra->saved_sk = sk;
        call_rcu(&ra->rcu, ip_ra_destroy_rcu);
        return 0;
    }
    // Reached with null in two cases, a failed allocation and a removal for a socket that has no
    // entry; both return -ENOBUFS.
    if (!new_ra) {
        spin_unlock_bh(&ip_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = ra;
    // Published after its fields are set, as readers walk the chain without taking this lock.
    rcu_assign_pointer(*rap, new_ra);
    sock_hold(sk);
    spin_unlock_bh(&ip_ra_lock);
    return 0;
}

// ---- the error queue -------------------------------------------------------------------

extern "C" {

// Queues a report of an ICMP error for the socket. On entry the network header must be that of the
// ICMP packet itself and the transport header must be at the ICMP header. A clone is queued, so
// the caller keeps its buffer and the report has a control block of its own. If memory runs out
// the report is lost silently.
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
                   u8 *payload)
{
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = ((struct icmphdr *)skb_transport_header(skb))->type;
    serr->ee.ee_code = ((struct icmphdr *)skb_transport_header(skb))->code;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // Marks the destination address inside the quoted header, the address the failed packet was
    // going to. Without outer options that is 20 bytes of IPv4, 8 of ICMP and 16 into the quoted
    // header, so 44. It counts from the network header, which is where ip_recv_error adds it.
    serr->addr_offset = (u16)((u8 *)&(((struct iphdr *)(((struct icmphdr *)skb_transport_header(skb)) + 1))->daddr) -
                              skb_network_header(skb));
    serr->port = port;

    // The quoted data must lie inside the packet.
    if (payload >= skb->data && payload <= skb_tail_pointer(skb) &&
        skb_pull(skb, (unsigned int)(payload - skb->data))) {
        // The data now starts at the quoted payload, so the reader gets only that. The headers in
        // front stay in the buffer, because the addresses are still read from them. Once queued,
        // the clone belongs to the queue; otherwise it is freed below.
        skb_reset_transport_header(skb);
        if (sock_queue_err_skb(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

// Reports an error found on this host in the same form as an ICMP one, so that one reader serves
// both. The buffer is a bare IPv4 header, zero except for the destination, and addr_offset comes
// out as 16. Without IP_RECVERR on the socket nothing is queued.
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!inet->recverr)
        return;
    struct sk_buff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;

    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(&serr->ee, 0, sizeof(serr->ee));
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
    serr->port = port;

    // Pulls the whole header, taking the length from 20 to 0: the reader gets no payload, yet
    // still reaches the address through the network header.
    __skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// Takes the oldest report off the queue and gives its payload, address and details to the reader.
// It returns the bytes copied, so 0 is a success for a report without payload, and -EAGAIN means
// the queue was empty. The report is used up even if copying its payload fails.
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct {
        struct sock_extended_err ee;
        struct sockaddr_in offender;
    } errhdr;
    auto *sin = (struct sockaddr_in *)msg->msg_name;

    struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;

    int copied = (int)skb->len;
    // With 100 bytes queued and room for 60, the reader gets 60 and MSG_TRUNC; the other 40 are
    // gone with the buffer.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;

    sock_recv_timestamp(msg, sk, skb);

    {
        struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
        if (sin) {
            sin->sin_family = AF_INET;
            // This is where the failed datagram was going, not who reported the failure; the
            // reporter is given as the offender below.
            sin->sin_addr.s_addr = *(__be32 *)(skb_network_header(skb) + serr->addr_offset);
            sin->sin_port = serr->port;
            memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = sizeof(*sin);
        }

        memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
        struct sockaddr_in *off = &errhdr.offender;
        memset(off, 0, sizeof(*off));
        // AF_UNSPEC stays for a local error and says that there is no offender. For an ICMP error
        // it is replaced by the sender of the ICMP packet. The structure was zeroed first because
        // all of it is copied out.
        off->sin_family = AF_UNSPEC;
        if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
            off->sin_family = AF_INET;
            off->sin_addr.s_addr = ip_hdr(skb)->saddr;
            if (inet_sk(sk)->cmsg_flags)
                ip_cmsg_recv(msg, skb);
        }
        put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    }
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;

    // The socket's pending error becomes the next entry's, if any.
    {
        spin_lock_bh(&sk->sk_error_queue.lock);
        sk->sk_err = 0;
        struct sk_buff *skb2 = skb_peek(&sk->sk_error_queue);
        if (skb2) {
            // Read while the queue is locked, since another reader could take and free the entry
            // afterwards. The callback runs after the unlock and tells waiters that a report
            // remains.
            sk->sk_err = (int)SKB_EXT_ERR(skb2)->ee.ee_errno;
            spin_unlock_bh(&sk->sk_error_queue.lock);
            sk->sk_error_report(sk);
        } else {
            spin_unlock_bh(&sk->sk_error_queue.lock);
        }
    }

out_free_skb:
    kfree_skb(skb);
    return err;
}

} // extern "C"

// ---- setsockopt --------------------------------------------------------------------------

namespace {

// Lists the options whose value is fetched as a number before the switch in do_ip_setsockopt. The
// others read their own structures and see val as 0, so a new integer option has to be added here
// too or it would silently be set to 0.
bool is_int_option(int optname)
{
    switch (optname) {
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVOPTS:
    case IP_RECVTOS:
    case IP_RETOPTS:
    case IP_TOS:
    case IP_TTL:
    case IP_HDRINCL:
    case IP_MTU_DISCOVER:
    case IP_RECVERR:
    case IP_ROUTER_ALERT:
    case IP_FREEBIND:
    case IP_PASSSEC:
    case IP_TRANSPARENT:
    case IP_MINTTL:
    case IP_NODEFRAG:
    case IP_UNICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_ALL:
    case IP_MULTICAST_LOOP:
    case IP_RECVORIGDSTADDR:
        return true;
    default:
        return false;
    }
}

void set_cmsg_flag(struct inet_sock *inet, unsigned int bit, int val)
{
    if (val)
        inet->cmsg_flags |= bit;
    else
        inet->cmsg_flags &= ~bit;
}

// A group given as a generic address must be an IPv4 one.
bool sockaddr_storage_in(const struct __kernel_sockaddr_storage *ss, __be32 *addr)
{
    auto *sin = (const struct sockaddr_in *)ss;
    if (sin->sin_family != AF_INET)
        return false;
    *addr = sin->sin_addr.s_addr;
    return true;
}

// A source filter as user space wrote it, no larger than the option memory
// limit; nullptr with *err set otherwise.
void *filter_from_user(user_ptr<char> optval, unsigned int optlen, int *err)
{
    *err = -ENOBUFS;
    // Bounded before the allocation because the length comes from user space. The callers have
    // already refused anything shorter than the fixed header, so they can read its fields from the
    // copy. They also free it.
    if (optlen > (unsigned int)sysctl_optmem_max)
        return nullptr;
    void *filter = kmalloc(optlen, GFP_KERNEL);
    if (!filter)
        return nullptr;
    if (copy_from_user(filter, optval, optlen)) {
        kfree(filter);
        *err = -EFAULT;
        return nullptr;
    }
    return filter;
}

// The filter's source count against the option's length: the count is
// bounded (below wrap, where the size would overflow, and by the sysctl)
// before the size is computed from it.
int filter_count_err(u32 numsrc, u32 wrap, size_t (*size)(u32), unsigned int optlen)
{
    // For ip_msfilter the fixed part is 16 bytes and each source takes 4: 0x3ffffffb sources need
    // 0xfffffffc bytes, while one more reaches 2^32 and would wrap to 0 in 32 bits.
    if (numsrc >= wrap || numsrc > (u32)sysctl_igmp_max_msf)
        return -ENOBUFS;
    // Three sources in an ip_msfilter need 16 + 12 = 28 bytes, so a length of 24 is refused. Extra
    // bytes at the end are accepted.
    if (size(numsrc) > optlen)
        return -EINVAL;
    return 0;
}

// Block and unblock change an exclude-mode membership; adding and dropping
// a source change an include-mode one, and adding joins the group first
// (a group already joined is no fault).
int mc_source_change(struct sock *sk, bool include, bool add, struct ip_mreq_source *mreqs,
                     int ifindex)
{
    if (include && add) {
        struct ip_mreqn mreq = {};
        mreq.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
        mreq.imr_address.s_addr = mreqs->imr_interface;
        mreq.imr_ifindex = ifindex;
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
        // The join gets mreq by address, so an interface index it stores there is used for the
        // source as well, and both act on the same interface.
        ifindex = mreq.imr_ifindex;
    }
    return ip_mc_source(add, include ? MCAST_INCLUDE : MCAST_EXCLUDE, sk, mreqs, ifindex);
}

// Under the owner lock.
int do_ip_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    int val = 0;
    int err;

    if (is_int_option(optname)) {
        // A short value is accepted: with a length of 1 to 3 the first byte alone counts, giving 0
        // to 255. A length of 0 leaves val at 0, which is why several options below test optlen
        // themselves.
        if (optlen >= sizeof(int)) {
            if (get_user(val, user_ptr<int>(optval.addr())))
                return -EFAULT;
        } else if (optlen >= 1) {
            unsigned char ucval;
            if (get_user(ucval, user_ptr<unsigned char>(optval.addr())))
                return -EFAULT;
            val = ucval;
        }
    }

    // Multicast routing has its own locking.
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_setsockopt(sk, optname, optval, optlen);

    err = 0;
    lock_sock(sk);
    switch (optname) {
    case IP_OPTIONS: {
        if (optlen > 40)
            goto e_inval;
        struct ip_options_rcu *opt = nullptr;
        err = ip_options_get_from_user(sock_net(sk), &opt, user_ptr<unsigned char>(optval.addr()),
                                       (int)optlen);
        if (err)
            break;
        // The socket lock keeps other writers out, so the old pointer is read without an RCU read
        // section. Senders may still be using the old options, so they are freed after a grace
        // period once the new pointer is in place.
        struct ip_options_rcu *old = rcu_dereference_protected(inet->inet_opt, 1);
        if (inet->is_icsk) {
            // The options ride in every segment: the MSS makes room for them.
            struct inet_connection_sock *icsk = inet_csk(sk);
            constexpr __be32 mapped_loopback = htonl(0x7f000006);
            if (sk->sk_family == PF_INET ||
                (!((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) &&
                 inet->inet_daddr != mapped_loopback)) {
                // The old length comes off before the new one goes on: replacing 8 bytes of
                // options by 12 raises icsk_ext_hdr_len by 4. The MSS is worked out again after
                // both steps.
                if (old)
                    icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len - old->opt.optlen);
                if (opt)
                    icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len + opt->opt.optlen);
                if (icsk->icsk_sync_mss)
                    icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
            }
        }
        rcu_assign_pointer(inet->inet_opt, opt);
        if (old)
            kfree_rcu(old, rcu);
        break;
    }
    case IP_PKTINFO:
        set_cmsg_flag(inet, IP_CMSG_PKTINFO, val);
        break;
    case IP_RECVTTL:
        set_cmsg_flag(inet, IP_CMSG_TTL, val);
        break;
    case IP_RECVTOS:
        set_cmsg_flag(inet, IP_CMSG_TOS, val);
        break;
    case IP_RECVOPTS:
        set_cmsg_flag(inet, IP_CMSG_RECVOPTS, val);
        break;
    case IP_RETOPTS:
        set_cmsg_flag(inet, IP_CMSG_RETOPTS, val);
        break;
    case IP_PASSSEC:
        set_cmsg_flag(inet, IP_CMSG_PASSSEC, val);
        break;
    case IP_RECVORIGDSTADDR:
        set_cmsg_flag(inet, IP_CMSG_ORIGDSTADDR, val);
        break;
    case IP_TOS:
        // On a stream socket the two ECN bits belong to TCP and keep their value. Asking for 0x13
        // while tos is 0x02 stores 0x12.
        if (sk->sk_type == SOCK_STREAM) {
            val &= ~INET_ECN_MASK;
            val |= inet->tos & INET_ECN_MASK;
        }
        if (inet->tos != (u8)val) {
            inet->tos = (u8)val;
            sk->sk_priority = (u32)rt_tos2priority((u8)val);
            // The cached route may have been chosen by the old tos, so it is dropped and the next
            // send looks one up again. An unchanged value skips this.
            sk_dst_reset(sk);
        }
        break;
    case IP_TTL:
        if (optlen < 1)
            goto e_inval;
        // -1 is stored as it is and stands for the system default, which the getter fills in. It
        // needs a full int: the single byte 0xff reads as 255.
        if (val != -1 && (val < 1 || val > 255))
            goto e_inval;
        inet->uc_ttl = (s16)val;
        break;
    case IP_HDRINCL:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->hdrincl = val ? 1 : 0;
        break;
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->nodefrag = val ? 1 : 0;
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_INTERFACE)
            goto e_inval;
        inet->pmtudisc = (u8)val;
        break;
    case IP_RECVERR:
        inet->recverr = !!val;
        // Reports nobody is going to ask for are freed at once instead of staying charged to the
        // socket.
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM)
            goto e_inval;
        if (optlen < 1)
            goto e_inval;
        // Here -1 means one hop, the usual multicast default, and is stored as 1. Unlike the
        // unicast TTL, 0 is allowed and keeps datagrams on this host.
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            goto e_inval;
        inet->mc_ttl = (u8)val;
        break;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            goto e_inval;
        inet->mc_loop = !!val;
        break;
    case IP_UNICAST_IF: {
        if (optlen != sizeof(int))
            goto e_inval;
        // The index arrives in network byte order, so on a little-endian machine index 3 is passed
        // as 0x03000000. A shorter value could not hold that, hence the exact length check.
        int ifindex = (int)ntohl((u32)val);
        if (ifindex == 0) {
            inet->uc_index = 0;
            break;
        }
        // The lookup proves that the device exists now. Only its index is kept, so the reference
        // is dropped at once and the device may still go away later.
        struct net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        dev_put(dev);
        err = -EINVAL;
        // A socket bound to a device cannot take this setting, even for the same index, though
        // clearing it with 0 above still works.
        if (sk->sk_bound_dev_if)
            break;
        inet->uc_index = ifindex;
        err = 0;
        break;
    }
    case IP_MULTICAST_IF: {
        if (sk->sk_type == SOCK_STREAM)
            goto e_inval;
        struct ip_mreqn mreq;
        memset(&mreq, 0, sizeof(mreq));
        // The long form, the short form, or a bare interface address.
        err = -EFAULT;
        // The longest form that fits wins: 12, 8 or 4 bytes. ip_mreq has the same layout as the
        // start of ip_mreqn, so it can be copied over it; what is not given stays 0 from the
        // memset, and the shorter forms then go by address.
        if (optlen >= sizeof(struct ip_mreqn)) {
            if (copy_from_user(&mreq, optval, sizeof(mreq)))
                break;
        } else if (optlen >= sizeof(struct ip_mreq)) {
            if (copy_from_user(&mreq, optval, sizeof(struct ip_mreq)))
                break;
        } else if (optlen >= sizeof(struct in_addr)) {
            if (copy_from_user(&mreq.imr_address, optval, sizeof(struct in_addr)))
                break;
        } else {
            goto e_inval;
        }
        // An index takes precedence over the address. With neither, the setting is cleared. A
        // device that is not found leaves the index at 0, the one value tested afterwards for both
        // ways of naming it.
        if (!mreq.imr_ifindex) {
            if (mreq.imr_address.s_addr == htonl(INADDR_ANY)) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                err = 0;
                break;
            }
            struct net_device *dev = ip_dev_find(sock_net(sk), mreq.imr_address.s_addr);
            if (dev) {
                mreq.imr_ifindex = dev->ifindex;
                dev_put(dev);
            }
        } else {
            struct net_device *dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);
            if (!dev)
                mreq.imr_ifindex = 0;
            else
                dev_put(dev);
        }
        err = -EADDRNOTAVAIL;
        if (!mreq.imr_ifindex)
            break;
        err = -EINVAL;
        // Unlike IP_UNICAST_IF, a bound socket may name the device it is bound to.
        if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if)
            break;
        inet->mc_index = mreq.imr_ifindex;
        inet->mc_addr = mreq.imr_address.s_addr;
        err = 0;
        break;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        err = -EPROTO;
        if (inet->is_icsk)
            break;
        if (optlen < sizeof(struct ip_mreq))
            goto e_inval;
        struct ip_mreqn mreq;
        memset(&mreq, 0, sizeof(mreq));
        err = -EFAULT;
        if (optlen >= sizeof(struct ip_mreqn)) {
            if (copy_from_user(&mreq, optval, sizeof(mreq)))
                break;
        } else if (copy_from_user(&mreq, optval, sizeof(struct ip_mreq))) {
            break;
        }
        if (optname == IP_ADD_MEMBERSHIP)
            err = ip_mc_join_group(sk, &mreq);
        else
            err = ip_mc_leave_group(sk, &mreq);
        break;
    }
    case IP_MSFILTER: {
        if (optlen < IP_MSFILTER_SIZE(0))
            goto e_inval;
        auto *msf = (struct ip_msfilter *)filter_from_user(optval, optlen, &err);
        if (!msf)
            break;
        // The count is taken from the kernel's copy, so user space cannot change it between this
        // check and its use.
        err = filter_count_err(
            msf->imsf_numsrc, 0x3ffffffcU, [](u32 n) -> size_t { return IP_MSFILTER_SIZE(n); },
            optlen);
        if (!err)
            err = ip_mc_msfilter(sk, msf, 0);
        kfree(msf);
        break;
    }
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        struct ip_mreq_source mreqs;
        if (optlen != sizeof(struct ip_mreq_source))
            goto e_inval;
        if (copy_from_user(&mreqs, optval, sizeof(mreqs))) {
            err = -EFAULT;
            break;
        }
        // The four options become two flags: block is exclude and add, unblock exclude and remove,
        // add-source include and add, drop-source include and remove. The MCAST_* options below
        // map the same way but bring an interface index of their own.
        err = mc_source_change(
            sk, optname == IP_ADD_SOURCE_MEMBERSHIP || optname == IP_DROP_SOURCE_MEMBERSHIP,
            optname == IP_BLOCK_SOURCE || optname == IP_ADD_SOURCE_MEMBERSHIP, &mreqs, 0);
        break;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        struct group_req greq;
        if (optlen < sizeof(struct group_req))
            goto e_inval;
        err = -EFAULT;
        if (copy_from_user(&greq, optval, sizeof(greq)))
            break;
        struct ip_mreqn mreq = {};
        if (!sockaddr_storage_in(&greq.gr_group, &mreq.imr_multiaddr.s_addr))
            goto e_inval;
        mreq.imr_address.s_addr = 0;
        mreq.imr_ifindex = (int)greq.gr_interface;
        if (optname == MCAST_JOIN_GROUP)
            err = ip_mc_join_group(sk, &mreq);
        else
            err = ip_mc_leave_group(sk, &mreq);
        break;
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
        struct group_source_req greqs;
        if (optlen != sizeof(struct group_source_req))
            goto e_inval;
        if (copy_from_user(&greqs, optval, sizeof(greqs))) {
            err = -EFAULT;
            break;
        }
        struct ip_mreq_source mreqs;
        // mreqs is not zeroed, so all three of its fields must be set before it is passed on: two
        // here and the interface address just after.
        if (!sockaddr_storage_in(&greqs.gsr_group, &mreqs.imr_multiaddr) ||
            !sockaddr_storage_in(&greqs.gsr_source, &mreqs.imr_sourceaddr)) {
            err = -EADDRNOTAVAIL;
            break;
        }
        mreqs.imr_interface = 0;
        err = mc_source_change(
            sk, optname == MCAST_JOIN_SOURCE_GROUP || optname == MCAST_LEAVE_SOURCE_GROUP,
            optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP, &mreqs,
            (int)greqs.gsr_interface);
        break;
    }
    case MCAST_MSFILTER: {
        if (optlen < GROUP_FILTER_SIZE(0))
            goto e_inval;
        auto *gsf = (struct group_filter *)filter_from_user(optval, optlen, &err);
        if (!gsf)
            break;
        err = filter_count_err(
            gsf->gf_numsrc, 0x1ffffffU, [](u32 n) -> size_t { return GROUP_FILTER_SIZE(n); },
            optlen);
        if (err) {
            kfree(gsf);
            break;
        }
        // The filter is rewritten in the IPv4 form that ip_mc_msfilter takes, with 4 bytes for a
        // source in place of a full socket address. Ten sources need 16 + 40 = 56 bytes. The count
        // was bounded above, so the size cannot overflow.
        size_t msize = IP_MSFILTER_SIZE(gsf->gf_numsrc);
        auto *msf = (struct ip_msfilter *)kmalloc(msize, GFP_KERNEL);
        if (!msf) {
            kfree(gsf);
            err = -ENOBUFS;
            break;
        }
        err = 0;
        if (!sockaddr_storage_in(&gsf->gf_group, &msf->imsf_multiaddr))
            err = -EADDRNOTAVAIL;
        msf->imsf_interface = 0;
        msf->imsf_fmode = gsf->gf_fmode;
        msf->imsf_numsrc = gsf->gf_numsrc;
        // Stops at the first source that is not an IPv4 address, and the filter is then not
        // applied at all.
        for (u32 i = 0; !err && i < gsf->gf_numsrc; ++i) {
            if (!sockaddr_storage_in(&gsf->gf_slist[i], &msf->imsf_slist[i]))
                err = -EADDRNOTAVAIL;
        }
        // Saved before gsf is freed. It goes along as a separate argument, since the IPv4 form has
        // room for an interface address but not for an index.
        int ifindex = (int)gsf->gf_interface;
        kfree(gsf);
        if (!err)
            err = ip_mc_msfilter(sk, msf, ifindex);
        kfree(msf);
        break;
    }
    case IP_MULTICAST_ALL:
        if (optlen < 1)
            goto e_inval;
        // Just 0 and 1 are accepted here, while the other switches take a nonzero value as on.
        if (val != 0 && val != 1)
            goto e_inval;
        inet->mc_all = val;
        break;
    case IP_ROUTER_ALERT:
        err = ip_ra_control(sk, val ? 1 : 0, nullptr);
        break;
    case IP_FREEBIND:
        if (optlen < 1)
            goto e_inval;
        inet->freebind = !!val;
        break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
        err = -EPERM;
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            break;
        err = xfrm_user_policy(sk, optname, user_ptr<u8>(optval.addr()), int(optlen));
        break;
    case IP_TRANSPARENT:
        // A capability is needed only to turn this on, and either of the two is enough; turning it
        // off is open to the owner of the socket.
        if (!!val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
            !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            break;
        }
        if (optlen < 1)
            goto e_inval;
        inet->transparent = !!val;
        break;
    case IP_MINTTL:
        if (optlen < 1)
            goto e_inval;
        if (val < 0 || val > 255)
            goto e_inval;
        inet->min_ttl = (u8)val;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;

// Shared exit for a bad length or value. It releases the lock, so it may be jumped to only after
// lock_sock.
e_inval:
    release_sock(sk);
    return -EINVAL;
}

} // namespace

extern "C" int ip_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                             unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    // The result doubles as a sign that the option is unknown and can be offered to the packet
    // filter. IP_HDRINCL is kept out of that because for it -ENOPROTOOPT means the wrong socket
    // type, not an unknown option.
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    // Options nobody here knows may belong to the packet filter.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
        optname != IP_XFRM_POLICY && !(optname >= MRT_BASE && optname <= MRT_MAX)) {
        // The first attempt has already released the socket lock, so it is taken again for the
        // filter's handler.
        lock_sock(sk);
        err = hx_setsockopt(sk, PF_INET, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}
EXPORT_SYMBOL(ip_setsockopt);

// ---- getsockopt --------------------------------------------------------------------------

namespace {

// Options with a plain number set val and break to the shared copy at the end, which follows the
// release of the lock. The others return from within their case, so each such path has to release
// the lock itself.
int do_ip_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     user_ptr<int> optlen, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    int val;
    int len;

    if (level != SOL_IP)
        return -EOPNOTSUPP;
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_getsockopt(sk, optname, optval, optlen);
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    lock_sock(sk);
    switch (optname) {
    case IP_OPTIONS: {
        // Holds a private copy with room for the 40 bytes options can have. It lets the lock go
        // before user memory is written, and ip_options_undo changes this copy instead of the
        // options in use.
        unsigned char optbuf[sizeof(struct ip_options) + 40];
        auto *opt = (struct ip_options *)optbuf;
        struct ip_options_rcu *inet_opt = rcu_dereference_protected(inet->inet_opt, 1);
        opt->optlen = 0;
        if (inet_opt)
            memcpy(optbuf, &inet_opt->opt, sizeof(struct ip_options) + inet_opt->opt.optlen);
        release_sock(sk);
        if (opt->optlen == 0)
            return put_user(0, optlen);
        ip_options_undo(opt);
        len = len < opt->optlen ? len : opt->optlen;
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, opt->__data, (size_t)len))
            return -EFAULT;
        return 0;
    }
    case IP_PKTINFO:
        val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
        break;
    case IP_RECVTTL:
        val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
        break;
    case IP_RECVTOS:
        val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
        break;
    case IP_RECVOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
        break;
    case IP_RETOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
        break;
    case IP_PASSSEC:
        val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
        break;
    case IP_RECVORIGDSTADDR:
        val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
        break;
    case IP_TOS:
        val = inet->tos;
        break;
    case IP_TTL:
        // A stored -1 is shown as the default in force, so a socket set to -1 reads back as, say,
        // 64.
        val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
        break;
    case IP_HDRINCL:
        val = inet->hdrincl;
        break;
    case IP_NODEFRAG:
        val = inet->nodefrag;
        break;
    case IP_MTU_DISCOVER:
        val = inet->pmtudisc;
        break;
    case IP_MTU: {
        // The MTU is asked of the socket's cached route, under a reference of its own. Without a
        // route val stays 0, which is reported as not connected.
        struct dst_entry *dst = sk_dst_get(sk);
        val = 0;
        if (dst) {
            val = (int)dst->ops->mtu(dst);
            dst_release(dst);
        }
        if (!val) {
            release_sock(sk);
            return -ENOTCONN;
        }
        break;
    }
    case IP_RECVERR:
        val = inet->recverr;
        break;
    case IP_MULTICAST_TTL:
        val = inet->mc_ttl;
        break;
    case IP_MULTICAST_LOOP:
        val = inet->mc_loop;
        break;
    case IP_UNICAST_IF:
        // Turned back to network byte order, so what was set is read back unchanged.
        val = (int)htonl((u32)inet->uc_index);
        break;
    case IP_MULTICAST_IF: {
        struct in_addr addr;
        // Only the address is returned, not the index, and a caller with less than 4 bytes gets
        // its first bytes. The value is copied first so that the lock is released before user
        // memory is touched.
        len = len < (int)sizeof(struct in_addr) ? len : (int)sizeof(struct in_addr);
        addr.s_addr = inet->mc_addr;
        release_sock(sk);
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &addr, (size_t)len))
            return -EFAULT;
        return 0;
    }
    case IP_MSFILTER: {
        if (len < (int)IP_MSFILTER_SIZE(0)) {
            release_sock(sk);
            return -EINVAL;
        }
        struct ip_msfilter msf;
        // Just the fixed part is read, to learn which group and interface are meant. The answer,
        // with its source list, goes to the same user buffer, so that pointer is passed on as
        // well.
        if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0))) {
            release_sock(sk);
            return -EFAULT;
        }
        int err = ip_mc_msfget(sk, &msf, user_ptr<struct ip_msfilter>(optval.addr()), optlen);
        release_sock(sk);
        return err;
    }
    case MCAST_MSFILTER: {
        if (len < (int)GROUP_FILTER_SIZE(0)) {
            release_sock(sk);
            return -EINVAL;
        }
        struct group_filter gsf;
        if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0))) {
            release_sock(sk);
            return -EFAULT;
        }
        int err = ip_mc_gsfget(sk, &gsf, user_ptr<struct group_filter>(optval.addr()), optlen);
        release_sock(sk);
        return err;
    }
    case IP_MULTICAST_ALL:
        val = inet->mc_all;
        break;
    case IP_PKTOPTIONS: {
        // The socket's state as one snapshot under its lock: a setsockopt
        // meanwhile must not give a mix of two states.
        const unsigned int cmsg_flags = inet->cmsg_flags;
        const __be32 rcv_saddr = inet->inet_rcv_saddr;
        const int mc_index = inet->mc_index;
        const int mc_ttl = inet->mc_ttl;
        const int rcv_tos = inet->rcv_tos;
        release_sock(sk);
        if (sk->sk_type != SOCK_STREAM)
            return -ENOPROTOOPT;
        // The control messages of a received packet, built from the
        // socket's own state, straight into the caller's buffer.
        struct msghdr msg = {};
        msg.msg_control_user = user_ptr<void>(optval.addr());
        msg.msg_controllen = (size_t)len;
        msg.msg_flags = flags;
        if (cmsg_flags & IP_CMSG_PKTINFO) {
            struct in_pktinfo info;
            info.ipi_addr.s_addr = rcv_saddr;
            info.ipi_spec_dst.s_addr = rcv_saddr;
            info.ipi_ifindex = mc_index;
            put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
        }
        if (cmsg_flags & IP_CMSG_TTL) {
            int hlim = mc_ttl;
            put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
        }
        if (cmsg_flags & IP_CMSG_TOS) {
            int tos = rcv_tos;
            put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
        }
        // put_cmsg takes what it uses off msg_controllen, so the difference is the number of bytes
        // written: 100 given and 68 left means 32. With no flag set the caller gets a length of 0.
        len -= (int)msg.msg_controllen;
        return put_user(len, optlen);
    }
    case IP_FREEBIND:
        val = inet->freebind;
        break;
    case IP_TRANSPARENT:
        val = inet->transparent;
        break;
    case IP_MINTTL:
        val = inet->min_ttl;
        break;
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    release_sock(sk);

    // A caller with 1 to 3 bytes gets a single byte if the value fits, so 64 with a length of 2
    // returns one byte. Otherwise up to 4 bytes of the int are copied: 300 with a length of 2
    // gives its first two bytes in memory. A length of 0 writes back just the length.
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        unsigned char ucval = (unsigned char)val;
        len = 1;
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &ucval, 1))
            return -EFAULT;
    } else {
        len = len < (int)sizeof(int) ? len : (int)sizeof(int);
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &val, (size_t)len))
            return -EFAULT;
    }
    return 0;
}

} // namespace

extern "C" int ip_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                             user_ptr<int> optlen)
{
    int err = do_ip_getsockopt(sk, level, optname, optval, optlen, 0);
    // Offers unknown options to the packet filter. IP_PKTOPTIONS is left out because there the
    // same error means that the socket is not a stream. A wrong level gives -EOPNOTSUPP and so
    // does not get this far.
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS &&
        !(optname >= MRT_BASE && optname <= MRT_MAX)) {
        lock_sock(sk);
        err = hx_getsockopt(sk, PF_INET, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}
EXPORT_SYMBOL(ip_getsockopt);

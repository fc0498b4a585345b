// The type-enforcement module's socket records and checks: creation, the
// socket calls, local connections, netlink messages to the kernel, packets
// arriving at a socket, peer labels, and the packet-filter hooks on
// forwarded and outgoing packets.
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovra_net.h"
#include "ss/services.h"
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/dst.h>
#include <tovra/errno.h>
#include <tovra/ferrowan.h>
#include <tovra/fs.h>
#include <tovra/inet_sock.h>
#include <tovra/init.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/kernel.h>
#include <tovra/net.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/printk.h>
#include <tovra/request_sock.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/sock.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/socket.h>

extern "C" {
// Counts users of packet marking, raised and lowered by the refcount hooks below. It is atomic
// because the packet paths read it without a lock held here.
atomic_t setovra_secmark_refcount = ATOMIC_INIT(0);

// Decides whether packets are checked against their secmark. The alwaysnetwork policy capability
// forces the answer to yes even while the count is zero; otherwise a nonzero count is needed.
int setovra_secmark_enabled(void)
{
    return setovra_policycap_alwaysnetwork || atomic_read(&setovra_secmark_refcount);
}

// The same kind of switch for peer labels, driven by the labelled-transform count instead. The
// receive, forward and postroute paths skip their newer checks entirely when both switches are
// off.
int setovra_peerlbl_enabled(void)
{
    return setovra_policycap_alwaysnetwork || atomic_read(&setovra_xfrm_refcount) > 0;
}
}

namespace {

constexpr int FAMILY_APPLETALK = 5;
constexpr int FAMILY_KEY = 15;
constexpr int SOCK_STREAM_TYPE = 1, SOCK_DGRAM_TYPE = 2, SOCK_SEQPACKET_TYPE = 5;
constexpr int DCCP_TYPE = 6;
// The shortest IPv6 address a connect may give (without the scope).
constexpr int SIN6_LEN_SHORT = 24;

// Returns the security record of a sock, or null when there is none to use. Callers have to test
// the result, and treat null as nothing to check. The state test must come before the cast, since
// a time-wait entry is a smaller structure than struct sock and the sk_security field would lie
// outside it.
inline struct sk_security_struct *sksec_of(const struct sock *sk)
{
    // A time-wait entry is not a full socket and has no record.
    if (!sk || sk->sk_state == TCP_TIME_WAIT)
        return nullptr;
    return static_cast<struct sk_security_struct *>(sk->sk_security);
}

inline struct inode_security_struct *sock_isec(struct socket *sock)
{
    return static_cast<struct inode_security_struct *>(SOCK_INODE(sock)->i_security);
}

inline const struct task_security_struct *current_tsec()
{
    return static_cast<const struct task_security_struct *>(current_cred()->security);
}

// Audit data for one network check. The constructor zeroes both parts, so an address or port that
// a caller does not fill in stays zero in the record, and then links ad to net. setovra_parse_skb
// depends on that link and on net.family being set, because it picks the header layout from them.
struct net_audit {
    struct common_audit_data ad;
    struct tsm_network_audit net;
    net_audit(int ifindex, u16 family, struct sock *sk = nullptr)
    {
        memset(&ad, 0, sizeof(ad));
        memset(&net, 0, sizeof(net));
        ad.type = TSM_AUDIT_DATA_NET;
        ad.u.net = &net;
        net.netif = ifindex;
        net.family = family;
        net.sk = sk;
    }
    // Copying is forbidden because ad.u.net points at the net member of the same object; a copy
    // would still point into the original, possibly after it has left the stack.
    net_audit(const net_audit &) = delete;
};

} // namespace

// Common check behind most of the socket calls: may this task use perms on the socket, given the
// SID and class in the sock's record? It returns 0 without asking the policy when the sock has no
// record or carries the kernel SID, which is what setovra_socket_post_create gives to sockets made
// by the kernel itself.
extern "C" int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!sksec || sksec->sid == SETOVRA_SID_KERNEL)
        return 0;
    net_audit a(0, sk->sk_family, sk);
    return avc_has_perm(task_sid(task), sksec->sid, sksec->sclass, perms, &a.ad);
}

namespace {

// Picks the SID for a new socket. A SID the task has set for socket creation wins outright;
// otherwise the policy computes a transition with the task's SID as both source and target. Create
// and post_create both call this, so the label that was checked is derived in the same way as the
// label that is stored.
int socket_sockcreate_sid(u16 sclass, u32 *sid)
{
    const struct task_security_struct *tsec = current_tsec();
    if (tsec && tsec->sockcreate_sid) {
        *sid = tsec->sockcreate_sid;
        return 0;
    }
    u32 me = current_sid();
    return security_transition_sid(me, me, sclass, nullptr, sid);
}

// Runs before the socket exists, so it can check the would-be SID and class but has nowhere to
// store them. Sockets created by the kernel skip the check.
int setovra_socket_create(int family, int type, int protocol, int kern)
{
    if (kern)
        return 0;
    u16 sclass = socket_type_to_security_class(family, type, protocol);
    u32 newsid;
    if (int rc = socket_sockcreate_sid(sclass, &newsid))
        return rc;
    return avc_has_perm(current_sid(), newsid, sclass, SOCKET__CREATE, nullptr);
}

// Stores the label once the socket exists. The SID is worked out again because
// setovra_socket_create keeps nothing. It is written to both the inode record and the sock record:
// the checks here read the sock's copy, while accept and the datagram peer query read the inode's.
int setovra_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
    struct inode_security_struct *isec = sock_isec(sock);
    u16 sclass = socket_type_to_security_class(family, type, protocol);
    u32 sid = SETOVRA_SID_KERNEL;
    // A failure here returns before either record is touched, so the two are not left half
    // updated.
    if (!kern)
        if (int rc = socket_sockcreate_sid(sclass, &sid))
            return rc;
    if (isec) {
        isec->sclass = sclass;
        isec->sid = sid;
        isec->initialized = 1;
    }
    if (struct sk_security_struct *sksec = sksec_of(sock->sk)) {
        sksec->sclass = sclass;
        sksec->sid = sid;
    }
    return 0;
}

bool inet_family(int family) { return family == AF_INET || family == AF_INET6; }

// Bind is checked in up to three steps: the general bind permission, then the port, then the local
// address. Families other than IPv4 and IPv6 stop after the first. The address length is tested
// before any field is read, since the caller chooses it.
int setovra_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
    struct sock *sk = sock->sk;
    if (int rc = sock_has_perm(current, sk, SOCKET__BIND))
        return rc;
    u16 family = sk->sk_family;
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!inet_family(family) || !sksec)
        return 0;
    // Only what the caller gave is read.
    const void *addrp;
    unsigned short snum;
    if (family == AF_INET) {
        if (addrlen < (int)sizeof(struct sockaddr_in))
            return -EINVAL;
        auto *sin = reinterpret_cast<struct sockaddr_in *>(address);
        snum = ntohs(sin->sin_port);
        addrp = &sin->sin_addr.s_addr;
    } else {
        // 24 bytes cover family (2), port (2), flow information (4) and address (16), which is
        // everything read below. The full structure with its scope field is 28 bytes, so demanding
        // sizeof would refuse the shorter form.
        if (addrlen < SIN6_LEN_SHORT)
            return -EINVAL;
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(address);
        snum = ntohs(sin6->sin6_port);
        addrp = &sin6->sin6_addr;
    }
    net_audit a(0, family, sk);
    // The record wants network byte order, while snum was converted to host order for the range
    // comparison and the port lookup.
    a.net.sport = htons(snum);
    // Port 0 asks the kernel to choose a port, so there is no name to check.
    if (snum) {
        int low, high;
        inet_get_local_port_range(sock_net(sk), &low, &high);
        // Ports inside the local automatic range need no name_bind permission, except those below
        // PROT_SOCK (1024). With a range of 32768 to 60999, port 80 and port 8080 are checked and
        // 40000 is not. If the range were lowered to start at 500, max() would still keep port 600
        // under the check.
        if (snum < max(PROT_SOCK, low) || snum > high) {
            u32 sid;
            if (int rc = stv_netport_sid(sk->sk_protocol, snum, &sid))
                return rc;
            if (int rc = avc_has_perm(sksec->sid, sid, sksec->sclass, SOCKET__NAME_BIND, &a.ad))
                return rc;
        }
    }
    u32 node_perm = sksec->sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NODE_BIND : UDP_SOCKET__NODE_BIND;
    u32 sid;
    // The address check also runs for port 0 and for ports in the automatic range. The lookup
    // reads addrp according to family, so the two must agree.
    if (int rc = stv_netnode_sid(addrp, family, &sid))
        return rc;
    if (family == AF_INET)
        a.net.fam.v4.saddr = *static_cast<const __be32 *>(addrp);
    else
        memcpy(&a.net.fam.v6.saddr, addrp, sizeof(struct in6_addr));
    return avc_has_perm(sksec->sid, sid, sksec->sclass, node_perm, &a.ad);
}

// After the general connect permission, TCP and DCCP sockets also need name_connect on the
// destination port's SID. Other classes, such as UDP, end with the general check.
int setovra_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
    struct sock *sk = sock->sk;
    if (int rc = sock_has_perm(current, sk, SOCKET__CONNECT))
        return rc;
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!sksec || (sksec->sclass != SECCLASS_TCP_SOCKET && sksec->sclass != SECCLASS_DCCP_SOCKET))
        return 0;
    __be16 port;
    if (sk->sk_family == AF_INET) {
        if (addrlen < (int)sizeof(struct sockaddr_in))
            return -EINVAL;
        port = reinterpret_cast<struct sockaddr_in *>(address)->sin_port;
    } else {
        if (addrlen < SIN6_LEN_SHORT)
            return -EINVAL;
        port = reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port;
    }
    u32 sid;
    // The lookup takes the port in host order; the audit record below keeps it in network order,
    // just as it came from the address.
    if (int rc = stv_netport_sid(sk->sk_protocol, ntohs(port), &sid))
        return rc;
    u32 perm = sksec->sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NAME_CONNECT : DCCP_SOCKET__NAME_CONNECT;
    net_audit a(0, sk->sk_family, sk);
    a.net.dport = port;
    return avc_has_perm(sksec->sid, sid, sksec->sclass, perm, &a.ad);
}

int setovra_socket_listen(struct socket *sock, int) { return sock_has_perm(current, sock->sk, SOCKET__LISTEN); }

// Checks the listening socket and then labels the new socket's inode from the listener's inode.
// The class set here matters later: setovra_sock_graft copies it into the accepted sock's record,
// and for inet and unix families replaces the inode SID with the sock's own.
int setovra_socket_accept(struct socket *sock, struct socket *newsock)
{
    if (int rc = sock_has_perm(current, sock->sk, SOCKET__ACCEPT))
        return rc;
    struct inode_security_struct *isec = sock_isec(sock), *newisec = sock_isec(newsock);
    if (isec && newisec) {
        newisec->sclass = isec->sclass;
        newisec->sid = isec->sid;
        newisec->initialized = 1;
    }
    return 0;
}

int setovra_socket_sendmsg(struct socket *sock, struct msghdr *, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__WRITE);
}

int setovra_socket_recvmsg(struct socket *sock, struct msghdr *, int, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__READ);
}

int setovra_socket_getname(struct socket *sock) { return sock_has_perm(current, sock->sk, SOCKET__GETATTR); }
int setovra_socket_getsockopt(struct socket *sock, int, int) { return sock_has_perm(current, sock->sk, SOCKET__GETOPT); }
int setovra_socket_setsockopt(struct socket *sock, int, int) { return sock_has_perm(current, sock->sk, SOCKET__SETOPT); }
int setovra_socket_shutdown(struct socket *sock, int) { return sock_has_perm(current, sock->sk, SOCKET__SHUTDOWN); }

// Connects two unix stream sockets and fills in the peer labels on both sides. The check uses the
// connector's SID against the listener's SID and class. The server-side sock then records the
// connector as its peer, and gets its own SID from the listener's and connector's SIDs together.
int setovra_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
    struct sk_security_struct *me = sksec_of(sock), *them = sksec_of(other), *fresh = sksec_of(newsk);
    if (!me || !them || !fresh)
        return 0;
    net_audit a(0, AF_UNIX, other);
    if (int rc = avc_has_perm(me->sid, them->sid, them->sclass, UNIX_STREAM_SOCKET__CONNECTTO, &a.ad))
        return rc;
    fresh->peer_sid = me->sid;
    if (int rc = security_sid_mls_copy(them->sid, me->sid, &fresh->sid))
        return rc;
    // The connector sees the SID of the new server-side sock, not that of the listener, so this
    // has to wait until fresh->sid has been computed. If that computation fails, the connector's
    // peer SID is left as it was.
    me->peer_sid = fresh->sid;
    return 0;
}

// Datagram counterpart of the stream check. No peer SID is stored, because each send may go to a
// different socket.
int setovra_unix_may_send(struct socket *sock, struct socket *other)
{
    struct sk_security_struct *me = sksec_of(sock->sk), *them = sksec_of(other->sk);
    if (!me || !them)
        return 0;
    net_audit a(0, AF_UNIX, other->sk);
    return avc_has_perm(me->sid, them->sid, them->sclass, SOCKET__SENDTO, &a.ad);
}

} // namespace

// Checks the sender's label against the interface the packet came in on and then against the node
// SID of its source address. Both local delivery and forwarding use it. addrp must point to an
// address of the given family; the callers get it from setovra_parse_skb with src set to 1.
extern "C" int setovra_inet_sys_rcv_skb(int ifindex, const void *addrp, u16 family, u32 peer_sid,
                                        struct common_audit_data *ad)
{
    u32 if_sid, node_sid;
    if (int rc = stv_netif_sid(ifindex, &if_sid))
        return rc;
    if (int rc = avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad))
        return rc;
    if (int rc = stv_netnode_sid(addrp, family, &node_sid))
        return rc;
    return avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

namespace {

// Receive checks for policies without the netpeer capability. The receiving socket's SID is tested
// against the packet's mark, and the transform code then makes its own check. The caller must
// already have established that the sock has a record, since sksec is used here without a test.
int sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, net_audit &a)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    void *addrp;
    if (int rc = setovra_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
        return rc;
    if (setovra_secmark_enabled())
        if (int rc = avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &a.ad))
            return rc;
    return setovra_xfrm_sock_rcv_skb(sksec->sid, skb, &a.ad);
}

// Decides whether a packet may be delivered to a socket. With the netpeer capability, the sender's
// label is checked against interface and address, then the socket is checked for receiving from
// that peer, and finally for receiving the packet's mark. The first refusal is returned and ends
// the sequence.
int setovra_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    u16 family = sk->sk_family;
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!inet_family(family) || !sksec)
        return 0;
    // IPv4 traffic to an IPv6 socket is checked as IPv4.
    if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    // Built after the family has been adjusted, because the parser chooses the IPv4 or IPv6 layout
    // from the family stored here. An IPv4 packet reaching an IPv6 socket would otherwise be read
    // with the wrong header.
    net_audit a(skb->skb_iif, family);
    if (!setovra_policycap_netpeer)
        return sock_rcv_skb_compat(sk, skb, a);
    bool secmark = setovra_secmark_enabled(), peerlbl = setovra_peerlbl_enabled();
    if (!secmark && !peerlbl)
        return 0;
    void *addrp;
    // Parsing has to precede the checks: it supplies the source address for the node check as well
    // as the addresses and ports for audit.
    if (int rc = setovra_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
        return rc;
    if (peerlbl) {
        u32 peer_sid;
        if (int rc = setovra_skb_peerlbl_sid(skb, family, &peer_sid))
            return rc;
        if (int rc = setovra_inet_sys_rcv_skb(skb->skb_iif, addrp, family, peer_sid, &a.ad))
            return rc;
        if (int rc = avc_has_perm(sksec->sid, peer_sid, SECCLASS_PEER, PEER__RECV, &a.ad))
            return rc;
    }
    if (secmark)
        if (int rc = avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &a.ad))
            return rc;
    return 0;
}

// Copies the peer's label to user space as text. Unix stream and TCP sockets can have an answer;
// other classes, or a peer SID of 0, give -ENOPROTOOPT.
int setovra_socket_getpeersec_stream(struct socket *sock, user_ptr<char> optval, user_ptr<int> optlen,
                                     unsigned int len)
{
    struct sk_security_struct *sksec = sksec_of(sock->sk);
    u32 peer_sid = 0;
    if (sksec && (sksec->sclass == SECCLASS_UNIX_STREAM_SOCKET || sksec->sclass == SECCLASS_TCP_SOCKET))
        peer_sid = sksec->peer_sid;
    if (!peer_sid)
        return -ENOPROTOOPT;
    char *text;
    u32 text_len;
    if (int rc = security_sid_to_context(peer_sid, &text, &text_len))
        return rc;
    int rc = 0;
    if (text_len > len)
        rc = -ERANGE;
    else if (copy_to_user(optval, text, text_len))
        rc = -EFAULT;
    // The length is written even when the buffer was too small. For example, a 30-byte label with
    // a 10-byte buffer returns -ERANGE and reports 30, so the caller can retry with enough room.
    // If this write fails, -EFAULT replaces the earlier result.
    if (put_user((int)text_len, optlen))
        rc = -EFAULT;
    kfree(text);
    return rc;
}

// Finds the sender's SID for a datagram. The packet's protocol decides the family first, and the
// socket is consulted when the packet does not settle it. Unix sockets answer from the inode
// record, and IP traffic from the packet's peer label.
int setovra_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
    u32 peer_secid = 0;
    // Stays at -1 when neither packet nor socket gives a family; both branches below are then
    // skipped and the result is -EINVAL.
    int family = -1;
    if (skb && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    else if (skb && skb->protocol == htons(ETH_P_IPV6))
        family = AF_INET6;
    else if (sock)
        family = sock->sk->sk_family;
    if (family == AF_UNIX && sock) {
        if (struct inode_security_struct *isec = sock_isec(sock))
            peer_secid = isec->sid;
    } else if (family >= 0 && skb) {
        // The return value is not used here. Success is judged from peer_secid below, where 0
        // means no label was found.
        setovra_skb_peerlbl_sid(skb, (u16)family, &peer_secid);
    }
    *secid = peer_secid;
    return peer_secid ? 0 : -EINVAL;
}

// Gives a new sock a zeroed record with placeholder labels. They hold until post_create, clone,
// graft or a connection hook writes real ones. priority comes from the caller because some callers
// may not sleep.
int setovra_sk_alloc_security(struct sock *sk, int, gfp_t priority)
{
    auto *sksec = static_cast<struct sk_security_struct *>(kzalloc(sizeof(struct sk_security_struct), priority));
    if (!sksec)
        return -ENOMEM;
    sksec->peer_sid = SETOVRA_SID_UNLABELED;
    sksec->sid = SETOVRA_SID_UNLABELED;
    sksec->sclass = SECCLASS_SOCKET;
    sk->sk_security = sksec;
    return 0;
}

// The pointer is cleared after the free so that a later sksec_of on this sock yields null rather
// than freed memory.
void setovra_sk_free_security(struct sock *sk)
{
    kfree(sk->sk_security);
    sk->sk_security = nullptr;
}

// Copies the contents, not the pointer, so each sock keeps ownership of its own record and can
// free it separately. Nothing is copied unless both records exist.
void setovra_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
    auto *from = static_cast<struct sk_security_struct *>(sk->sk_security);
    auto *to = static_cast<struct sk_security_struct *>(newsk->sk_security);
    if (from && to)
        *to = *from;
}

void setovra_sk_getsecid(struct sock *sk, u32 *secid)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    *secid = sksec ? sksec->sid : SETOVRA_SID_ANY_SOCKET;
}

// Joins a sock to its socket, with labels flowing in both directions. The SID goes from sock to
// inode, because for an accepted connection the sock's SID was settled during the handshake. The
// class goes from inode to sock, where accept or post_create had put it.
void setovra_sock_graft(struct sock *sk, struct socket *parent)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    struct inode_security_struct *isec = sock_isec(parent);
    if (!sksec || !isec)
        return;
    if (inet_family(sk->sk_family) || sk->sk_family == AF_UNIX)
        isec->sid = sksec->sid;
    sksec->sclass = isec->sclass;
}

// Works out the labels for an incoming connection while it is still only a request. With a peer
// label, the connection's SID is built from the listener's and the peer's SIDs; without one, it
// takes the listener's SID and a peer SID of 0. setovra_inet_csk_clone later moves both into the
// new sock.
int setovra_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!sksec)
        return 0;
    u16 family = sk->sk_family;
    // As on delivery, an IPv4 packet arriving at an IPv6 listener is handled as IPv4.
    if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    u32 peersid;
    if (int rc = setovra_skb_peerlbl_sid(skb, family, &peersid))
        return rc;
    if (!peersid) {
        req->secid = sksec->sid;
        req->peer_secid = 0;
        return 0;
    }
    u32 newsid;
    if (int rc = security_sid_mls_copy(sksec->sid, peersid, &newsid))
        return rc;
    req->secid = newsid;
    req->peer_secid = peersid;
    return 0;
}

// Replaces the SIDs in the child sock's record with those chosen when the request arrived, so the
// connection keeps its own label instead of the listener's. The class is left alone.
void setovra_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
    if (struct sk_security_struct *sksec = sksec_of(newsk)) {
        sksec->sid = req->secid;
        sksec->peer_sid = req->peer_secid;
    }
}

// Records the peer's label on a sock whose connection has just been set up, taken from the packet
// passed in. The hook returns nothing, so a failed lookup cannot refuse the connection here.
void setovra_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!sksec)
        return;
    u16 family = sk->sk_family;
    if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    setovra_skb_peerlbl_sid(skb, family, &sksec->peer_sid);
}

// Hands the request's SID to the flow, so that route and transform lookups for the reply use the
// connection's label.
void setovra_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
    fl->flowi_secid = req->secid;
}

int setovra_secmark_relabel_packet(u32 sid)
{
    return avc_has_perm(current_sid(), sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

void setovra_secmark_refcount_inc(void) { atomic_inc(&setovra_secmark_refcount); }
void setovra_secmark_refcount_dec(void) { atomic_dec(&setovra_secmark_refcount); }

// Gives a tun device a label of its own, taken from the task creating it. The record belongs to
// the device, is returned through security, and is released by setovra_tun_dev_free_security.
int setovra_tun_dev_alloc_security(void **security)
{
    auto *tsec = static_cast<struct tun_security_struct *>(kzalloc(sizeof(struct tun_security_struct), GFP_KERNEL));
    if (!tsec)
        return -ENOMEM;
    tsec->sid = current_sid();
    *security = tsec;
    return 0;
}

void setovra_tun_dev_free_security(void *security) { kfree(security); }

int setovra_tun_dev_create(void)
{
    u32 sid = current_sid();
    return avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, SOCKET__CREATE, nullptr);
}

int setovra_tun_dev_attach_queue(void *security)
{
    auto *tsec = static_cast<struct tun_security_struct *>(security);
    return avc_has_perm(current_sid(), tsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

// Puts the device's SID and the tun class on the attached sock, so later checks on that sock are
// made against the device's label. No permission is asked here; queue attachment is checked in
// setovra_tun_dev_attach_queue.
int setovra_tun_dev_attach(struct sock *sk, void *security)
{
    auto *tsec = static_cast<struct tun_security_struct *>(security);
    if (struct sk_security_struct *sksec = sksec_of(sk)) {
        sksec->sid = tsec->sid;
        sksec->sclass = SECCLASS_TUN_SOCKET;
    }
    return 0;
}

// Relabels an existing device to the task opening it. The task needs relabelfrom on the old SID
// and relabelto on its own; the SID changes only after both are granted, so a refusal leaves the
// old label in place.
int setovra_tun_dev_open(void *security)
{
    auto *tsec = static_cast<struct tun_security_struct *>(security);
    u32 sid = current_sid();
    if (int rc = avc_has_perm(sid, tsec->sid, SECCLASS_TUN_SOCKET, SOCKET__RELABELFROM, nullptr))
        return rc;
    if (int rc = avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, SOCKET__RELABELTO, nullptr))
        return rc;
    tsec->sid = sid;
    return 0;
}

void setovra_skb_owned_by(struct sk_buff *skb, struct sock *sk) { skb_set_owner_w(skb, sk); }

// Maps a netlink message to the permission it needs and checks that on the sending socket. The
// capability check comes first, then a length test that ensures there is a whole header to read.
int setovra_netlink_send(struct sock *sk, struct sk_buff *skb)
{
    if (int rc = cap_netlink_send(sk, skb))
        return rc;
    if (skb->len < (unsigned int)NLMSG_HDRLEN)
        return -EINVAL;
    struct sk_security_struct *sksec = sksec_of(sk);
    if (!sksec)
        return 0;
    struct nlmsghdr nlh;
    // The header is copied out because the packet's data need not lie in one contiguous piece.
    if (skb_copy_bits(skb, 0, &nlh, sizeof(nlh)) < 0)
        return -EINVAL;
    u32 perm;
    int rc = setovra_nlmsg_lookup(sksec->sclass, nlh.nlmsg_type, &perm);
    if (rc == 0)
        return sock_has_perm(current, sk, perm);
    // This result stands for a message type not known for the socket's class. It is logged in
    // every case, but refused only when the module is enforcing and the policy does not allow
    // unknown permissions. Any other nonzero lookup result falls through to the final return and
    // lets the message pass.
    if (rc == -EINVAL) {
        if (struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SETOVRA_ERR)) {
            audit_log_format(ab, "SETovra:  unrecognized netlink message type=%hu for sclass=%hu\n",
                             nlh.nlmsg_type, sksec->sclass);
            audit_log_end(ab);
        }
        if (!setovra_enforcing || security_get_allow_unknown())
            return 0;
        return -EINVAL;
    }
    return 0;
}

// ---- packet-filter hooks ----

unsigned int setovra_ipv4_forward(const struct hx_hook_ops *, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *, hx_okfn_t)
{
    // The interface index comes from the incoming device, since forwarding checks ingress; the
    // postroute wrappers pass the outgoing one. A missing device becomes index 0.
    return setovra_ip_forward(skb, in ? in->ifindex : 0, AF_INET);
}

unsigned int setovra_ipv6_forward(const struct hx_hook_ops *, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *, hx_okfn_t)
{
    return setovra_ip_forward(skb, in ? in->ifindex : 0, AF_INET6);
}

unsigned int setovra_ipv4_postroute(const struct hx_hook_ops *, struct sk_buff *skb, const struct net_device *,
                                    const struct net_device *out, hx_okfn_t)
{
    return setovra_ip_postroute(skb, out ? out->ifindex : 0, AF_INET);
}

unsigned int setovra_ipv6_postroute(const struct hx_hook_ops *, struct sk_buff *skb, const struct net_device *,
                                    const struct net_device *out, hx_okfn_t)
{
    return setovra_ip_postroute(skb, out ? out->ifindex : 0, AF_INET6);
}

unsigned int setovra_ipv4_output(const struct hx_hook_ops *, struct sk_buff *, const struct net_device *,
                                 const struct net_device *, hx_okfn_t)
{
    return HX_ACCEPT;
}

struct hx_hook_ops setovra_ipv4_ops[] = {
    { .hook = setovra_ipv4_postroute, .pf = AF_INET, .hooknum = HX_INET_POST_ROUTING, .priority = 225 },
    { .hook = setovra_ipv4_forward, .pf = AF_INET, .hooknum = HX_INET_FORWARD, .priority = -225 },
    { .hook = setovra_ipv4_output, .pf = AF_INET, .hooknum = HX_INET_LOCAL_OUT, .priority = -225 },
};

struct hx_hook_ops setovra_ipv6_ops[] = {
    { .hook = setovra_ipv6_postroute, .pf = AF_INET6, .hooknum = HX_INET_POST_ROUTING, .priority = 225 },
    { .hook = setovra_ipv6_forward, .pf = AF_INET6, .hooknum = HX_INET_FORWARD, .priority = -225 },
};

// The packet filter starts after the module.
int __init setovra_hx_init(void)
{
    // With the module disabled no hooks are registered, so packets do not pass through these
    // checks at all.
    if (!setovra_enabled)
        return 0;
    pr_debug("SETovra:  Registering ferrowan hooks\n");
    // A registration failure stops the boot, because continuing would leave forwarded and outgoing
    // packets without these checks.
    if (int err = hx_register_hooks(setovra_ipv4_ops, ARRAY_SIZE(setovra_ipv4_ops)))
        panic("SETovra: hx_register_hooks for IPv4: error %d\n", err);
    if (int err = hx_register_hooks(setovra_ipv6_ops, ARRAY_SIZE(setovra_ipv6_ops)))
        panic("SETovra: hx_register_hooks for IPv6: error %d\n", err);
    return 0;
}
__initcall(setovra_hx_init);

} // namespace

extern "C" {

// Maps the numbers given to socket() to a policy class. Any stream or datagram socket whose
// protocol is not the family's default counts as raw IP: SOCK_STREAM with protocol 0 or 6 is TCP,
// but with 132 it is raw IP. Unlisted families, and unlisted unix types, fall back to the generic
// socket class.
u16 socket_type_to_security_class(int family, int type, int protocol)
{
    switch (family) {
    case AF_UNIX:
        switch (type) {
        case SOCK_STREAM_TYPE:
        case SOCK_SEQPACKET_TYPE:
            return SECCLASS_UNIX_STREAM_SOCKET;
        case SOCK_DGRAM_TYPE:
            return SECCLASS_UNIX_DGRAM_SOCKET;
        }
        break;
    case AF_INET:
    case AF_INET6:
        switch (type) {
        case SOCK_STREAM_TYPE:
            if (protocol == 0 || protocol == IPPROTO_TCP)
                return SECCLASS_TCP_SOCKET;
            return SECCLASS_RAWIP_SOCKET;
        case SOCK_DGRAM_TYPE:
            if (protocol == 0 || protocol == IPPROTO_UDP)
                return SECCLASS_UDP_SOCKET;
            return SECCLASS_RAWIP_SOCKET;
        case DCCP_TYPE:
            return SECCLASS_DCCP_SOCKET;
        default:
            return SECCLASS_RAWIP_SOCKET;
        }
        break;
    case AF_NETLINK:
        switch (protocol) {
        case 0: return SECCLASS_NETLINK_ROUTE_SOCKET;
        case 3: return SECCLASS_NETLINK_FIREWALL_SOCKET;
        case 4: return SECCLASS_NETLINK_TCPDIAG_SOCKET;
        case 5: return SECCLASS_NETLINK_HXLOG_SOCKET;
        case 6: return SECCLASS_NETLINK_XFRM_SOCKET;
        case 7: return SECCLASS_NETLINK_SETOVRA_SOCKET;
        case 9: return SECCLASS_NETLINK_AUDIT_SOCKET;
        case 13: return SECCLASS_NETLINK_IP6FW_SOCKET;
        case 14: return SECCLASS_NETLINK_DNRT_SOCKET;
        case 15: return SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
        // Unlisted netlink protocols still get a netlink class rather than the generic one, so
        // policy can tell them apart from other sockets.
        default: return SECCLASS_NETLINK_SOCKET;
        }
    case AF_PACKET:
        return SECCLASS_PACKET_SOCKET;
    case FAMILY_KEY:
        return SECCLASS_KEY_SOCKET;
    case FAMILY_APPLETALK:
        return SECCLASS_APPLETALK_SOCKET;
    }
    return SECCLASS_SOCKET;
}

// Finds the sender's SID for a packet. The label carried by the transform layer is the one source
// passed to the resolver; the other inputs are 0. Either step failing gives -EACCES, so callers
// see one error for every cause. A successful result may still be SID 0, which callers test as "no
// label".
int setovra_skb_peerlbl_sid(struct sk_buff *skb, u16, u32 *sid)
{
    u32 xfrm_sid;
    if (setovra_xfrm_skb_sid(skb, &xfrm_sid))
        return -EACCES;
    if (security_net_peersid_resolve(0, 0, xfrm_sid, sid)) {
        pr_warn("SETovra: failure in setovra_skb_peerlbl_sid(), unable to determine packet's peer label\n");
        return -EACCES;
    }
    return 0;
}

// Fills the audit record with the packet's addresses and ports and points addrp at the source or
// destination address. That pointer leads into the audit record, not the packet, so it is valid
// only while the record is. A missing or malformed IP header is an error; missing ports are not.
int setovra_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, void **addrp, int src, u8 *proto)
{
    struct tsm_network_audit *net = ad->u.net;
    int offset = skb_network_offset(skb);
    int rc = 0;
    u8 nexthdr = 0;
    *addrp = nullptr;
    if (net->family == AF_INET) {
        struct iphdr _iph;
        const auto *ih = static_cast<const struct iphdr *>(skb_header_pointer(skb, offset, sizeof(_iph), &_iph));
        // ihl counts 32-bit words, and 5 words (20 bytes) is the smallest legal IPv4 header.
        if (!ih || ih->ihl < 5) {
            rc = -EINVAL;
            goto out;
        }
        net->fam.v4.saddr = ih->saddr;
        net->fam.v4.daddr = ih->daddr;
        nexthdr = ih->protocol;
        *addrp = src ? (void *)&net->fam.v4.saddr : (void *)&net->fam.v4.daddr;
        // A later fragment has no transport header, so its payload must not be read as ports. The
        // addresses and protocol are already stored, and the call still succeeds.
        if (ntohs(ih->frag_off) & IP_OFFSET)
            goto out;
        // Skips any options as well: an ihl of 6 moves the offset on by 24 bytes.
        offset += ih->ihl * 4;
    } else if (net->family == AF_INET6) {
        unsigned char _ip6[40];
        const auto *ip6 = static_cast<const unsigned char *>(skb_header_pointer(skb, offset, sizeof(_ip6), _ip6));
        if (!ip6) {
            rc = -EINVAL;
            goto out;
        }
        // In the fixed 40-byte IPv6 header the source address starts at byte 8, the destination at
        // byte 24, and the next-header value is byte 6.
        memcpy(&net->fam.v6.saddr, ip6 + 8, 16);
        memcpy(&net->fam.v6.daddr, ip6 + 24, 16);
        *addrp = src ? (void *)&net->fam.v6.saddr : (void *)&net->fam.v6.daddr;
        nexthdr = ip6[6];
        __be16 frag_off;
        // Walks past extension headers and updates nexthdr to what follows them. A negative offset
        // means the chain could not be followed; the addresses are still good, so the call
        // succeeds without ports.
        offset = ipv6_skip_exthdr(skb, offset + 40, &nexthdr, &frag_off);
        if (offset < 0)
            goto out;
    } else {
        goto out;
    }
    {
        // Source and destination ports lead every one of these headers.
        int thlen = nexthdr == IPPROTO_TCP ? 20 : nexthdr == IPPROTO_UDP ? 8 : nexthdr == IPPROTO_DCCP ? 12 : 0;
        u8 _th[20];
        const u8 *th = thlen ? static_cast<const u8 *>(skb_header_pointer(skb, offset, thlen, _th)) : nullptr;
        // The pointer is null for other protocols and for a packet too short to hold the header;
        // the ports then stay as the caller left them, zero in a fresh net_audit.
        if (th) {
            memcpy(&net->sport, th, 2);
            memcpy(&net->dport, th + 2, 2);
        }
    }
out:
    if (rc) {
        pr_warn("SETovra: failure in setovra_parse_skb(), unable to parse packet\n");
        return rc;
    }
    if (proto)
        *proto = nexthdr;
    return 0;
}

// Checks a packet being routed through this machine. No local socket is involved, so the sender's
// label acts as the subject: first against incoming interface and source address, then against the
// packet's mark. Without the netpeer capability forwarding is not checked.
unsigned int setovra_ip_forward(struct sk_buff *skb, int ifindex, u16 family)
{
    if (!setovra_policycap_netpeer)
        return HX_ACCEPT;
    bool secmark = setovra_secmark_enabled(), peerlbl = setovra_peerlbl_enabled();
    if (!secmark && !peerlbl)
        return HX_ACCEPT;
    u32 peer_sid;
    // The label is needed even when peer labelling is off, because the mark check below also uses
    // it as its subject.
    if (setovra_skb_peerlbl_sid(skb, family, &peer_sid))
        return HX_DROP;
    net_audit a(ifindex, family);
    void *addrp;
    if (setovra_parse_skb(skb, &a.ad, &addrp, 1, nullptr))
        return HX_DROP;
    if (peerlbl && setovra_inet_sys_rcv_skb(ifindex, addrp, family, peer_sid, &a.ad))
        return HX_DROP;
    if (secmark && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &a.ad))
        return HX_DROP;
    return HX_ACCEPT;
}

// Last check before a packet leaves. It first decides whose SID stands for the sender (a local
// socket, a pending connection, the kernel or a remote peer), then checks that SID against the
// mark, outgoing interface and destination address. Refusals by policy carry -ECONNREFUSED,
// whereas failed lookups and parsing are plain drops.
unsigned int setovra_ip_postroute(struct sk_buff *skb, int ifindex, u16 family)
{
    struct sock *sk = skb->sk;
    struct sk_security_struct *sksec = sksec_of(sk);
    // Clearing sk when there is no record means that a non-null sk below guarantees a usable
    // sksec.
    if (!sksec)
        sk = nullptr;
    // Older policies check only packets that belong to a local socket with a record. The protocol
    // is fetched here because the transform check needs it.
    if (!setovra_policycap_netpeer) {
        if (!sk)
            return HX_ACCEPT;
        net_audit a(ifindex, family);
        void *addrp;
        u8 proto;
        if (setovra_parse_skb(skb, &a.ad, &addrp, 0, &proto))
            return HX_DROP;
        if (setovra_secmark_enabled() &&
            avc_has_perm(sksec->sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &a.ad))
            return HX_DROP_ERR(-ECONNREFUSED);
        if (setovra_xfrm_postroute_last(sksec->sid, skb, &a.ad, proto))
            return HX_DROP_ERR(-ECONNREFUSED);
        return HX_ACCEPT;
    }
    bool secmark = setovra_secmark_enabled(), peerlbl = setovra_peerlbl_enabled();
    if (!secmark && !peerlbl)
        return HX_ACCEPT;
    // Packets owned by a listening socket are replies for connections still being set up. They are
    // excluded from the early accept below, so they are checked on this pass, before the
    // transform.
    bool listener = sk && sk->sk_state == TCP_LISTEN;
    // Checked again on the pass after the last transform.
    if (skb_dst(skb) && skb_dst(skb)->xfrm && !listener)
        return HX_ACCEPT;
    u32 peer_sid, perm;
    if (!sk) {
        // A nonzero incoming interface means the packet was received and is being forwarded, so
        // its own label is the subject. Otherwise it was produced locally without a socket and is
        // treated as coming from the kernel.
        if (skb->skb_iif) {
            perm = PACKET__FORWARD_OUT;
            if (setovra_skb_peerlbl_sid(skb, family, &peer_sid))
                return HX_DROP;
        } else {
            perm = PACKET__SEND;
            peer_sid = SETOVRA_SID_KERNEL;
        }
    } else if (listener) {
        u32 skb_sid;
        if (setovra_skb_peerlbl_sid(skb, family, &skb_sid))
            return HX_DROP;
        if (!skb_sid) {
            if (family == AF_INET && (IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED))
                return HX_ACCEPT;
            if (family == AF_INET6 && (IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED))
                return HX_ACCEPT;
            return HX_DROP_ERR(-ECONNREFUSED);
        }
        // The listener's own SID is not the connection's. Combining it with the peer's label
        // repeats the calculation in setovra_inet_conn_request, so the reply is checked under the
        // same SID that the new connection will have.
        if (security_sid_mls_copy(sksec->sid, skb_sid, &peer_sid))
            return HX_DROP;
        perm = PACKET__SEND;
    } else {
        peer_sid = sksec->sid;
        perm = PACKET__SEND;
    }
    net_audit a(ifindex, family);
    void *addrp;
    // The 0 asks for the destination address, which is the one needed for the sendto check on the
    // node.
    if (setovra_parse_skb(skb, &a.ad, &addrp, 0, nullptr))
        return HX_DROP;
    if (secmark && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, perm, &a.ad))
        return HX_DROP_ERR(-ECONNREFUSED);
    if (peerlbl) {
        u32 if_sid, node_sid;
        if (stv_netif_sid(ifindex, &if_sid))
            return HX_DROP;
        if (avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &a.ad))
            return HX_DROP_ERR(-ECONNREFUSED);
        if (stv_netnode_sid(addrp, family, &node_sid))
            return HX_DROP;
        if (avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &a.ad))
            return HX_DROP_ERR(-ECONNREFUSED);
    }
    return HX_ACCEPT;
}

// Fills in the socket part of the module's operations table. The handlers in the unnamed namespace
// have no external linkage, so other sources reach them through these pointers; a new handler has
// no effect until it is added here.
void setovra_socket_hooks_init(struct security_operations *o)
{
    o->unix_stream_connect = setovra_unix_stream_connect;
    o->unix_may_send = setovra_unix_may_send;
    o->socket_create = setovra_socket_create;
    o->socket_post_create = setovra_socket_post_create;
    o->socket_bind = setovra_socket_bind;
    o->socket_connect = setovra_socket_connect;
    o->socket_listen = setovra_socket_listen;
    o->socket_accept = setovra_socket_accept;
    o->socket_sendmsg = setovra_socket_sendmsg;
    o->socket_recvmsg = setovra_socket_recvmsg;
    // Reading the local name and the peer's name need the same getattr permission, so one handler
    // serves both.
    o->socket_getsockname = setovra_socket_getname;
    o->socket_getpeername = setovra_socket_getname;
    o->socket_getsockopt = setovra_socket_getsockopt;
    o->socket_setsockopt = setovra_socket_setsockopt;
    o->socket_shutdown = setovra_socket_shutdown;
    o->socket_sock_rcv_skb = setovra_socket_sock_rcv_skb;
    o->socket_getpeersec_stream = setovra_socket_getpeersec_stream;
    o->socket_getpeersec_dgram = setovra_socket_getpeersec_dgram;
    o->sk_alloc_security = setovra_sk_alloc_security;
    o->sk_free_security = setovra_sk_free_security;
    o->sk_clone_security = setovra_sk_clone_security;
    o->sk_getsecid = setovra_sk_getsecid;
    o->sock_graft = setovra_sock_graft;
    o->inet_conn_request = setovra_inet_conn_request;
    o->inet_csk_clone = setovra_inet_csk_clone;
    o->inet_conn_established = setovra_inet_conn_established;
    o->secmark_relabel_packet = setovra_secmark_relabel_packet;
    o->secmark_refcount_inc = setovra_secmark_refcount_inc;
    o->secmark_refcount_dec = setovra_secmark_refcount_dec;
    o->req_classify_flow = setovra_req_classify_flow;
    o->tun_dev_alloc_security = setovra_tun_dev_alloc_security;
    o->tun_dev_free_security = setovra_tun_dev_free_security;
    o->tun_dev_create = setovra_tun_dev_create;
    o->tun_dev_attach_queue = setovra_tun_dev_attach_queue;
    o->tun_dev_attach = setovra_tun_dev_attach;
    o->tun_dev_open = setovra_tun_dev_open;
    o->skb_owned_by = setovra_skb_owned_by;
    o->netlink_send = setovra_netlink_send;
}

} // extern "C"

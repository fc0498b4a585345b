// The IPv6 operations of a connection socket that are not TCP's own:
// routes for the socket and for a pending request, the segment transmit,
// path MTU, the peer's address, the bind-conflict rule and the SYN table.
#include <tovra/inet6_connection_sock.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/inet_hashtables.h>
#include <tovra/udp6.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/request_sock.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/flow.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/security.h>
#include <tovra/jhash.h>
#include <tovra/jiffies.h>
#include <tovra/rcupdate.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

inline kuid_t sk_uid(const struct sock *sk)
{
    return sock_i_uid(const_cast<struct sock *>(sk));
}

// The search and the add both hash through here with the table's own hash_rnd, so a request is
// looked for in the bucket it was put in. The final mask needs synq_hsize to be a power of two:
// with 256 entries a hash of 0x1234 gives bucket 0x34.
u32 inet6_synq_hash(const struct in6_addr *raddr, const __be16 rport, const u32 rnd,
                    const u32 synq_hsize)
{
    u32 c = jhash_3words((u32)raddr->s6_addr32[0], (u32)raddr->s6_addr32[1],
                         (u32)raddr->s6_addr32[2], rnd);
    // The first result seeds the second round, so all four address words and the port affect the
    // bucket.
    c = jhash_2words((u32)raddr->s6_addr32[3], (u32)rport, c);
    return c & (synq_hsize - 1);
}

// Keeps dst as the socket's route with the cookie that tells when the
// routing tree changed under it.
void inet6_csk_dst_store(struct sock *sk, struct dst_entry *dst)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    sk_setup_caps(sk, dst);
    // Cleared with each stored route, so that no address pointer kept for an earlier route
    // outlives it.
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
    // Must come from the same route that was just stored: inet6_csk_route_socket hands it to
    // __sk_dst_check to judge that route.
    np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
}

// The socket's route: the cached one while it stays valid, else a fresh
// lookup kept for the next segment. fl6 is filled either way.
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct in6_addr *final_p, final;

    *fl6 = {};
    fl6->flowi6_proto = (u8)sk->sk_protocol;
    fl6->daddr = *sk_v6_daddr(sk);
    fl6->saddr = np->saddr;
    fl6->flowlabel = np->flow_label;
    // ECT(0) in the traffic class travels in the flow word too.
    if (np->tclass & 0x02)
        fl6->flowlabel |= htonl(0x00200000);
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->uli.ports.sport = inet->inet_sport;
    fl6->uli.ports.dport = inet->inet_dport;
    security_sk_classify_flow(sk, (struct flowi *)fl6);

    // The socket's options may be replaced at any time, so they are read under RCU. With a routing
    // header, fl6->daddr becomes the first hop and the real peer is saved in final. That copy is
    // on this stack, so final_p stays usable after the unlock.
    rcu_read_lock();
    final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
    rcu_read_unlock();

    struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
    if (!dst) {
        // A failed lookup comes back as an error pointer, not null. It is never stored as the
        // socket's route, and callers must test it with IS_ERR.
        dst = ip6_dst_lookup_flow(sk, fl6, final_p);
        if (!IS_ERR(dst))
            inet6_csk_dst_store(sk, dst);
    }
    return dst;
}

} // namespace

extern "C" {

// Caller holds tb's chain lock.
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    const int reuse = sk->sk_reuse;
    const int reuseport = sk->sk_reuseport;
    const kuid_t uid = sk_uid(sk);
    struct sock *sk2;

    sk_for_each_bound(sk2, &tb->owners) {
        if (sk == sk2)
            continue;
        // Only two different non-zero devices rule out a conflict: 2 against 3 is skipped, while 0
        // against 3 goes on, as an unbound socket covers every device.
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if &&
            sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
            continue;
        const bool same_addr = ipv6_rcv_saddr_equal(sk, sk2);
        // True when neither option excuses the pair. Address reuse needs both flags and a peer
        // that is not listening. Port reuse needs both flags, and either a peer in TIME-WAIT or
        // the same owner.
        if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
            (!reuseport || !sk2->sk_reuseport ||
             (sk2->sk_state != TCP_TIME_WAIT && !uid_eq(uid, sk_uid(sk2))))) {
            if (same_addr)
                return 1;
        } else if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
            // The strict mode: with both sk_reuse flags set, the same address and an established
            // peer, relax false reports a conflict and relax true does not.
            if (same_addr)
                return 1;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(inet6_csk_bind_conflict);

// Nothing is cached on the listener, since each pending request has its own peer. Unlike
// inet6_csk_route_socket, a failure is returned as null.
struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6,
                                      const struct request_sock *req)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct in6_addr *final_p, final;

    *fl6 = {};
    fl6->flowi6_proto = IPPROTO_TCP;
    fl6->daddr = *(const struct in6_addr *)req->__req_common.skc_v6_daddr;
    rcu_read_lock();
    final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
    rcu_read_unlock();
    fl6->saddr = *(const struct in6_addr *)req->__req_common.skc_v6_rcv_saddr;
    fl6->flowi6_oif = ireq->ir_iif;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->uli.ports.dport = ireq->ir_rmt_port;
    // ir_num is in host order and needs converting; ir_rmt_port is already in network order.
    fl6->uli.ports.sport = htons(ireq->ir_num);
    security_req_classify_flow(req, (struct flowi *)fl6);

    struct dst_entry *dst = ip6_dst_lookup_flow(sk, fl6, final_p);
    return IS_ERR(dst) ? nullptr : dst;
}
EXPORT_SYMBOL(inet6_csk_route_req);

void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
                                    const unsigned long timeout)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    const u32 h = inet6_synq_hash((const struct in6_addr *)req->__req_common.skc_v6_daddr,
                                  inet_rsk(req)->ir_rmt_port, lopt->hash_rnd,
                                  lopt->nr_table_entries);
    reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
    // Only a return of 0 arms the listener's timer; otherwise its present setting is left alone.
    if (reqsk_queue_added(&icsk->icsk_accept_queue) == 0)
        inet_csk_reset_keepalive_timer(sk, timeout);
}
EXPORT_SYMBOL_GPL(inet6_csk_reqsk_queue_hash_add);

// Caller holds the listener's bottom-half lock.
struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp,
                                          const __be16 rport, const struct in6_addr *raddr,
                                          const struct in6_addr *laddr, const int iif)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    if (!lopt)
        return nullptr;
    struct request_sock *req, **prev;
    // prev is the address of the link that points at req, either the bucket head or the previous
    // entry's dl_next. A caller can therefore unlink the request without walking the chain again.
    // *prevp is written only on a match.
    for (prev = &lopt->syn_table[inet6_synq_hash(raddr, rport, lopt->hash_rnd,
                                                 lopt->nr_table_entries)];
         (req = *prev) != nullptr; prev = &req->dl_next) {
        const struct inet_request_sock *ireq = inet_rsk(req);
        // The family is tested before the addresses, which mean something here only for an IPv6
        // request. A zero ir_iif accepts any interface.
        if (ireq->ir_rmt_port == rport && req->rsk_ops->family == AF_INET6 &&
            ipv6_addr_equal((const struct in6_addr *)req->__req_common.skc_v6_daddr, raddr) &&
            ipv6_addr_equal((const struct in6_addr *)req->__req_common.skc_v6_rcv_saddr,
                            laddr) &&
            (!ireq->ir_iif || ireq->ir_iif == iif)) {
            WARN_ON(req->sk);
            *prevp = prev;
            return req;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(inet6_csk_search_req);

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
    auto *sin6 = (struct sockaddr_in6 *)uaddr;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = *sk_v6_daddr(sk);
    sin6->sin6_port = inet_sk(sk)->inet_dport;
    sin6->sin6_flowinfo = 0;
    // Only an address that is ambiguous without an interface reports one; for others the scope is
    // 0 even if the socket is bound to a device.
    sin6->sin6_scope_id = ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr))
                              ? (u32)sk->sk_bound_dev_if
                              : 0;
}
EXPORT_SYMBOL_GPL(inet6_csk_addr2sockaddr);

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct flowi6 fl6;
    struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst)) {
        // The soft error is kept positive while the return value is negative: a lookup failing
        // with -113 stores 113 and returns -113. The buffer is freed on this path too, so the
        // caller must not touch it after either outcome.
        sk->sk_err_soft = (int)-PTR_ERR(dst);
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return (int)PTR_ERR(dst);
    }
    // The buffer borrows the route without a reference, so the read lock must be held until
    // ip6_xmit returns. It also covers the options read below.
    rcu_read_lock();
    skb_dst_set_noref(skb, dst);
    // A routing header's first hop stood in for the peer during the lookup.
    fl6.daddr = *sk_v6_daddr(sk);
    int res = ip6_xmit(sk, skb, &fl6, rcu_dereference(np->opt), np->tclass);
    rcu_read_unlock();
    return res;
}
EXPORT_SYMBOL_GPL(inet6_csk_xmit);

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
    struct flowi6 fl6;
    struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst))
        return nullptr;
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
    // The update can make the cached route invalid or call for another one, so the route is
    // resolved again and the caller gets the one now in force.
    dst = inet6_csk_route_socket(sk, &fl6);
    return IS_ERR(dst) ? nullptr : dst;
}
EXPORT_SYMBOL_GPL(inet6_csk_update_pmtu);

} // extern "C"

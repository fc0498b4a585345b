// TCP MD5 signatures: the keys a socket holds per peer, the socket option
// that installs them and the check of a received segment's signature.
#include <tovra/tcp.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/ip.h>
#include <tovra/snmp.h>
#include <tovra/net_utils.h>
#include <tovra/netdev_features.h>

extern "C" {

// ---- Keys ------------------------------------------------------------------------------------

struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr,
                                         int family)
{
    // The caller must be in an RCU read section or own the socket, and may use the returned key
    // only while that protection lasts.
    struct tcp_md5sig_info *md5sig =
        rcu_dereference_check(tcp_sk(sk)->md5sig_info, sock_owned_by_user(sk));
    if (!md5sig)
        return nullptr;
    // Only the family's own part of the union is compared, 4 bytes for IPv4 and 16 for IPv6, so an
    // IPv4 caller may pass a pointer to a bare 32-bit address.
    size_t size = family == AF_INET6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    struct tcp_md5sig_key *key;
    hlist_for_each_entry_rcu(key, &md5sig->head, node) {
        if (key->family == family && !memcmp(&key->addr, addr, size))
            return key;
    }
    return nullptr;
}
EXPORT_SYMBOL(tcp_md5_do_lookup);

// The keys come from sk but the peer address from addr_sk, so one socket's keys can be searched
// for another socket's peer.
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk)
{
    // Every segment sent asks: without keys, no call.
    if (!rcu_access_pointer(tcp_sk(sk)->md5sig_info))
        return nullptr;
    auto *addr = (const union tcp_md5_addr *)&inet_sk(addr_sk)->inet_daddr;
    return tcp_md5_do_lookup(sk, addr, AF_INET);
}
EXPORT_SYMBOL(tcp_v4_md5_lookup);

// Searches sk's keys for the remote address stored in the request.
struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
    auto *addr = (const union tcp_md5_addr *)&inet_rsk(req)->ir_rmt_addr;
    return tcp_md5_do_lookup(sk, addr, AF_INET);
}

// Caller holds the socket lock (or owns a child nobody else sees yet).
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family,
                   const u8 *newkey, u8 newkeylen, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // Looking first keeps one key per address and family; a repeated add reuses the existing entry
    // and takes no memory.
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
    if (key) {
        memcpy(key->key, newkey, newkeylen);
        key->keylen = newkeylen;
        return 0;
    }

    struct tcp_md5sig_info *md5sig = rcu_dereference_protected(tp->md5sig_info, true);
    // The first key creates the list head. It stays installed if a later step here fails, and
    // lookups on the empty list find nothing, as they do without a list.
    if (!md5sig) {
        md5sig = (struct tcp_md5sig_info *)kmalloc(sizeof(*md5sig), gfp);
        if (!md5sig)
            return -ENOMEM;
        // Signed segments go out one by one.
        sk_nocaps_add(sk, NETIF_F_GSO_MASK);
        INIT_HLIST_HEAD(&md5sig->head);
        // Published only after the head is initialised, since readers may walk the list at once.
        rcu_assign_pointer(tp->md5sig_info, md5sig);
    }

    // The key is charged to the socket's option memory, unlike the list head, so every removal has
    // to give this charge back.
    key = (struct tcp_md5sig_key *)sock_kmalloc(sk, sizeof(*key), gfp);
    if (!key)
        return -ENOMEM;
    if (!tcp_alloc_md5sig_pool()) {
        sock_kfree_s(sk, key, sizeof(*key));
        return -ENOMEM;
    }
    memcpy(key->key, newkey, newkeylen);
    key->keylen = newkeylen;
    key->family = (u8)family;
    memcpy(&key->addr, addr,
           family == AF_INET6 ? sizeof(struct in6_addr) : sizeof(struct in_addr));
    // Linked last, so that a reader never meets a key with unset fields.
    hlist_add_head_rcu(&key->node, &md5sig->head);
    return 0;
}
EXPORT_SYMBOL(tcp_md5_do_add);

int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
    if (!key)
        return -ENOENT;
    hlist_del_rcu(&key->node);
    // The memory is freed only after a grace period, so sock_kfree_s cannot be used and the charge
    // is returned by hand.
    atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
    kfree_rcu(key, rcu);
    return 0;
}
EXPORT_SYMBOL(tcp_md5_do_del);

// Drops all keys and then the list head. The caller must keep other writers out, as no lock is
// taken or checked here.
void tcp_clear_md5_list(struct sock *sk)
{
    struct tcp_md5sig_info *md5sig = rcu_dereference_protected(tcp_sk(sk)->md5sig_info, true);
    if (!md5sig)
        return;
    struct tcp_md5sig_key *key;
    struct hlist_node *n;
    hlist_for_each_entry_safe(key, n, &md5sig->head, node) {
        hlist_del_rcu(&key->node);
        atomic_sub((int)sizeof(*key), &sk->sk_omem_alloc);
        kfree_rcu(key, rcu);
    }
    // New readers see no list from here on; those already holding the old head can finish before
    // it is freed.
    rcu_assign_pointer(tcp_sk(sk)->md5sig_info, nullptr);
    kfree_rcu(md5sig, rcu);
}

// A key length of zero deletes the peer's key, giving -ENOENT if there is none; any other length
// adds or replaces it. The port in the address is ignored.
int tcp_v4_parse_md5_keys(struct sock *sk, user_ptr<char> optval, int optlen)
{
    struct tcp_md5sig cmd;
    if (int err = tcp_md5sig_copy_record(&cmd, optval, optlen); err)
        return err;
    const auto *sin = (const struct sockaddr_in *)&cmd.tcpm_addr;
    auto *addr = (const union tcp_md5_addr *)&sin->sin_addr.s_addr;
    if (!cmd.tcpm_keylen)
        return tcp_md5_do_del(sk, addr, AF_INET);
    return tcp_md5_do_add(sk, addr, AF_INET, cmd.tcpm_key, (u8)cmd.tcpm_keylen, GFP_KERNEL);
}

// ---- Received segments -----------------------------------------------------------------------

bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
    // Returns true when the segment fails the check: a key without a signature, a signature
    // without a key, or a wrong digest. The option takes 18 bytes, so a 32-byte header with
    // timestamps is below 20 + 18 = 38 and leaves early if the socket has no key list.
    const struct iphdr *iph = ip_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    // No key, and no room for the option (a header with timestamps alone).
    if (!rcu_access_pointer(tcp_sk(sk)->md5sig_info) &&
        th->doff * 4U < sizeof(struct tcphdr) + TCPOLEN_MD5SIG)
        return false;
    struct tcp_md5sig_key *hash_expected =
        tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&iph->saddr, AF_INET);
    const u8 *hash_location = tcp_parse_md5sig_option(th);

    if (!hash_expected && !hash_location)
        return false;
    if (hash_expected && !hash_location) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPMD5NOTFOUND);
        return true;
    }
    if (!hash_expected && hash_location) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPMD5UNEXPECTED);
        return true;
    }

    u8 newhash[16];
    int genhash = tcp_v4_md5_hash_skb((char *)newhash, hash_expected, nullptr, nullptr, skb);
    // Both key and signature exist by now. A hashing failure counts as a mismatch and is tested
    // first, so newhash is not compared then. crypto_memneq takes the same time wherever the
    // digests differ.
    if (genhash || crypto_memneq(hash_location, newhash, 16)) {
        net_info_ratelimited("TCP: MD5 Hash failed for (%pI4, %d)->(%pI4, %d)%s\n",
                             &iph->saddr, ntohs(th->source), &iph->daddr, ntohs(th->dest),
                             genhash ? " tcp_v4_calc_md5_hash failed" : "");
        return true;
    }
    return false;
}

const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
    .md5_lookup = tcp_v4_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
    .md5_parse = tcp_v4_parse_md5_keys,
};

// Requests use the same hash function as full sockets but have no parse hook.
const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
    .md5_lookup = tcp_v4_reqsk_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
};

}

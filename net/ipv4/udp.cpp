// The UDP socket tables: a primary hash by local port and a secondary one by
// local address and port, local port choice with a bitmap-driven search for
// automatic ports, rehash and removal, the scored lock-free lookups of
// receive and ICMP errors, and /proc/net/udp.
#include <tovra/udp.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/jhash.h>
#include <tovra/random.h>
#include <tovra/bitmap.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/user_namespace.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/fs_file.h>
#include <tovra/export.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/errno.h>

extern "C" {
// Filled once by udp_init and reached in two ways: the port code takes it from the socket's
// protocol, while the receive, error and /proc paths are handed its address. A hashed socket sits
// in one primary and one secondary chain at the same time.
struct udp_table udp_table;
EXPORT_SYMBOL(udp_table);

long sysctl_udp_mem[3];
EXPORT_SYMBOL(sysctl_udp_mem);
int sysctl_udp_rmem_min;
EXPORT_SYMBOL(sysctl_udp_rmem_min);
int sysctl_udp_wmem_min;
EXPORT_SYMBOL(sysctl_udp_wmem_min);
atomic_long_t udp_memory_allocated;
EXPORT_SYMBOL(udp_memory_allocated);
}

// Both tables' size from the boot option; 0 sizes them by memory.
static unsigned long uhash_entries;

extern "C" {
// Returning 0 leaves the option unhandled, which happens for a missing or non-decimal value. A
// value of 0 is kept, so the size again follows memory; a small non-zero value is raised to the
// minimum.
static int __init set_uhash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long v;
    if (_kstrtoul(str, 10, &v))
        return 0;
    if (v && v < UDP_HTABLE_SIZE_MIN)
        v = UDP_HTABLE_SIZE_MIN;
    uhash_entries = v;
    return 1;
}
} // extern "C"
__setup("uhash_entries=", set_uhash_entries);

// After the allocation, mask + 1 is the number of slots per array. With 256 slots, mask is 255,
// hash covers entries 0 to 255 and hash2 starts at entry 256 of the same block. The upper limit of
// 64K slots keeps mask within 16 bits, which is why a 16-bit address hash is enough to pick a
// secondary slot.
extern "C" void __init udp_table_init(struct udp_table *table, const char *name)
{
    // One entry holds a primary and a secondary slot: the secondary array
    // sits right behind the primary one.
    table->hash = (struct udp_hslot *)alloc_large_system_hash(
        name, 2 * sizeof(struct udp_hslot), uhash_entries, 21, 0, &table->log, &table->mask,
        UDP_HTABLE_SIZE_MIN, 64 * 1024);
    table->hash2 = table->hash + (table->mask + 1);
    for (unsigned int i = 0; i <= table->mask; i++) {
        // The chain's end marker carries the slot number. Lock-free readers compare it with the
        // slot they started in to notice that a socket they stepped on has moved to another chain.
        INIT_HLIST_NULLS_HEAD(&table->hash[i].head, i);
        table->hash[i].count = 0;
        spin_lock_init(&table->hash[i].lock);
    }
    for (unsigned int i = 0; i <= table->mask; i++) {
        INIT_HLIST_NULLS_HEAD(&table->hash2[i].head, i);
        table->hash2[i].count = 0;
        spin_lock_init(&table->hash2[i].lock);
    }
}

namespace {

using saddr_comp_t = int (*)(const struct sock *, const struct sock *);

#define udp_portaddr_for_each_entry(__sk, node, list) \
    hlist_nulls_for_each_entry(__sk, node, list, __sk_common.skc_portaddr_node)
#define udp_portaddr_for_each_entry_rcu(__sk, node, list) \
    hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_portaddr_node)

// Whether sk2 keeps sk off the port: same namespace, not both reusing,
// compatible devices, not both sharing the port under one owner, and
// overlapping addresses.
bool port_conflict(const struct sock *sk, const struct sock *sk2, struct net *net, kuid_t uid,
                   saddr_comp_t saddr_comp)
{
    // The cheap flag tests come first and the address comparison last. The argument order matters:
    // saddr_comp gets the newcomer first and the present owner second, and ipv4_rcv_saddr_equal
    // treats the two differently.
    return net_eq(sock_net(sk2), net) && sk2 != sk && (!sk2->sk_reuse || !sk->sk_reuse) &&
           (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if ||
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
           (!sk2->sk_reuseport || !sk->sk_reuseport ||
            !uid_eq(uid, sock_i_uid((struct sock *)sk2))) &&
           saddr_comp(sk, sk2);
}

// With bitmap, marks every conflicting port of the slot and returns 0;
// without, whether port num conflicts. Caller holds the slot's lock.
int udp_lib_lport_inuse(struct net *net, u16 num, const struct udp_hslot *hslot,
                        unsigned long *bitmap, struct sock *sk, saddr_comp_t saddr_comp,
                        unsigned int log)
{
    struct sock *sk2;
    struct hlist_nulls_node *node;
    kuid_t uid = sock_i_uid(sk);
    sk_nulls_for_each(sk2, node, &hslot->head) {
        // With a bitmap the port number is ignored, since the whole slot is being surveyed; the
        // automatic search passes whatever snum holds at that moment.
        if ((bitmap || udp_sk(sk2)->udp_port_hash == num) &&
            port_conflict(sk, sk2, net, uid, saddr_comp)) {
            if (!bitmap)
                return 1;
            // Ports of one namespace that share a slot agree in their low log bits, so the
            // remaining high bits number them uniquely. With 256 slots log is 8, and port 0x1234
            // sets bit 0x12. Sockets of other namespaces were already refused by port_conflict, so
            // they cannot blur this numbering.
            __set_bit(udp_sk(sk2)->udp_port_hash >> log, bitmap);
        }
    }
    return 0;
}

// The same over a secondary slot; caller holds the primary slot's lock.
int udp_lib_lport_inuse2(struct net *net, u16 num, struct udp_hslot *hslot2, struct sock *sk,
                         saddr_comp_t saddr_comp)
{
    struct sock *sk2;
    struct hlist_nulls_node *node;
    kuid_t uid = sock_i_uid(sk);
    int res = 0;
    // Bottom halves are already off, because the caller took the primary lock with the _bh
    // variant. The order is primary first, secondary inside it, as in the insert, unhash and
    // rehash code.
    spin_lock(&hslot2->lock);
    udp_portaddr_for_each_entry(sk2, node, &hslot2->head) {
        if (udp_sk(sk2)->udp_port_hash == num && port_conflict(sk, sk2, net, uid, saddr_comp)) {
            res = 1;
            break;
        }
    }
    spin_unlock(&hslot2->lock);
    return res;
}

} // namespace

extern "C" {

// Returns 0 with the socket hashed under a port, or 1 if the port is taken or no automatic port is
// free. The address part of udp_portaddr_hash must be set beforehand, because the port is XORed
// into it here. The test and the insertion happen under one hold of the primary lock, so two binds
// cannot both see the same port as free.
int udp_lib_get_port(struct sock *sk, unsigned short snum,
                     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2),
                     unsigned int hash2_nulladdr)
{
    struct udp_table *udptable = sk->sk_prot->h.udp_table;
    struct net *net = sock_net(sk);
    struct udp_hslot *hslot, *hslot2;

    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        unsigned int remaining = (unsigned int)(high - low) + 1;
        u32 rand = prandom_u32();
        // Scales the 32-bit random number to the range without a division. For ports 32768 to
        // 60999, remaining is 28232; a random value of 0x80000000 gives 14116, so the search
        // starts at 46884. The product needs 64 bits.
        unsigned short first = (unsigned short)(((u64)rand * remaining) >> 32) + (unsigned short)low;
        // An odd multiple of the table size: stepping by it stays in one
        // slot and visits every port of that slot.
        rand = (rand | 1) * (udptable->mask + 1);
        // The outer loop takes one starting port per slot, mask + 1 turns in total. With 65536
        // slots last wraps round to equal first, and the loop still runs in full because first is
        // incremented before the comparison.
        unsigned short last = (unsigned short)(first + udptable->mask + 1);
        DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
        do {
            hslot = udp_hashslot(udptable, net, first);
            bitmap_zero(bitmap, PORTS_PER_CHAIN);
            spin_lock_bh(&hslot->lock);
            // One walk of the chain records the conflicts of the whole slot, so the inner loop
            // tests a bit per candidate port instead of walking the chain again for each.
            udp_lib_lport_inuse(net, snum, hslot, bitmap, sk, saddr_comp, udptable->log);
            snum = first;
            do {
                // The step wraps through the whole 16-bit space, so ports outside the configured
                // range turn up and must be refused here, as must reserved ones. The jump keeps
                // the slot locked, which the insertion relies on.
                if (low <= snum && snum <= high && !test_bit(snum >> udptable->log, bitmap) &&
                    !inet_is_reserved_local_port(snum))
                    goto found;
                // With 256 slots, a step of 7 * 256 = 1792 keeps the low 8 bits. As 7 is odd, the
                // walk passes through all 256 ports of the slot before it returns to first.
                snum = (unsigned short)(snum + rand);
            } while (snum != first);
            spin_unlock_bh(&hslot->lock);
        } while (++first != last);
        return 1;
    }

    hslot = udp_hashslot(udptable, net, snum);
    spin_lock_bh(&hslot->lock);
    // Above ten sockets the walk by address and port may be shorter. The choice affects only the
    // cost, since either way the conflicting sockets are found.
    if (hslot->count > 10) {
        // Until a port is chosen the stored hash covers the address alone, so XORing snum in
        // yields the secondary slot this socket would occupy.
        unsigned int slot2 = udp_sk(sk)->udp_portaddr_hash ^ snum;
        slot2 &= udptable->mask;
        hash2_nulladdr &= udptable->mask;
        hslot2 = udp_hashslot2(udptable, slot2);
        // A wildcard socket conflicts with the port's owners of every
        // address, which only the primary slot holds together.
        if (hslot->count < hslot2->count || slot2 == hash2_nulladdr)
            goto scan_primary_hash;
        if (udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp))
            goto fail_unlock;
        hslot2 = udp_hashslot2(udptable, hash2_nulladdr);
        if (udp_lib_lport_inuse2(net, snum, hslot2, sk, saddr_comp))
            goto fail_unlock;
        goto found;
    }
scan_primary_hash:
    if (udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, saddr_comp, 0))
        goto fail_unlock;
// Reached with the primary lock held and hslot being the slot of snum, from the automatic search
// as well as from the explicit checks.
found:
    inet_sk(sk)->inet_num = snum;
    udp_sk(sk)->udp_port_hash = snum;
    // From here on the hash covers address and port. Unhash and rehash use this stored value to
    // find the secondary chain again, so it has to match the slot the socket is linked into.
    udp_sk(sk)->udp_portaddr_hash ^= snum;
    if (sk_unhashed(sk)) {
        sk_nulls_add_node_rcu(sk, &hslot->head);
        // The counts steer the choice between the two tables here and in the lookup, so they
        // change together with the chains and under the same locks.
        hslot->count++;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);

        hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
        spin_lock(&hslot2->lock);
        hlist_nulls_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &hslot2->head);
        hslot2->count++;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
    return 0;

fail_unlock:
    spin_unlock_bh(&hslot->lock);
    return 1;
}
EXPORT_SYMBOL(udp_lib_get_port);

int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
    const struct inet_sock *inet1 = inet_sk(sk1), *inet2 = inet_sk(sk2);
    // An IPv6-only owner of the port leaves its IPv4 half free.
    return !ipv6_only_sock(sk2) &&
           (!inet1->inet_rcv_saddr || !inet2->inet_rcv_saddr ||
            inet1->inet_rcv_saddr == inet2->inet_rcv_saddr);
}
EXPORT_SYMBOL(ipv4_rcv_saddr_equal);

// The port is XORed in after hashing, so a hash taken with port 0 can be completed later by XORing
// the port. Address and namespace are mixed by jhash, and the port then shifts the result.
static unsigned int udp4_portaddr_hash(struct net *net, __be32 saddr, unsigned int port)
{
    return jhash_1word((u32)saddr, net_hash_mix(net)) ^ port;
}

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
    // This value is used only for an explicit port. With snum 0 it covers port 0, and the
    // automatic search never looks at it.
    unsigned int hash2_nulladdr = udp4_portaddr_hash(sock_net(sk), htonl(INADDR_ANY), snum);
    unsigned int hash2_partial = udp4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, 0);
    // The port is XORed in once it is chosen.
    udp_sk(sk)->udp_portaddr_hash = (u16)hash2_partial;
    return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_hash(struct sock *sk)
{
    // Sockets enter the tables only through get_port.
    BUG();
}
EXPORT_SYMBOL(udp_lib_hash);

// May be called for a socket that is not hashed, and does nothing then. Both slots are derived
// from the hashes stored in the socket, before the lock is taken, so these must not change
// underneath; udp_disconnect calls this under the socket lock.
void udp_lib_unhash(struct sock *sk)
{
    if (!sk_hashed(sk))
        return;
    struct udp_table *udptable = sk->sk_prot->h.udp_table;
    struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
    struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);

    spin_lock_bh(&hslot->lock);
    // Tells whether the socket was still linked, so the counts drop once even if another caller
    // removed it in the meantime.
    if (sk_nulls_del_node_init_rcu(sk)) {
        hslot->count--;
        // Clearing the number also makes compute_score2 reject the socket, so a lookup that found
        // it just before the removal fails its second check for a non-zero port.
        inet_sk(sk)->inet_num = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);

        spin_lock(&hslot2->lock);
        hlist_nulls_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
        hslot2->count--;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_unhash);

// Moves a hashed socket between secondary chains after its local address has changed. The primary
// chain depends on namespace and port, so it stays as it is.
void udp_lib_rehash(struct sock *sk, u16 newhash)
{
    if (!sk_hashed(sk))
        return;
    struct udp_table *udptable = sk->sk_prot->h.udp_table;
    struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp_sk(sk)->udp_portaddr_hash);
    struct udp_hslot *nhslot2 = udp_hashslot2(udptable, newhash);
    // Stored even if the slot stays the same: two different hashes can share a slot, and later
    // removals read this field.
    udp_sk(sk)->udp_portaddr_hash = newhash;
    if (hslot2 == nhslot2)
        return;
    // A secondary slot is changed only under its port's primary lock.
    struct udp_hslot *hslot = udp_hashslot(udptable, sock_net(sk), udp_sk(sk)->udp_port_hash);
    spin_lock_bh(&hslot->lock);
    // The two secondary locks are taken one after the other, never nested, so no order between
    // them is needed. The primary lock held around both keeps a bind to this port from checking
    // while the socket is in neither chain.
    spin_lock(&hslot2->lock);
    hlist_nulls_del_init_rcu(&udp_sk(sk)->udp_portaddr_node);
    hslot2->count--;
    spin_unlock(&hslot2->lock);

    spin_lock(&nhslot2->lock);
    hlist_nulls_add_head_rcu(&udp_sk(sk)->udp_portaddr_node, &nhslot2->head);
    nhslot2->count++;
    spin_unlock(&nhslot2->lock);
    spin_unlock_bh(&hslot->lock);
}
EXPORT_SYMBOL(udp_lib_rehash);

void udp_v4_rehash(struct sock *sk)
{
    // Gives the same value that udp_v4_get_port and the port XOR produced together, but for the
    // current address. The caller has to update inet_rcv_saddr first.
    u16 new_hash = (u16)udp4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr,
                                           inet_sk(sk)->inet_num);
    udp_lib_rehash(sk, new_hash);
}

void udp_lib_close(struct sock *sk, long timeout)
{
    sk_common_release(sk);
}
EXPORT_SYMBOL(udp_lib_close);

} // extern "C"

// ---- lookups -----------------------------------------------------------------------------

namespace {

u32 udp_ehash_secret;

} // namespace

extern "C" {

static u32 udp_ehashfn(struct net *net, __be32 laddr, unsigned short lport, __be32 faddr, __be16 fport)
{
    // The secret is filled with random bytes on first use, so hashes differ between boots but stay
    // constant for one flow while the system runs.
    net_get_random_once(&udp_ehash_secret, sizeof(udp_ehash_secret));
    // The two ports share one word: local port 53 occupies the upper half as 0x0035, and the
    // remote port, left in network order, fills the lower half.
    return jhash_3words((u32)laddr, (u32)faddr, ((u32)lport) << 16 | (u32)fport,
                        udp_ehash_secret + net_hash_mix(net));
}

} // extern "C"

namespace {

// A connected peer address, peer port and bound device each add 4 to score,
// or rule the sock out (-1) when they differ from the datagram's.
static int score_peer_dev(struct sock *sk, int score, __be32 saddr, __be16 sport, int dif)
{
    const struct inet_sock *inet = inet_sk(sk);
    // The three steps pass one running score along. An IPv4 socket that starts at 2 and matches
    // peer address, peer port and device ends at 14; an unset field leaves the score as it was.
    score = inet_score_bound(score, inet->inet_daddr, saddr);
    score = inet_score_bound(score, inet->inet_dport, sport);
    return inet_score_bound(score, sk->sk_bound_dev_if, dif);
}

// -1: no match; otherwise higher is more specific. Address binding, a
// connected peer and a bound device each add 4.
int compute_score(struct sock *sk, struct net *net, __be32 saddr, unsigned short hnum,
                  __be16 sport, __be32 daddr, __be16 dport, int dif)
{
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || ipv6_only_sock(sk))
        return -1;
    struct inet_sock *inet = inet_sk(sk);
    // The base breaks ties in favour of a native IPv4 socket over an IPv6 socket that also takes
    // IPv4. One matching binding weighs more: 1 + 4 beats a bare 2.
    int score = sk->sk_family == PF_INET ? 2 : 1;
    score = inet_score_bound(score, inet->inet_rcv_saddr, daddr);
    return score_peer_dev(sk, score, saddr, sport, dif);
}

// In a secondary slot the bound address must equal daddr (which may be the
// wildcard).
int compute_score2(struct sock *sk, struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                   unsigned int hnum, int dif)
{
    if (!net_eq(sock_net(sk), net) || ipv6_only_sock(sk))
        return -1;
    struct inet_sock *inet = inet_sk(sk);
    // The address is a condition here and earns no points, as sockets with other addresses may
    // share the slot through a hash collision.
    if (inet->inet_rcv_saddr != daddr || inet->inet_num != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    return score_peer_dev(sk, score, saddr, sport, dif);
}

// Caller in an RCU read section.
struct sock *udp4_lib_lookup2(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                              unsigned int hnum, int dif, struct udp_hslot *hslot2,
                              unsigned int slot2)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    int badness;
// Each retry starts with a fresh best score, because the abandoned walk may have missed sockets of
// the right chain.
begin:
    sock_best_score best;
    udp_portaddr_for_each_entry_rcu(sk, node, &hslot2->head) {
        int score = compute_score2(sk, net, saddr, sport, daddr, hnum, dif);
        // The flow hash is passed as a callable, so nothing is hashed at this point for candidates
        // that do not need it.
        best.consider(sk, score, [&] {
            return udp_ehashfn(net, daddr, (unsigned short)hnum, saddr, sport);
        });
    }
    result = best.result;
    badness = best.score;
    // The last socket moved to another chain while we walked it.
    if (get_nulls_value(node) != slot2)
        goto begin;
    if (result) {
        // Inside the read section a socket may be freed and its memory reused for another socket,
        // since the protocol's slab is SLAB_DESTROY_BY_RCU. So a reference is taken first, unless
        // the count is already zero, and the socket is then scored again. A lower score means it
        // changed in between, and the search restarts.
        if (!sock_hold_not_zero(result))
            result = nullptr;
        else if (compute_score2(result, net, saddr, sport, daddr, hnum, dif) < badness) {
            sock_put(result);
            goto begin;
        }
    }
    return result;
}

} // namespace

extern "C" {

// Returns the best matching socket with a reference that the caller must drop by sock_put, or
// null. Remote address and port come before the local ones.
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                               __be16 dport, int dif, struct udp_table *udptable)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(dport);
    unsigned int hash2, slot2, slot = udp_hashfn(net, hnum, udptable->mask);
    struct udp_hslot *hslot2, *hslot = &udptable->hash[slot];
    int badness;

    rcu_read_lock();
    // Same threshold as in udp_lib_get_port: a short primary chain is walked directly, and a
    // crowded port slot is narrowed down by address first.
    if (hslot->count > 10) {
        hash2 = udp4_portaddr_hash(net, daddr, hnum);
        slot2 = hash2 & udptable->mask;
        hslot2 = &udptable->hash2[slot2];
        if (hslot->count < hslot2->count)
            goto begin;
        result = udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot2, slot2);
        // The first pass covers sockets bound to exactly this address. Wildcard sockets hash to
        // another address and need a second pass, made when the first one found nothing.
        if (!result) {
            hash2 = udp4_portaddr_hash(net, htonl(INADDR_ANY), hnum);
            slot2 = hash2 & udptable->mask;
            hslot2 = &udptable->hash2[slot2];
            if (hslot->count < hslot2->count)
                goto begin;
            result = udp4_lib_lookup2(net, saddr, sport, htonl(INADDR_ANY), hnum, dif, hslot2,
                                      slot2);
        }
        rcu_read_unlock();
        return result;
    }
begin:
    sock_best_score best;
    sk_nulls_for_each_rcu(sk, node, &hslot->head) {
        int score = compute_score(sk, net, saddr, hnum, sport, daddr, dport, dif);
        best.consider(sk, score, [&] { return udp_ehashfn(net, daddr, hnum, saddr, sport); });
    }
    result = best.result;
    badness = best.score;
    // The walk must end on the marker of the slot it began in; a different number means it strayed
    // into another chain.
    if (get_nulls_value(node) != slot)
        goto begin;
    if (result) {
        if (!sock_hold_not_zero(result))
            result = nullptr;
        else if (compute_score(result, net, saddr, hnum, sport, daddr, dport, dif) < badness) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL_GPL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                             __be16 dport, int dif)
{
    return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup);

} // extern "C"

// ---- /proc/net/udp -----------------------------------------------------------------------

namespace {

// Returns with the slot's lock held when it finds a socket, and without a lock when it returns
// null. In that case bucket has run to mask + 1, which tells udp_seq_stop that there is nothing to
// unlock.
struct sock *udp_get_first(struct seq_file *seq, int start)
{
    struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    for (state->bucket = (unsigned int)start; state->bucket <= state->udp_table->mask;
         ++state->bucket) {
        struct udp_hslot *hslot = &state->udp_table->hash[state->bucket];
        // Looked at without the lock, so the many empty slots of a large table cost no locking.
        if (hlist_nulls_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        struct sock *sk;
        struct hlist_nulls_node *node;
        sk_nulls_for_each(sk, node, &hslot->head) {
            if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
                return sk;
        }
        spin_unlock_bh(&hslot->lock);
    }
    return nullptr;
}

struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
    struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
    struct net *net = seq_file_net(seq);
    do {
        struct hlist_nulls_node *n = sk->sk_nulls_node.next;
        sk = is_a_nulls(n) ? nullptr : hlist_nulls_entry(n, struct sock, sk_nulls_node);
    } while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));
    if (!sk) {
        // The chain is used up, so its lock is given back before the search continues in the
        // following slot, which takes a lock of its own.
        if (state->bucket <= state->udp_table->mask)
            spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
        return udp_get_first(seq, (int)state->bucket + 1);
    }
    return sk;
}

// Counts pos down while stepping. For pos 2 it takes the first socket and advances twice; if the
// list ends earlier, pos is still above zero and the result is null.
struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = udp_get_first(seq, 0);
    if (sk)
        while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
    struct inet_sock *inet = inet_sk(sp);
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
               bucket, (u32)inet->inet_rcv_saddr, ntohs(inet->inet_sport), (u32)inet->inet_daddr,
               ntohs(inet->inet_dport), sp->sk_state, sk_wmem_alloc_get(sp),
               sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(f->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

} // namespace

extern "C" {

static void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
    // Beyond every slot: stop unlocks only a slot really held.
    state->bucket = MAX_UDP_PORTS;
    // Position 0 is the header line, so position n stands for socket n - 1. Every start counts
    // again from the first slot, as no lock is held between two reads.
    return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0)
                                           : udp_get_next(seq, (struct sock *)v);
    ++*pos;
    return sk;
}

static void udp_seq_stop(struct seq_file *seq, void *v)
{
    struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
    if (state->bucket <= state->udp_table->mask)
        spin_unlock_bh(&state->udp_table->hash[state->bucket].lock);
}

int udp4_seq_show(struct seq_file *seq, void *v)
{
    // Each line is padded to a width of 127 before its newline, so records have a fixed length.
    seq_setwidth(seq, 127);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                      "   uid  timeout inode ref pointer drops");
    } else {
        struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
        udp4_format_sock((struct sock *)v, seq, (int)state->bucket);
    }
    seq_pad(seq, '\n');
    return 0;
}

int udp_seq_open(struct inode *inode, struct file *file)
{
    struct udp_seq_afinfo *afinfo = (struct udp_seq_afinfo *)PDE_DATA(inode);
    int err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct udp_iter_state));
    if (err < 0)
        return err;
    // The iterator was allocated by seq_open_net as the private part of the seq_file. Family and
    // table are copied into it, as the iteration functions read them from there.
    struct udp_iter_state *s = (struct udp_iter_state *)((struct seq_file *)file->private_data)->private_;
    s->family = afinfo->family;
    s->udp_table = afinfo->udp_table;
    return err;
}
EXPORT_SYMBOL(udp_seq_open);

// Fills in the shared iteration steps, so the caller supplies only show, name, family, table and
// file operations. The structure becomes the entry's data and must live as long as the entry does.
int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
    afinfo->seq_ops.start = udp_seq_start;
    afinfo->seq_ops.next = udp_seq_next;
    afinfo->seq_ops.stop = udp_seq_stop;
    struct proc_dir_entry *p = proc_create_data(afinfo->name, 0444, net->proc_net,
                                                afinfo->seq_fops, afinfo);
    return p ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(udp_proc_register);

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(udp_proc_unregister);

const struct file_operations udp_afinfo_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

struct udp_seq_afinfo udp4_seq_afinfo = {
    .name = "udp",
    .family = AF_INET,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = { .show = udp4_seq_show },
};

static int udp4_proc_init_net(struct net *net)
{
    return udp_proc_register(net, &udp4_seq_afinfo);
}

static void udp4_proc_exit_net(struct net *net)
{
    udp_proc_unregister(net, &udp4_seq_afinfo);
}

struct pernet_operations udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

int __init udp4_proc_init(void)
{
    // The init hook creates the proc entry for each network namespace, and the exit hook removes
    // it.
    return register_pernet_subsys(&udp4_net_ops);
}

void udp4_proc_exit(void)
{
    unregister_pernet_subsys(&udp4_net_ops);
}

void __init udp_init(void)
{
    udp_table_init(&udp_table, "UDP");
    // The limits count pages. With 1000000 free buffer pages limit is 125000 and the three values
    // are 93750, 125000 and 187500. The floor of 128 gives 96, 128 and 192 on a tiny machine.
    unsigned long limit = nr_free_buffer_pages() / 8;
    limit = max(limit, 128UL);
    sysctl_udp_mem[0] = (long)(limit / 4 * 3);
    sysctl_udp_mem[1] = (long)limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    sysctl_udp_rmem_min = SK_MEM_QUANTUM;
    sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}

} // extern "C"

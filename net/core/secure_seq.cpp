// Keyed hashes of connection addresses: one MD5 compression of the
// addresses under a per-boot secret, with a fine clock added for sequence
// numbers so that a reused four-tuple still moves forward. Portable: also
// built for the host tests.
#include <tovra/secure_seq.h>
#include <tovra/cryptohash.h>
#include <tovra/net_utils.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/export.h>

#define NET_SECRET_SIZE (MD5_MESSAGE_BYTES / 4)

extern "C" {
// One MD5 block; written once, on first use, then only read. Not exported.
alignas(64) u32 net_secret[NET_SECRET_SIZE];
}

namespace {

void net_secret_init()
{
    net_get_random_once(net_secret, sizeof(net_secret));
}

// Word 0 (and 1) of one compression of the secret from the state a, b, c, d.
void ipv4_hash(u32 hash[MD5_DIGEST_WORDS], u32 a, u32 b, u32 c, u32 d)
{
    hash[0] = a;
    hash[1] = b;
    hash[2] = c;
    hash[3] = d;
    md5_transform(hash, net_secret);
}

// From the source address, over the secret with the peer's address and the
// ports folded into its first five words.
void ipv6_hash(u32 hash[MD5_DIGEST_WORDS], const __be32 *saddr, const __be32 *daddr, u32 ports)
{
    u32 block[NET_SECRET_SIZE];
    for (int i = 0; i < 4; i++)
        block[i] = net_secret[i] + (u32)daddr[i];
    block[4] = net_secret[4] + ports;
    for (int i = 5; i < NET_SECRET_SIZE; i++)
        block[i] = net_secret[i];
    for (int i = 0; i < 4; i++)
        hash[i] = (u32)saddr[i];
    md5_transform(hash, block);
}

u32 ports_word(__be16 sport, __be16 dport)
{
    return ((u32)sport << 16) + (u32)dport;
}

// A 64 ns tick: the 32-bit space wraps in about 274 s, faster than a
// connection can consume it.
u32 seq_scale(u32 seq)
{
    return seq + (u32)((u64)ktime_to_ns(ktime_get_real()) >> 6);
}

u64 dccp_seq(const u32 hash[MD5_DIGEST_WORDS])
{
    u64 seq = hash[0] | ((u64)hash[1] << 32);
    seq += (u64)ktime_to_ns(ktime_get_real());
    return seq & ((1ULL << 48) - 1);
}

} // namespace

extern "C" {

__u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv4_hash(hash, saddr, daddr, ports_word(sport, dport), net_secret[15]);
    return seq_scale(hash[0]);
}
EXPORT_SYMBOL(secure_tcp_sequence_number);

__u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
                                   __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv6_hash(hash, saddr, daddr, ports_word(sport, dport));
    return seq_scale(hash[0]);
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv4_hash(hash, saddr, daddr, (u32)dport ^ net_secret[14], net_secret[15]);
    return hash[0];
}
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);

u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv6_hash(hash, saddr, daddr, dport);
    return hash[0];
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

__u32 secure_ip_id(__be32 daddr)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv4_hash(hash, daddr, net_secret[13], net_secret[14], net_secret[15]);
    return hash[0];
}
EXPORT_SYMBOL(secure_ip_id);

__u32 secure_ipv6_id(const __be32 daddr[4])
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    for (int i = 0; i < 4; i++)
        hash[i] = (u32)daddr[i];
    md5_transform(hash, net_secret);
    return hash[0];
}
EXPORT_SYMBOL(secure_ipv6_id);

u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv4_hash(hash, saddr, daddr, ports_word(sport, dport), net_secret[15]);
    return dccp_seq(hash);
}
EXPORT_SYMBOL(secure_dccp_sequence_number);

u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
                                  __be16 dport)
{
    u32 hash[MD5_DIGEST_WORDS];
    net_secret_init();
    ipv6_hash(hash, saddr, daddr, ports_word(sport, dport));
    return dccp_seq(hash);
}
EXPORT_SYMBOL(secure_dccpv6_sequence_number);

} // extern "C"

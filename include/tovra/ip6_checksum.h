#pragma once
// The IPv6 pseudo-header sum of the transports (source, destination,
// upper-layer length and next header, RFC 8200 section 8.1).
#include <tovra/types.h>
#include <tovra/checksum.h>
#include <tovra/byteorder.h>
#include <uapi/tovra/in6.h>

// The 32-bit sum of the pseudo-header added to csum, not folded.
static inline __wsum csum_ipv6_nofold(const struct in6_addr *saddr, const struct in6_addr *daddr,
                                      __u32 len, unsigned short proto, __wsum csum)
{
    for (int i = 0; i < 4; i++) {
        csum = csum_add(csum, (__wsum)saddr->s6_addr32[i]);
        csum = csum_add(csum, (__wsum)daddr->s6_addr32[i]);
    }
    csum = csum_add(csum, (__wsum)htonl(len));
    return csum_add(csum, (__wsum)htonl(proto));
}

static inline __sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr,
                                      __u32 len, unsigned short proto, __wsum csum)
{
    return csum_fold(csum_ipv6_nofold(saddr, daddr, len, proto, csum));
}

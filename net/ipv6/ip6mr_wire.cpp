// PIM Register messages over IPv6 judged by their bytes alone.
#include "ip6mr_wire.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/mroute.h>

namespace ip6mr {

namespace {

constexpr unsigned int PIM_LEN = sizeof(struct pimreghdr);
constexpr unsigned int MIN_LEN = PIM_LEN + sizeof(struct ipv6hdr);

bool csum_ok(const u8 *msg, unsigned int len, const struct in6_addr *saddr,
             const struct in6_addr *daddr)
{
    // Senders differ: some sum the header with the pseudo-header, some the
    // whole message without it.
    if (csum_ipv6_magic(saddr, daddr, PIM_LEN, IPPROTO_PIM, csum_partial(msg, PIM_LEN, 0)) == 0)
        return true;
    return csum_fold(csum_partial(msg, (int)len, 0)) == 0;
}

} // namespace

int pim6_inner(const u8 *msg, unsigned int len, const struct in6_addr *saddr,
               const struct in6_addr *daddr)
{
    if (len < MIN_LEN)
        return -1;
    struct pimreghdr pim;
    memcpy(&pim, msg, sizeof(pim));
    if (pim.type != ((PIM_VERSION << 4) | PIM_REGISTER) ||
        (pim.flags & htonl(PIM_NULL_REGISTER)))
        return -1;
    if (!csum_ok(msg, len, saddr, daddr))
        return -1;
    struct ipv6hdr inner;
    memcpy(&inner, msg + PIM_LEN, sizeof(inner));
    if (inner.daddr.s6_addr[0] != 0xff)
        return -1;
    // The inner packet must be whole: its payload behind its own header.
    unsigned int plen = ntohs(inner.payload_len);
    if (plen == 0 || plen > len - MIN_LEN)
        return -1;
    return (int)PIM_LEN;
}

} // namespace ip6mr

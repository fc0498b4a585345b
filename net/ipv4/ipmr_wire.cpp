// PIM register messages judged by their bytes alone.
#include "ipmr_wire.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/igmp.h>
#include <uapi/tovra/mroute.h>

namespace ipmr {

namespace {

constexpr unsigned int MIN_LEN = sizeof(struct pimreghdr) + sizeof(struct iphdr);
static_assert(sizeof(struct igmphdr) == sizeof(struct pimreghdr));

int inner_at(const u8 *msg, unsigned int len, unsigned int off)
{
    struct iphdr inner;
    memcpy(&inner, msg + off, sizeof(inner));
    if ((inner.daddr & htonl(0xf0000000)) != htonl(0xe0000000))
        return -1;
    unsigned int tot = ntohs(inner.tot_len);
    if (tot == 0 || tot + off > len)
        return -1;
    return (int)off;
}

} // namespace

int pim_v2_inner(const u8 *msg, unsigned int len)
{
    if (len < MIN_LEN)
        return -1;
    struct pimreghdr pim;
    memcpy(&pim, msg, sizeof(pim));
    if (pim.type != ((PIM_VERSION << 4) | PIM_REGISTER) ||
        (pim.flags & htonl(PIM_NULL_REGISTER)))
        return -1;
    if (ip_compute_csum(msg, sizeof(pim)) != 0 && ip_compute_csum(msg, (int)len) != 0)
        return -1;
    return inner_at(msg, len, sizeof(pim));
}

int pim_v1_inner(const u8 *msg, unsigned int len)
{
    if (len < MIN_LEN)
        return -1;
    struct igmphdr pim;
    memcpy(&pim, msg, sizeof(pim));
    if (pim.group != htonl(PIM_V1_VERSION) || pim.code != PIM_V1_REGISTER)
        return -1;
    return inner_at(msg, len, sizeof(pim));
}

} // namespace ipmr

// IGMP messages judged by their bytes alone.
#include "igmp_internal.h"
#include <tovra/byteorder.h>
#include <tovra/checksum.h>

namespace igmp {

unsigned int mrc_decode(u8 code)
{
    if (code < 128)
        return code;
    return ((code & 0x0F) | 0x10) << (((code >> 4) & 7) + 3);
}

kind classify(const u8 *data, unsigned int len)
{
    if (len < sizeof(struct igmphdr) || ip_compute_csum(data, (int)len) != 0)
        return kind::drop;
    auto *ih = (const struct igmphdr *)data;
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: {
        if (len == sizeof(struct igmphdr))
            return ih->code ? kind::query_v2 : kind::query_v1;
        if (len < sizeof(struct igmpv3_query))
            return kind::query_ignored;
        auto *q = (const struct igmpv3_query *)data;
        if (len < v3_query_len(ntohs(q->nsrcs)))
            return kind::query_truncated;
        return kind::query_v3;
    }
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        return kind::report;
    case IGMP_PIM:
        return kind::pim_v1;
    default:
        return kind::other;
    }
}

} // namespace igmp

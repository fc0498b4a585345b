#pragma once
// The parts of IGMP that judge received messages without the kernel's
// state: portable, so that the host tests feed them hostile input.
#include <tovra/types.h>
#include <uapi/tovra/igmp.h>

namespace igmp {

enum class kind : u8 {
    drop,               // shorter than 8 bytes or a bad checksum
    query_v1,           // 8 bytes, code 0
    query_v2,           // 8 bytes, code not 0
    query_ignored,      // 9 to 11 bytes
    query_v3,           // 12 bytes and every listed source present
    query_truncated,    // a version-3 query whose sources run past the message
    report,             // version 1 or 2 report
    pim_v1,
    other,              // version-3 reports, leaves and unknown types
};

// What a received message is. data holds len bytes, the whole IGMP message.
kind classify(const u8 *data, unsigned int len);

// Tenths of a second a version-3 maximum response code stands for.
unsigned int mrc_decode(u8 code);

// Bytes a version-3 query with nsrcs sources needs.
constexpr unsigned int v3_query_len(unsigned int nsrcs)
{
    return sizeof(struct igmpv3_query) + 4 * nsrcs;
}

} // namespace igmp

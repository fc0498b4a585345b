// Ring geometry: every size of a request is checked in 64 bits, so that a
// product or sum that wraps in 32 bits cannot pass, and the reserve and a V3
// block's private area must leave room for a header inside a frame or block.
#include "af_packet_geom.h"
#include <tovra/errno.h>

namespace {

constexpr u64 ring_page = 4096;
// The mapping of both rings is one area from offset 0 whose size a long
// holds.
constexpr u64 max_mapping = (u64)0x80000000 - ring_page;

constexpr u64 align8(u64 n) { return (n + 7) & ~(u64)7; }

} // namespace

unsigned int tpacket_hdrlen(int version)
{
    return version == TPACKET_V3 ? TPACKET3_HDRLEN : TPACKET2_HDRLEN;
}

int tpacket_check_geometry(const struct tpacket_req3 *req, int version, unsigned int tp_reserve,
                           u64 other_ring_bytes, struct tpacket_geometry *geo)
{
    u64 hdrlen = tpacket_hdrlen(version);
    if ((int)req->tp_block_size <= 0 || req->tp_block_size % ring_page)
        return -EINVAL;
    if (req->tp_frame_size < hdrlen + tp_reserve || req->tp_frame_size % TPACKET_ALIGNMENT)
        return -EINVAL;
    unsigned int frames_per_block = req->tp_block_size / req->tp_frame_size;
    if (frames_per_block == 0)
        return -EINVAL;
    if ((u64)frames_per_block * req->tp_block_nr != req->tp_frame_nr)
        return -EINVAL;
    u64 bytes = (u64)req->tp_block_nr * req->tp_block_size;
    if (bytes + other_ring_bytes > max_mapping)
        return -EINVAL;
    if (version == TPACKET_V3) {
        // A block holds its descriptor, the private area and at least one
        // packet header with the reserve.
        u64 first = sizeof(struct tpacket_block_desc) + align8(req->tp_sizeof_priv);
        if (first + hdrlen + tp_reserve > req->tp_block_size)
            return -EINVAL;
    }
    geo->frames_per_block = frames_per_block;
    geo->pg_vec_pages = (unsigned int)(req->tp_block_size / ring_page);
    geo->ring_bytes = bytes;
    return 0;
}

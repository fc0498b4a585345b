#pragma once
// The geometry of a packet ring request, checked before anything is
// allocated or mapped. Portable: the host tests build it.
#include <tovra/types.h>
#include <uapi/tovra/if_packet.h>

struct tpacket_geometry {
    unsigned int frames_per_block;
    unsigned int pg_vec_pages;      // pages per block
    u64 ring_bytes;                 // bytes of this ring's mapping
};

// 0 with *geo filled, or -EINVAL. req holds a struct tpacket_req for V1 and
// V2 (the V3 fields then read as 0). other_ring_bytes is the mapping of the
// socket's other ring: both are mapped from one offset 0.
int tpacket_check_geometry(const struct tpacket_req3 *req, int version, unsigned int tp_reserve,
                           u64 other_ring_bytes, struct tpacket_geometry *geo);

// Bytes of a frame's (V1, V2) or packet's (V3) header plus the address that
// follows it: tp_hdrlen.
unsigned int tpacket_hdrlen(int version);

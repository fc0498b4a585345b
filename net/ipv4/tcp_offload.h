#pragma once
// The header arithmetic of TCP's segmentation and receive offload, apart
// from the buffers so that it can be checked on the host: which segmentation
// types an untrusted buffer may carry, the pseudo-header sum of a cut
// segment, and whether a received segment continues a held one.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <tovra/byteorder.h>
#include <x86/checksum.h>
#include <uapi/tovra/tcp.h>

// Flag-word bits (network order) a merge may see change: CWR ends a merge
// anyway, FIN and PSH are carried over to the held header.
#define TCP_GRO_FLAG_CARRIED (htonl(0x00800000) | htonl(0x00010000) | htonl(0x00080000))
// Flags that end a merge once the segment is in.
#define TCP_GRO_FLAG_FINAL \
    (htonl(0x00200000) | htonl(0x00080000) | htonl(0x00040000) | htonl(0x00020000) | \
     htonl(0x00010000))

// A device that takes the buffer whole only needs its count checked: the
// type must be TCP and hold no bit TCP does not know (FCoE included).
static inline bool tcp_gso_type_ok(int type)
{
    const int known = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                      SKB_GSO_GRE | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                      SKB_GSO_MPLS;
    return !(type & ~known) && (type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6));
}

// check holds the plain pseudo-header sum for the length whose complement
// is oldlen; the sum for newlen bytes instead. The length goes in as a
// big-endian word so that its carry lands in the folded sum.
static inline __sum16 tcp_gso_adjust_check(__sum16 check, u16 oldlen, u32 newlen)
{
    u32 delta = htonl((u32)oldlen + newlen);
    return (__sum16)~csum_fold((__wsum)((u32)check + delta));
}

// Whether the segment th (len payload bytes) cannot be merged into the
// held th2 whose merged payload is held_len and segment size mss: the
// same header but for CWR, FIN and PSH, the same options, at most one
// MSS, and the next byte in sequence. Both headers are whole: th's
// options are compared only with a header of the same length.
static inline u32 tcp_gro_flow_flush(const struct tcphdr *th, const struct tcphdr *th2,
                                     unsigned int len, unsigned int held_len, unsigned int mss)
{
    const __be32 flags = tcp_flag_word(th);
    u32 flush = flags & htonl(0x00800000);
    flush |= (flags ^ tcp_flag_word(th2)) & ~TCP_GRO_FLAG_CARRIED;
    flush |= th->ack_seq ^ th2->ack_seq;
    if (th->doff == th2->doff)
        for (unsigned int i = sizeof(*th); i < th->doff * 4U; i += 4)
            flush |= *(const u32 *)((const u8 *)th + i) ^ *(const u32 *)((const u8 *)th2 + i);
    flush |= (len - 1) >= mss;
    flush |= (ntohl(th2->seq) + held_len) ^ ntohl(th->seq);
    return flush;
}

#pragma once
// The UDP header and the UDP and UDP-Lite socket options (levels 17, 136).
#include <tovra/types.h>

struct udphdr {
    __be16 source;
    __be16 dest;
    __be16 len;
    __sum16 check;
};
static_assert(sizeof(struct udphdr) == 8);
static_assert(__builtin_offsetof(struct udphdr, len) == 4);

#define UDP_CORK                1
#define UDP_ENCAP               100
#define UDPLITE_SEND_CSCOV      10
#define UDPLITE_RECV_CSCOV      11

// Values of UDP_ENCAP.
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP      2
#define UDP_ENCAP_L2TPINUDP     3

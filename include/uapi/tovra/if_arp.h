#pragma once
// Hardware types of network devices (the device's `type`, ifi_type).
#define ARPHRD_NETROM     0
#define ARPHRD_ETHER      1
#define ARPHRD_EETHER     2
#define ARPHRD_AX25       3
#define ARPHRD_IEEE802    6
#define ARPHRD_ARCNET     7
#define ARPHRD_DLCI       15
#define ARPHRD_ATM        19
#define ARPHRD_IEEE1394   24
#define ARPHRD_INFINIBAND 32
#define ARPHRD_ROSE       270
#define ARPHRD_SLIP       256
#define ARPHRD_PPP        512
#define ARPHRD_CISCO      513
#define ARPHRD_TUNNEL     768
#define ARPHRD_TUNNEL6    769
#define ARPHRD_LOOPBACK   772
#define ARPHRD_SIT        776
#define ARPHRD_IPGRE      778
#define ARPHRD_PIMREG     779     // the PIM register device
#define ARPHRD_FDDI       774
#define ARPHRD_HIPPI      780
#define ARPHRD_IEEE80211  801
#define ARPHRD_IEEE802154 804
#define ARPHRD_6LOWPAN    825
#define ARPHRD_NETLINK    824
#define ARPHRD_NONE       0xFFFE
#define ARPHRD_VOID       0xFFFF

#include <uapi/tovra/socket.h>

// ARP operations (ar_op).
#define ARPOP_REQUEST   1
#define ARPOP_REPLY     2

// The fixed part of an ARP packet; the sender and target addresses follow
// at the widths ar_hln and ar_pln give.
struct arphdr {
    __be16 ar_hrd;
    __be16 ar_pro;
    unsigned char ar_hln;
    unsigned char ar_pln;
    __be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

// The old ARP-entry requests (SIOCDARP, SIOCGARP, SIOCSARP).
struct arpreq {
    struct sockaddr arp_pa;         // protocol address
    struct sockaddr arp_ha;         // hardware address, family = hardware type
    int arp_flags;
    struct sockaddr arp_netmask;    // with ATF_NETMASK
    char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68);
static_assert(__builtin_offsetof(struct arpreq, arp_flags) == 32);
static_assert(__builtin_offsetof(struct arpreq, arp_dev) == 52);

#define ATF_COM         0x02        // complete: the hardware address is known
#define ATF_PERM        0x04        // permanent
#define ATF_PUBL        0x08        // published: answered for others
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK     0x20        // arp_netmask is given
#define ATF_DONTPUB     0x40

#define SIOCDARP        0x8953
#define SIOCGARP        0x8954
#define SIOCSARP        0x8955

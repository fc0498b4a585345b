#pragma once
// FDDI frames: the header with its 802.2 LLC or SNAP part.
#include <tovra/types.h>

#define FDDI_K_ALEN         6
#define FDDI_K_8022_HLEN    16
#define FDDI_K_SNAP_HLEN    21
#define FDDI_K_8022_ZLEN    16
#define FDDI_K_SNAP_ZLEN    21
#define FDDI_K_8022_DLEN    4475
#define FDDI_K_SNAP_DLEN    4470
#define FDDI_K_LLC_ZLEN     13
#define FDDI_K_LLC_LEN      4491

#define FDDI_FC_K_ASYNC_LLC_DEF 0x54
#define FDDI_EXTENDED_SAP       0xAA
#define FDDI_UI_CMD             0x03

struct fddi_8022_1_hdr {
    __u8 dsap;
    __u8 ssap;
    __u8 ctrl;
} __attribute__((packed));

struct fddi_snap_hdr {
    __u8 dsap;
    __u8 ssap;
    __u8 ctrl;
    __u8 oui[3];
    __be16 ethertype;
} __attribute__((packed));
static_assert(sizeof(struct fddi_snap_hdr) == 8);

struct fddihdr {
    __u8 fc;
    __u8 daddr[FDDI_K_ALEN];
    __u8 saddr[FDDI_K_ALEN];
    union {
        struct fddi_8022_1_hdr llc_8022_1;
        struct fddi_snap_hdr llc_snap;
    } hdr;
} __attribute__((packed));
static_assert(sizeof(struct fddihdr) == FDDI_K_SNAP_HLEN);
static_assert(__builtin_offsetof(struct fddihdr, hdr) == 13);

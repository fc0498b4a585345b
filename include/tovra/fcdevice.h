#pragma once
// Fibre Channel frames as network devices see them: the address header and
// the optional LLC/SNAP part.
#include <tovra/types.h>

#define FC_ALEN 6

struct fch_hdr {
    __u8 daddr[FC_ALEN];
    __u8 saddr[FC_ALEN];
} __attribute__((packed));
static_assert(sizeof(struct fch_hdr) == 12);

struct fcllc {
    __u8 dsap;
    __u8 ssap;
    __u8 llc;
    __u8 protid[3];
    __be16 ethertype;
} __attribute__((packed));
static_assert(sizeof(struct fcllc) == 8);

#define EXTENDED_SAP 0xAA
#define UI_CMD       0x03

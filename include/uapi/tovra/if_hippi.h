#pragma once
// HIPPI frames: the framing-protocol header, the link encapsulation and
// the SNAP header, 40 bytes in all.
#include <tovra/types.h>

#define HIPPI_ALEN      6
#define HIPPI_HLEN      40
#define HIPPI_DATA_LEN  65280
#define HIPPI_FRAME_LEN (HIPPI_DATA_LEN + HIPPI_HLEN)
#define HIPPI_EXTENDED_SAP 0xAA
#define HIPPI_UI_CMD    0x03

struct hippi_fp_hdr {
    __be32 fixed;
    __be32 d2_size;
} __attribute__((packed));

struct hippi_le_hdr {
    __u8 message_type : 4,      // the first byte's low bits on i386
         double_wide : 1,
         fc : 3;
    __u8 dest_switch_addr[3];
    __u8 src_addr_type : 4,
         dest_addr_type : 4;
    __u8 src_switch_addr[3];
    __u16 reserved;
    __u8 daddr[HIPPI_ALEN];
    __u16 locally_administered;
    __u8 saddr[HIPPI_ALEN];
} __attribute__((packed));
static_assert(sizeof(struct hippi_le_hdr) == 24);

struct hippi_snap_hdr {
    __u8 dsap;
    __u8 ssap;
    __u8 ctrl;
    __u8 oui[3];
    __be16 ethertype;
} __attribute__((packed));

struct hippi_hdr {
    struct hippi_fp_hdr fp;
    struct hippi_le_hdr le;
    struct hippi_snap_hdr snap;
} __attribute__((packed));
static_assert(sizeof(struct hippi_hdr) == HIPPI_HLEN);
static_assert(__builtin_offsetof(struct hippi_hdr, snap) == 32);

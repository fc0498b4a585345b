#pragma once
// The transform framework's structures and numbers that key managers in user
// space see: addresses, selectors, lifetimes, algorithm descriptions, replay
// state, message and group numbers. All multi-byte fields marked __be are in
// network byte order; everything else is host order.
#include <tovra/types.h>

#define XFRM_SC_DOI_RESERVED 0
#define XFRM_SC_DOI_LSM      1
#define XFRM_SC_ALG_RESERVED 0
#define XFRM_SC_ALG_SETOVRA  1


// Depth limit of every template list, bundle and security path.
#define XFRM_MAX_DEPTH 6

#ifndef __ASSEMBLER__
typedef union {
    __be32 a4;
    __be32 a6[4];
} xfrm_address_t;
static_assert(sizeof(xfrm_address_t) == 16);

struct xfrm_id {
    xfrm_address_t daddr;
    __be32 spi;
    u8 proto;
};
static_assert(sizeof(struct xfrm_id) == 24);

struct xfrm_sec_ctx {
    u8 ctx_doi;
    u8 ctx_alg;
    u16 ctx_len;
    u32 ctx_sid;
    char ctx_str[];
};
static_assert(sizeof(struct xfrm_sec_ctx) == 8);

// A security context as a key manager hands it in: the text follows.
struct xfrm_user_sec_ctx {
    u16 len;                            // bytes of this header plus the text
    u16 exttype;
    u8 ctx_alg;
    u8 ctx_doi;
    u16 ctx_len;
};
static_assert(sizeof(struct xfrm_user_sec_ctx) == 8);

// Compared and copied as a whole: padding is always zero.
struct xfrm_selector {
    xfrm_address_t daddr;
    xfrm_address_t saddr;
    __be16 dport;
    __be16 dport_mask;
    __be16 sport;
    __be16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    int ifindex;
    u32 user;
};
static_assert(sizeof(struct xfrm_selector) == 56);
static_assert(offsetof(struct xfrm_selector, dport) == 32);
static_assert(offsetof(struct xfrm_selector, family) == 40);
static_assert(offsetof(struct xfrm_selector, ifindex) == 48);

// One required transform of a policy.
struct xfrm_tmpl {
    struct xfrm_id id;                  // daddr 0 and spi 0 mean any
    xfrm_address_t saddr;               // any: taken from the flow
    unsigned short encap_family;
    u32 reqid;                          // 0: any
    u8 mode;
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos;                         // bit n: algorithm n acceptable
    u32 ealgos;
    u32 calgos;
};
static_assert(sizeof(struct xfrm_tmpl) == 64);

#define XFRM_INF (~(u64)0)

struct xfrm_lifetime_cfg {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);

struct xfrm_lifetime_cur {
    u64 bytes;
    u64 packets;
    u64 add_time;
    u64 use_time;
};
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);

struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};
static_assert(sizeof(struct xfrm_replay_state) == 12);

#define XFRMA_REPLAY_ESN_MAX 4096       // bits of the largest extended window

struct xfrm_replay_state_esn {
    unsigned int bmp_len;               // 32-bit words in bmp
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[];
};
static_assert(sizeof(struct xfrm_replay_state_esn) == 24);

struct xfrm_algo {
    char alg_name[64];
    unsigned int alg_key_len;           // in bits
    char alg_key[];
};
static_assert(sizeof(struct xfrm_algo) == 68);

struct xfrm_algo_auth {
    char alg_name[64];
    unsigned int alg_key_len;           // in bits
    unsigned int alg_trunc_len;         // in bits
    char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_auth) == 72);

struct xfrm_algo_aead {
    char alg_name[64];
    unsigned int alg_key_len;           // in bits
    unsigned int alg_icv_len;           // in bits
    char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_aead) == 72);

struct xfrm_stats {
    u32 replay_window;
    u32 replay;
    u32 integrity_failed;
};
static_assert(sizeof(struct xfrm_stats) == 12);

struct xfrm_mark {
    u32 v;
    u32 m;
};
static_assert(sizeof(struct xfrm_mark) == 8);

struct xfrm_encap_tmpl {
    u16 encap_type;
    __be16 encap_sport;
    __be16 encap_dport;
    xfrm_address_t encap_oa;
};
static_assert(sizeof(struct xfrm_encap_tmpl) == 24);

// Policy and state changes that key managers announce to each other.
enum {
    XFRM_MSG_BASE = 0x10,
    XFRM_MSG_NEWSA = 0x10,
    XFRM_MSG_DELSA,
    XFRM_MSG_GETSA,
    XFRM_MSG_NEWPOLICY,
    XFRM_MSG_DELPOLICY,
    XFRM_MSG_GETPOLICY,
    XFRM_MSG_ALLOCSPI,
    XFRM_MSG_ACQUIRE,
    XFRM_MSG_EXPIRE,
    XFRM_MSG_UPDPOLICY,
    XFRM_MSG_UPDSA,
    XFRM_MSG_POLEXPIRE,
    XFRM_MSG_FLUSHSA,
    XFRM_MSG_FLUSHPOLICY,
    XFRM_MSG_NEWAE,
    XFRM_MSG_GETAE,
    XFRM_MSG_REPORT,
    XFRM_MSG_MIGRATE,
    XFRM_MSG_NEWSADINFO,
    XFRM_MSG_GETSADINFO,
    XFRM_MSG_NEWSPDINFO,
    XFRM_MSG_GETSPDINFO,
    XFRM_MSG_MAPPING,
    __XFRM_MSG_MAX
};
static_assert(XFRM_MSG_EXPIRE == 24 && XFRM_MSG_POLEXPIRE == 27 && XFRM_MSG_NEWAE == 30);
static_assert(XFRM_MSG_MAPPING == 38);

// Replay notification events.
enum {
    XFRM_AE_UNSPEC = 0,
    XFRM_AE_RTHR = 1,
    XFRM_AE_RVAL = 2,
    XFRM_AE_LVAL = 4,
    XFRM_AE_ETHR = 8,
    XFRM_AE_CR = 16,                    // the state advanced
    XFRM_AE_CE = 32,                    // the notification timer fired
    XFRM_AE_CU = 64,
};

enum {
    XFRMNLGRP_NONE,
    XFRMNLGRP_ACQUIRE,
    XFRMNLGRP_EXPIRE,
    XFRMNLGRP_SA,
    XFRMNLGRP_POLICY,
    XFRMNLGRP_AEVENTS,
    XFRMNLGRP_REPORT,
    XFRMNLGRP_MIGRATE,
    XFRMNLGRP_MAPPING,
};
static_assert(XFRMNLGRP_AEVENTS == 5);

enum {
    XFRM_POLICY_TYPE_MAIN = 0,
    XFRM_POLICY_TYPE_SUB = 1,
    XFRM_POLICY_TYPE_MAX = 2,
    XFRM_POLICY_TYPE_ANY = 255,
};

enum {
    XFRM_POLICY_IN = 0,
    XFRM_POLICY_OUT = 1,
    XFRM_POLICY_FWD = 2,
    XFRM_POLICY_MASK = 3,
    XFRM_POLICY_MAX = 3,
};

#define XFRM_POLICY_ALLOW 0
#define XFRM_POLICY_BLOCK 1
#define XFRM_POLICY_LOCALOK 1           // stored only
#define XFRM_POLICY_ICMP 2              // also applies to ICMP error lookups

enum {
    XFRM_SHARE_ANY,
    XFRM_SHARE_SESSION,
    XFRM_SHARE_USER,
    XFRM_SHARE_UNIQUE,
};

#define XFRM_MODE_TRANSPORT 0
#define XFRM_MODE_TUNNEL 1
#define XFRM_MODE_ROUTEOPTIMIZATION 2
#define XFRM_MODE_IN_TRIGGER 3
#define XFRM_MODE_BEET 4
#define XFRM_MODE_MAX 5

// props.flags of a state.
#define XFRM_STATE_NOECN 1
#define XFRM_STATE_DECAP_DSCP 2
#define XFRM_STATE_NOPMTUDISC 4
#define XFRM_STATE_WILDRECV 8
#define XFRM_STATE_ICMP 16
#define XFRM_STATE_AF_UNSPEC 32
#define XFRM_STATE_ALIGN4 64
#define XFRM_STATE_ESN 128

// Security association and policy database summaries.
struct xfrmk_sadinfo {
    u32 sadhcnt;                        // buckets - 1
    u32 sadhmcnt;                       // bucket limit
    u32 sadcnt;                         // states
};

struct xfrmk_spdinfo {
    u32 incnt;
    u32 outcnt;
    u32 fwdcnt;
    u32 inscnt;
    u32 outscnt;
    u32 fwdscnt;
    u32 spdhcnt;
    u32 spdhmcnt;
};

struct xfrm_migrate {
    xfrm_address_t old_daddr;
    xfrm_address_t old_saddr;
    xfrm_address_t new_daddr;
    xfrm_address_t new_saddr;
    u8 proto;
    u8 mode;
    u16 reserved;
    u32 reqid;
    u16 old_family;
    u16 new_family;
};
static_assert(sizeof(struct xfrm_migrate) == 76);

struct xfrm_kmaddress {
    xfrm_address_t local;
    xfrm_address_t remote;
    u32 reserved;
    u16 family;
};
static_assert(sizeof(struct xfrm_kmaddress) == 40);
#endif

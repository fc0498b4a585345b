#pragma once
// The message format of the test image's key manager (/dev/xfrm_testkm and
// its per-socket policy option): one message per write, a header whose len
// covers the whole message, then a fixed body and its trailing bytes. A
// length that does not match the body exactly is refused.
#include <uapi/tovra/xfrm.h>

enum {
    TESTKM_ADD_SA = 1,                  // struct testkm_sa_msg, keys after it
    TESTKM_ADD_POLICY = 2,              // struct testkm_policy_msg, templates after it
    TESTKM_DEL_SA = 3,                  // struct testkm_del_sa_msg
    TESTKM_FLUSH = 4,                   // no body: every state and main policy goes
};

struct testkm_hdr {
    u16 type;
    u16 len;                            // bytes of the whole message
};
static_assert(sizeof(struct testkm_hdr) == 4);

// Also the socket option's whole message (without a header).
struct testkm_policy_msg {
    u8 dir;                             // 0..2 for the database, 0..1 for a socket
    u8 action;
    u8 nr;                              // templates that follow
    u8 type;
    u32 priority;
    struct xfrm_selector sel;
    struct xfrm_mark mark;
    struct xfrm_tmpl tmpl[];
};
static_assert(sizeof(struct testkm_policy_msg) == 72);

struct testkm_sa_msg {
    struct xfrm_id id;
    xfrm_address_t saddr;
    struct xfrm_selector sel;           // family 0: any inner family
    struct xfrm_lifetime_cfg lft;       // 0 limits mean none
    u32 reqid;
    u16 family;
    u8 mode;
    u8 replay_window;
    char ealg[64];                      // NUL-terminated
    char aalg[64];
    u16 ekey_bits;                      // whole bytes only
    u16 akey_bits;
    u16 icv_bits;
    u16 flags;                          // props.flags
    u8 keys[];                          // encryption key, then authentication key
};
static_assert(sizeof(struct testkm_sa_msg) == 304);
static_assert(offsetof(struct testkm_sa_msg, lft) == 96);

struct testkm_del_sa_msg {
    xfrm_address_t daddr;
    __be32 spi;
    u8 proto;
    u8 pad;
    u16 family;
};
static_assert(sizeof(struct testkm_del_sa_msg) == 24);

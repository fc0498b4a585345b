#pragma once
// Netlink attributes: type-length-value records padded to 4 bytes, which may
// nest. Wire format in host byte order.
#include <tovra/types.h>

struct nlattr {
    __u16 nla_len;      // header plus payload, without the trailing padding
    __u16 nla_type;
};
static_assert(sizeof(struct nlattr) == 4);
static_assert(__builtin_offsetof(struct nlattr, nla_len) == 0);
static_assert(__builtin_offsetof(struct nlattr, nla_type) == 2);

// The two high bits of nla_type are flags; they are never part of the type.
#define NLA_F_NESTED        (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK       ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO     4
#define NLA_ALIGN(len)  (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN      ((int)NLA_ALIGN(sizeof(struct nlattr)))

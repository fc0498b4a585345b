#pragma once
// The IPv4 cookie's table and keyed hash, for its file and its tests only:
// the IPv6 cookie has its own of the same names.
#include <tovra/tcp.h>

extern "C" {
extern const __u16 msstab[SYNCOOKIE_MSS_ENTRIES];
u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c);
}

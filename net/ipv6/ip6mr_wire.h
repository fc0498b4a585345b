#pragma once
// PIM Register messages over IPv6 judged by their bytes alone: portable, so
// that the host tests feed them hostile input.
#include <tovra/types.h>

struct in6_addr;

namespace ip6mr {

// The offset of the encapsulated IPv6 packet in a register message (msg:
// len bytes from its PIM header, all present; saddr and daddr those of the
// outer header), or -1 when it is dropped: too short for the PIM header and
// an inner IPv6 header, not a version-2 register, a null register, a
// checksum that verifies neither over the 8-byte header with the
// pseudo-header nor over the whole message, an inner destination that is
// not multicast, or an inner payload that is empty or longer than what the
// message carries behind the inner header.
int pim6_inner(const u8 *msg, unsigned int len, const struct in6_addr *saddr,
               const struct in6_addr *daddr);

} // namespace ip6mr

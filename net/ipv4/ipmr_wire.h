#pragma once
// PIM register messages judged by their bytes alone: portable, so that the
// host tests feed them hostile input.
#include <tovra/types.h>

namespace ipmr {

// The offset of the encapsulated packet in a version-2 register message
// (msg: len bytes from its PIM header, all of them present), or -1 when it
// is dropped: too short, not a register, a null register, a bad checksum
// (over the 8-byte header or over the whole message), or an inner packet
// that is not multicast or whose length is 0 or past the message.
int pim_v2_inner(const u8 *msg, unsigned int len);

// The same for a version-1 register carried by IGMP (msg at the IGMP
// header; at least the first 28 bytes present, len the whole message's).
// IGMP judged its checksum already.
int pim_v1_inner(const u8 *msg, unsigned int len);

} // namespace ipmr

#pragma once
// Values an off-path sender must not guess: initial sequence numbers,
// ephemeral-port search offsets and first IP identifiers, each a keyed hash
// of the addresses and ports under a secret drawn once per boot. Addresses
// and ports are in network byte order, as in the headers; IPv6 addresses are
// four words. Safe on any CPU at once.
#include <tovra/types.h>

extern "C" {
__u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
__u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
                                   __be16 dport);
u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
__u32 secure_ip_id(__be32 daddr);
__u32 secure_ipv6_id(const __be32 daddr[4]);
// 48-bit numbers for the datagram congestion-control protocol.
u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
                                  __be16 dport);
}

#pragma once
// The parts of ARP that read and judge packets without the kernel's state:
// portable, so that the host tests feed them hostile input directly.
#include <tovra/types.h>
#include <uapi/tovra/if_arp.h>

namespace arp {

// The fields of a packet that passed parse(); sha points into the packet.
struct packet_view {
    u16 op;                     // host order
    const u8 *sha;              // addr_len bytes
    __be32 sip;
    __be32 tip;
};

enum class verdict : u8 {
    ok,
    short_packet,               // fewer bytes than the device's ARP packet
    bad_lengths,                // ar_hln or ar_pln not the device's
    bad_hw_proto,               // hardware or protocol type not the device's
    bad_op,                     // neither request nor reply
    multicast_target,
    loopback_target,            // 127.0.0.0/8 without route_localnet
};

// The receive check: the whole packet for this device is there and its
// address lengths are the device's. len is what the linear area holds.
verdict rcv_check(const u8 *data, unsigned int len, unsigned short dev_type,
                  unsigned int addr_len);

// The processing check on a packet that passed rcv_check: types, operation,
// and the targets never answered. Fills view when ok.
verdict parse(const u8 *data, unsigned short dev_type, unsigned int addr_len,
              bool route_localnet, packet_view *view);

// What a received packet teaches about its sender (no proxying involved).
// sip_unicast: the sender's address is of route type unicast.
struct learn_input {
    u16 op;
    bool sip_unicast;
    bool tip_is_sip;
    bool accept;                // arp_accept in "all" or the device
    bool have_entry;
    bool to_host;               // addressed to this host at link level
    bool lock_expired;          // now is past the entry's update + locktime
};
struct learn_result {
    bool create;                // make an entry where none is
    bool update;                // update the entry (existing or created)
    u8 state;                   // NUD_REACHABLE or NUD_STALE
    bool override;
};
learn_result learn(const learn_input &in);

// Hardware address of an IPv4 group on a device of dev_type whose
// broadcast address is broadcast (addr_len bytes). 0 or -EINVAL.
int mc_map(__be32 addr, u8 *haddr, unsigned short dev_type, const u8 *broadcast,
           unsigned int addr_len, int dir);

// The hardware field of a /proc/net/arp line into buf (at least 3 * 9
// bytes); at most 9 bytes of ha are shown.
void format_hw(char *buf, unsigned int size, const u8 *ha, unsigned int len,
               unsigned short dev_type);

} // namespace arp

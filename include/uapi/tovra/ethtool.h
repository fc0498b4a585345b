#pragma once
// Link settings as the ethtool interface reports them (ETHTOOL_GSET).
#include <tovra/types.h>

struct ethtool_cmd {
    __u32 cmd;
    __u32 supported;
    __u32 advertising;
    __u16 speed;            // low 16 bits of the speed in Mb/s
    __u8 duplex;            // DUPLEX_*
    __u8 port;
    __u8 phy_address;
    __u8 transceiver;
    __u8 autoneg;
    __u8 mdio_support;
    __u32 maxtxpkt;
    __u32 maxrxpkt;
    __u16 speed_hi;         // high 16 bits of the speed
    __u8 eth_tp_mdix;
    __u8 eth_tp_mdix_ctrl;
    __u32 lp_advertising;
    __u32 reserved[2];
};
static_assert(sizeof(struct ethtool_cmd) == 44);
static_assert(__builtin_offsetof(struct ethtool_cmd, speed_hi) == 28);

#define DUPLEX_HALF    0x00
#define DUPLEX_FULL    0x01
#define DUPLEX_UNKNOWN 0xff

static inline __u32 ethtool_cmd_speed(const struct ethtool_cmd *ep)
{
    return ((__u32)ep->speed_hi << 16) | ep->speed;
}

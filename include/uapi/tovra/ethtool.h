#pragma once
// The ethtool interface (SIOCETHTOOL): command numbers and the command
// buffers in user memory, each beginning with the u32 command.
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

// Link speeds in Mb/s (ethtool_cmd_speed).
#define SPEED_1000    1000
#define SPEED_UNKNOWN (-1)

static inline __u32 ethtool_cmd_speed(const struct ethtool_cmd *ep)
{
    return ((__u32)ep->speed_hi << 16) | ep->speed;
}

#define ETHTOOL_FWVERS_LEN  32
#define ETHTOOL_BUSINFO_LEN 32
#define ETH_GSTRING_LEN     32

struct ethtool_drvinfo {
    __u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[ETHTOOL_FWVERS_LEN];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char reserved1[32];
    char reserved2[12];
    __u32 n_priv_flags;
    __u32 n_stats;
    __u32 testinfo_len;
    __u32 eedump_len;
    __u32 regdump_len;
};
static_assert(sizeof(struct ethtool_drvinfo) == 196);

struct ethtool_value {
    __u32 cmd;
    __u32 data;
};
static_assert(sizeof(struct ethtool_value) == 8);

struct ethtool_regs {
    __u32 cmd;
    __u32 version;
    __u32 len;
    __u8 data[];
};
static_assert(sizeof(struct ethtool_regs) == 12);

#define SOPASS_MAX 6
struct ethtool_wolinfo {
    __u32 cmd;
    __u32 supported;
    __u32 wolopts;
    __u8 sopass[SOPASS_MAX];
};
static_assert(sizeof(struct ethtool_wolinfo) == 20);

struct ethtool_eeprom {
    __u32 cmd;
    __u32 magic;
    __u32 offset;
    __u32 len;
    __u8 data[];
};
static_assert(sizeof(struct ethtool_eeprom) == 16);

struct ethtool_coalesce {
    __u32 cmd;
    __u32 rx_coalesce_usecs;
    __u32 rx_max_coalesced_frames;
    __u32 rx_coalesce_usecs_irq;
    __u32 rx_max_coalesced_frames_irq;
    __u32 tx_coalesce_usecs;
    __u32 tx_max_coalesced_frames;
    __u32 tx_coalesce_usecs_irq;
    __u32 tx_max_coalesced_frames_irq;
    __u32 stats_block_coalesce_usecs;
    __u32 use_adaptive_rx_coalesce;
    __u32 use_adaptive_tx_coalesce;
    __u32 pkt_rate_low;
    __u32 rx_coalesce_usecs_low;
    __u32 rx_max_coalesced_frames_low;
    __u32 tx_coalesce_usecs_low;
    __u32 tx_max_coalesced_frames_low;
    __u32 pkt_rate_high;
    __u32 rx_coalesce_usecs_high;
    __u32 rx_max_coalesced_frames_high;
    __u32 tx_coalesce_usecs_high;
    __u32 tx_max_coalesced_frames_high;
    __u32 rate_sample_interval;
};
static_assert(sizeof(struct ethtool_coalesce) == 92);

struct ethtool_ringparam {
    __u32 cmd;
    __u32 rx_max_pending;
    __u32 rx_mini_max_pending;
    __u32 rx_jumbo_max_pending;
    __u32 tx_max_pending;
    __u32 rx_pending;
    __u32 rx_mini_pending;
    __u32 rx_jumbo_pending;
    __u32 tx_pending;
};
static_assert(sizeof(struct ethtool_ringparam) == 36);

struct ethtool_channels {
    __u32 cmd;
    __u32 max_rx;
    __u32 max_tx;
    __u32 max_other;
    __u32 max_combined;
    __u32 rx_count;
    __u32 tx_count;
    __u32 other_count;
    __u32 combined_count;
};
static_assert(sizeof(struct ethtool_channels) == 36);

struct ethtool_pauseparam {
    __u32 cmd;
    __u32 autoneg;
    __u32 rx_pause;
    __u32 tx_pause;
};
static_assert(sizeof(struct ethtool_pauseparam) == 16);

enum ethtool_stringset {
    ETH_SS_TEST = 0,
    ETH_SS_STATS,
    ETH_SS_PRIV_FLAGS,
    ETH_SS_NTUPLE_FILTERS,
    ETH_SS_FEATURES,
};

struct ethtool_gstrings {
    __u32 cmd;
    __u32 string_set;
    __u32 len;
    __u8 data[];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_sset_info {
    __u32 cmd;
    __u32 reserved;
    __u64 sset_mask;
    __u32 data[];
};
static_assert(sizeof(struct ethtool_sset_info) == 16);

enum ethtool_test_flags {
    ETH_TEST_FL_OFFLINE = 1 << 0,
    ETH_TEST_FL_FAILED = 1 << 1,
    ETH_TEST_FL_EXTERNAL_LB = 1 << 2,
    ETH_TEST_FL_EXTERNAL_LB_DONE = 1 << 3,
};

struct ethtool_test {
    __u32 cmd;
    __u32 flags;
    __u32 reserved;
    __u32 len;
    __u64 data[];
};
static_assert(sizeof(struct ethtool_test) == 16);

struct ethtool_stats {
    __u32 cmd;
    __u32 n_stats;
    __u64 data[];
};
static_assert(sizeof(struct ethtool_stats) == 8);

struct ethtool_perm_addr {
    __u32 cmd;
    __u32 size;
    __u8 data[];
};
static_assert(sizeof(struct ethtool_perm_addr) == 8);

// The legacy flag word of ETHTOOL_GFLAGS/SFLAGS.
enum ethtool_flags {
    ETH_FLAG_TXVLAN = 1 << 7,
    ETH_FLAG_RXVLAN = 1 << 8,
    ETH_FLAG_LRO = 1 << 15,
    ETH_FLAG_NTUPLE = 1 << 27,
    ETH_FLAG_RXHASH = 1 << 28,
};

// Receive-flow classification: match values and masks (network order).
struct ethtool_tcpip4_spec {
    __u32 ip4src;
    __u32 ip4dst;
    __u16 psrc;
    __u16 pdst;
    __u8 tos;
};
struct ethtool_ah_espip4_spec {
    __u32 ip4src;
    __u32 ip4dst;
    __u32 spi;
    __u8 tos;
};
struct ethtool_usrip4_spec {
    __u32 ip4src;
    __u32 ip4dst;
    __u32 l4_4_bytes;
    __u8 tos;
    __u8 ip_ver;
    __u8 proto;
};
struct ethtool_ethhdr {
    unsigned char h_dest[6];
    unsigned char h_source[6];
    __u16 h_proto;
};
union ethtool_flow_union {
    struct ethtool_tcpip4_spec tcp_ip4_spec;
    struct ethtool_tcpip4_spec udp_ip4_spec;
    struct ethtool_tcpip4_spec sctp_ip4_spec;
    struct ethtool_ah_espip4_spec ah_ip4_spec;
    struct ethtool_ah_espip4_spec esp_ip4_spec;
    struct ethtool_usrip4_spec usr_ip4_spec;
    struct ethtool_ethhdr ether_spec;
    __u8 hdata[52];
};
static_assert(sizeof(union ethtool_flow_union) == 52);

struct ethtool_flow_ext {
    __u8 padding[2];
    unsigned char h_dest[6];
    __u16 vlan_etype;
    __u16 vlan_tci;
    __u32 data[2];
};
static_assert(sizeof(struct ethtool_flow_ext) == 20);

// 4-byte aligned on i386: the u64 ring_cookie follows at offset 148.
struct ethtool_rx_flow_spec {
    __u32 flow_type;
    union ethtool_flow_union h_u;
    struct ethtool_flow_ext h_ext;
    union ethtool_flow_union m_u;
    struct ethtool_flow_ext m_ext;
    __u64 ring_cookie;
    __u32 location;
};
static_assert(sizeof(struct ethtool_rx_flow_spec) == 160);
static_assert(__builtin_offsetof(struct ethtool_rx_flow_spec, ring_cookie) == 148);

struct ethtool_rxnfc {
    __u32 cmd;
    __u32 flow_type;
    __u64 data;
    struct ethtool_rx_flow_spec fs;
    __u32 rule_cnt;
    __u32 rule_locs[];
};
static_assert(sizeof(struct ethtool_rxnfc) == 180);
static_assert(__builtin_offsetof(struct ethtool_rxnfc, rule_cnt) == 176);

struct ethtool_rxfh_indir {
    __u32 cmd;
    __u32 size;
    __u32 ring_index[];
};
static_assert(sizeof(struct ethtool_rxfh_indir) == 8);

#define ETHTOOL_FLASH_MAX_FILENAME 128
enum ethtool_flash_op_type {
    ETHTOOL_FLASH_ALL_REGIONS = 0,
};
struct ethtool_flash {
    __u32 cmd;
    __u32 region;
    char data[ETHTOOL_FLASH_MAX_FILENAME];
};
static_assert(sizeof(struct ethtool_flash) == 136);

struct ethtool_dump {
    __u32 cmd;
    __u32 version;
    __u32 flag;
    __u32 len;
    __u8 data[];
};
static_assert(sizeof(struct ethtool_dump) == 16);

struct ethtool_get_features_block {
    __u32 available;        // changeable features
    __u32 requested;        // wanted by the user
    __u32 active;
    __u32 never_changed;    // fixed whatever the hardware
};
struct ethtool_gfeatures {
    __u32 cmd;
    __u32 size;             // blocks the caller can take; answered with the device's
    struct ethtool_get_features_block features[];
};
static_assert(sizeof(struct ethtool_gfeatures) == 8);

struct ethtool_set_features_block {
    __u32 valid;
    __u32 requested;
};
struct ethtool_sfeatures {
    __u32 cmd;
    __u32 size;
    struct ethtool_set_features_block features[];
};
static_assert(sizeof(struct ethtool_sfeatures) == 8);

enum ethtool_sfeatures_retval_bits {
    ETHTOOL_F_UNSUPPORTED__BIT,
    ETHTOOL_F_WISH__BIT,
    ETHTOOL_F_COMPAT__BIT,
};
#define ETHTOOL_F_UNSUPPORTED (1 << ETHTOOL_F_UNSUPPORTED__BIT)
#define ETHTOOL_F_WISH        (1 << ETHTOOL_F_WISH__BIT)
#define ETHTOOL_F_COMPAT      (1 << ETHTOOL_F_COMPAT__BIT)

struct ethtool_ts_info {
    __u32 cmd;
    __u32 so_timestamping;
    __s32 phc_index;
    __u32 tx_types;
    __u32 tx_reserved[3];
    __u32 rx_filters;
    __u32 rx_reserved[3];
};
static_assert(sizeof(struct ethtool_ts_info) == 44);

struct ethtool_modinfo {
    __u32 cmd;
    __u32 type;
    __u32 eeprom_len;
    __u32 reserved[8];
};
static_assert(sizeof(struct ethtool_modinfo) == 44);

struct ethtool_eee {
    __u32 cmd;
    __u32 supported;
    __u32 advertised;
    __u32 lp_advertised;
    __u32 eee_active;
    __u32 eee_enabled;
    __u32 tx_lpi_enabled;
    __u32 tx_lpi_timer;
    __u32 reserved[2];
};
static_assert(sizeof(struct ethtool_eee) == 40);

// Command numbers.
#define ETHTOOL_GSET          0x00000001
#define ETHTOOL_SSET          0x00000002
#define ETHTOOL_GDRVINFO      0x00000003
#define ETHTOOL_GREGS         0x00000004
#define ETHTOOL_GWOL          0x00000005
#define ETHTOOL_SWOL          0x00000006
#define ETHTOOL_GMSGLVL       0x00000007
#define ETHTOOL_SMSGLVL       0x00000008
#define ETHTOOL_NWAY_RST      0x00000009
#define ETHTOOL_GLINK         0x0000000a
#define ETHTOOL_GEEPROM       0x0000000b
#define ETHTOOL_SEEPROM       0x0000000c
#define ETHTOOL_GCOALESCE     0x0000000e
#define ETHTOOL_SCOALESCE     0x0000000f
#define ETHTOOL_GRINGPARAM    0x00000010
#define ETHTOOL_SRINGPARAM    0x00000011
#define ETHTOOL_GPAUSEPARAM   0x00000012
#define ETHTOOL_SPAUSEPARAM   0x00000013
#define ETHTOOL_GRXCSUM       0x00000014
#define ETHTOOL_SRXCSUM       0x00000015
#define ETHTOOL_GTXCSUM       0x00000016
#define ETHTOOL_STXCSUM       0x00000017
#define ETHTOOL_GSG           0x00000018
#define ETHTOOL_SSG           0x00000019
#define ETHTOOL_TEST          0x0000001a
#define ETHTOOL_GSTRINGS      0x0000001b
#define ETHTOOL_PHYS_ID       0x0000001c
#define ETHTOOL_GSTATS        0x0000001d
#define ETHTOOL_GTSO          0x0000001e
#define ETHTOOL_STSO          0x0000001f
#define ETHTOOL_GPERMADDR     0x00000020
#define ETHTOOL_GUFO          0x00000021
#define ETHTOOL_SUFO          0x00000022
#define ETHTOOL_GGSO          0x00000023
#define ETHTOOL_SGSO          0x00000024
#define ETHTOOL_GFLAGS        0x00000025
#define ETHTOOL_SFLAGS        0x00000026
#define ETHTOOL_GPFLAGS       0x00000027
#define ETHTOOL_SPFLAGS       0x00000028
#define ETHTOOL_GRXFH         0x00000029
#define ETHTOOL_SRXFH         0x0000002a
#define ETHTOOL_GGRO          0x0000002b
#define ETHTOOL_SGRO          0x0000002c
#define ETHTOOL_GRXRINGS      0x0000002d
#define ETHTOOL_GRXCLSRLCNT   0x0000002e
#define ETHTOOL_GRXCLSRULE    0x0000002f
#define ETHTOOL_GRXCLSRLALL   0x00000030
#define ETHTOOL_SRXCLSRLDEL   0x00000031
#define ETHTOOL_SRXCLSRLINS   0x00000032
#define ETHTOOL_FLASHDEV      0x00000033
#define ETHTOOL_RESET         0x00000034
#define ETHTOOL_GSSET_INFO    0x00000037
#define ETHTOOL_GRXFHINDIR    0x00000038
#define ETHTOOL_SRXFHINDIR    0x00000039
#define ETHTOOL_GFEATURES     0x0000003a
#define ETHTOOL_SFEATURES     0x0000003b
#define ETHTOOL_GCHANNELS     0x0000003c
#define ETHTOOL_SCHANNELS     0x0000003d
#define ETHTOOL_SET_DUMP      0x0000003e
#define ETHTOOL_GET_DUMP_FLAG 0x0000003f
#define ETHTOOL_GET_DUMP_DATA 0x00000040
#define ETHTOOL_GET_TS_INFO   0x00000041
#define ETHTOOL_GMODULEINFO   0x00000042
#define ETHTOOL_GMODULEEEPROM 0x00000043
#define ETHTOOL_GEEE          0x00000044
#define ETHTOOL_SEEE          0x00000045

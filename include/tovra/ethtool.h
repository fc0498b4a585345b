#pragma once
// The driver's device-control operations (link settings, driver data,
// offloads, statistics). All are optional.
#include <tovra/types.h>
#include <tovra/netdev_features.h>
#include <uapi/tovra/ethtool.h>

struct net_device;
struct net;
struct ifreq;

enum ethtool_phys_id_state {
    ETHTOOL_ID_INACTIVE,
    ETHTOOL_ID_ACTIVE,
    ETHTOOL_ID_ON,
    ETHTOOL_ID_OFF,
};

struct ethtool_ops {
    int (*get_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
    int (*set_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
    void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
    int (*get_regs_len)(struct net_device *dev);
    void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *p);
    void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
    int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
    u32 (*get_msglevel)(struct net_device *dev);
    void (*set_msglevel)(struct net_device *dev, u32 level);
    int (*nway_reset)(struct net_device *dev);
    u32 (*get_link)(struct net_device *dev);
    int (*get_eeprom_len)(struct net_device *dev);
    int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *c);
    int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *c);
    void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *r);
    int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *r);
    void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *p);
    int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *p);
    void (*self_test)(struct net_device *dev, struct ethtool_test *t, u64 *data);
    void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
    int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
    void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *s, u64 *data);
    int (*begin)(struct net_device *dev);
    void (*complete)(struct net_device *dev);
    u32 (*get_priv_flags)(struct net_device *dev);
    int (*set_priv_flags)(struct net_device *dev, u32 flags);
    int (*get_sset_count)(struct net_device *dev, int sset);
    int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
    int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
    int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
    int (*reset)(struct net_device *dev, u32 *flags);
    u32 (*get_rxfh_indir_size)(struct net_device *dev);
    int (*get_rxfh_indir)(struct net_device *dev, u32 *indir);
    int (*set_rxfh_indir)(struct net_device *dev, const u32 *indir);
    void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
    int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *data);
    int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
    int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *info);
    int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
    int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
};

extern "C" {
// The names of the feature bits (string set ETH_SS_FEATURES).
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];

// Runs one SIOCETHTOOL command; the caller holds rtnl_lock.
int dev_ethtool(struct net *net, struct ifreq *ifr);
// Link settings from the driver, under rtnl_lock; -EOPNOTSUPP without get_settings.
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd);
// Generic operations drivers may plug in.
u32 ethtool_op_get_link(struct net_device *dev);
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
}

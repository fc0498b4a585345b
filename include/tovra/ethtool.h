#pragma once
// The driver's device-control operations (link settings, driver data,
// offloads, statistics). All are optional.
#include <tovra/types.h>

struct net_device;
struct ethtool_cmd;
struct ethtool_drvinfo;
struct ethtool_regs;
struct ethtool_wolinfo;
struct ethtool_eeprom;
struct ethtool_coalesce;
struct ethtool_ringparam;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_stats;
struct ethtool_rxnfc;
struct ethtool_flash;
struct ethtool_channels;
struct ethtool_dump;
struct ethtool_ts_info;
struct ethtool_modinfo;
struct ethtool_eee;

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

#pragma once
// Data-centre bridging: the driver's operations behind the routing-netlink
// front end, and the kernel-wide application-priority table.
#include <tovra/types.h>
#include <tovra/list.h>
#include <uapi/tovra/dcbnl.h>

struct net_device;
struct notifier_block;

// A driver without one of these does not support the matching command.
struct dcbnl_rtnl_ops {
    // IEEE 802.1Qaz
    int (*ieee_getets)(struct net_device *dev, struct ieee_ets *ets);
    int (*ieee_setets)(struct net_device *dev, struct ieee_ets *ets);
    int (*ieee_getmaxrate)(struct net_device *dev, struct ieee_maxrate *maxrate);
    int (*ieee_setmaxrate)(struct net_device *dev, struct ieee_maxrate *maxrate);
    int (*ieee_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);
    int (*ieee_setpfc)(struct net_device *dev, struct ieee_pfc *pfc);
    int (*ieee_getapp)(struct net_device *dev, struct dcb_app *app);
    int (*ieee_setapp)(struct net_device *dev, struct dcb_app *app);
    int (*ieee_delapp)(struct net_device *dev, struct dcb_app *app);
    int (*ieee_peer_getets)(struct net_device *dev, struct ieee_ets *ets);
    int (*ieee_peer_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);

    // CEE
    u8 (*getstate)(struct net_device *dev);
    u8 (*setstate)(struct net_device *dev, u8 state);
    void (*getpermhwaddr)(struct net_device *dev, u8 *addr);
    // Priority groups: strict-priority type, group id, bandwidth percentage,
    // user-priority map of traffic class tc; a group's percentage.
    void (*setpgtccfgtx)(struct net_device *dev, int tc, u8 prio_type, u8 pgid, u8 bw_pct,
                         u8 up_map);
    void (*setpgbwgcfgtx)(struct net_device *dev, int pgid, u8 bw_pct);
    void (*setpgtccfgrx)(struct net_device *dev, int tc, u8 prio_type, u8 pgid, u8 bw_pct,
                         u8 up_map);
    void (*setpgbwgcfgrx)(struct net_device *dev, int pgid, u8 bw_pct);
    void (*getpgtccfgtx)(struct net_device *dev, int tc, u8 *prio_type, u8 *pgid, u8 *bw_pct,
                         u8 *up_map);
    void (*getpgbwgcfgtx)(struct net_device *dev, int pgid, u8 *bw_pct);
    void (*getpgtccfgrx)(struct net_device *dev, int tc, u8 *prio_type, u8 *pgid, u8 *bw_pct,
                         u8 *up_map);
    void (*getpgbwgcfgrx)(struct net_device *dev, int pgid, u8 *bw_pct);
    void (*setpfccfg)(struct net_device *dev, int prio, u8 setting);
    void (*getpfccfg)(struct net_device *dev, int prio, u8 *setting);
    u8 (*setall)(struct net_device *dev);
    u8 (*getcap)(struct net_device *dev, int capid, u8 *cap);
    int (*getnumtcs)(struct net_device *dev, int tcid, u8 *num);
    int (*setnumtcs)(struct net_device *dev, int tcid, u8 num);
    u8 (*getpfcstate)(struct net_device *dev);
    void (*setpfcstate)(struct net_device *dev, u8 state);
    void (*getbcncfg)(struct net_device *dev, int idx, u32 *value);
    void (*setbcncfg)(struct net_device *dev, int idx, u32 value);
    void (*getbcnrp)(struct net_device *dev, int prio, u8 *setting);
    void (*setbcnrp)(struct net_device *dev, int prio, u8 setting);
    u8 (*setapp)(struct net_device *dev, u8 idtype, u16 id, u8 priority);
    u8 (*getapp)(struct net_device *dev, u8 idtype, u16 id);
    u8 (*getfeatcfg)(struct net_device *dev, int featid, u8 *flags);
    u8 (*setfeatcfg)(struct net_device *dev, int featid, u8 flags);

    // DCBX
    u8 (*getdcbx)(struct net_device *dev);
    u8 (*setdcbx)(struct net_device *dev, u8 mode);

    // Peer application table and CEE peer records.
    int (*peer_getappinfo)(struct net_device *dev, struct dcb_peer_app_info *info, u16 *count);
    int (*peer_getapptable)(struct net_device *dev, struct dcb_app *table);
    int (*cee_peer_getpg)(struct net_device *dev, struct cee_pg *pg);
    int (*cee_peer_getpfc)(struct net_device *dev, struct cee_pfc *pfc);
};

// One entry of the application table; also the payload of DCB_APP_EVENT.
struct dcb_app_type {
    int ifindex;
    struct dcb_app app;
    struct list_head list;
    u8 dcbx;
};

enum dcbevent_notif_type {
    DCB_APP_EVENT = 1,
};

extern "C" {
u8 dcb_getapp(struct net_device *dev, struct dcb_app *app);
int dcb_setapp(struct net_device *dev, struct dcb_app *app);
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *app);

int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 pid);
int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 pid);

int register_dcbevent_notifier(struct notifier_block *nb);
int unregister_dcbevent_notifier(struct notifier_block *nb);
int call_dcbevent_notifiers(unsigned long val, void *v);
}

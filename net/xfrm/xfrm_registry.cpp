// What the framework is plugged with: per-family policy and state entries,
// transform types and modes per family, the binding of a state to its type
// and modes, and the list of key managers with the events sent to them.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/rculist.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/export.h>
#include "xfrm_internal.h"

#define NPROTO_XFRM 41          // families above 40 have no entry

extern "C" {
DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);
}
static struct xfrm_policy_afinfo __rcu *xfrm_policy_afinfo[NPROTO_XFRM];
extern "C" {
DEFINE_SPINLOCK(xfrm_state_afinfo_lock);
}
static struct xfrm_state_afinfo __rcu *xfrm_state_afinfo[NPROTO_XFRM];
// Guards the type maps and mode maps of every state entry.
extern "C" {
DEFINE_SPINLOCK(xfrm_type_lock);
DEFINE_SPINLOCK(xfrm_mode_lock);
DEFINE_SPINLOCK(xfrm_km_lock);
}

extern "C" {
LIST_HEAD(xfrm_km_list);
}

// ---- policy family entries ----

// Copies the template of the entry that holds the family's slot into every
// namespace: a refused second entry refreshes the copies but never replaces
// them with its own template.
static void xfrm_dst_ops_refresh(unsigned short family)
{
    BUG_ON(family != AF_INET && family != AF_INET6);
    struct net *net;
    rtnl_lock();
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
    if (afinfo) {
        for_each_net(net) {
            if (family == AF_INET)
                net->xfrm.xfrm4_dst_ops = *afinfo->dst_ops;
            else
                net->xfrm.xfrm6_dst_ops = *afinfo->dst_ops;
        }
        xfrm_policy_put_afinfo(afinfo);
    }
    rtnl_unlock();
}

extern "C" int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
    int err = 0;
    if (unlikely(afinfo == nullptr))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_XFRM))
        return -EAFNOSUPPORT;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (unlikely(xfrm_policy_afinfo[afinfo->family] != nullptr)) {
        err = -ENOBUFS;
    } else {
        struct dst_ops *dst_ops = afinfo->dst_ops;
        if (likely(dst_ops->kmem_cachep == nullptr))
            dst_ops->kmem_cachep = xfrm_dst_cache;
        if (likely(dst_ops->check == nullptr))
            dst_ops->check = xfrm_dst_check;
        if (likely(dst_ops->default_advmss == nullptr))
            dst_ops->default_advmss = xfrm_default_advmss;
        if (likely(dst_ops->mtu == nullptr))
            dst_ops->mtu = xfrm_mtu;
        if (likely(dst_ops->negative_advice == nullptr))
            dst_ops->negative_advice = xfrm_negative_advice;
        if (likely(dst_ops->link_failure == nullptr))
            dst_ops->link_failure = xfrm_link_failure;
        if (likely(dst_ops->neigh_lookup == nullptr))
            dst_ops->neigh_lookup = xfrm_neigh_lookup;
        if (likely(afinfo->garbage_collect == nullptr))
            afinfo->garbage_collect = xfrm_garbage_collect_deferred;
        rcu_assign_pointer(xfrm_policy_afinfo[afinfo->family], afinfo);
    }
    spin_unlock(&xfrm_policy_afinfo_lock);
    xfrm_dst_ops_refresh(afinfo->family);
    return err;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

extern "C" int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
    int err = 0;
    if (unlikely(afinfo == nullptr))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_XFRM))
        return -EAFNOSUPPORT;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (likely(xfrm_policy_afinfo[afinfo->family] != nullptr)) {
        if (unlikely(xfrm_policy_afinfo[afinfo->family] != afinfo))
            err = -EINVAL;
        else
            rcu_assign_pointer(xfrm_policy_afinfo[afinfo->family], nullptr);
    }
    spin_unlock(&xfrm_policy_afinfo_lock);
    if (!err) {
        struct dst_ops *dst_ops = afinfo->dst_ops;
        synchronize_rcu();
        dst_ops->kmem_cachep = nullptr;
        dst_ops->check = nullptr;
        dst_ops->negative_advice = nullptr;
        dst_ops->link_failure = nullptr;
        afinfo->garbage_collect = nullptr;
    }
    return err;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

extern "C" struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family)
{
    if (unlikely(family >= NPROTO_XFRM))
        return nullptr;
    rcu_read_lock();
    struct xfrm_policy_afinfo *afinfo = rcu_dereference(xfrm_policy_afinfo[family]);
    if (unlikely(!afinfo))
        rcu_read_unlock();
    return afinfo;
}

extern "C" void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *)
{
    rcu_read_unlock();
}

// ---- state family entries ----

extern "C" int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo)
{
    int err = 0;
    if (unlikely(afinfo == nullptr))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_XFRM))
        return -EAFNOSUPPORT;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    if (unlikely(xfrm_state_afinfo[afinfo->family] != nullptr))
        err = -ENOBUFS;
    else
        rcu_assign_pointer(xfrm_state_afinfo[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_register_afinfo);

extern "C" int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo)
{
    int err = 0;
    if (unlikely(afinfo == nullptr))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_XFRM))
        return -EAFNOSUPPORT;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    if (likely(xfrm_state_afinfo[afinfo->family] != nullptr)) {
        if (unlikely(xfrm_state_afinfo[afinfo->family] != afinfo))
            err = -EINVAL;
        else
            rcu_assign_pointer(xfrm_state_afinfo[afinfo->family], nullptr);
    }
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    synchronize_rcu();
    return err;
}
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

extern "C" struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family)
{
    if (unlikely(family >= NPROTO_XFRM))
        return nullptr;
    rcu_read_lock();
    struct xfrm_state_afinfo *afinfo = rcu_dereference(xfrm_state_afinfo[family]);
    if (unlikely(!afinfo))
        rcu_read_unlock();
    return afinfo;
}

extern "C" void xfrm_state_put_afinfo(struct xfrm_state_afinfo *)
{
    rcu_read_unlock();
}

// ---- types ----

extern "C" int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(afinfo == nullptr))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    if (likely(afinfo->type_map[type->proto] == nullptr))
        afinfo->type_map[type->proto] = type;
    else
        err = -EEXIST;
    spin_unlock_bh(&xfrm_type_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_register_type);

extern "C" int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(afinfo == nullptr))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    if (unlikely(afinfo->type_map[type->proto] != type))
        err = -ENOENT;
    else
        afinfo->type_map[type->proto] = nullptr;
    spin_unlock_bh(&xfrm_type_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_unregister_type);

extern "C" const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
    bool modload_attempted = false;
    for (;;) {
        struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
        if (unlikely(afinfo == nullptr))
            return nullptr;
        const struct xfrm_type *type = afinfo->type_map[proto];
        if (unlikely(type && !try_module_get(type->owner)))
            type = nullptr;
        xfrm_state_put_afinfo(afinfo);
        if (type || modload_attempted)
            return type;
        request_module("xfrm-type-%d-%d", family, proto);
        modload_attempted = true;
    }
}

extern "C" void xfrm_put_type(const struct xfrm_type *type)
{
    module_put(type->owner);
}

// ---- modes ----

extern "C" int xfrm_register_mode(struct xfrm_mode *mode, int family)
{
    if (unlikely(mode->encap >= XFRM_MODE_MAX))
        return -EINVAL;
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(afinfo == nullptr))
        return -EAFNOSUPPORT;
    int err = -EEXIST;
    spin_lock_bh(&xfrm_mode_lock);
    if (afinfo->mode_map[mode->encap] == nullptr) {
        err = -ENOENT;
        if (try_module_get(afinfo->owner)) {
            mode->afinfo = afinfo;
            afinfo->mode_map[mode->encap] = mode;
            err = 0;
        }
    }
    spin_unlock_bh(&xfrm_mode_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_register_mode);

extern "C" int xfrm_unregister_mode(struct xfrm_mode *mode, int family)
{
    if (unlikely(mode->encap >= XFRM_MODE_MAX))
        return -EINVAL;
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (unlikely(afinfo == nullptr))
        return -EAFNOSUPPORT;
    int err = -ENOENT;
    spin_lock_bh(&xfrm_mode_lock);
    if (likely(afinfo->mode_map[mode->encap] == mode)) {
        afinfo->mode_map[mode->encap] = nullptr;
        module_put(mode->afinfo->owner);
        err = 0;
    }
    spin_unlock_bh(&xfrm_mode_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_unregister_mode);

extern "C" struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family)
{
    if (unlikely(encap >= XFRM_MODE_MAX))
        return nullptr;
    bool modload_attempted = false;
    for (;;) {
        struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
        if (unlikely(afinfo == nullptr))
            return nullptr;
        struct xfrm_mode *mode = afinfo->mode_map[encap];
        if (unlikely(mode && !try_module_get(mode->owner)))
            mode = nullptr;
        xfrm_state_put_afinfo(afinfo);
        if (mode || modload_attempted)
            return mode;
        request_module("xfrm-mode-%d-%d", family, encap);
        modload_attempted = true;
    }
}

extern "C" void xfrm_put_mode(struct xfrm_mode *mode)
{
    module_put(mode->owner);
}

// ---- binding a state ----

extern "C" int __xfrm_init_state(struct xfrm_state *x, bool init_replay)
{
    unsigned short family = x->props.family;
    int err = -EAFNOSUPPORT;

    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return err;
    err = 0;
    if (afinfo->init_flags)
        err = afinfo->init_flags(x);
    xfrm_state_put_afinfo(afinfo);
    if (err)
        return err;

    err = -EPROTONOSUPPORT;
    if (x->sel.family != AF_UNSPEC) {
        struct xfrm_mode *inner_mode = xfrm_get_mode(x->props.mode, x->sel.family);
        if (inner_mode == nullptr)
            return err;
        if (!(inner_mode->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
            xfrm_put_mode(inner_mode);
            return err;
        }
        x->inner_mode = inner_mode;
    } else {
        int iafamily = family == AF_INET ? AF_INET6 : AF_INET;
        struct xfrm_mode *inner_mode = xfrm_get_mode(x->props.mode, family);
        if (inner_mode == nullptr)
            return err;
        if (!(inner_mode->flags & XFRM_MODE_FLAG_TUNNEL)) {
            xfrm_put_mode(inner_mode);
            return err;
        }
        x->inner_mode = inner_mode;
        struct xfrm_mode *inner_mode_iaf = xfrm_get_mode(x->props.mode, iafamily);
        if (inner_mode_iaf) {
            if (inner_mode_iaf->flags & XFRM_MODE_FLAG_TUNNEL)
                x->inner_mode_iaf = inner_mode_iaf;
            else
                xfrm_put_mode(inner_mode_iaf);
        }
    }

    x->type = xfrm_get_type(x->id.proto, family);
    if (x->type == nullptr)
        return err;
    err = x->type->init_state(x);
    if (err)
        return err;

    x->outer_mode = xfrm_get_mode(x->props.mode, family);
    if (x->outer_mode == nullptr)
        return -EPROTONOSUPPORT;

    if (init_replay) {
        err = xfrm_init_replay(x);
        if (err)
            return err;
    }
    x->km.state = XFRM_STATE_VALID;
    return 0;
}
EXPORT_SYMBOL(__xfrm_init_state);

extern "C" int xfrm_init_state(struct xfrm_state *x)
{
    return __xfrm_init_state(x, true);
}
EXPORT_SYMBOL(xfrm_init_state);

extern "C" struct xfrm_mode *xfrm_ip2inner_mode(struct xfrm_state *x, int ipproto)
{
    if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
        (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

// ---- key managers ----

extern "C" int xfrm_register_km(struct xfrm_mgr *km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_add_tail_rcu(&km->list, &xfrm_km_list);
    spin_unlock_bh(&xfrm_km_lock);
    return 0;
}
EXPORT_SYMBOL(xfrm_register_km);

extern "C" int xfrm_unregister_km(struct xfrm_mgr *km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_del_rcu(&km->list);
    spin_unlock_bh(&xfrm_km_lock);
    synchronize_rcu();
    return 0;
}
EXPORT_SYMBOL(xfrm_unregister_km);

extern "C" void km_state_notify(struct xfrm_state *x, const struct km_event *c)
{
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->notify)
            km->notify(x, c);
    rcu_read_unlock();
}
EXPORT_SYMBOL(km_state_notify);

extern "C" void km_state_expired(struct xfrm_state *x, int hard, u32 portid)
{
    struct km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_EXPIRE;
    c.net = xs_net(x);
    km_state_notify(x, &c);
}
EXPORT_SYMBOL(km_state_expired);

extern "C" int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (!km->acquire)
            continue;
        if (km->acquire(x, t, pol) == 0)
            err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_query);

extern "C" int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (km->new_mapping)
            err = km->new_mapping(x, ipaddr, sport);
        if (!err)
            break;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_new_mapping);

extern "C" void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
    rcu_read_unlock();
}
EXPORT_SYMBOL(km_policy_notify);

extern "C" void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid)
{
    struct km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_POLEXPIRE;
    c.net = xp_net(pol);
    km_policy_notify(pol, dir, &c);
}
EXPORT_SYMBOL(km_policy_expired);

extern "C" int km_report(struct net *net, u8 proto, struct xfrm_selector *sel,
                         xfrm_address_t *addr)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (km->report && km->report(net, proto, sel, addr) == 0)
            err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_report);

extern "C" int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type,
                          const struct xfrm_migrate *m, int num_migrate,
                          const struct xfrm_kmaddress *k)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (km->migrate && km->migrate(sel, dir, type, m, num_migrate, k) == 0)
            err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_migrate);

extern "C" bool xfrm_aevent_is_on(struct net *net)
{
    rcu_read_lock();
    struct sock *nlsk = rcu_dereference(net->xfrm.nlsk);
    bool ret = nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(xfrm_aevent_is_on);

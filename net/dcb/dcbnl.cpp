// Data-centre bridging over routing netlink: RTM_GETDCB/RTM_SETDCB requests
// are forwarded to the device's dcbnl_ops and answered to the requester;
// negotiated-state changes go to RTNLGRP_DCB as a full IEEE or CEE dump.
// Also the kernel-wide application-priority table with its change chain.
#include <tovra/dcbnl.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <uapi/tovra/rtnetlink.h>

namespace {

// Answers netlink requests that read or change a network device's data-centre bridging settings.
// dcb_doit checks permission, parses the attributes, finds the device and calls the command's
// handler from reply_funcs; the handler writes its answer into a prepared reply, which is sent
// unless the result is negative. Most handlers translate between nested attributes and the
// driver's dcbnl_ops, while application priorities fall back to a shared list guarded by dcb_lock
// when the driver has no operation for them. Changes made by several set commands are also
// multicast as a full dump, and changes to the shared list are reported to kernel subscribers
// through a notifier chain.
constexpr int LEAVE_OUT = -0x7fff;

// A nest of u8 values for attributes first..last that the request names (or
// all of them): get(attribute, &value) answers 0 to put the value, LEAVE_OUT
// to leave it out, anything else to cancel the nest and return that.
template <typename F>
int put_u8_nest(struct sk_buff *skb, int nest_type, struct nlattr **asked, bool all, int first,
                int last, F get)
{
    // The caller may pass a null asked array only together with all set, because asked is not
    // looked at in that case.
    struct nlattr *nest = nla_nest_start(skb, nest_type);
    if (!nest)
        return -EMSGSIZE;
    for (int i = first; i <= last; i++) {
        if (!all && !asked[i])
            continue;
        // A driver that leaves the value alone sends 0, not a stack byte.
        u8 value = 0;
        // LEAVE_OUT is far outside the errno range, so it cannot be confused with a driver's error
        // code.
        int r = get(i, &value);
        if (r == LEAVE_OUT)
            continue;
        if (r || nla_put_u8(skb, i, value)) {
            // Cancelling trims the message back to where the nest began, so a caller that still
            // sends the reply sends it without a half-filled nest.
            nla_nest_cancel(skb, nest);
            // A positive driver code is passed on unchanged. dcb_doit drops a reply only for a
            // negative result, so the sign decides whether the requester gets an answer or an
            // error.
            return r ? r : -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

// The driver's u8 answer as attribute type.
int put_op_u8(struct sk_buff *skb, int type, struct net_device *dev, u8 (*op)(struct net_device *))
{
    if (!op)
        return -EOPNOTSUPP;
    return nla_put_u8(skb, type, op(dev));
}

// The driver's structure as attribute type, when the driver has the
// operation and it answers 0.
template <typename T>
int put_op_struct(struct sk_buff *skb, int type, struct net_device *dev,
                  int (*op)(struct net_device *, T *))
{
    // A missing operation counts as success: in a dump the attribute is simply absent, unlike
    // put_op_u8, where the single value is the whole answer and its absence is an error.
    if (!op)
        return 0;
    // Zeroed first, so fields that the driver does not fill go to user space as 0.
    T data = {};
    // A driver error only leaves the attribute out. The sole failure reported is a message with no
    // room left.
    if (!op(dev, &data) && nla_put(skb, type, sizeof(data), &data))
        return -EMSGSIZE;
    return 0;
}

// The request's structure handed to the driver, when both are there.
template <typename T>
int set_op_struct(struct nlattr *attr, struct net_device *dev, int (*op)(struct net_device *, T *))
{
    // An absent attribute or operation returns 0, so the requester is not told that the driver
    // lacks support for a structure it sent.
    if (!attr || !op)
        return 0;
    T data;
    // Copies a full structure without looking at the attribute's length; this depends on
    // dcbnl_ieee_policy having refused shorter ones during parsing. The copy also avoids alignment
    // trouble in the message.
    memcpy(&data, nla_data(attr), sizeof(data));
    return op(dev, &data);
}

// One application entry as a DCB_ATTR_APP nest.
int put_app_nest(struct sk_buff *skb, u8 idtype, u16 id, u8 up)
{
    // Shared by the single-entry reply and the CEE dump, which calls it once for each matching
    // entry of the list.
    struct nlattr *app_nest = nla_nest_start(skb, DCB_ATTR_APP);
    if (!app_nest)
        return -EMSGSIZE;
    if (nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, idtype) || nla_put_u16(skb, DCB_APP_ATTR_ID, id) ||
        nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, up)) {
        nla_nest_cancel(skb, app_nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, app_nest);
    return 0;
}

} // namespace

extern "C" {

// The application table, newest first; guarded by dcb_lock.
LIST_HEAD(dcb_app_list);
// Taken with plain spinlock guards around list walks and changes. Code under it must not sleep,
// which is why entries are allocated with GFP_ATOMIC.
DEFINE_SPINLOCK(dcb_lock);

// Atomic chain: subscribers are called in a context where they must not sleep.
ATOMIC_NOTIFIER_HEAD(dcbevent_notif_chain);

// Marks a priority group parameter that nobody supplied: getters start from it in case the driver
// leaves a value alone, and the setter passes it for parameters missing from the request.
constexpr u8 UNDEF = DCB_ATTR_VALUE_UNDEFINED;

// Types checked by nlmsg_parse before a handler runs, which is what allows handlers to call
// nla_get_u8 without a length check. The interface name must be NUL-terminated within the limit,
// since dcb_doit uses it directly as a C string. Entries left empty are not checked for type.
static const struct nla_policy dcbnl_rtnl_policy[DCB_ATTR_MAX + 1] = {
    [DCB_ATTR_UNDEFINED] = {},
    [DCB_ATTR_IFNAME] = { NLA_NUL_STRING, IFNAMSIZ - 1 },
    [DCB_ATTR_STATE] = { NLA_U8, 0 },
    [DCB_ATTR_PFC_STATE] = { NLA_U8, 0 },
    [DCB_ATTR_PFC_CFG] = { NLA_NESTED, 0 },
    [DCB_ATTR_NUM_TC] = {},
    [DCB_ATTR_PG_CFG] = { NLA_NESTED, 0 },
    [DCB_ATTR_SET_ALL] = { NLA_U8, 0 },
    [DCB_ATTR_PERM_HWADDR] = { NLA_FLAG, 0 },
    [DCB_ATTR_CAP] = { NLA_NESTED, 0 },
    [DCB_ATTR_NUMTCS] = {},
    [DCB_ATTR_BCN] = { NLA_NESTED, 0 },
    [DCB_ATTR_APP] = { NLA_NESTED, 0 },
    [DCB_ATTR_IEEE] = { NLA_NESTED, 0 },
    [DCB_ATTR_DCBX] = { NLA_U8, 0 },
    [DCB_ATTR_FEATCFG] = { NLA_NESTED, 0 },
    [DCB_ATTR_CEE] = {},
};

// Per-priority / per-class sets: a flag "all" beside u8 members.
constexpr struct nla_policy U8P = { NLA_U8, 0 };
constexpr struct nla_policy FLAGP = { NLA_FLAG, 0 };
constexpr struct nla_policy NESTP = { NLA_NESTED, 0 };
constexpr struct nla_policy U16P = { NLA_U16, 0 };
constexpr struct nla_policy U32P = { NLA_U32, 0 };

// The nested policies are positional: slot n describes attribute number n, so the order has to
// follow the attribute enum. Here slots 1 to 8 are the eight priorities and slot 9 is the "all"
// flag.
static const struct nla_policy dcbnl_pfc_up_nest[DCB_PFC_UP_ATTR_MAX + 1] = {
    {}, U8P, U8P, U8P, U8P, U8P, U8P, U8P, U8P, FLAGP,
};
// Slots 1 to 8 are traffic classes, each a nest of parameters, and slot 10 is a nest that stands
// for all of them. Slots 11 to 18 are bandwidth groups with a plain u8, and slot 20 is their "all"
// flag. Slots 9 and 19 are unused markers.
static const struct nla_policy dcbnl_pg_nest[DCB_PG_ATTR_MAX + 1] = {
    {}, NESTP, NESTP, NESTP, NESTP, NESTP, NESTP, NESTP, NESTP, {}, NESTP,
    U8P, U8P, U8P, U8P, U8P, U8P, U8P, U8P, {}, FLAGP,
};
static const struct nla_policy dcbnl_tc_param_nest[DCB_TC_ATTR_PARAM_MAX + 1] = {
    {}, U8P, U8P, U8P, U8P, FLAGP,
};
static const struct nla_policy dcbnl_app_nest[DCB_APP_ATTR_MAX + 1] = {
    {}, U8P, U16P, U8P,
};
static const struct nla_policy dcbnl_cap_nest[DCB_CAP_ATTR_MAX + 1] = {
    {}, FLAGP, U8P, U8P, U8P, U8P, U8P, U8P, U8P, U8P,
};
static const struct nla_policy dcbnl_numtcs_nest[DCB_NUMTCS_ATTR_MAX + 1] = {
    {}, FLAGP, U8P, U8P,
};
// The first eight values are u8 and the later ones u32, matching the two loops in the get and set
// handlers.
static const struct nla_policy dcbnl_bcn_nest[DCB_BCN_ATTR_MAX + 1] = {
    {}, U8P, U8P, U8P, U8P, U8P, U8P, U8P, U8P, FLAGP,
    U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P, U32P,
    FLAGP,
};
static const struct nla_policy dcbnl_featcfg_nest[DCB_FEATCFG_ATTR_MAX + 1] = {
    {}, FLAGP, U8P, U8P, U8P,
};
// For NLA_UNSPEC the length is a minimum, so a structure that is too short fails parsing.
// set_op_struct needs this, because it copies the full size. The peer slots 4 to 6 only appear in
// dumps and are left unchecked.
static const struct nla_policy dcbnl_ieee_policy[DCB_ATTR_IEEE_MAX + 1] = {
    {},
    { NLA_UNSPEC, sizeof(struct ieee_ets) },
    { NLA_UNSPEC, sizeof(struct ieee_pfc) },
    { NLA_NESTED, 0 },
    {},
    {},
    {},
    { NLA_UNSPEC, sizeof(struct ieee_maxrate) },
};

using dcb_handler = int (*)(struct net_device *, struct nlmsghdr *, u32, struct nlattr **,
                            struct sk_buff *);

// ---- simple gets and sets ----

static int dcbnl_getstate(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                   struct sk_buff *skb)
{
    // The handlers from here on share one signature, so that reply_funcs can call them alike.
    // Handlers that name no tb parameter need nothing from the request beyond the device.
    return put_op_u8(skb, DCB_ATTR_STATE, netdev, netdev->dcbnl_ops->getstate);
}

static int dcbnl_getpfcstate(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                      struct sk_buff *skb)
{
    return put_op_u8(skb, DCB_ATTR_PFC_STATE, netdev, netdev->dcbnl_ops->getpfcstate);
}

static int dcbnl_getdcbx(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                  struct sk_buff *skb)
{
    return put_op_u8(skb, DCB_ATTR_DCBX, netdev, netdev->dcbnl_ops->getdcbx);
}

static int dcbnl_setstate(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                   struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_STATE])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setstate)
        return -EOPNOTSUPP;
    u8 value = nla_get_u8(tb[DCB_ATTR_STATE]);
    // The byte in the reply is the driver's own result, so a refusal by the driver still arrives
    // as a normal reply; the requester has to look at the value.
    return nla_put_u8(skb, DCB_ATTR_STATE, netdev->dcbnl_ops->setstate(netdev, value));
}

static int dcbnl_setpfcstate(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                      struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_STATE])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setpfcstate)
        return -EOPNOTSUPP;
    // This operation returns nothing, so the reply carries a constant 0 meaning only that the
    // driver was called.
    netdev->dcbnl_ops->setpfcstate(netdev, nla_get_u8(tb[DCB_ATTR_PFC_STATE]));
    return nla_put_u8(skb, DCB_ATTR_PFC_STATE, 0);
}

static int dcbnl_setdcbx(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                  struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops->setdcbx)
        return -EOPNOTSUPP;
    if (!tb[DCB_ATTR_DCBX])
        return -EINVAL;
    u8 value = nla_get_u8(tb[DCB_ATTR_DCBX]);
    return nla_put_u8(skb, DCB_ATTR_DCBX, netdev->dcbnl_ops->setdcbx(netdev, value));
}

static int dcbnl_getperm_hwaddr(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                         struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops->getpermhwaddr)
        return -EOPNOTSUPP;
    // Zeroed because the full 32 bytes are sent whatever the address length; for a 6-byte address
    // the requester sees whatever the driver did not write as 0.
    u8 perm_addr[32] = {};
    netdev->dcbnl_ops->getpermhwaddr(netdev, perm_addr);
    return nla_put(skb, DCB_ATTR_PERM_HWADDR, sizeof(perm_addr), perm_addr);
}

// ---- nested gets ----

static int dcbnl_getpfccfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                    struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_CFG])
        return -EINVAL;
    if (!netdev->dcbnl_ops->getpfccfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG],
                                   dcbnl_pfc_up_nest); ret)
        return ret;
    // Attribute numbers start at DCB_PFC_UP_ATTR_0 while the driver counts priorities from 0,
    // hence the subtraction: the attribute for priority 3 asks the driver for index 3.
    return put_u8_nest(skb, DCB_ATTR_PFC_CFG, data, data[DCB_PFC_UP_ATTR_ALL], DCB_PFC_UP_ATTR_0,
                       DCB_PFC_UP_ATTR_7, [&](int i, u8 *value) {
        netdev->dcbnl_ops->getpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, value);
        return 0;
    });
}

static int dcbnl_getcap(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                 struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_CAP])
        return -EINVAL;
    if (!netdev->dcbnl_ops->getcap)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_CAP_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_CAP_ATTR_MAX, tb[DCB_ATTR_CAP], dcbnl_cap_nest); ret)
        return ret;
    return put_u8_nest(skb, DCB_ATTR_CAP, data, data[DCB_CAP_ATTR_ALL], DCB_CAP_ATTR_ALL + 1,
                       DCB_CAP_ATTR_MAX, [&](int i, u8 *value) {
        // A capability the driver does not know is left out, so asking for all of them yields just
        // the supported ones.
        return netdev->dcbnl_ops->getcap(netdev, i, value) ? LEAVE_OUT : 0;
    });
}

static int dcbnl_getnumtcs(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                    struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_NUMTCS])
        return -EINVAL;
    if (!netdev->dcbnl_ops->getnumtcs)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS],
                                   dcbnl_numtcs_nest); ret)
        return ret;
    return put_u8_nest(skb, DCB_ATTR_NUMTCS, data, data[DCB_NUMTCS_ATTR_ALL],
                       DCB_NUMTCS_ATTR_ALL + 1, DCB_NUMTCS_ATTR_MAX, [&](int i, u8 *value) {
        // Stricter than dcbnl_getcap: one value the driver cannot give cancels the nest and fails
        // the whole request with -EINVAL.
        return netdev->dcbnl_ops->getnumtcs(netdev, i, value) ? -EINVAL : 0;
    });
}

static int dcbnl_setnumtcs(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                    struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_NUMTCS])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setnumtcs)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS],
                                   dcbnl_numtcs_nest); ret)
        return ret;
    // Reported as 0 or 1, not as the driver's code. The loop stops at the first refusal, and
    // counts set before it stay in force.
    int failed = 0;
    for (int i = DCB_NUMTCS_ATTR_ALL + 1; i <= DCB_NUMTCS_ATTR_MAX; i++) {
        if (!data[i])
            continue;
        if (netdev->dcbnl_ops->setnumtcs(netdev, i, nla_get_u8(data[i]))) {
            failed = 1;
            break;
        }
    }
    return nla_put_u8(skb, DCB_ATTR_NUMTCS, (u8)failed);
}

static int dcbnl_getfeatcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                     struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops->getfeatcfg)
        return -EOPNOTSUPP;
    if (!tb[DCB_ATTR_FEATCFG])
        return -EINVAL;
    struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG],
                                   dcbnl_featcfg_nest); ret)
        return ret;
    // A driver failure is positive: the reply still goes out, without the nest.
    return put_u8_nest(skb, DCB_ATTR_FEATCFG, data, data[DCB_FEATCFG_ATTR_ALL],
                       DCB_FEATCFG_ATTR_ALL + 1, DCB_FEATCFG_ATTR_MAX, [&](int i, u8 *value) {
        // The driver's u8 result is widened to int, so it cannot be negative and cannot collide
        // with LEAVE_OUT.
        return (int)netdev->dcbnl_ops->getfeatcfg(netdev, i, value);
    });
}

static int dcbnl_setfeatcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                     struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops->setfeatcfg)
        return -ENOTSUPP;
    if (!tb[DCB_ATTR_FEATCFG])
        return -EINVAL;
    struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
    // A parse failure does not return here. It travels in the reply byte like a driver failure, so
    // the requester gets a reply and not a netlink error.
    int ret = nla_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG],
                               dcbnl_featcfg_nest);
    if (!ret) {
        for (int i = DCB_FEATCFG_ATTR_ALL + 1; i <= DCB_FEATCFG_ATTR_MAX; i++) {
            if (!data[i])
                continue;
            ret = netdev->dcbnl_ops->setfeatcfg(netdev, i, nla_get_u8(data[i]));
            if (ret)
                break;
        }
    }
    // Only the low byte is sent, so a negative code shows up as its remainder modulo 256: -22
    // arrives as 234.
    return nla_put_u8(skb, DCB_ATTR_FEATCFG, (u8)ret);
}

static int dcbnl_bcn_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                     struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_BCN])
        return -EINVAL;
    // Both operations are needed, because a single request can name values of both kinds.
    if (!netdev->dcbnl_ops->getbcnrp || !netdev->dcbnl_ops->getbcncfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest); ret)
        return ret;
    struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_BCN);
    if (!nest)
        return -EMSGSIZE;
    bool all = data[DCB_BCN_ATTR_ALL];
    // First group: eight per-priority u8 values, which the driver indexes from 0.
    for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
        if (!all && !data[i])
            continue;
        u8 value = 0;
        netdev->dcbnl_ops->getbcnrp(netdev, i - DCB_BCN_ATTR_RP_0, &value);
        if (nla_put_u8(skb, i, value)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    // Second group: u32 parameters. The attribute number itself is the driver's selector here, so
    // nothing is subtracted.
    for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
        if (!all && !data[i])
            continue;
        u32 value = 0;
        netdev->dcbnl_ops->getbcncfg(netdev, i, &value);
        if (nla_put_u32(skb, i, value)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Mirrors dcbnl_bcn_getcfg with the same two ranges and the same numbering. Only attributes
// present in the request are written, and the "all" flag has no effect. The driver operations
// report nothing back, so the reply is a constant 0.
static int dcbnl_bcn_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                     struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_BCN])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setbcncfg || !netdev->dcbnl_ops->setbcnrp)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest); ret)
        return ret;
    for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++)
        if (data[i])
            netdev->dcbnl_ops->setbcnrp(netdev, i - DCB_BCN_ATTR_RP_0, nla_get_u8(data[i]));
    for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++)
        if (data[i])
            netdev->dcbnl_ops->setbcncfg(netdev, i, nla_get_u32(data[i]));
    return nla_put_u8(skb, DCB_ATTR_BCN, 0);
}

// Sets just the priorities named in the request and leaves the others as they are. A request with
// an empty nest therefore changes nothing and still gets the reply 0.
static int dcbnl_setpfccfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                    struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_CFG])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setpfccfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG],
                                   dcbnl_pfc_up_nest); ret)
        return ret;
    // Takes the same path from attribute number to driver index as dcbnl_getpfccfg, starting at 0.
    for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++)
        if (data[i])
            netdev->dcbnl_ops->setpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, nla_get_u8(data[i]));
    return nla_put_u8(skb, DCB_ATTR_PFC_CFG, 0);
}

// ---- priority groups ----

static int __dcbnl_pg_getcfg(struct net_device *netdev, struct nlattr **tb, struct sk_buff *skb, bool rx)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    if (!tb[DCB_ATTR_PG_CFG])
        return -EINVAL;
    // All four operations must exist even though one direction uses only two of them; a driver
    // with just the transmit pair is refused here, while the CEE dump still shows that pair.
    if (!ops->getpgtccfgtx || !ops->getpgtccfgrx || !ops->getpgbwgcfgtx || !ops->getpgbwgcfgrx)
        return -EOPNOTSUPP;
    auto *tccfg = rx ? ops->getpgtccfgrx : ops->getpgtccfgtx;
    auto *bwgcfg = rx ? ops->getpgbwgcfgrx : ops->getpgbwgcfgtx;
    struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest); ret)
        return ret;
    struct nlattr *pg_nest = nla_nest_start(skb, DCB_ATTR_PG_CFG);
    if (!pg_nest)
        return -EMSGSIZE;

    bool tc_all = pg_tb[DCB_PG_ATTR_TC_ALL];
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
        if (!tc_all && !pg_tb[i])
            continue;
        // With "all", the single nest under TC_ALL says which parameters to report, and it is
        // parsed again for each of the eight classes. Otherwise each class brings its own
        // selection.
        struct nlattr *data = tc_all ? pg_tb[DCB_PG_ATTR_TC_ALL] : pg_tb[i];
        struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
        // Every failure after the nest was opened leaves through err_pg, so a malformed parameter
        // nest is reported as -EMSGSIZE as well.
        if (nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, data, dcbnl_tc_param_nest))
            goto err_pg;
        {
            struct nlattr *param_nest = nla_nest_start(skb, i);
            if (!param_nest)
                goto err_pg;
            u8 pgid = UNDEF, up_map = UNDEF, prio = UNDEF, tc_pct = UNDEF;
            // Fetches all four parameters at once; the tests below choose which of them are put.
            // Note the argument order, with prio before pgid.
            tccfg(netdev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &tc_pct, &up_map);
            bool pall = param_tb[DCB_TC_ATTR_PARAM_ALL];
            if ((pall || param_tb[DCB_TC_ATTR_PARAM_PGID]) &&
                nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid))
                goto err_param;
            if ((pall || param_tb[DCB_TC_ATTR_PARAM_UP_MAPPING]) &&
                nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map))
                goto err_param;
            if ((pall || param_tb[DCB_TC_ATTR_PARAM_STRICT_PRIO]) &&
                nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio))
                goto err_param;
            if ((pall || param_tb[DCB_TC_ATTR_PARAM_BW_PCT]) &&
                nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, tc_pct))
                goto err_param;
            nla_nest_end(skb, param_nest);
            // Steps over the error label, which sits inside the loop body so that it can still
            // reach param_nest.
            continue;
err_param:
            // Closes the inner nest before the outer one is cancelled at err_pg.
            nla_nest_cancel(skb, param_nest);
            goto err_pg;
        }
    }

    {
        // Bandwidth groups have an "all" flag of their own, independent of the one for traffic
        // classes, so a request can ask for all classes and only one group.
        bool bw_all = pg_tb[DCB_PG_ATTR_BW_ID_ALL];
        for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
            if (!bw_all && !pg_tb[i])
                continue;
            u8 tc_pct = UNDEF;
            bwgcfg(netdev, i - DCB_PG_ATTR_BW_ID_0, &tc_pct);
            if (nla_put_u8(skb, i, tc_pct))
                goto err_pg;
        }
    }
    nla_nest_end(skb, pg_nest);
    return 0;

err_pg:
    nla_nest_cancel(skb, pg_nest);
    return -EMSGSIZE;
}

static int dcbnl_pgtx_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                      struct sk_buff *skb)
{
    return __dcbnl_pg_getcfg(netdev, tb, skb, false);
}

static int dcbnl_pgrx_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                      struct sk_buff *skb)
{
    return __dcbnl_pg_getcfg(netdev, tb, skb, true);
}

// Applies the classes in order and then the bandwidth groups, writing to the driver as it goes. A
// malformed nest in a later class returns an error after the earlier classes were already set. The
// driver operations return nothing, so 0 is the only value the reply can carry.
static int __dcbnl_pg_setcfg(struct net_device *netdev, struct nlattr **tb, struct sk_buff *skb, bool rx)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    if (!tb[DCB_ATTR_PG_CFG])
        return -EINVAL;
    if (!ops->setpgtccfgtx || !ops->setpgtccfgrx || !ops->setpgbwgcfgtx || !ops->setpgbwgcfgrx)
        return -EOPNOTSUPP;
    auto *set_tccfg = rx ? ops->setpgtccfgrx : ops->setpgtccfgtx;
    auto *set_bwgcfg = rx ? ops->setpgbwgcfgrx : ops->setpgbwgcfgtx;
    struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest); ret)
        return ret;
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
        if (!pg_tb[i])
            continue;
        struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
        if (int ret = nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, pg_tb[i],
                                       dcbnl_tc_param_nest); ret)
            return ret;
        // A parameter missing from the request reaches the driver as UNDEF, so the driver can tell
        // "not given" from a real 0. All four values are always passed in one call.
        auto val = [&](int a) { return param_tb[a] ? nla_get_u8(param_tb[a]) : UNDEF; };
        u8 pgid = val(DCB_TC_ATTR_PARAM_PGID), up_map = val(DCB_TC_ATTR_PARAM_UP_MAPPING);
        u8 prio = val(DCB_TC_ATTR_PARAM_STRICT_PRIO), tc_pct = val(DCB_TC_ATTR_PARAM_BW_PCT);
        set_tccfg(netdev, i - DCB_PG_ATTR_TC_0, prio, pgid, tc_pct, up_map);
    }
    for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
        if (!pg_tb[i])
            continue;
        u8 tc_pct = nla_get_u8(pg_tb[i]);
        set_bwgcfg(netdev, i - DCB_PG_ATTR_BW_ID_0, tc_pct);
    }
    return nla_put_u8(skb, DCB_ATTR_PG_CFG, 0);
}

static int dcbnl_pgtx_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                      struct sk_buff *skb)
{
    return __dcbnl_pg_setcfg(netdev, tb, skb, false);
}

static int dcbnl_pgrx_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                      struct sk_buff *skb)
{
    return __dcbnl_pg_setcfg(netdev, tb, skb, true);
}

static int dcbnl_setall(struct net_device *netdev, struct nlmsghdr *nlh, u32 seq, struct nlattr **tb,
                 struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_SET_ALL])
        return -EINVAL;
    if (!netdev->dcbnl_ops->setall)
        return -EOPNOTSUPP;
    // The driver's result goes to the requester as a byte; the announcement below follows whatever
    // that byte says.
    int ret = nla_put_u8(skb, DCB_ATTR_SET_ALL, netdev->dcbnl_ops->setall(netdev));
    // Multicasts a complete CEE dump with the request's sequence number, so that a listener can
    // match the event to the command. Its own failure does not alter the reply.
    dcbnl_cee_notify(netdev, RTM_SETDCB, DCB_CMD_SET_ALL, seq, 0);
    return ret;
}

// ---- application entries ----

// The request's APP set: a known IDTYPE and an ID, and a PRIORITY when
// with_prio; -EINVAL without them.
static int dcbnl_parse_app(struct nlattr **tb, bool with_prio, u8 *idtype, u16 *id, u8 *up)
{
    if (!tb[DCB_ATTR_APP])
        return -EINVAL;
    struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
    if (int ret = nla_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest); ret)
        return ret;
    // Presence is checked before any read, because the nla_get calls below would otherwise
    // dereference a null attribute.
    if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID] ||
        (with_prio && !app_tb[DCB_APP_ATTR_PRIORITY]))
        return -EINVAL;
    *idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
    if (*idtype != DCB_APP_IDTYPE_ETHTYPE && *idtype != DCB_APP_IDTYPE_PORTNUM)
        return -EINVAL;
    *id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
    // The output up is written only with with_prio; a caller that passes false must set it by
    // itself before use, as dcbnl_getapp does.
    if (with_prio)
        *up = nla_get_u8(app_tb[DCB_APP_ATTR_PRIORITY]);
    return 0;
}

static int dcbnl_getapp(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **tb,
                 struct sk_buff *skb)
{
    u8 idtype, up;
    u16 id;
    if (int ret = dcbnl_parse_app(tb, false, &idtype, &id, &up); ret)
        return ret;
    // A driver with its own getapp is the authority; the shared list is consulted only without
    // one. The get and set handlers test their operations separately, so a driver should provide
    // both or neither for a value to be read back from where it was stored.
    if (netdev->dcbnl_ops->getapp) {
        up = netdev->dcbnl_ops->getapp(netdev, idtype, id);
    } else {
        // Field order is selector, priority, protocol. The 0 priority is a filler, since
        // dcb_getapp looks up by selector and protocol alone.
        struct dcb_app app = { idtype, 0, id };
        up = dcb_getapp(netdev, &app);
    }
    return put_app_nest(skb, idtype, id, up);
}

static int dcbnl_setapp(struct net_device *netdev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
                 struct sk_buff *skb)
{
    u8 idtype, up;
    u16 id;
    if (int ret = dcbnl_parse_app(tb, true, &idtype, &id, &up); ret)
        return ret;
    int ret;
    if (netdev->dcbnl_ops->setapp) {
        ret = netdev->dcbnl_ops->setapp(netdev, idtype, id, up);
    } else {
        struct dcb_app app = { idtype, up, id };
        ret = dcb_setapp(netdev, &app);
    }
    // The outcome of the change moves into the reply byte, and from here on ret only says whether
    // that byte fitted into the message.
    ret = nla_put_u8(skb, DCB_ATTR_APP, (u8)ret);
    // Sent after the change, so the dump that listeners receive reflects the current state, even
    // when the change was refused.
    dcbnl_cee_notify(netdev, RTM_SETDCB, DCB_CMD_SAPP, seq, 0);
    return ret;
}

// Adds or deletes every entry of an IEEE application table, through the
// driver when it keeps its own; the first failure ends the walk. Entries
// shorter than a struct dcb_app are skipped.
static int dcbnl_ieee_app_walk(struct net_device *netdev, struct nlattr *table, bool del)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    struct nlattr *attr;
    int rem;
    nla_for_each_nested(attr, table, rem) {
        // Foreign or short entries are passed over without an error. Longer ones are accepted, and
        // the bytes past the structure are ignored.
        if (nla_type(attr) != DCB_ATTR_IEEE_APP || nla_len(attr) < (int)sizeof(struct dcb_app))
            continue;
        struct dcb_app app;
        memcpy(&app, nla_data(attr), sizeof(app));
        int err;
        // The driver operation replaces the shared list entirely: with one present,
        // dcb_ieee_setapp or dcb_ieee_delapp runs only if the driver calls it.
        if (del)
            err = ops->ieee_delapp ? ops->ieee_delapp(netdev, &app) : dcb_ieee_delapp(netdev, &app);
        else
            err = ops->ieee_setapp ? ops->ieee_setapp(netdev, &app) : dcb_ieee_setapp(netdev, &app);
        if (err)
            return err;
    }
    return 0;
}

// The IEEE set of a request: with del, the APP_TABLE entries leave;
// else ETS, maxrate, PFC and the APP_TABLE entries go to the driver, the
// first failure ending the walk. The result is put and announced.
static int dcbnl_ieee_change(struct net_device *netdev, u32 seq, struct nlattr **tb,
                             struct sk_buff *skb, bool del)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    if (!ops)
        return -EOPNOTSUPP;
    if (!tb[DCB_ATTR_IEEE])
        return -EINVAL;
    struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
    int err = nla_parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
    if (err)
        return err;

    // Each step runs only if the earlier ones succeeded, and nothing is rolled back: if PFC is
    // refused, ETS and maxrate stay set and no application entry is added. A delete skips this
    // block, so ETS, maxrate and PFC in a delete request are ignored.
    if (!del) {
        err = set_op_struct(ieee[DCB_ATTR_IEEE_ETS], netdev, ops->ieee_setets);
        if (!err)
            err = set_op_struct(ieee[DCB_ATTR_IEEE_MAXRATE], netdev, ops->ieee_setmaxrate);
        if (!err)
            err = set_op_struct(ieee[DCB_ATTR_IEEE_PFC], netdev, ops->ieee_setpfc);
    }
    if (!err && ieee[DCB_ATTR_IEEE_APP_TABLE])
        err = dcbnl_ieee_app_walk(netdev, ieee[DCB_ATTR_IEEE_APP_TABLE], del);
    // The result is narrowed to a byte, so -17 for an existing entry reads as 239. err is then
    // reused for the put itself, which makes the handler succeed even when the driver refused the
    // change.
    err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
    dcbnl_ieee_notify(netdev, RTM_SETDCB, del ? DCB_CMD_IEEE_DEL : DCB_CMD_IEEE_SET, seq, 0);
    return err;
}

static int dcbnl_ieee_set(struct net_device *netdev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
                   struct sk_buff *skb)
{
    return dcbnl_ieee_change(netdev, seq, tb, skb, false);
}

static int dcbnl_ieee_del(struct net_device *netdev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
                   struct sk_buff *skb)
{
    return dcbnl_ieee_change(netdev, seq, tb, skb, true);
}

// ---- dumps ----

// The peer's application table as nest app_nested_type; nothing when the
// driver cannot say.
static int dcbnl_build_peer_app(struct net_device *netdev, struct sk_buff *skb, int app_nested_type,
                         int app_info_type, int app_entry_type)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    struct dcb_peer_app_info info;
    u16 app_count;
    // A driver that cannot describe its peer produces no nest at all, and the dump carries on
    // without it.
    if (ops->peer_getappinfo(netdev, &info, &app_count))
        return 0;
    struct dcb_app *table = nullptr;
    // With a count of 0 no table is allocated, and the nest goes out without entries; the kfree at
    // the end accepts the null pointer.
    if (app_count) {
        table = (struct dcb_app *)kmalloc_array(app_count, sizeof(struct dcb_app), GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        if (ops->peer_getapptable(netdev, table)) {
            kfree(table);
            return 0;
        }
    }
    int err = -EMSGSIZE;
    // An error after this point leaves the nest open. That is acceptable because the callers pass
    // the error on and the whole message is then discarded.
    struct nlattr *app = nla_nest_start(skb, app_nested_type);
    if (!app)
        goto out;
    // The IEEE dump passes 0 as the info type, as it has no attribute for the info structure; the
    // CEE dump sends it ahead of the entries.
    if (app_info_type && nla_put(skb, app_info_type, sizeof(info), &info))
        goto out;
    for (int i = 0; i < app_count; i++)
        if (nla_put(skb, app_entry_type, sizeof(struct dcb_app), &table[i]))
            goto out;
    nla_nest_end(skb, app);
    err = 0;
out:
    kfree(table);
    return err;
}

// Builds the complete IEEE state inside one nest, with the interface name before it and the DCBX
// mode after it. Both the get command and the multicast event use it. On failure it returns with
// nests left open, so the caller must free the message and not send it.
static int dcbnl_ieee_fill(struct sk_buff *skb, struct net_device *netdev)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    if (nla_put_string(skb, DCB_ATTR_IFNAME, netdev->name))
        return -EMSGSIZE;
    struct nlattr *ieee = nla_nest_start(skb, DCB_ATTR_IEEE);
    if (!ieee)
        return -EMSGSIZE;

    // Operations the driver lacks, or that fail, are left out; an error here means that the
    // message is full.
    if (put_op_struct(skb, DCB_ATTR_IEEE_ETS, netdev, ops->ieee_getets) ||
        put_op_struct(skb, DCB_ATTR_IEEE_MAXRATE, netdev, ops->ieee_getmaxrate) ||
        put_op_struct(skb, DCB_ATTR_IEEE_PFC, netdev, ops->ieee_getpfc))
        return -EMSGSIZE;

    struct nlattr *app = nla_nest_start(skb, DCB_ATTR_IEEE_APP_TABLE);
    if (!app)
        return -EMSGSIZE;
    int dcbx = -EOPNOTSUPP;
    {
        // The list must not change while its entries are copied. Returning from inside the block
        // drops the lock through the guard.
        spin_guard g(&dcb_lock);
        struct dcb_app_type *itr;
        list_for_each_entry(itr, &dcb_app_list, list) {
            // One list serves all devices, so entries are picked out by interface index.
            if (itr->ifindex == netdev->ifindex &&
                nla_put(skb, DCB_ATTR_IEEE_APP, sizeof(itr->app), &itr->app))
                return -EMSGSIZE;
        }
        // Called with dcb_lock held: the driver's getdcbx must not sleep, nor call back into
        // functions such as dcb_getapp that take the same lock.
        if (ops->getdcbx)
            dcbx = ops->getdcbx(netdev);
    }
    nla_nest_end(skb, app);

    if (put_op_struct(skb, DCB_ATTR_IEEE_PEER_ETS, netdev, ops->ieee_peer_getets) ||
        put_op_struct(skb, DCB_ATTR_IEEE_PEER_PFC, netdev, ops->ieee_peer_getpfc))
        return -EMSGSIZE;
    if (ops->peer_getappinfo && ops->peer_getapptable) {
        if (int err = dcbnl_build_peer_app(netdev, skb, DCB_ATTR_IEEE_PEER_APP, 0,
                                           DCB_ATTR_IEEE_APP); err)
            return err;
    }
    nla_nest_end(skb, ieee);
    // dcbx stays negative without a getdcbx operation, and the attribute is then omitted. It is
    // put after the nest has ended, so it is a top-level attribute.
    if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, (u8)dcbx))
        return -EMSGSIZE;
    return 0;
}

// Dumps all eight classes with all four parameters and then the eight bandwidth groups, without
// the selection that __dcbnl_pg_getcfg offers. It does not check that the operations exist, so the
// caller has to.
static int dcbnl_cee_pg_fill(struct sk_buff *skb, struct net_device *dev, bool rx)
{
    const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
    auto *tccfg = rx ? ops->getpgtccfgrx : ops->getpgtccfgtx;
    auto *bwgcfg = rx ? ops->getpgbwgcfgrx : ops->getpgbwgcfgtx;
    struct nlattr *pg = nla_nest_start(skb, rx ? DCB_ATTR_CEE_RX_PG : DCB_ATTR_CEE_TX_PG);
    if (!pg)
        return -EMSGSIZE;
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
        struct nlattr *tc_nest = nla_nest_start(skb, i);
        if (!tc_nest)
            return -EMSGSIZE;
        // Starts from UNDEF so that a parameter the driver does not report is recognizable in the
        // dump.
        u8 pgid = UNDEF, prio = UNDEF, tc_pct = UNDEF, up_map = UNDEF;
        tccfg(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &tc_pct, &up_map);
        if (nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid) ||
            nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map) ||
            nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio) ||
            nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, tc_pct))
            return -EMSGSIZE;
        nla_nest_end(skb, tc_nest);
    }
    for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
        u8 tc_pct = UNDEF;
        bwgcfg(dev, i - DCB_PG_ATTR_BW_ID_0, &tc_pct);
        if (nla_put_u8(skb, i, tc_pct))
            return -EMSGSIZE;
    }
    nla_nest_end(skb, pg);
    return 0;
}

// CEE counterpart of dcbnl_ieee_fill, with the same contract: a failure leaves a message that has
// to be discarded. Sections whose driver operations are missing are skipped, but the application
// table nest is always there, even when empty.
static int dcbnl_cee_fill(struct sk_buff *skb, struct net_device *netdev)
{
    const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
    if (nla_put_string(skb, DCB_ATTR_IFNAME, netdev->name))
        return -EMSGSIZE;
    struct nlattr *cee = nla_nest_start(skb, DCB_ATTR_CEE);
    if (!cee)
        return -EMSGSIZE;

    // Each direction needs only its own pair of operations, so a driver that implements transmit
    // alone still has that half dumped.
    if (ops->getpgtccfgtx && ops->getpgbwgcfgtx && dcbnl_cee_pg_fill(skb, netdev, false))
        return -EMSGSIZE;
    if (ops->getpgtccfgrx && ops->getpgbwgcfgrx && dcbnl_cee_pg_fill(skb, netdev, true))
        return -EMSGSIZE;

    // The null array goes with all set to true, so no selection is consulted and the eight
    // priorities are all reported.
    if (ops->getpfccfg && put_u8_nest(skb, DCB_ATTR_CEE_PFC, nullptr, true, DCB_PFC_UP_ATTR_0,
                                      DCB_PFC_UP_ATTR_7, [&](int i, u8 *value) {
        ops->getpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, value);
        return 0;
    }))
        return -EMSGSIZE;

    int dcbx = -EOPNOTSUPP;
    {
        // The lock covers the nest start as well, and the driver's getdcbx runs under it just as
        // in the IEEE dump, with the same ban on sleeping.
        spin_guard g(&dcb_lock);
        struct nlattr *app = nla_nest_start(skb, DCB_ATTR_CEE_APP_TABLE);
        if (!app)
            return -EMSGSIZE;
        struct dcb_app_type *itr;
        list_for_each_entry(itr, &dcb_app_list, list) {
            if (itr->ifindex != netdev->ifindex)
                continue;
            if (put_app_nest(skb, itr->app.selector, itr->app.protocol, itr->app.priority))
                return -EMSGSIZE;
        }
        nla_nest_end(skb, app);
        if (ops->getdcbx)
            dcbx = ops->getdcbx(netdev);
    }

    if (ops->getfeatcfg && put_u8_nest(skb, DCB_ATTR_CEE_FEAT, nullptr, true,
                                       DCB_FEATCFG_ATTR_ALL + 1, DCB_FEATCFG_ATTR_MAX,
                                       [&](int i, u8 *value) {
        // A feature the driver cannot report is skipped here, whereas dcbnl_getfeatcfg gives up on
        // the first one; a dump should not fail because of a single gap.
        return ops->getfeatcfg(netdev, i, value) ? LEAVE_OUT : 0;
    }))
        return -EMSGSIZE;

    if (put_op_struct(skb, DCB_ATTR_CEE_PEER_PG, netdev, ops->cee_peer_getpg) ||
        put_op_struct(skb, DCB_ATTR_CEE_PEER_PFC, netdev, ops->cee_peer_getpfc))
        return -EMSGSIZE;
    if (ops->peer_getappinfo && ops->peer_getapptable) {
        if (int err = dcbnl_build_peer_app(netdev, skb, DCB_ATTR_CEE_PEER_APP_TABLE,
                                           DCB_ATTR_CEE_PEER_APP_INFO, DCB_ATTR_CEE_PEER_APP); err)
            return err;
    }
    nla_nest_end(skb, cee);
    if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, (u8)dcbx))
        return -EMSGSIZE;
    return 0;
}

static int dcbnl_ieee_get(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                   struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops)
        return -EOPNOTSUPP;
    return dcbnl_ieee_fill(skb, netdev);
}

static int dcbnl_cee_get(struct net_device *netdev, struct nlmsghdr *, u32, struct nlattr **,
                  struct sk_buff *skb)
{
    if (!netdev->dcbnl_ops)
        return -EOPNOTSUPP;
    return dcbnl_cee_fill(skb, netdev);
}

// A message with its struct dcbmsg; the header or null.
static struct sk_buff *dcbnl_newmsg(int type, u8 cmd, u32 port, u32 seq, u32 flags,
                             struct nlmsghdr **nlhp)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!skb)
        return nullptr;
    // Reserves the netlink header and the dcbmsg behind it; attributes are appended after these.
    struct nlmsghdr *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct dcbmsg), (int)flags);
    // A fresh buffer of the default size has room for this small header, so a failure would mean a
    // broken size calculation.
    BUG_ON(!nlh);
    auto *dcb = (struct dcbmsg *)nlmsg_data(nlh);
    // All fields are written by hand, padding included, because the buffer is not cleared and goes
    // to user space.
    dcb->dcb_family = 0;
    dcb->cmd = cmd;
    dcb->dcb_pad = 0;
    if (nlhp)
        *nlhp = nlh;
    return skb;
}

// Builds a full dump and multicasts it to RTNLGRP_DCB. The allocations use GFP_KERNEL, so it must
// be called from a context that may sleep and not under dcb_lock, which the fill functions take
// themselves.
static int dcbnl_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid, int dcbx_ver)
{
    if (!dev->dcbnl_ops)
        return -EOPNOTSUPP;
    struct net *net = dev_net(dev);
    struct nlmsghdr *nlh;
    struct sk_buff *skb = dcbnl_newmsg(event, (u8)cmd, portid, seq, 0, &nlh);
    if (!skb)
        return -ENOBUFS;
    // Any value other than the IEEE one selects the CEE layout.
    int err = dcbx_ver == DCB_CAP_DCBX_VER_IEEE ? dcbnl_ieee_fill(skb, dev)
                                                : dcbnl_cee_fill(skb, dev);
    if (err < 0) {
        nlmsg_free(skb);
        // Listeners cannot see that an event was lost, so the error is set on their sockets, which
        // tells them to read the state again.
        rtnl_set_sk_err(net, RTNLGRP_DCB, err);
    } else {
        nlmsg_end(skb, nlh);
        // Ownership of the message passes to rtnl_notify; it must not be touched or freed
        // afterwards.
        rtnl_notify(skb, net, 0, RTNLGRP_DCB, nullptr, GFP_KERNEL);
    }
    return err;
}

// One row per command, indexed by the command number from the request.
struct reply_func {
    // Besides heading the reply, this type decides about permission: dcb_doit demands
    // CAP_NET_ADMIN for rows marked RTM_SETDCB. A new command that changes state must carry that
    // type.
    int type;               // reply message type
    dcb_handler cb;
};

extern const struct reply_func reply_funcs[DCB_CMD_MAX + 1];
// Commands without a row are zero-filled, so their callback is null and dcb_doit answers
// -EOPNOTSUPP.
const struct reply_func reply_funcs[DCB_CMD_MAX + 1] = {
    [DCB_CMD_UNDEFINED] = { 0, nullptr },
    [DCB_CMD_GSTATE] = { RTM_GETDCB, dcbnl_getstate },
    [DCB_CMD_SSTATE] = { RTM_SETDCB, dcbnl_setstate },
    [DCB_CMD_PGTX_GCFG] = { RTM_GETDCB, dcbnl_pgtx_getcfg },
    [DCB_CMD_PGTX_SCFG] = { RTM_SETDCB, dcbnl_pgtx_setcfg },
    [DCB_CMD_PGRX_GCFG] = { RTM_GETDCB, dcbnl_pgrx_getcfg },
    [DCB_CMD_PGRX_SCFG] = { RTM_SETDCB, dcbnl_pgrx_setcfg },
    [DCB_CMD_PFC_GCFG] = { RTM_GETDCB, dcbnl_getpfccfg },
    [DCB_CMD_PFC_SCFG] = { RTM_SETDCB, dcbnl_setpfccfg },
    [DCB_CMD_SET_ALL] = { RTM_SETDCB, dcbnl_setall },
    [DCB_CMD_GPERM_HWADDR] = { RTM_GETDCB, dcbnl_getperm_hwaddr },
    [DCB_CMD_GCAP] = { RTM_GETDCB, dcbnl_getcap },
    [DCB_CMD_GNUMTCS] = { RTM_GETDCB, dcbnl_getnumtcs },
    [DCB_CMD_SNUMTCS] = { RTM_SETDCB, dcbnl_setnumtcs },
    [DCB_CMD_PFC_GSTATE] = { RTM_GETDCB, dcbnl_getpfcstate },
    [DCB_CMD_PFC_SSTATE] = { RTM_SETDCB, dcbnl_setpfcstate },
    [DCB_CMD_BCN_GCFG] = { RTM_GETDCB, dcbnl_bcn_getcfg },
    [DCB_CMD_BCN_SCFG] = { RTM_SETDCB, dcbnl_bcn_setcfg },
    [DCB_CMD_GAPP] = { RTM_GETDCB, dcbnl_getapp },
    [DCB_CMD_SAPP] = { RTM_SETDCB, dcbnl_setapp },
    [DCB_CMD_IEEE_SET] = { RTM_SETDCB, dcbnl_ieee_set },
    [DCB_CMD_IEEE_GET] = { RTM_GETDCB, dcbnl_ieee_get },
    [DCB_CMD_GDCBX] = { RTM_GETDCB, dcbnl_getdcbx },
    [DCB_CMD_SDCBX] = { RTM_SETDCB, dcbnl_setdcbx },
    [DCB_CMD_GFEATCFG] = { RTM_GETDCB, dcbnl_getfeatcfg },
    [DCB_CMD_SFEATCFG] = { RTM_SETDCB, dcbnl_setfeatcfg },
    [DCB_CMD_CEE_GET] = { RTM_GETDCB, dcbnl_cee_get },
    [DCB_CMD_IEEE_DEL] = { RTM_SETDCB, dcbnl_ieee_del },
};

// The newest entry of ifindex with the app's selector and protocol (and
// priority, when prio_too); under dcb_lock.
static struct dcb_app_type *dcb_app_lookup(const struct dcb_app *app, int ifindex, bool prio_too)
{
    struct dcb_app_type *itr;
    // New entries are added at the head, so the first hit is the newest. This matters when
    // priorities are not compared, because dcb_ieee_setapp can store several priorities for one
    // protocol.
    list_for_each_entry(itr, &dcb_app_list, list) {
        if (itr->app.selector == app->selector && itr->app.protocol == app->protocol &&
            itr->ifindex == ifindex && (!prio_too || itr->app.priority == app->priority))
            return itr;
    }
    return nullptr;
}

static void dcb_app_event_init(struct dcb_app_type *event, struct net_device *dev,
                        const struct dcb_app *new_app)
{
    // Clears the whole structure, including the list links and dcbx, as the event is a copy on the
    // caller's stack and not a member of the list.
    memset(event, 0, sizeof(*event));
    event->ifindex = dev->ifindex;
    event->app = *new_app;
    // Runs before the callers take dcb_lock, so the driver is asked for its mode outside the lock
    // here.
    if (dev->dcbnl_ops && dev->dcbnl_ops->getdcbx)
        event->dcbx = dev->dcbnl_ops->getdcbx(dev);
}

static int dcb_app_add(const struct dcb_app *app, int ifindex)
{
    // The callers hold the dcb_lock spinlock, so this allocation must not sleep and may fail under
    // memory pressure.
    auto *entry = (struct dcb_app_type *)kmalloc(sizeof(struct dcb_app_type), GFP_ATOMIC);
    if (!entry)
        return -ENOMEM;
    entry->app = *app;
    entry->ifindex = ifindex;
    entry->dcbx = 0;
    // Adds without looking for duplicates; the caller must have done the lookup under the same
    // hold of the lock, or two equal entries could appear.
    list_add(&entry->list, &dcb_app_list);
    return 0;
}

// Common entry point for both message types. The checks run from cheap to specific: permission,
// length, attributes, command, device. Only then is a reply allocated, so an early error returns
// without anything to clean up.
static int dcb_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    auto *dcb = (struct dcbmsg *)nlmsg_data(nlh);
    u32 portid = NETLINK_CB(skb).portid;

    // The reply type names the command's nature, whatever the message type;
    // a message too short to hold a command has none to read.
    bool has_cmd = nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(struct dcbmsg));
    // The range test on the command comes before the table access and keeps the index within
    // reply_funcs. A get message that carries a set command needs the capability too, because its
    // row says RTM_SETDCB.
    if ((nlh->nlmsg_type == RTM_SETDCB ||
         (has_cmd && dcb->cmd <= DCB_CMD_MAX && reply_funcs[dcb->cmd].type == RTM_SETDCB)) &&
        !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    if (!has_cmd)
        return -EINVAL;
    struct nlattr *tb[DCB_ATTR_MAX + 1];
    // On success every slot of tb is either a checked attribute or null, which is why handlers
    // test for null before they read.
    if (int ret = nlmsg_parse(nlh, sizeof(*dcb), tb, DCB_ATTR_MAX, dcbnl_rtnl_policy); ret < 0)
        return ret;
    if (dcb->cmd > DCB_CMD_MAX)
        return -EINVAL;
    const struct reply_func *fn = &reply_funcs[dcb->cmd];
    if (!fn->cb)
        return -EOPNOTSUPP;
    if (!tb[DCB_ATTR_IFNAME])
        return -EINVAL;
    // The lookup takes no reference on the device; the pointer is good only while the RTNL lock,
    // held around this handler, keeps the device from going away.
    struct net_device *netdev = __dev_get_by_name(net, (const char *)nla_data(tb[DCB_ATTR_IFNAME]));
    if (!netdev)
        return -ENODEV;
    // Checked once for all commands, so handlers may dereference dcbnl_ops directly.
    if (!netdev->dcbnl_ops)
        return -EOPNOTSUPP;

    struct nlmsghdr *reply_nlh = nullptr;
    struct sk_buff *reply_skb = dcbnl_newmsg(fn->type, dcb->cmd, portid, nlh->nlmsg_seq,
                                             nlh->nlmsg_flags, &reply_nlh);
    if (!reply_skb)
        return -ENOBUFS;
    int ret = fn->cb(netdev, nlh, nlh->nlmsg_seq, tb, reply_skb);
    // Only negative results discard the reply, and netlink then reports the error. Zero or a
    // positive driver code sends what has been built.
    if (ret < 0) {
        nlmsg_free(reply_skb);
        return ret;
    }
    nlmsg_end(reply_skb, reply_nlh);
    // Consumes the reply whether or not delivery succeeds, so nothing is freed here.
    return rtnl_unicast(reply_skb, net, portid);
}

} // extern "C"

extern "C" {

// The callback gets a pointer to a struct dcb_app_type that lives on the stack of the function
// making the change, so a subscriber has to copy what it wants to keep.
int register_dcbevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_dcbevent_notifier);

int unregister_dcbevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_dcbevent_notifier);

// Called after dcb_lock has been released, which lets a subscriber query the table with dcb_getapp
// without deadlocking.
int call_dcbevent_notifiers(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&dcbevent_notif_chain, val, v);
}

// Also exported for drivers that change their state on their own; such a caller chooses the
// message type, command, sequence number and port that listeners see.
int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
    return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_IEEE);
}
EXPORT_SYMBOL(dcbnl_ieee_notify);

int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
    return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_CEE);
}
EXPORT_SYMBOL(dcbnl_cee_notify);

// Returns the priority of the newest matching entry for this device. The result 0 is ambiguous: it
// means no entry, or an entry that dcb_ieee_setapp stored with priority 0.
u8 dcb_getapp(struct net_device *dev, struct dcb_app *app)
{
    spin_guard g(&dcb_lock);
    struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, false);
    return itr ? itr->app.priority : 0;
}
EXPORT_SYMBOL(dcb_getapp);

// Keeps the CEE rule that priority 0 means "no entry". With protocol P unknown, setting 3 adds it,
// setting 5 then changes it in place, and setting 0 removes it. Setting 0 when nothing is stored
// changes nothing but still returns 0 and raises the event.
int dcb_setapp(struct net_device *dev, struct dcb_app *new_app)
{
    struct dcb_app_type event;
    dcb_app_event_init(&event, dev, new_app);
    {
        spin_guard g(&dcb_lock);
        // Lookup and change happen under one hold of the lock, so two callers cannot both miss the
        // entry and add it twice.
        struct dcb_app_type *itr = dcb_app_lookup(new_app, dev->ifindex, false);
        if (itr) {
            if (new_app->priority) {
                // Overwrites the entry where it stands, so its position in the list does not
                // change.
                itr->app.priority = new_app->priority;
            } else {
                list_del(&itr->list);
                kfree(itr);
            }
        } else if (new_app->priority) {
            if (int err = dcb_app_add(new_app, dev->ifindex); err)
                return err;
        }
    }
    call_dcbevent_notifiers(DCB_APP_EVENT, &event);
    return 0;
}
EXPORT_SYMBOL(dcb_setapp);

// Gives the priority as a bit: a stored priority of 3 yields 1 << 3, which is 0x08. No entry, or a
// stored priority of 8 or more, yields 0, so unlike dcb_getapp a stored priority 0 can be told
// apart, as it yields 0x01.
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app)
{
    spin_guard g(&dcb_lock);
    struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, false);
    // A request can store any priority: only the eight user priorities
    // have a bit.
    return itr && itr->app.priority < 8 ? (u8)(1u << itr->app.priority) : 0;
}
EXPORT_SYMBOL(dcb_ieee_getapp_mask);

// Priority is part of the key here: one protocol may hold entries for priorities 3 and 5 side by
// side, and only an exact repeat is refused with -EEXIST. Nothing is ever overwritten, so changing
// a priority takes a delete of the old entry and a set of the new one.
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *new_app)
{
    struct dcb_app_type event;
    dcb_app_event_init(&event, dev, new_app);
    int err;
    {
        spin_guard g(&dcb_lock);
        if (dcb_app_lookup(new_app, dev->ifindex, true))
            err = -EEXIST;
        else
            err = dcb_app_add(new_app, dev->ifindex);
    }
    // Subscribers hear only about entries that were really added.
    if (!err)
        call_dcbevent_notifiers(DCB_APP_EVENT, &event);
    return err;
}
EXPORT_SYMBOL(dcb_ieee_setapp);

// Removes the one entry whose selector, protocol and priority all match. A different priority for
// the same protocol does not count and gives -ENOENT without an event.
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *del)
{
    struct dcb_app_type event;
    dcb_app_event_init(&event, dev, del);
    {
        spin_guard g(&dcb_lock);
        // The priority must match too, so a caller that knows only the protocol has to find the
        // stored priority first.
        struct dcb_app_type *itr = dcb_app_lookup(del, dev->ifindex, true);
        if (!itr)
            return -ENOENT;
        list_del(&itr->list);
        kfree(itr);
    }
    // The event carries the removed entry's values, copied before the removal. It has the same
    // code as an addition, so a subscriber has to query the table to tell the two apart.
    call_dcbevent_notifiers(DCB_APP_EVENT, &event);
    return 0;
}
EXPORT_SYMBOL(dcb_ieee_delapp);

} // extern "C"

extern "C" {
static int __init dcbnl_init(void)
{
    INIT_LIST_HEAD(&dcb_app_list);
    // Both message types share dcb_doit, since the command inside the message, and not the type,
    // selects the handler. No dump callback is registered: one request gets one reply for one
    // named device.
    rtnl_register(PF_UNSPEC, RTM_GETDCB, dcb_doit, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETDCB, dcb_doit, nullptr, nullptr);
    return 0;
}
}
device_initcall(dcbnl_init);

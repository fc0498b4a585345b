// Data-centre bridging requests over a kernel routing-netlink socket
// against a device with operations of the suite's own: refusals (rights,
// short message, bad command, missing or oversized attributes, a device
// without operations) before any driver call, capability and priority-group
// replies holding only what was asked, IEEE set stopping at the first
// failure and still notifying RTNLGRP_DCB, and the application table's
// CEE and IEEE rules with their change events.
#include <tovra/ktest.h>
#include <tovra/dcbnl.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/notifier.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include "../core/net_ktest.h"

namespace {

struct fake_dcb {
    int calls;                  // every driver call
    u32 caps_ok_mask;           // getcap answers 0 for these cap ids
    int ets_answer;
    int maxrate_calls, pfc_calls;
    u8 state;
};
fake_dcb D;

u8 d_getstate(struct net_device *) { D.calls++; return D.state; }
u8 d_setstate(struct net_device *, u8 s) { D.calls++; D.state = s; return 0; }
u8 d_getcap(struct net_device *, int capid, u8 *cap)
{
    D.calls++;
    *cap = (u8)(0x40 + capid);
    return (D.caps_ok_mask >> capid) & 1 ? 0 : 1;
}
void d_pg_get(struct net_device *, int tc, u8 *prio, u8 *pgid, u8 *bw, u8 *up)
{
    D.calls++;
    *prio = 1;
    *pgid = (u8)(10 + tc);
    *bw = 12;
    *up = 0x80;
}
void d_bwg_get(struct net_device *, int pgid, u8 *bw) { D.calls++; *bw = (u8)(20 + pgid); }
int d_setets(struct net_device *, struct ieee_ets *) { D.calls++; return D.ets_answer; }
int d_setmaxrate(struct net_device *, struct ieee_maxrate *) { D.calls++; D.maxrate_calls++; return 0; }
int d_setpfc(struct net_device *, struct ieee_pfc *) { D.calls++; D.pfc_calls++; return 0; }
u8 d_getdcbx(struct net_device *) { return DCB_CAP_DCBX_VER_IEEE | DCB_CAP_DCBX_HOST; }

const struct dcbnl_rtnl_ops fake_dcb_ops = {
    .ieee_setets = d_setets,
    .ieee_setmaxrate = d_setmaxrate,
    .ieee_setpfc = d_setpfc,
    .getstate = d_getstate,
    .setstate = d_setstate,
    .getpgtccfgtx = d_pg_get,
    .getpgbwgcfgtx = d_bwg_get,
    .getpgtccfgrx = d_pg_get,
    .getpgbwgcfgrx = d_bwg_get,
    .getcap = d_getcap,
    .getdcbx = d_getdcbx,
};

// A request: struct dcbmsg with the command, then attributes.
struct dcbreq : net_ktest::message {
    explicit dcbreq(u8 cmd) : message(&hdr(cmd), sizeof(struct dcbmsg)) {}
    static const struct dcbmsg &hdr(u8 cmd)
    {
        static struct dcbmsg m;
        m = { 0, cmd, 0 };
        return m;
    }
    dcbreq &put(int type, const void *data, int len) { message::put(type, data, len); return *this; }
    dcbreq &u8_(int type, u8 v) { put_u8(type, v); return *this; }
    dcbreq &flag(int type) { put_flag(type); return *this; }
    dcbreq &name(const char *s) { put_str(DCB_ATTR_IFNAME, s); return *this; }
    dcbreq &nest(int type) { begin_nest(type); return *this; }
    dcbreq &end() { end_nest(); return *this; }
};

// The reply's copy and the acknowledgement's error.
struct answer {
    static constexpr u32 REPLY = 1024;
    int err = 0;
    u8 *reply = (u8 *)kzalloc(REPLY, GFP_KERNEL);     // off the stack
    int reply_len = 0;
    int reply_type = 0;

    answer() = default;
    answer(answer &&o) : err(o.err), reply(o.reply), reply_len(o.reply_len), reply_type(o.reply_type)
    {
        o.reply = nullptr;
        o.reply_len = 0;
    }
    answer &operator=(answer &&o)
    {
        if (this != &o) {
            kfree(reply);
            err = o.err;
            reply = o.reply;
            reply_len = o.reply_len;
            reply_type = o.reply_type;
            o.reply = nullptr;
            o.reply_len = 0;
        }
        return *this;
    }
    answer(const answer &) = delete;
    answer &operator=(const answer &) = delete;
    ~answer() { kfree(reply); }
};

answer ask(net_ktest::client &c, int type, const dcbreq &r)
{
    answer a;
    a.err = c.request(type, 0, r.data(), r.len(), [&](struct nlmsghdr *nlh) {
        a.reply_type = nlh->nlmsg_type;
        if (!a.reply)
            return;
        a.reply_len = (int)min_t(u32, nlh->nlmsg_len, answer::REPLY);
        memcpy(a.reply, nlh, a.reply_len);
    });
    return a;
}

struct nlattr *top(answer &a, int type)
{
    if (!a.reply || !a.reply_len)
        return nullptr;
    return nlmsg_find_attr((struct nlmsghdr *)a.reply, sizeof(struct dcbmsg), type);
}

int count_attrs(const struct nlattr *nest)
{
    const struct nlattr *pos;
    int rem, n = 0;
    nla_for_each_nested(pos, nest, rem)
        n++;
    return n;
}

// A listener on RTNLGRP_DCB: the number of messages waiting, the last one's command.
struct listener : net_ktest::group_listener {
    listener() : group_listener(RTNLGRP_DCB) {}
    int drain(u8 *last_cmd)
    {
        return group_listener::drain([&](struct nlmsghdr *nlh) {
            *last_cmd = ((struct dcbmsg *)nlmsg_data(nlh))->cmd;
            return true;
        });
    }
};

} // namespace

KTEST(dcbnl, refusals_come_before_any_driver_call)
{
    net_ktest::client c;
    KASSERT(c.ok());
    net_ktest::test_netdev plain("dcbplain%d"), t("dcbtest%d");
    KASSERT(plain.dev && t.dev);
    t.dev->dcbnl_ops = &fake_dcb_ops;
    D = {};

    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GSTATE).name(plain.dev->name)).err, -EOPNOTSUPP);
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GSTATE)).err, -EINVAL);
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GSTATE).name("nosuchdcb0")).err, -ENODEV);
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(28).name(t.dev->name)).err, -EINVAL);
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(0).name(t.dev->name)).err, -EOPNOTSUPP);
    // A name of 16 characters, a u8 without its byte, a PG nest too short.
    KEXPECT_NE(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GSTATE).name("abcdefghijklmnop")).err, 0);
    KEXPECT_EQ(ask(c, RTM_SETDCB, dcbreq(DCB_CMD_SSTATE).name(t.dev->name).put(DCB_ATTR_STATE,
                                                                                 nullptr, 0)).err,
               -ERANGE);
    u8 two[2] = {};
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_PGTX_GCFG).name(t.dev->name)
                                      .put(DCB_ATTR_PG_CFG, two, 2)).err, -ERANGE);
    // Set commands need their attribute; a device without the operation.
    KEXPECT_EQ(ask(c, RTM_SETDCB, dcbreq(DCB_CMD_SSTATE).name(t.dev->name)).err, -EINVAL);
    KEXPECT_EQ(ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GDCBX).name(plain.dev->name)).err, -EOPNOTSUPP);
    KEXPECT_EQ(ask(c, RTM_SETDCB, dcbreq(DCB_CMD_SFEATCFG).name(t.dev->name)).err, -ENOTSUPP);
    // Messages shorter than their header, down to the one byte routing
    // netlink itself needs.
    {
        u8 half[2] = { 0, DCB_CMD_GSTATE };
        KEXPECT_EQ(c.request(RTM_GETDCB, 0, half, 2), -EINVAL);
        KEXPECT_EQ(c.request(RTM_GETDCB, 0, half, 1), -EINVAL);
    }
    KEXPECT_EQ(D.calls, 0);

    // A set command inside RTM_GETDCB still needs the right.
    struct cred *nocap = prepare_creds();
    KASSERT(nocap);
    cap_lower(nocap->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(nocap);
    answer a = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_SSTATE).name(t.dev->name).u8_(DCB_ATTR_STATE, 1));
    answer g = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GSTATE).name(t.dev->name));
    revert_creds(old);
    put_cred(nocap);
    KEXPECT_EQ(a.err, -EPERM);
    KEXPECT_EQ(g.err, 0);
    KEXPECT_EQ(D.state, 0);

    a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_SSTATE).name(t.dev->name).u8_(DCB_ATTR_STATE, 1));
    KEXPECT_EQ(a.err, 0);
    KEXPECT_EQ(a.reply_type, RTM_SETDCB);
    KEXPECT_EQ(D.state, 1);
    struct nlattr *st = top(a, DCB_ATTR_STATE);
    KEXPECT(st && nla_get_u8(st) == 0);
}

KTEST(dcbnl, replies_hold_only_what_was_asked)
{
    net_ktest::client c;
    KASSERT(c.ok());
    net_ktest::test_netdev t("dcbtest%d");
    KASSERT(t.dev);
    t.dev->dcbnl_ops = &fake_dcb_ops;
    D = {};

    // Capabilities: ALL asks 2-9; only those the driver answers come back.
    D.caps_ok_mask = (1 << DCB_CAP_ATTR_PG) | (1 << DCB_CAP_ATTR_GSP) | (1 << DCB_CAP_ATTR_DCBX);
    answer a = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_GCAP).name(t.dev->name)
                                      .nest(DCB_ATTR_CAP).flag(DCB_CAP_ATTR_ALL).end());
    KEXPECT_EQ(a.err, 0);
    struct nlattr *cap = top(a, DCB_ATTR_CAP);
    KASSERT(cap);
    KEXPECT_EQ(count_attrs(cap), 3);
    struct nlattr *gsp = nla_find_nested(cap, DCB_CAP_ATTR_GSP);
    KEXPECT(gsp && nla_get_u8(gsp) == 0x40 + DCB_CAP_ATTR_GSP);
    KEXPECT(!nla_find_nested(cap, DCB_CAP_ATTR_PFC));

    // Priority groups: TC_ALL with PGID only; no bandwidth group asked.
    a = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_PGTX_GCFG).name(t.dev->name)
                               .nest(DCB_ATTR_PG_CFG).nest(DCB_PG_ATTR_TC_ALL)
                               .u8_(DCB_TC_ATTR_PARAM_PGID, 0).end().end());
    KEXPECT_EQ(a.err, 0);
    struct nlattr *pg = top(a, DCB_ATTR_PG_CFG);
    KASSERT(pg);
    KEXPECT_EQ(count_attrs(pg), 8);
    for (int tc = DCB_PG_ATTR_TC_0; tc <= DCB_PG_ATTR_TC_7; tc++) {
        struct nlattr *n = nla_find_nested(pg, tc);
        KEXPECT(n && count_attrs(n) == 1, "class %d", tc);
        struct nlattr *id = n ? nla_find_nested(n, DCB_TC_ATTR_PARAM_PGID) : nullptr;
        KEXPECT(id && nla_get_u8(id) == 10 + tc - DCB_PG_ATTR_TC_0, "class %d", tc);
    }
    // One group and one class, all parameters.
    a = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_PGRX_GCFG).name(t.dev->name)
                               .nest(DCB_ATTR_PG_CFG).nest(DCB_PG_ATTR_TC_3)
                               .flag(DCB_TC_ATTR_PARAM_ALL).end()
                               .u8_(DCB_PG_ATTR_BW_ID_5, 0).end());
    KEXPECT_EQ(a.err, 0);
    pg = top(a, DCB_ATTR_PG_CFG);
    KASSERT(pg);
    KEXPECT_EQ(count_attrs(pg), 2);
    struct nlattr *tc3 = nla_find_nested(pg, DCB_PG_ATTR_TC_3);
    KEXPECT(tc3 && count_attrs(tc3) == 4);
    struct nlattr *bw5 = nla_find_nested(pg, DCB_PG_ATTR_BW_ID_5);
    KEXPECT(bw5 && nla_get_u8(bw5) == 25);
}

KTEST(dcbnl, ieee_set_stops_at_the_first_failure_and_still_notifies)
{
    net_ktest::client c;
    KASSERT(c.ok());
    listener l;
    KASSERT(l.ok());
    net_ktest::test_netdev t("dcbtest%d");
    KASSERT(t.dev);
    t.dev->dcbnl_ops = &fake_dcb_ops;
    D = {};
    u8 cmd = 0;
    l.drain(&cmd);

    struct ieee_ets ets = {};
    struct ieee_maxrate mr = {};
    struct ieee_pfc pfc = {};
    D.ets_answer = -EIO;
    answer a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_IEEE_SET).name(t.dev->name)
                                      .nest(DCB_ATTR_IEEE)
                                      .put(DCB_ATTR_IEEE_ETS, &ets, sizeof(ets))
                                      .put(DCB_ATTR_IEEE_MAXRATE, &mr, sizeof(mr))
                                      .put(DCB_ATTR_IEEE_PFC, &pfc, sizeof(pfc))
                                      .end());
    KEXPECT_EQ(a.err, 0);
    struct nlattr *res = top(a, DCB_ATTR_IEEE);
    KEXPECT(res && nla_get_u8(res) == (u8)-EIO);
    KEXPECT_EQ(D.maxrate_calls, 0);
    KEXPECT_EQ(D.pfc_calls, 0);
    KEXPECT_EQ(l.drain(&cmd), 1);
    KEXPECT_EQ(cmd, DCB_CMD_IEEE_SET);

    D.ets_answer = 0;
    a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_IEEE_SET).name(t.dev->name)
                               .nest(DCB_ATTR_IEEE)
                               .put(DCB_ATTR_IEEE_ETS, &ets, sizeof(ets))
                               .put(DCB_ATTR_IEEE_PFC, &pfc, sizeof(pfc))
                               .end());
    res = top(a, DCB_ATTR_IEEE);
    KEXPECT(res && nla_get_u8(res) == 0);
    KEXPECT_EQ(D.pfc_calls, 1);
    KEXPECT_EQ(l.drain(&cmd), 1);

    // An ETS record one byte short is refused by the policy: no driver call.
    int calls = D.calls;
    a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_IEEE_SET).name(t.dev->name)
                               .nest(DCB_ATTR_IEEE)
                               .put(DCB_ATTR_IEEE_ETS, &ets, sizeof(ets) - 1)
                               .end());
    KEXPECT_EQ(a.err, -ERANGE);
    KEXPECT_EQ(D.calls, calls);
    KEXPECT_EQ(l.drain(&cmd), 0);

    // The application table through the request, entries short ones skipped.
    struct dcb_app app = { IEEE_8021QAZ_APP_SEL_ETHERTYPE, 3, 0x8906 };
    a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_IEEE_SET).name(t.dev->name)
                               .nest(DCB_ATTR_IEEE).nest(DCB_ATTR_IEEE_APP_TABLE)
                               .put(DCB_ATTR_IEEE_APP, &app, 2)
                               .put(DCB_ATTR_IEEE_APP, &app, sizeof(app))
                               .end().end());
    res = top(a, DCB_ATTR_IEEE);
    KEXPECT(res && nla_get_u8(res) == 0);
    KEXPECT_EQ(dcb_ieee_getapp_mask(t.dev, &app), 1 << 3);
    a = ask(c, RTM_GETDCB, dcbreq(DCB_CMD_IEEE_GET).name(t.dev->name));
    struct nlattr *ieee = top(a, DCB_ATTR_IEEE);
    struct nlattr *table = ieee ? nla_find_nested(ieee, DCB_ATTR_IEEE_APP_TABLE) : nullptr;
    KEXPECT(table && count_attrs(table) == 1);
    struct nlattr *dcbx = top(a, DCB_ATTR_DCBX);
    KEXPECT(dcbx && nla_get_u8(dcbx) == (DCB_CAP_DCBX_VER_IEEE | DCB_CAP_DCBX_HOST));
    a = ask(c, RTM_SETDCB, dcbreq(DCB_CMD_IEEE_DEL).name(t.dev->name)
                               .nest(DCB_ATTR_IEEE).nest(DCB_ATTR_IEEE_APP_TABLE)
                               .put(DCB_ATTR_IEEE_APP, &app, sizeof(app))
                               .end().end());
    res = top(a, DCB_ATTR_IEEE);
    KEXPECT(res && nla_get_u8(res) == 0);
    KEXPECT_EQ(dcb_ieee_getapp_mask(t.dev, &app), 0);
    KEXPECT_EQ(l.drain(&cmd), 2);
    KEXPECT_EQ(cmd, DCB_CMD_IEEE_DEL);
}

namespace {
struct app_events {
    struct notifier_block nb;
    int n;
    struct dcb_app_type last;
};
app_events E;
int app_event(struct notifier_block *, unsigned long event, void *data)
{
    if (event == DCB_APP_EVENT) {
        E.n++;
        E.last = *(struct dcb_app_type *)data;
    }
    return NOTIFY_DONE;
}
} // namespace

KTEST(dcbnl, application_table_rules_and_events)
{
    net_ktest::test_netdev t("dcbtest%d");
    KASSERT(t.dev);
    E = {};
    E.nb.notifier_call = app_event;
    KASSERT(register_dcbevent_notifier(&E.nb) == 0);

    // CEE: replace, delete with priority 0, and 0 without an entry.
    struct dcb_app a = { DCB_APP_IDTYPE_ETHTYPE, 5, 0x88e5 };
    KEXPECT_EQ(dcb_setapp(t.dev, &a), 0);
    KEXPECT_EQ(dcb_getapp(t.dev, &a), 5);
    a.priority = 6;
    KEXPECT_EQ(dcb_setapp(t.dev, &a), 0);
    KEXPECT_EQ(dcb_getapp(t.dev, &a), 6);
    KEXPECT_EQ(E.last.ifindex, t.dev->ifindex);
    KEXPECT_EQ(E.last.app.priority, 6);
    a.priority = 0;
    KEXPECT_EQ(dcb_setapp(t.dev, &a), 0);
    KEXPECT_EQ(dcb_getapp(t.dev, &a), 0);
    KEXPECT_EQ(dcb_setapp(t.dev, &a), 0);
    KEXPECT_EQ(E.n, 4);

    // IEEE: the same triple twice is refused; another priority adds.
    struct dcb_app b = { IEEE_8021QAZ_APP_SEL_STREAM, 2, 3260 };
    KEXPECT_EQ(dcb_ieee_setapp(t.dev, &b), 0);
    KEXPECT_EQ(dcb_ieee_setapp(t.dev, &b), -EEXIST);
    KEXPECT_EQ(E.n, 5);
    b.priority = 4;
    KEXPECT_EQ(dcb_ieee_setapp(t.dev, &b), 0);
    KEXPECT_EQ(dcb_ieee_getapp_mask(t.dev, &b), 1 << 4);
    KEXPECT_EQ(dcb_ieee_delapp(t.dev, &b), 0);
    KEXPECT_EQ(dcb_ieee_delapp(t.dev, &b), -ENOENT);
    KEXPECT_EQ(dcb_ieee_getapp_mask(t.dev, &b), 1 << 2);
    b.priority = 2;
    KEXPECT_EQ(dcb_ieee_delapp(t.dev, &b), 0);
    KEXPECT_EQ(E.n, 8);

    // A request may store any priority; one beyond the eight user
    // priorities has no bit of the mask (a shift by 33 gave bit 1).
    static const u8 beyond[] = { 8, 33, 255 };
    for (u8 prio : beyond) {
        b.priority = prio;
        KEXPECT_EQ(dcb_ieee_setapp(t.dev, &b), 0);
        KEXPECT_EQ(dcb_ieee_getapp_mask(t.dev, &b), 0, "priority %u", prio);
        KEXPECT_EQ(dcb_ieee_delapp(t.dev, &b), 0);
    }
    KEXPECT_EQ(unregister_dcbevent_notifier(&E.nb), 0);
}

// Wireless extensions against a handler table of the suite's own on a test
// device: token checks of pointer requests (too many, too few, the ESSID
// compatibility count, gets beyond the caller's buffer), statistics, the
// commit rule, rights, private requests, events on the link group (and the
// ones refused), spy hysteresis and /proc/net/wireless.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/iw_handler.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/uaccess.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/pid_namespace.h>
#include <uapi/tovra/if_link.h>
#include <uapi/tovra/fcntl.h>
#include "../core/net_ktest.h"

namespace {

struct fake_wext {
    int calls;
    int len_seen;               // data.length the handler saw
    int answer;
    int set_len;                // length a get handler reports, -1: leave
    int commits;
    int commit_answer;
    char last[64];
    struct iw_statistics stats;
    struct iw_spy_data spy;
    struct iw_public_data pub;
} W;

int h_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
    W.commits++;
    return W.commit_answer;
}
int h_point(struct net_device *, struct iw_request_info *info, union iwreq_data *wrqu, char *extra)
{
    W.calls++;
    W.len_seen = wrqu->data.length;
    if (info && (info->cmd & 1)) {
        memset(extra, 0x5c, wrqu->data.length);
        if (W.set_len >= 0)
            wrqu->data.length = (u16)W.set_len;
    } else if (extra) {
        memcpy(W.last, extra, min_t(int, wrqu->data.length, (int)sizeof(W.last)));
    }
    return W.answer;
}
int h_value(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
    W.calls++;
    wrqu->mode = 3;
    return W.answer;
}
int h_priv(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    W.calls++;
    memset(extra, 0x77, 12);
    return 0;
}
struct iw_statistics *h_stats(struct net_device *) { return &W.stats; }

iw_handler standard[0x37];
iw_handler privates[2] = { h_priv, h_priv };
const struct iw_priv_args priv_args[] = {
    { SIOCIWFIRSTPRIV + 1, 0, IW_PRIV_TYPE_INT | 3, "three_ints" },
};
struct iw_handler_def fake_def = {
    .standard = standard,
    .num_standard = 0x37,
    .num_private = 2,
    .num_private_args = 1,
    .private_ = privates,
    .private_args = priv_args,
    .get_wireless_stats = h_stats,
};

void fill_table()
{
    for (auto &h : standard)
        h = nullptr;
    standard[0] = h_commit;
    standard[IW_IOCTL_IDX(SIOCSIWMODE)] = h_value;
    standard[IW_IOCTL_IDX(SIOCGIWMODE)] = h_value;
    static const unsigned int pointers[] = { SIOCSIWMLME, SIOCSIWESSID, SIOCGIWESSID,
                                             SIOCGIWSCAN, SIOCGIWRANGE, SIOCSIWGENIE };
    for (unsigned int c : pointers)
        standard[IW_IOCTL_IDX(c)] = h_point;
    standard[IW_IOCTL_IDX(SIOCSIWSPY)] = iw_handler_set_spy;
    standard[IW_IOCTL_IDX(SIOCGIWSPY)] = iw_handler_get_spy;
    standard[IW_IOCTL_IDX(SIOCSIWTHRSPY)] = iw_handler_set_thrspy;
    standard[IW_IOCTL_IDX(SIOCGIWTHRSPY)] = iw_handler_get_thrspy;
}

// As the ioctl router calls it: a kernel copy, and r as the caller's block.
long iw(struct net_device *dev, unsigned int cmd, struct iwreq *r)
{
    strlcpy(r->ifr_ifrn.ifrn_name, dev->name, IFNAMSIZ);
    struct iwreq k = *r;
    kernel_ds_guard ds;
    return wext_handle_ioctl(&init_net, (struct ifreq *)&k, cmd, user_ptr<void>((unsigned long)r));
}

long point(struct net_device *dev, unsigned int cmd, void *buf, int len, u16 flags = 0)
{
    struct iwreq r = {};
    r.u.data.pointer = buf;
    r.u.data.length = (u16)len;
    r.u.data.flags = flags;
    long ret = iw(dev, cmd, &r);
    return ret < 0 ? ret : r.u.data.length;
}

// A listener on the link group: IFLA_WIRELESS payloads of one device.
struct link_listener : net_ktest::group_listener {
    link_listener() : group_listener(RTNLGRP_LINK) {}
    // Events of dev delivered so far; the last one copied to ev.
    int drain(struct net_device *dev, u8 *ev, int evlen)
    {
        flush_workqueue(system_unbound_wq);
        return group_listener::drain([&](struct nlmsghdr *nlh) {
            auto *ifi = (struct ifinfomsg *)nlmsg_data(nlh);
            struct nlattr *w = nlmsg_find_attr(nlh, sizeof(*ifi), IFLA_WIRELESS);
            if (ifi->ifi_index != dev->ifindex || !w)
                return false;
            memcpy(ev, nla_data(w), min_t(int, nla_len(w), evlen));
            return true;
        });
    }
};

} // namespace

KTEST(wext, pointer_requests_check_their_tokens)
{
    net_ktest::test_netdev t("wexttest%d");
    KASSERT(t.dev);
    fill_table();
    W = {};
    W.set_len = -1;
    t.dev->wireless_handlers = &fake_def;
    static char buf[10000];

    // Too many, too few, just right (MLME takes exactly 20).
    KEXPECT_EQ(point(t.dev, SIOCSIWMLME, buf, 21), -E2BIG);
    KEXPECT_EQ(point(t.dev, SIOCSIWMLME, buf, 19), -EINVAL);
    KEXPECT_EQ(W.calls, 0);
    KEXPECT_EQ(point(t.dev, SIOCSIWMLME, buf, 20), 20);
    KEXPECT_EQ(point(t.dev, SIOCSIWMLME, nullptr, 20), -EFAULT);

    // The ESSID compatibility count: one more than the maximum, and a
    // value that ends in its NUL.
    memset(buf, 'e', 33);
    KEXPECT_EQ(point(t.dev, SIOCSIWESSID, buf, 33), 33);
    KEXPECT_EQ(W.len_seen, 32);
    memcpy(buf, "abcd", 5);
    KEXPECT_EQ(point(t.dev, SIOCSIWESSID, buf, 5), 5);
    KEXPECT_EQ(W.len_seen, 4);
    KEXPECT(!memcmp(W.last, "abcd", 4));
    KEXPECT_EQ(point(t.dev, SIOCSIWESSID, buf, 34), -EFAULT);

    // A get hands the handler the maximum; a caller's smaller buffer is too small.
    KEXPECT_EQ(point(t.dev, SIOCGIWESSID, buf, 40), 32);
    KEXPECT_EQ(W.len_seen, 32);
    KEXPECT_EQ(point(t.dev, SIOCGIWESSID, buf, 10), -E2BIG);
    W.set_len = 8;
    memset(buf, 0, 64);
    KEXPECT_EQ(point(t.dev, SIOCGIWESSID, buf, 10), 8);
    KEXPECT_EQ(buf[7], 0x5c);
    KEXPECT_EQ(buf[8], 0);
    // A handler that reports more than it was given is refused, not copied.
    W.set_len = 600;
    KEXPECT_EQ(point(t.dev, SIOCGIWRANGE, buf, 1000), -E2BIG);

    // No maximum for scan results: the caller's length sizes the buffer.
    W.set_len = 10000;
    buf[9999] = 0;
    KEXPECT_EQ(point(t.dev, SIOCGIWSCAN, buf, 10000), 10000);
    KEXPECT_EQ(W.len_seen, 10000);
    KEXPECT_EQ(buf[9999], 0x5c);

    // A get copies the request block back, a set does not.
    struct iwreq r = {};
    r.u.mode = 9;
    KEXPECT_EQ(iw(t.dev, SIOCGIWMODE, &r), 0);
    KEXPECT_EQ(r.u.mode, 3u);
    r.u.mode = 9;
    KEXPECT_EQ(iw(t.dev, SIOCSIWMODE, &r), 0);
    KEXPECT_EQ(r.u.mode, 9u);
    t.dev->wireless_handlers = nullptr;
}

KTEST(wext, statistics_commit_rights_and_private_requests)
{
    net_ktest::test_netdev t("wexttest%d"), plain("wextplain%d");
    KASSERT(t.dev && plain.dev);
    fill_table();
    W = {};
    W.set_len = -1;
    t.dev->wireless_handlers = &fake_def;
    struct iw_statistics st;

    KEXPECT_EQ(point(plain.dev, SIOCGIWSTATS, &st, sizeof(st)), -EOPNOTSUPP);
    KEXPECT_EQ(point(plain.dev, SIOCGIWMODE, &st, 0), -EOPNOTSUPP);
    W.stats.status = 0x1234;
    W.stats.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
    KEXPECT_EQ(point(t.dev, SIOCGIWSTATS, &st, sizeof(st)), 32);
    KEXPECT_EQ(st.status, 0x1234);
    KEXPECT_EQ(W.stats.qual.updated, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM);
    KEXPECT_EQ(point(t.dev, SIOCGIWSTATS, &st, sizeof(st), 1), 32);
    KEXPECT_EQ(W.stats.qual.updated, IW_QUAL_DBM);

    // -EIWCOMMIT: the commit handler's answer on a running device, else 0.
    W.answer = -EIWCOMMIT;
    W.commit_answer = -EIO;
    struct iwreq r = {};
    KEXPECT_EQ(iw(t.dev, SIOCSIWMODE, &r), 0);
    KEXPECT_EQ(W.commits, 0);
    rtnl_lock();
    KEXPECT_EQ(dev_open(t.dev), 0);
    rtnl_unlock();
    KEXPECT_EQ(iw(t.dev, SIOCSIWMODE, &r), -EIO);
    KEXPECT_EQ(W.commits, 1);
    W.answer = 0;

    // Sets need the right; gets do not, but for the key reads.
    struct cred *nocap = prepare_creds();
    KASSERT(nocap);
    cap_lower(nocap->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(nocap);
    int calls = W.calls;
    long set = iw(t.dev, SIOCSIWMODE, &r);
    long get = iw(t.dev, SIOCGIWMODE, &r);
    long key = iw(t.dev, SIOCGIWENCODE, &r);
    revert_creds(old);
    put_cred(nocap);
    KEXPECT_EQ(set, -EPERM);
    KEXPECT_EQ(get, 0);
    KEXPECT_EQ(key, -EPERM);
    KEXPECT_EQ(W.calls, calls + 1);

    // The private descriptions, and a private get of three integers.
    struct iw_priv_args pa[2];
    KEXPECT_EQ(point(t.dev, SIOCGIWPRIV, pa, 0), -E2BIG);
    KEXPECT_EQ(point(t.dev, SIOCGIWPRIV, pa, 2), 1);
    KEXPECT(!strcmp(pa[0].name, "three_ints"));
    int ints[4] = { 0, 0, 0, 0x11 };
    KEXPECT_EQ(point(t.dev, SIOCIWFIRSTPRIV + 1, ints, 3), 3);
    KEXPECT_EQ(ints[2], 0x77777777);
    KEXPECT_EQ(ints[3], 0x11);
    KEXPECT_EQ(point(t.dev, SIOCIWFIRSTPRIV + 1, nullptr, 3), -EFAULT);
    t.dev->wireless_handlers = nullptr;
}

KTEST(wext, events_reach_the_link_group_and_bad_ones_are_dropped)
{
    net_ktest::test_netdev t("wexttest%d");
    KASSERT(t.dev);
    link_listener l;
    KASSERT(l.ok());
    fill_table();
    W = {};
    W.set_len = -1;
    t.dev->wireless_handlers = &fake_def;
    u8 ev[64];
    l.drain(t.dev, ev, sizeof(ev));

    // A set whose row asks for an event: the iw_point's length and flags
    // follow the header, never the pointer, then the payload.
    char essid[] = "net0";
    KEXPECT_EQ(point(t.dev, SIOCSIWESSID, essid, 4, 0x0101), 4);
    KEXPECT_EQ(l.drain(t.dev, ev, sizeof(ev)), 1);
    struct iw_event e;
    memcpy(&e, ev, 8);
    KEXPECT_EQ(e.len, 12);
    KEXPECT_EQ(e.cmd, SIOCSIWESSID);
    u16 lf[2];
    memcpy(lf, ev + 4, 4);
    KEXPECT_EQ(lf[0], 4);
    KEXPECT_EQ(lf[1], 0x0101);
    KEXPECT(!memcmp(ev + 8, "net0", 4));

    // Too big, invalid: logged, nothing sent.
    union iwreq_data w = {};
    w.data.length = 300;
    char custom[300] = {};
    wireless_send_event(t.dev, IWEVCUSTOM, &w, custom);
    wireless_send_event(t.dev, IWEVFIRST + 10, &w, nullptr);
    wireless_send_event(t.dev, SIOCSIWPMKSA + 1, &w, nullptr);
    KEXPECT_EQ(l.drain(t.dev, ev, sizeof(ev)), 0);
    w.data.length = 256;
    wireless_send_event(t.dev, IWEVCUSTOM, &w, custom);
    KEXPECT_EQ(l.drain(t.dev, ev, sizeof(ev)), 1);

    // Spy: two entries of one address take the quality; the hysteresis
    // follows the last, one event per crossing.
    t.dev->wireless_data = &W.pub;
    W.pub.spy_data = &W.spy;
    struct sockaddr addrs[2] = {};
    static const u8 mac[6] = { 2, 0, 0, 0, 0, 7 };
    memcpy(addrs[0].sa_data, mac, 6);
    memcpy(addrs[1].sa_data, mac, 6);
    KEXPECT_EQ(point(t.dev, SIOCSIWSPY, addrs, 2), 2);
    struct iw_thrspy thr = {};
    thr.low.level = 50;
    thr.high.level = 100;
    KEXPECT_EQ(point(t.dev, SIOCSIWTHRSPY, &thr, 1), 1);
    l.drain(t.dev, ev, sizeof(ev));
    struct iw_quality q = { 10, 40, 1, IW_QUAL_ALL_UPDATED };
    wireless_spy_update(t.dev, (unsigned char *)mac, &q);
    KEXPECT_EQ(W.spy.spy_stat[0].level, 40);
    KEXPECT_EQ(W.spy.spy_stat[1].level, 40);
    KEXPECT_EQ(W.spy.spy_thr_under[1], 1);
    KEXPECT_EQ(W.spy.spy_thr_under[0], 0);
    q.level = 70;
    wireless_spy_update(t.dev, (unsigned char *)mac, &q);
    q.level = 101;
    wireless_spy_update(t.dev, (unsigned char *)mac, &q);
    KEXPECT_EQ(W.spy.spy_thr_under[1], 0);
    KEXPECT_EQ(l.drain(t.dev, ev, sizeof(ev)), 2);
    memcpy(&e, ev, 8);
    KEXPECT_EQ(e.cmd, SIOCGIWTHRSPY);
    KEXPECT_EQ(e.len, 8 + sizeof(struct iw_thrspy));

    u8 got[2 * (sizeof(struct sockaddr) + sizeof(struct iw_quality))];
    KEXPECT_EQ(point(t.dev, SIOCGIWSPY, got, 8), 2);
    struct iw_quality gq;
    memcpy(&gq, got + 2 * sizeof(struct sockaddr) + sizeof(struct iw_quality), sizeof(gq));
    KEXPECT_EQ(gq.level, 101);
    KEXPECT_EQ(gq.updated, IW_QUAL_ALL_UPDATED);
    KEXPECT_EQ(W.spy.spy_stat[1].updated, 0);

    // /proc/net/wireless: a line for the device with a table, none for others.
    W.stats.qual = { 60, 200, 180, IW_QUAL_QUAL_UPDATED | IW_QUAL_DBM };
    static char text[2048];
    KEXPECT(ktest_fs::read_under(init_pid_ns.proc_mnt, "net/wireless", text, sizeof(text)) > 0);
    char line[128];
    snprintf(line, sizeof(line), "%6s: 0000   60.  -56   -76 ", t.dev->name);
    KEXPECT(strstr(text, line), "%s", text);
    KEXPECT(strstr(text, "| WE\n face | tus |") && strstr(text, "| beacon | 22\n"));
    KEXPECT(!strstr(text, "    lo:"));
    KEXPECT_EQ(W.stats.qual.updated, IW_QUAL_DBM);
    t.dev->wireless_data = nullptr;
    t.dev->wireless_handlers = nullptr;
}

// Traffic control over routing netlink on the loopback device: qdiscs
// created, changed, replaced with automatic handles and deleted, with their
// notifications and statistics blocks; the refusals, each leaving the dump
// as it was; classes, filters and stand-alone actions of the test image's
// kinds ("ktest_cq", "ktest_cls", "ktest_act": net/sched/*_ktest.cpp);
// the counters of frames sent through lo's root, and classification on
// every CPU while the chain changes.
// With arguments it is a small configuration tool for usr/init/tcapplets.sh:
//   tcnl qdisc add|change HANDLE KIND [LIMIT]       (root of lo)
//   tcnl qdisc del HANDLE [KIND]
//   tcnl class add CLASSID                          (under the root)
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/rtnetlink_tc.h>
#include <uapi/tovra/pkt_sched.h>
#include <uapi/tovra/pkt_cls.h>
#include <uapi/tovra/gen_stats.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_packet.h>
#include "../../net/sched/act_api_ktest.h"
#include "../../net/sched/tc_ktest.h"

namespace {

constexpr int LO = 1;
// In memory the EtherType 0x0800 is the bytes 08 00, which a little-endian load reads as 0x0008.
// The value goes into the low 16 bits of tcm_info, and the filter's priority goes into the high
// 16.
constexpr uint32_t ETH_IP = 0x0008, ETH_IPV6 = 0xdd86;   // network order in the low half

// Groups is a bit mask. With 0 the socket gets only the answers to its own requests; with a
// group's bit set it also gets that group's notifications. Returns -1 if either step fails.
int rt_socket(uint32_t groups)
{
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0 || nl_bind_groups(fd, 0, groups) < 0)
        return -1;
    return fd;
}

// One request with nested attributes.
struct req {
    // Aligned to 4 because the buffer is read and patched through struct nlmsghdr and struct
    // nlattr. The append methods do not check the size, so a caller must keep the whole message
    // within 2048 bytes.
    alignas(4) unsigned char b[2048];
    int len = 0;
    // Offsets of the nests still open, innermost last. The deepest request here, a filter with an
    // action, opens four: options, action list, entry 1, action options.
    int nests[8];
    int depth = 0;
    // The header goes in with length 0 and put() fills the length in. A hdrlen smaller than the
    // family header builds a deliberately short message, as the 12-byte case of the refusal test
    // does.
    req(uint16_t type, uint16_t flags, uint32_t seq, const void *hdr, int hdrlen)
    {
        struct nlmsghdr h = { 0, type, (uint16_t)(NLM_F_REQUEST | flags), seq, 0 };
        put(&h, NLMSG_HDRLEN);
        put(hdr, hdrlen);
    }
    // Appends n bytes and zero padding up to the next multiple of 4, then rewrites the message
    // length, so the request can be sent after any append. Null is fine for p when n is 0, which
    // begin() relies on.
    void put(const void *p, int n)
    {
        for (int i = 0; i < n; i++)
            b[len + i] = ((const unsigned char *)p)[i];
        for (int i = n; i < (int)NLMSG_ALIGN(n); i++)
            b[len + i] = 0;
        len += NLMSG_ALIGN(n);
        ((struct nlmsghdr *)b)->nlmsg_len = (uint32_t)len;
    }
    // The attribute's own length leaves out the padding. The string "pfifo" with its terminator is
    // 6 bytes, so nla_len is 4 + 6 = 10 while len grows by 12.
    req &attr(uint16_t type, const void *p, int n)
    {
        struct nlattr a = { (uint16_t)(NLA_HDRLEN + n), type };
        put(&a, NLA_HDRLEN);
        put(p, n);
        return *this;
    }
    req &u32(uint16_t type, uint32_t v) { return attr(type, &v, 4); }
    req &str(uint16_t type, const char *s) { return attr(type, s, (int)u_strlen(s) + 1); }
    // Remembers where the nest's header starts and writes it with an empty payload. What is
    // appended until the matching end() becomes its content, so the two must be paired or the
    // length stays at 4.
    req &begin(uint16_t type)
    {
        nests[depth++] = len;
        return attr(type, nullptr, 0);
    }
    // Sets the innermost open nest's length to all that was written since its begin(), header and
    // inner padding included. Nests close in the reverse order of opening.
    req &end()
    {
        int at = nests[--depth];
        ((struct nlattr *)(b + at))->nla_len = (uint16_t)(len - at);
        return *this;
    }
};

// Handles are major in the high half and minor in the low half: 0x50001 is 5:1, and 0x50000 is the
// qdisc 5: itself. Fields not passed stay zero.
struct tcmsg tcm(uint32_t handle, uint32_t parent, uint32_t info = 0, int ifindex = LO)
{
    struct tcmsg t = {};
    t.tcm_ifindex = ifindex;
    t.tcm_handle = handle;
    t.tcm_parent = parent;
    t.tcm_info = info;
    return t;
}

// All requests and their answers go over ctl. Notifications are read from mon, so they do not mix
// with the acknowledgements that send_req() waits for.
int ctl, mon;
uint32_t seq = 1;
// Shared by send_req() and dump(), which both start it afresh, so a reply has to be read before
// the next request is made. reply_len is the number of valid bytes.
alignas(4) unsigned char rbuf[32768];

// Sends and returns the acknowledgement's error (replies before it are kept
// in rbuf for reply()).
int reply_len;
// The result is 0 for success, a negative errno from the kernel, or 1 when the exchange itself
// failed, so a broken socket cannot pass for an expected refusal.
int send_req(req &r)
{
    struct nlmsghdr *h = (struct nlmsghdr *)r.b;
    // With this flag a success is answered too, by an error message holding 0. That is what ends
    // the receive loop; without it a successful change would leave the loop blocked in recv.
    h->nlmsg_flags |= NLM_F_ACK;
    h->nlmsg_seq = ++seq;
    if (sc(SYS_SENDTO, ctl, (long)r.b, r.len, 0, 0, 0) != r.len)
        return 1;
    reply_len = 0;
    static unsigned char buf[8192];
    for (;;) {
        long n = sc(SYS_RECV, ctl, (long)buf, sizeof(buf), 0);
        if (n < NLMSG_HDRLEN)
            return 1;
        // Only the first message of a datagram is tested, so the loop depends on the
        // acknowledgement coming in a datagram of its own, after the replies.
        const struct nlmsghdr *m = (const struct nlmsghdr *)buf;
        if (m->nlmsg_type == NLMSG_ERROR)
            return ((const struct nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
        for (long i = 0; i < n && reply_len < (int)sizeof(rbuf); i++)
            rbuf[reply_len++] = buf[i];
    }
}

// A dump into rbuf; the number of messages, -1 on a failure.
int dump(uint16_t type, const void *hdr, int hdrlen, req *custom = nullptr)
{
    // With a custom request the local one is built but not sent, and type and hdr have no effect.
    // The custom form is for dumps that need attributes after the fixed header. Its sequence
    // number is overwritten below in either case.
    req r(type, NLM_F_DUMP, ++seq, hdr, hdrlen);
    req &q = custom ? *custom : r;
    ((struct nlmsghdr *)q.b)->nlmsg_seq = seq;
    if (sc(SYS_SENDTO, ctl, (long)q.b, q.len, 0, 0, 0) != q.len)
        return -1;
    int msgs = 0;
    reply_len = 0;
    for (;;) {
        // Datagrams are received one behind the other straight into rbuf, so a dump that spans
        // several reads as one run of messages afterwards.
        long n = sc(SYS_RECV, ctl, (long)(rbuf + reply_len), sizeof(rbuf) - reply_len, 0);
        if (n < NLMSG_HDRLEN)
            return -1;
        for (long off = 0; off + NLMSG_HDRLEN <= n;) {
            const struct nlmsghdr *m = (const struct nlmsghdr *)(rbuf + reply_len + off);
            // The end marker may share a datagram with the last entries. reply_len is moved to
            // just before it, so each_msg() later walks entries only, and the marker is not
            // counted.
            if (m->nlmsg_type == NLMSG_DONE) {
                reply_len += (int)off;
                return msgs;
            }
            if (m->nlmsg_type == NLMSG_ERROR)
                return -1;
            msgs++;
            off += NLMSG_ALIGN(m->nlmsg_len);
        }
        reply_len += (int)n;
    }
}

// Calls fn for the messages in order and stops at a length that is below the header size or runs
// past the buffer, so fn gets only messages that lie wholly inside it.
template <class F> void each_msg(const unsigned char *buf, int len, F fn)
{
    for (int off = 0; off + NLMSG_HDRLEN <= len;) {
        const struct nlmsghdr *m = (const struct nlmsghdr *)(buf + off);
        if (m->nlmsg_len < NLMSG_HDRLEN || off + (int)m->nlmsg_len > len)
            break;
        fn(m);
        off += NLMSG_ALIGN(m->nlmsg_len);
    }
}

// Returns the first attribute of the type, or null when there is none or a length does not fit.
// The last attribute may lack its padding: with 10 bytes left and a length of 10, rem becomes 10 -
// 12 = -2 and the loop ends.
const struct nlattr *find_in(const void *p, int rem, uint16_t type)
{
    const unsigned char *q = (const unsigned char *)p;
    while (rem >= 4) {
        const struct nlattr *a = (const struct nlattr *)q;
        if (a->nla_len < 4 || a->nla_len > rem)
            return nullptr;
        // The mask strips the flag bits in the top of the type, such as the one marking a nest, so
        // a flagged attribute still matches its plain number.
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
        rem -= NLA_ALIGN(a->nla_len);
        q += NLA_ALIGN(a->nla_len);
    }
    return nullptr;
}
// Null in gives null out, so lookups can be chained through several levels and tested once at the
// end.
const struct nlattr *find_nested(const struct nlattr *a, uint16_t type)
{
    return a ? find_in((const unsigned char *)a + NLA_HDRLEN, a->nla_len - NLA_HDRLEN, type) : nullptr;
}
// 0 for a missing attribute.
uint32_t u32_of(const struct nlattr *a) { return a ? attr_u32(a) : 0; }
// The length must match with the terminator included, so "pfifo_fast" is not taken for "pfifo".
bool attr_is(const struct nlattr *a, const char *s)
{
    return a && a->nla_len == NLA_HDRLEN + u_strlen(s) + 1 &&
           u_memcmp((const unsigned char *)a + NLA_HDRLEN, s, u_strlen(s) + 1) == 0;
}
// Valid only for qdisc, class and filter messages. Action messages carry a struct tcamsg at this
// place.
const struct tcmsg *tcm_of(const struct nlmsghdr *m) { return (const struct tcmsg *)((const unsigned char *)m + NLMSG_HDRLEN); }

// The qdiscs of lo as "kind handle parent" words: what refusals must not change.
struct snapshot {
    // Holds at most 511 characters and the terminator; add() drops what does not fit. Comparison
    // looks at the first len bytes, so the unset rest of the array does not matter.
    char text[512];
    int len = 0;
    void add(const char *s)
    {
        while (*s && len < (int)sizeof(text) - 1)
            text[len++] = *s++;
        text[len] = 0;
    }
    // Fills the digits from the right, four bits at a time, to a fixed width of eight: 0x10000
    // becomes "00010000". qdisc_lifecycle() needs that width when it searches the text for a
    // handle.
    void hex(uint32_t v)
    {
        char d[9];
        for (int i = 7; i >= 0; i--, v >>= 4)
            d[i] = "0123456789abcdef"[v & 15];
        d[8] = 0;
        add(d);
    }
    bool operator==(const snapshot &o) const { return len == o.len && u_memcmp(text, o.text, len) == 0; }
};

snapshot qdiscs()
{
    snapshot s;
    struct tcmsg t = tcm(0, 0);
    // A failed dump turns into text of its own, which differs from a real listing, so the
    // comparison fails instead of passing on two empty snapshots.
    if (dump(RTM_GETQDISC, &t, sizeof(t)) < 0) {
        s.add("dump failed");
        return s;
    }
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        const struct tcmsg *q = tcm_of(m);
        // The dump can list other devices as well. Their qdiscs are left out, so that a change
        // elsewhere does not look like a change on lo.
        if (q->tcm_ifindex != LO)
            return;
        const struct nlattr *k = find_attr(m, sizeof(struct tcmsg), TCA_KIND);
        if (k)
            s.add((const char *)k + NLA_HDRLEN);
        s.add(" ");
        s.hex(q->tcm_handle);
        s.add(" ");
        s.hex(q->tcm_parent);
        s.add(";");
    });
    return s;
}

// The filters under a parent as "info handle kind" words.
snapshot filters(uint32_t parent)
{
    snapshot s;
    struct tcmsg t = tcm(0, parent);
    if (dump(RTM_GETTFILTER, &t, sizeof(t)) < 0) {
        s.add("dump failed");
        return s;
    }
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        // tcm_info is the priority and protocol together: priority 10 for IPv4 is 10 << 16 |
        // 0x0008, printed as "000a0008".
        s.hex(tcm_of(m)->tcm_info);
        s.add(" ");
        s.hex(tcm_of(m)->tcm_handle);
        s.add(" ");
        if (const struct nlattr *k = find_attr(m, sizeof(struct tcmsg), TCA_KIND))
            s.add((const char *)k + NLA_HDRLEN);
        s.add(";");
    });
    return s;
}

// The notifications waiting on the monitor socket, as a count of each type.
struct notes {
    int newq = 0, delq = 0, newc = 0, delc = 0, newf = 0, delf = 0, newa = 0, dela = 0;
    // These two describe the last message read, whatever its type, so they are clear only when the
    // caller knows which message comes last.
    uint16_t last_flags = 0;
    uint32_t last_handle = 0;
};
// Empties the monitor socket without waiting. The cases count on a request's notifications being
// queued by the time its acknowledgement has been read. Calling it before a step discards older
// messages, so the next count belongs to that step alone.
notes drain()
{
    notes n;
    static unsigned char buf[8192];
    for (;;) {
        long len = sc(SYS_RECV, mon, (long)buf, sizeof(buf), MSG_DONTWAIT);
        // An empty queue shows as a negative error here, and a real receive error ends the loop in
        // the same way.
        if (len <= 0)
            return n;
        each_msg(buf, (int)len, [&](const struct nlmsghdr *m) {
            switch (m->nlmsg_type) {
            case RTM_NEWQDISC: n.newq++; break;
            case RTM_DELQDISC: n.delq++; break;
            case RTM_NEWTCLASS: n.newc++; break;
            case RTM_DELTCLASS: n.delc++; break;
            case RTM_NEWTFILTER: n.newf++; break;
            case RTM_DELTFILTER: n.delf++; break;
            case RTM_NEWACTION: n.newa++; break;
            case RTM_DELACTION: n.dela++; break;
            }
            n.last_flags = m->nlmsg_flags;
            // Action messages have no struct tcmsg, so reading a handle out of them would pick up
            // unrelated bytes.
            if (m->nlmsg_type != RTM_NEWACTION && m->nlmsg_type != RTM_DELACTION)
                n.last_handle = tcm_of(m)->tcm_handle;
        });
    }
}

// A null kind, a negative limit and a null rate each leave their attribute out, which is not the
// same as sending zero: limit 0 is sent as a limit. The sequence number 0 is a placeholder that
// send_req() replaces.
int qdisc_req(uint16_t type, uint16_t flags, uint32_t handle, uint32_t parent, const char *kind,
              int limit = -1, const struct gnet_estimator *rate = nullptr)
{
    struct tcmsg t = tcm(handle, parent);
    req r(type, flags, 0, &t, sizeof(t));
    if (kind)
        r.str(TCA_KIND, kind);
    if (limit >= 0)
        r.u32(TCA_OPTIONS, (uint32_t)limit);
    if (rate)
        r.attr(TCA_RATE, rate, sizeof(*rate));
    return send_req(r);
}

// ---- Cases ----

void qdisc_refusals_change_nothing()
{
    snapshot before = qdiscs();
    // The first field is the sampling interval, a power-of-two exponent accepted from -2 to 3, so
    // 4 is the first value above the range.
    struct gnet_estimator bad_rate = { 4, 1 };
    struct {
        const char *what;
        uint16_t type, flags;
        uint32_t handle, parent;
        const char *kind;
        int limit;
        const struct gnet_estimator *rate;
        int ifindex;
        int want;
    } cases[] = {
        { "handle with a minor: EINVAL", RTM_NEWQDISC, NLM_F_CREATE, 0x10001, TC_HANDLE_ROOT, "pfifo", -1, nullptr, LO, -EINVAL },
        { "unknown kind: ENOENT", RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10000, TC_HANDLE_ROOT, "nosuchkind", -1, nullptr, LO, -ENOENT },
        { "kind of 16 characters: ENOENT", RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10000, TC_HANDLE_ROOT, "sixteencharsname", -1, nullptr, LO, -ENOENT },
        { "estimator interval 4: EINVAL", RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10000, TC_HANDLE_ROOT, "pfifo", 10, &bad_rate, LO, -EINVAL },
        { "no parent, no handle: EINVAL", RTM_NEWQDISC, 0, 0, 0, "pfifo", -1, nullptr, LO, -EINVAL },
        { "no such device: ENODEV", RTM_NEWQDISC, NLM_F_CREATE, 0x10000, TC_HANDLE_ROOT, "pfifo", -1, nullptr, 9999, -ENODEV },
        { "no such parent: ENOENT", RTM_NEWQDISC, NLM_F_CREATE, 0x10000, 0x420001, "pfifo", -1, nullptr, LO, -ENOENT },
        { "create without the create flag: ENOENT", RTM_NEWQDISC, 0, 0x10000, TC_HANDLE_ROOT, "pfifo", -1, nullptr, LO, -ENOENT },
        { "delete of the default root: ENOENT", RTM_DELQDISC, 0, 0, TC_HANDLE_ROOT, nullptr, -1, nullptr, LO, -ENOENT },
    };
    // The requests are built here and not through qdisc_req(), since that helper is tied to lo and
    // one case needs another device index. The snapshot is compared after each case, so a side
    // effect is reported under the refusal that caused it.
    for (auto &k : cases) {
        struct tcmsg t = tcm(k.handle, k.parent, 0, k.ifindex);
        req r(k.type, k.flags, 0, &t, sizeof(t));
        if (k.kind)
            r.str(TCA_KIND, k.kind);
        if (k.limit >= 0)
            r.u32(TCA_OPTIONS, (uint32_t)k.limit);
        if (k.rate)
            r.attr(TCA_RATE, k.rate, sizeof(*k.rate));
        expect(k.what, send_req(r), k.want);
        check(k.what, qdiscs() == before, "the qdiscs changed");
    }
    // A message shorter than the header and struct tcmsg.
    struct tcmsg t = tcm(0x10000, TC_HANDLE_ROOT);
    // Sends 12 of the 20 bytes of struct tcmsg, so the message is 16 + 12 = 28 bytes long where at
    // least 36 are needed.
    req r(RTM_NEWQDISC, NLM_F_CREATE, 0, &t, 12);
    expect("short message: EINVAL", send_req(r), -EINVAL);
    // Nothing has been drained since the function began, so this one count covers all the refusals
    // above.
    check("nothing notified", drain().newq == 0, "a notification came");
}

void qdisc_lifecycle()
{
    drain();
    struct gnet_estimator rate = { -2, 1 };
    expect("pfifo 1: at the root", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10000,
                                             TC_HANDLE_ROOT, "pfifo", 10, &rate), 0);
    notes n = drain();
    expect("notified as new", n.newq, 1);
    expect("notification handle 1:", n.last_handle, 0x10000);

    // Handle and parent 0 ask for everything. The callback then picks out 1: on lo, and the flags
    // stay false if it is not in the list.
    struct tcmsg t = tcm(0, 0);
    bool found = false, stats_ok = false, old_ok = false, limit_ok = false, rate_ok = false;
    dump(RTM_GETQDISC, &t, sizeof(t));
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        const struct tcmsg *q = tcm_of(m);
        if (q->tcm_ifindex != LO || q->tcm_handle != 0x10000)
            return;
        found = q->tcm_parent == TC_HANDLE_ROOT && attr_is(find_attr(m, sizeof(*q), TCA_KIND), "pfifo");
        limit_ok = u32_of(find_attr(m, sizeof(*q), TCA_OPTIONS)) == 10;
        const struct nlattr *s2 = find_attr(m, sizeof(*q), TCA_STATS2);
        stats_ok = find_nested(s2, TCA_STATS_BASIC) && find_nested(s2, TCA_STATS_QUEUE);
        // The rate block is expected because the qdisc was created with an estimator.
        rate_ok = find_nested(s2, TCA_STATS_RATE_EST) != nullptr;
        const struct nlattr *old = find_attr(m, sizeof(*q), TCA_STATS);
        // Both attributes lie in the same message in rbuf, so comparing their addresses compares
        // their order in it.
        old_ok = old && old->nla_len == NLA_HDRLEN + 36 && old > s2;
    });
    check("dump: pfifo 1: at the root", found, "not in the dump");
    check("dump: limit 10", limit_ok, "options");
    check("dump: basic and queue blocks", stats_ok, "TCA_STATS2");
    check("dump: rate block with an estimator", rate_ok, "no TCA_STATS_RATE_EST");
    check("dump: old block after the nest", old_ok, "TCA_STATS");

    // The baseline for the next four refusals, which are checked together with one comparison
    // after the last.
    snapshot with_pfifo = qdiscs();
    expect("another root handle without replace: EEXIST",
           qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, 0x20000, TC_HANDLE_ROOT, "pfifo"), -EEXIST);
    expect("change to another kind: EINVAL",
           qdisc_req(RTM_NEWQDISC, 0, 0x10000, TC_HANDLE_ROOT, "bfifo"), -EINVAL);
    expect("exclusive on an existing qdisc: EEXIST",
           qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, 0x10000, TC_HANDLE_ROOT, "pfifo"), -EEXIST);
    struct tcmsg sh = tcm(0x10000, TC_HANDLE_ROOT);
    // Built by hand because qdisc_req() can send only a four-byte limit. Here the attribute's
    // length says 2 bytes, and the padding after them does not count.
    req short_opt(RTM_NEWQDISC, 0, 0, &sh, sizeof(sh));
    uint16_t two = 5;
    short_opt.str(TCA_KIND, "pfifo").attr(TCA_OPTIONS, &two, 2);
    expect("options of 2 bytes: EINVAL", send_req(short_opt), -EINVAL);
    check("refusals left the qdiscs as they were", qdiscs() == with_pfifo, "changed");
    drain();

    // Without the create flag the request may only change a qdisc that exists, and the handle
    // picks 1:.
    expect("change the limit to 20", qdisc_req(RTM_NEWQDISC, 0, 0x10000, TC_HANDLE_ROOT, "pfifo", 20), 0);
    dump(RTM_GETQDISC, &t, sizeof(t));
    uint32_t limit = 0;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        if (tcm_of(m)->tcm_ifindex == LO && tcm_of(m)->tcm_handle == 0x10000)
            limit = u32_of(find_attr(m, sizeof(struct tcmsg), TCA_OPTIONS));
    });
    expect("limit now 20", limit, 20);
    expect("change notified", drain().newq, 1);

    // A size table comes with a change and goes with the next change that
    // names none; a malformed one is refused and changes nothing.
    auto stab_of_root = [&]() {
        // Three outcomes: -1 when 1: is not in the dump, 0 when it has no size table, otherwise
        // the byte size of the table's base. The tests for 0 therefore also prove that the qdisc
        // is still there.
        int base_len = -1;
        dump(RTM_GETQDISC, &t, sizeof(t));
        each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
            if (tcm_of(m)->tcm_ifindex != LO || tcm_of(m)->tcm_handle != 0x10000)
                return;
            const struct nlattr *s = find_attr(m, sizeof(struct tcmsg), TCA_STAB);
            base_len = s ? (int)find_nested(s, TCA_STAB_BASE)->nla_len - NLA_HDRLEN : 0;
        });
        return base_len;
    };
    // tsize counts 16-bit cells, so 4 cells need 8 bytes of data. With cell_log 6 a cell covers 64
    // bytes of length: a length of 100 falls in slot 100 >> 6 = 1, which holds 128.
    struct tc_sizespec spec = {};
    spec.cell_log = 6;
    spec.tsize = 4;
    uint16_t cells[4] = { 64, 128, 192, 256 };
    struct tcmsg ch = tcm(0x10000, TC_HANDLE_ROOT);
    req bad_stab(RTM_NEWQDISC, 0, 0, &ch, sizeof(ch));
    // The refused request also asks for limit 30, to show that the table is checked before any of
    // the change takes effect.
    bad_stab.str(TCA_KIND, "pfifo").u32(TCA_OPTIONS, 30);
    // 6 bytes are only 3 cells, one less than tsize promises.
    bad_stab.begin(TCA_STAB).attr(TCA_STAB_BASE, &spec, sizeof(spec)).attr(TCA_STAB_DATA, cells, 6).end();
    expect("size table data shorter than tsize: EINVAL", send_req(bad_stab), -EINVAL);
    expect("no size table after the refusal", stab_of_root(), 0);
    limit = 0;
    // Reads the dump that stab_of_root() has just left in rbuf. A request placed between the two
    // would break this.
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        if (tcm_of(m)->tcm_ifindex == LO && tcm_of(m)->tcm_handle == 0x10000)
            limit = u32_of(find_attr(m, sizeof(struct tcmsg), TCA_OPTIONS));
    });
    expect("nor the limit of the refused change", limit, 20);
    req with_stab(RTM_NEWQDISC, 0, 0, &ch, sizeof(ch));
    with_stab.str(TCA_KIND, "pfifo").u32(TCA_OPTIONS, 20);
    with_stab.begin(TCA_STAB).attr(TCA_STAB_BASE, &spec, sizeof(spec)).attr(TCA_STAB_DATA, cells, 8).end();
    expect("change with a size table", send_req(with_stab), 0);
    expect("the dump shows its 24-byte base", stab_of_root(), (int)sizeof(struct tc_sizespec));
    expect("change without one", qdisc_req(RTM_NEWQDISC, 0, 0x10000, TC_HANDLE_ROOT, "pfifo", 20), 0);
    expect("the size table is gone", stab_of_root(), 0);
    drain();

    // Automatic handles: consecutive majors from 8001: on.
    expect("root without a handle", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0,
                                              TC_HANDLE_ROOT, "bfifo"), 0);
    n = drain();
    // This is the new qdisc's handle only if its message comes after the deletion of the old one.
    // The replace flag tested next is taken from that same last message.
    uint32_t h1 = n.last_handle;
    check("replacement notified: old deleted, new with replace", n.delq == 1 && n.newq == 1 &&
          (n.last_flags & NLM_F_REPLACE), "notifications");
    // Tested as a lower bound, because the kernel's counter runs on across requests and may
    // already have moved past 8001: before this test.
    check("automatic handle from 8001:", h1 >= 0x80010000u && (h1 & 0xffff) == 0, "handle");
    expect("again without a handle", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0,
                                               TC_HANDLE_ROOT, "pfifo"), 0);
    uint32_t h2 = drain().last_handle;
    // Normally 0x80010000 is followed by 0x80020000. Major ffff is not given out, as the root's
    // own handle uses it, so after fffe: the count goes back to 8000:.
    expect("next automatic handle", h2, h1 == 0xfffe0000u ? 0x80000000u : h1 + 0x10000);

    // A get is a notification: to the group, and to the requester only
    // with the echo flag.
    struct tcmsg g = tcm(0, TC_HANDLE_ROOT);
    req get(RTM_GETQDISC, 0, 0, &g, sizeof(g));
    expect("get the root", send_req(get), 0);
    // send_req() clears reply_len before it receives, so 0 here means that nothing but the
    // acknowledgement came.
    check("get without echo: nothing to the requester", reply_len == 0, "a reply came");
    n = drain();
    check("get: the root's message to the group", n.newq == 1 && n.last_handle == h2, "no notification");
    req get_echo(RTM_GETQDISC, NLM_F_ECHO, 0, &g, sizeof(g));
    expect("get the root with echo", send_req(get_echo), 0);
    bool got = false;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        got |= m->nlmsg_type == RTM_NEWQDISC && tcm_of(m)->tcm_handle == h2;
    });
    check("get with echo: the root's message", got, "no reply");
    drain();

    // With handle 0 and no kind the request names whatever qdisc is at the root, so the automatic
    // handle need not be passed.
    expect("delete the root", qdisc_req(RTM_DELQDISC, 0, 0, TC_HANDLE_ROOT, nullptr), 0);
    expect("deletion notified", drain().delq, 1);
    snapshot after = qdiscs(), gone;
    // Writes the handle in the snapshot's own format, eight hex digits, so it can be compared at
    // each position of the listing.
    gone.hex(h2);
    bool listed = false;
    for (int i = 0; i + 8 <= after.len; i++)
        listed |= u_memcmp(after.text + i, gone.text, 8) == 0;
    check("the deleted root is gone", !listed, after.text);
}

void classes_and_filters()
{
    drain();
    expect("ktest_cq 5: at the root", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x50000,
                                                TC_HANDLE_ROOT, "ktest_cq"), 0);
    drain();
    // The parent is the qdisc that owns the class, here 5:, and the class id must have the same
    // major.
    auto class_req = [](uint16_t type, uint16_t flags, uint32_t classid, uint32_t parent) {
        struct tcmsg t = tcm(classid, parent);
        req r(type, flags, 0, &t, sizeof(t));
        return send_req(r);
    };
    expect("class with another major: EINVAL", class_req(RTM_NEWTCLASS, NLM_F_CREATE, 0x60001, 0x50000), -EINVAL);
    // This and the next request have to come before 5:1 is created, since both expect it to be
    // missing.
    expect("get a missing class: ENOENT", class_req(RTM_GETTCLASS, 0, 0x50001, 0x50000), -ENOENT);
    expect("class without the create flag: ENOENT", class_req(RTM_NEWTCLASS, 0, 0x50001, 0x50000), -ENOENT);
    expect("class 5:1", class_req(RTM_NEWTCLASS, NLM_F_CREATE, 0x50001, 0x50000), 0);
    expect("class 5:2", class_req(RTM_NEWTCLASS, NLM_F_CREATE, 0x50002, 0x50000), 0);
    expect("classes notified", drain().newc, 2);
    expect("exclusive on 5:1: EEXIST", class_req(RTM_NEWTCLASS, NLM_F_CREATE | NLM_F_EXCL, 0x50001, 0x50000), -EEXIST);
    struct tcmsg t = tcm(0, 0);
    int classes = 0;
    dump(RTM_GETTCLASS, &t, sizeof(t));
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        uint32_t h = tcm_of(m)->tcm_handle;
        // Counts the two expected ids only, so other classes in the dump do not disturb the
        // result.
        classes += m->nlmsg_type == RTM_NEWTCLASS && (h == 0x50001 || h == 0x50002);
    });
    expect("class dump: 5:1 and 5:2", classes, 2);

    // Puts a qdisc inside class 5:1, which makes the class a parent in the tree. The next request
    // tries to hang 5: below its own class; it needs no kind because the handle names a qdisc that
    // exists.
    expect("bfifo 7: under 5:1", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE, 0x70000, 0x50001, "bfifo"), 0);
    expect("5: under its own class: ELOOP",
           qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x50000, 0x50001, nullptr), -ELOOP);

    // Filters on the root chain.
    auto filter = [](uint16_t type, uint16_t flags, uint32_t prio, uint32_t proto, uint32_t handle,
                     uint32_t parent, bool with_action) {
        struct tcmsg f = tcm(handle, parent, (prio << 16) | proto);
        req r(type, flags, 0, &f, sizeof(f));
        // Get and delete identify a filter by parent, priority, protocol and handle alone, so the
        // kind and options are sent only when creating or changing.
        if (type == RTM_NEWTFILTER) {
            r.str(TCA_KIND, "ktest_cls");
            r.begin(TCA_OPTIONS).u32(KC_CLASSID, 0x50001).u32(KC_MARK, 0);
            if (with_action) {
                // The action list holds numbered entries, and this writes entry 1. The three end()
                // calls below close the action's options, the entry and the list.
                r.begin(KC_ACT).begin(1).str(TCA_ACT_KIND, "ktest_act");
                r.begin(TCA_ACT_OPTIONS).u32(KA_VERDICT, TC_VERDICT_PIPE).end().end().end();
            }
            r.end();
        }
        return send_req(r);
    };
    expect("filter prio 10 ip", filter(RTM_NEWTFILTER, NLM_F_CREATE, 10, ETH_IP, 1, 0x50000, true), 0);
    expect("filter notified", drain().newf, 1);
    snapshot with_filter = filters(0x50000);
    // All elements at one priority share one protocol. Priority 10 belongs to IPv4, so an IPv6
    // element there is refused even with a new handle.
    expect("same prio, other protocol: EINVAL", filter(RTM_NEWTFILTER, NLM_F_CREATE, 10, ETH_IPV6, 2, 0x50000, false), -EINVAL);
    expect("get a missing element: ENOENT", filter(RTM_GETTFILTER, 0, 10, ETH_IP, 9, 0x50000, false), -ENOENT);
    expect("element 1 again, exclusive: EEXIST", filter(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 10, ETH_IP, 1, 0x50000, false), -EEXIST);
    expect("new filter without a protocol: EINVAL", filter(RTM_NEWTFILTER, NLM_F_CREATE, 20, 0, 1, 0x50000, false), -EINVAL);
    expect("new filter of an unknown class: ENOENT", filter(RTM_NEWTFILTER, NLM_F_CREATE, 20, ETH_IP, 1, 0x50009, false), -ENOENT);
    check("filter refusals left the chain as it was", filters(0x50000) == with_filter, "changed");
    // Priority 0 lets the kernel choose. The first filter of an empty chain gets 0xc000, and the
    // next gets one less than the chain's front, 0xbfff, and so goes before it.
    expect("first without priority", filter(RTM_NEWTFILTER, NLM_F_CREATE, 0, ETH_IP, 1, 0x50002, false), 0);
    expect("second without priority", filter(RTM_NEWTFILTER, NLM_F_CREATE, 0, ETH_IP, 1, 0x50002, false), 0);
    drain();

    struct tcmsg fd = tcm(0, 0x50002);
    dump(RTM_GETTFILTER, &fd, sizeof(fd));
    uint32_t prios[4] = {};
    int heads = 0;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        // A filter is dumped as one message with handle 0 and then one for each element, so
        // counting handle 0 counts filters. The bound of 4 protects the array.
        if (tcm_of(m)->tcm_handle == 0 && heads < 4)
            prios[heads++] = tcm_of(m)->tcm_info >> 16;
    });
    expect("class chain: two filters", heads, 2);
    expect("automatic priority first in the chain", prios[0], 0xbfff);
    expect("then the first one", prios[1], 0xc000);

    struct tcmsg rd = tcm(0, 0x50000);
    dump(RTM_GETTFILTER, &rd, sizeof(rd));
    bool elem = false, act = false;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        if (tcm_of(m)->tcm_handle != 1)
            return;
        elem = true;
        const struct nlattr *o = find_attr(m, sizeof(struct tcmsg), TCA_OPTIONS);
        // Follows the nesting that the filter lambda built: options, action list, entry 1. A
        // missing level gives null and the check below fails.
        const struct nlattr *a = find_nested(find_nested(o, KC_ACT), 1);
        act = attr_is(find_nested(a, TCA_ACT_KIND), "ktest_act") &&
              u32_of(find_nested(find_nested(a, TCA_ACT_OPTIONS), KA_BINDCNT)) == 1;
    });
    check("filter dump: element 1", elem, "missing");
    check("filter dump: its bound action", act, "action");

    // Handle 0 names the filter at this priority as a whole, with its elements. A nonzero handle
    // would name one element.
    expect("delete the whole filter", filter(RTM_DELTFILTER, 0, 10, ETH_IP, 0, 0x50000, false), 0);
    expect("deletion notified", drain().delf, 1);
    expect("class 5:2 still has filters: EBUSY", class_req(RTM_DELTCLASS, 0, 0x50002, 0x50000), -EBUSY);
    // Expected to succeed although bfifo 7: still sits inside it: a child qdisc does not keep a
    // class busy, while the filters on 5:2 do.
    expect("delete class 5:1", class_req(RTM_DELTCLASS, 0, 0x50001, 0x50000), 0);
    expect("class deletion notified", drain().delc, 1);
    // Removing the root also clears away 5:2 and the filters the previous steps left on it.
    expect("root back to the default", qdisc_req(RTM_DELQDISC, 0, 0, TC_HANDLE_ROOT, nullptr), 0);
    drain();
}

// The index travels twice: TCA_ACT_INDEX in the entry, which get and delete look up, and KA_INDEX
// in the kind's options, sent only on creation. The verdict is ignored for the other types.
// with_index false leaves out the first, for a flush or a malformed get.
int action_req(uint16_t type, uint16_t flags, uint32_t index, int verdict, bool with_index = true)
{
    struct tcamsg a = {};
    req r(type, flags, 0, &a, sizeof(a));
    r.begin(TCA_ACT_TAB).begin(1).str(TCA_ACT_KIND, "ktest_act");
    if (with_index)
        r.u32(TCA_ACT_INDEX, index);
    if (type == RTM_NEWACTION)
        r.begin(TCA_ACT_OPTIONS).u32(KA_VERDICT, (uint32_t)verdict).u32(KA_INDEX, index).end();
    r.end().end();
    return send_req(r);
}

void actions()
{
    drain();
    struct tcamsg a = {};
    req none(RTM_NEWACTION, 0, 0, &a, sizeof(a));
    expect("no action table: EINVAL", send_req(none), -EINVAL);
    // NLM_F_ROOT turns the delete into a flush of all instances of the kind, so no index is given.
    // This must run before action 100 exists, as it expects an empty kind.
    expect("flush of a kind without instances", action_req(RTM_DELACTION, NLM_F_ROOT, 0, 0, false), 0);
    check("empty flush sends nothing", drain().dela == 0, "a message came");
    expect("action 100", action_req(RTM_NEWACTION, 0, 100, TC_VERDICT_SHOT), 0);
    expect("creation notified", drain().newa, 1);
    expect("action 100 again: EEXIST", action_req(RTM_NEWACTION, 0, 100, TC_VERDICT_OK), -EEXIST);
    expect("get 100", action_req(RTM_GETACTION, 0, 100, 0), 0);
    bool got = false;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        const struct nlattr *e = find_nested(find_attr(m, sizeof(struct tcamsg), TCA_ACT_TAB), 1);
        // A get is answered with its own type, RTM_GETACTION. The verdict must still be SHOT,
        // which also shows that the refused second creation with OK did not overwrite it.
        got |= m->nlmsg_type == RTM_GETACTION &&
               u32_of(find_nested(find_nested(e, TCA_ACT_OPTIONS), KA_VERDICT)) == TC_VERDICT_SHOT;
    });
    check("get: its verdict", got, "reply");
    expect("get a missing index: ENOENT", action_req(RTM_GETACTION, 0, 999, 0), -ENOENT);
    expect("get without an index: EINVAL", action_req(RTM_GETACTION, 0, 0, 0, false), -EINVAL);
    struct tcamsg d = {};
    // The kind to list is an attribute, so the request is built here and handed to dump() as the
    // custom one.
    req dr(RTM_GETACTION, NLM_F_DUMP, 0, &d, sizeof(d));
    dr.begin(TCA_ACT_TAB).begin(1).str(TCA_ACT_KIND, "ktest_act").end().end();
    int entries = 0;
    if (dump(RTM_GETACTION, &d, sizeof(d), &dr) >= 0)
        each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
            const struct nlattr *tab = find_attr(m, sizeof(struct tcamsg), TCA_ACT_TAB);
            // The dump numbers its entries inside the table, so all numbers from 0 to 31 are tried
            // and the ones holding index 100 are counted.
            for (uint16_t i = 0; i < 32; i++)
                if (const struct nlattr *e = find_nested(tab, i))
                    entries += u32_of(find_nested(find_nested(e, TCA_ACT_OPTIONS), KA_INDEX)) == 100;
        });
    expect("dump: action 100 once", entries, 1);
    expect("delete 100", action_req(RTM_DELACTION, 0, 100, 0), 0);
    expect("deletion notified", drain().dela, 1);
    expect("deleted: ENOENT", action_req(RTM_GETACTION, 0, 100, 0), -ENOENT);
}

// lo up or down over routing netlink; its flags before.
uint32_t set_lo_up(bool up)
{
    // The flags are read before the change, so a caller can put lo back as it was. If the get
    // fails they are 0, which callers take as down.
    struct ifinfomsg i = {};
    i.ifi_index = LO;
    req get(RTM_GETLINK, 0, 0, &i, sizeof(i));
    uint32_t flags = 0;
    if (send_req(get) == 0)
        each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
            if (m->nlmsg_type == RTM_NEWLINK)
                flags = ((const struct ifinfomsg *)NLMSG_DATA(m))->ifi_flags;
        });
    i.ifi_flags = up ? IFF_UP : 0;
    // The change mask limits the request to the up bit, so lo's other flags keep their values.
    i.ifi_change = IFF_UP;
    req set(RTM_NEWLINK, 0, 0, &i, sizeof(i));
    send_req(set);
    return flags;
}

// Frames of 60 bytes to lo through a packet socket; the number the device
// took (a qdisc that dropped one answers -ENOBUFS).
int send_frames(int n)
{
    // Protocol 0 makes this a send-only socket: it does not receive the frames that come back
    // through lo.
    int fd = (int)sc(SYS_SOCKET, AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = LO;
    to.sll_halen = 6;
    unsigned char frame[60] = {};
    frame[12] = 0x88;                       // a local experimental type
    frame[13] = 0xb5;
    int sent = 0;
    for (int i = 0; i < n; i++) {
        long r = sc(SYS_SENDTO, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to));
        // A dropped frame did reach the qdisc, so it counts. sender() depends on this: with three
        // senders a queue may fill, and that must not look like a failed send.
        sent += r == 60 || r == -ENOBUFS;
    }
    u_sys(__NR_close, fd);
    return sent;
}

// The basic counters of lo's qdisc with this handle, from a dump.
struct gnet_stats_basic basic_of(uint32_t handle)
{
    // Stays all zero when the qdisc is missing or its block is too short, so callers that wait for
    // a count see none.
    struct gnet_stats_basic b = {};
    struct tcmsg t = tcm(0, 0);
    dump(RTM_GETQDISC, &t, sizeof(t));
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        if (tcm_of(m)->tcm_ifindex != LO || tcm_of(m)->tcm_handle != handle)
            return;
        const struct nlattr *a = find_nested(find_attr(m, sizeof(struct tcmsg), TCA_STATS2), TCA_STATS_BASIC);
        if (a && a->nla_len >= NLA_HDRLEN + sizeof(b))
            b = *(const struct gnet_stats_basic *)((const unsigned char *)a + NLA_HDRLEN);
    });
    return b;
}

// What passes lo's root pfifo shows in its counters.
void statistics()
{
    // Sending through a packet socket needs the device up, and the old flags are kept for the end
    // of the test.
    uint32_t was = set_lo_up(true);
    expect("pfifo 9: at the root of lo, up",
           qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x90000, TC_HANDLE_ROOT, "pfifo", 100), 0);
    struct gnet_stats_basic b0 = basic_of(0x90000);
    expect("nothing sent yet", b0.packets, 0);
    expect("frames sent", send_frames(5), 5);
    // The sender runs the queue itself unless another CPU does: wait for it.
    struct gnet_stats_basic b = b0;
    for (int i = 0; i < 1000 && b.packets < 5; i++) {
        u_sched_yield();
        b = basic_of(0x90000);
    }
    expect("packets counted", b.packets, 5);
    // 5 frames of 60 bytes make 300: the whole frame with its link header is counted, with nothing
    // added. The limit of 100 leaves room, so none is dropped.
    expect("bytes counted", (uint32_t)b.bytes, 300);
    expect("root back to the default", qdisc_req(RTM_DELQDISC, 0, 0, TC_HANDLE_ROOT, nullptr), 0);
    if (!(was & IFF_UP))
        set_lo_up(false);
    drain();
}

// Packets counted by an action instance, from a get; ~0 when it failed.
uint32_t action_packets(uint32_t index)
{
    if (action_req(RTM_GETACTION, 0, index, 0) != 0)
        return ~0u;
    uint32_t packets = ~0u;
    each_msg(rbuf, reply_len, [&](const struct nlmsghdr *m) {
        const struct nlattr *e = find_nested(find_attr(m, sizeof(struct tcamsg), TCA_ACT_TAB), 1);
        const struct nlattr *b = find_nested(find_nested(e, TCA_ACT_STATS), TCA_STATS_BASIC);
        if (m->nlmsg_type == RTM_GETACTION && b && b->nla_len >= NLA_HDRLEN + sizeof(struct gnet_stats_basic))
            packets = ((const struct gnet_stats_basic *)((const unsigned char *)b + NLA_HDRLEN))->packets;
    });
    return packets;
}

constexpr uint32_t ETH_ALL = 0x0300;        // every protocol, network order in the low half
// 3 senders of 1500 frames make the 4500 packets that the two action instances must add up to.
constexpr int SENDERS = 3, FRAMES = 1500;

// A filter of 5: for every protocol; with an action index, bound to that
// instance, else matching only the mark 0xdead that no packet has.
int churn_filter(uint16_t type, uint16_t flags, uint32_t prio, uint32_t action_index)
{
    // A deletion uses handle 0 and takes the whole filter at this priority; otherwise the request
    // is about element 1.
    struct tcmsg f = tcm(type == RTM_DELTFILTER ? 0 : 1, 0x50000, (prio << 16) | ETH_ALL);
    req r(type, flags, 0, &f, sizeof(f));
    if (type == RTM_NEWTFILTER) {
        r.str(TCA_KIND, "ktest_cls");
        r.begin(TCA_OPTIONS).u32(KC_CLASSID, 0x50001).u32(KC_MARK, action_index ? 0 : 0xdead);
        if (action_index) {
            r.begin(KC_ACT).begin(1).str(TCA_ACT_KIND, "ktest_act");
            // An index that exists is bound to the filter here, while action_req() creating the
            // same index is refused with EEXIST. That is why both instances can be made first and
            // then swapped.
            r.begin(TCA_ACT_OPTIONS).u32(KA_VERDICT, TC_VERDICT_OK).u32(KA_INDEX, action_index).end();
            r.end().end();
        }
        r.end();
    }
    return send_req(r);
}

// Runs in a forked child, and its result becomes the exit code that u_reap() returns.
int sender(void *) { return send_frames(FRAMES) == FRAMES ? 0 : 1; }

// Senders on every CPU classify through the root's chain while the chain
// gains and loses a filter in front and the matching filter's actions are
// swapped between two instances: every packet runs one action list once.
void classify_while_the_chain_changes()
{
    uint32_t was = set_lo_up(true);
    expect("ktest_cq 5: at the root of lo, up", qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE,
                                                      0x50000, TC_HANDLE_ROOT, "ktest_cq"), 0);
    struct tcmsg c = tcm(0x50001, 0x50000);
    req cls(RTM_NEWTCLASS, NLM_F_CREATE, 0, &c, sizeof(c));
    expect("class 5:1", send_req(cls), 0);
    // Both instances exist before any filter refers to them, so the swaps in the loop only bind
    // and release, and the counters are not lost with an instance.
    expect("action 200", action_req(RTM_NEWACTION, 0, 200, TC_VERDICT_OK), 0);
    expect("action 201", action_req(RTM_NEWACTION, 0, 201, TC_VERDICT_OK), 0);
    expect("filter prio 5 on action 200", churn_filter(RTM_NEWTFILTER, NLM_F_CREATE, 5, 200), 0);

    long pids[SENDERS];
    for (auto &pid : pids)
        pid = u_fork_child(sender, nullptr);
    int failures = 0;
    // Each round puts a filter at priority 1 in front, swaps the actions at priority 5, and
    // removes the front filter. The filter starts on 200, round 0 moves it to 201 and round 1
    // back, so no swap is idle.
    for (int i = 0; i < 100; i++) {
        failures += churn_filter(RTM_NEWTFILTER, NLM_F_CREATE, 1, 0) != 0;
        failures += churn_filter(RTM_NEWTFILTER, 0, 5, i % 2 ? 200 : 201) != 0;
        failures += churn_filter(RTM_DELTFILTER, 0, 1, 0) != 0;
    }
    int senders_ok = 0;
    for (long pid : pids) {
        // A failed fork counts as a failed sender and is not waited for.
        int code = pid > 0 ? u_reap(pid) : -1;
        expect("a sender's exit", code, 0);
        senders_ok += code == 0;
    }
    expect("chain changes refused while packets flowed", failures, 0);
    expect("senders sent all their frames", senders_ok, SENDERS);
    // Read only after the senders have been reaped, so no frame is still to be sent when the
    // counters are taken.
    uint32_t a = action_packets(200), b = action_packets(201);
    check("both instances readable", a != ~0u && b != ~0u, "get failed");
    // A frame that met neither instance would make the sum less than 4500, and one that ran both
    // lists would make it more.
    expect("every packet counted once", a + b, (uint32_t)(SENDERS * FRAMES));

    // The filter goes before the instances, so neither is still bound when it is deleted below.
    expect("delete the filter", churn_filter(RTM_DELTFILTER, 0, 5, 0), 0);
    expect("root back to the default", qdisc_req(RTM_DELQDISC, 0, 0, TC_HANDLE_ROOT, nullptr), 0);
    expect("delete action 200", action_req(RTM_DELACTION, 0, 200, 0), 0);
    expect("delete action 201", action_req(RTM_DELACTION, 0, 201, 0), 0);
    if (!(was & IFF_UP))
        set_lo_up(false);
    drain();
}

// ---- The tool ----

uint32_t parse_dec(const char *s)
{
    uint32_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (uint32_t)(*s - '0');
    return v;
}

// Both halves are hexadecimal in lower case: "8001:" gives 0x80010000 and "5:1" gives 0x50001.
// Without a colon the number is the major, so "1" means 1:. Other characters are skipped.
uint32_t parse_handle(const char *s)
{
    uint32_t maj = 0, min = 0;
    bool colon = false;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (*s == ':')
            colon = true;
        else if (d >= 0)
            (colon ? min : maj) = (colon ? min : maj) * 16 + (uint32_t)d;
    }
    return maj << 16 | min;
}

int tool(int argc, char **argv)
{
    // Stays 1 for an unknown command or a missing kind, so these end as a failure without a
    // request being sent.
    int err = 1;
    if (argc >= 4 && streq(argv[1], "qdisc")) {
        const char *kind = argc >= 5 ? argv[4] : nullptr;
        // Without a limit argument -1 makes qdisc_req() leave the options out, and the kind uses
        // its default.
        int limit = argc >= 6 ? (int)parse_dec(argv[5]) : -1;
        uint32_t h = parse_handle(argv[3]);
        if (streq(argv[2], "add") && kind)
            err = qdisc_req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, h, TC_HANDLE_ROOT, kind, limit);
        else if (streq(argv[2], "change") && kind)
            err = qdisc_req(RTM_NEWQDISC, 0, h, TC_HANDLE_ROOT, kind, limit);
        else if (streq(argv[2], "del"))
            err = qdisc_req(RTM_DELQDISC, 0, h, TC_HANDLE_ROOT, kind);
    } else if (argc >= 4 && streq(argv[1], "class") && streq(argv[2], "add")) {
        uint32_t c = parse_handle(argv[3]);
        // The parent is the class's own major with minor 0, so adding 5:1 looks for the qdisc 5:.
        struct tcmsg t = tcm(c, c & 0xffff0000u);
        req r(RTM_NEWTCLASS, NLM_F_CREATE, 0, &t, sizeof(t));
        err = send_req(r);
    }
    u_puts(err == 0 ? "tcnl: done\n" : "tcnl: failed\n");
    return err == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    ctl = rt_socket(0);
    // Group n is bit n - 1 of the mask, so the traffic control group, number 4, is mask 8.
    mon = rt_socket(1u << (RTNLGRP_TC - 1));
    check("routing-netlink sockets", ctl >= 0 && mon >= 0, "socket");
    if (ctl < 0 || mon < 0)
        return 1;
    if (argc > 1)
        return tool(argc, argv);
    // This goes first because it expects lo to have its default root. The later cases that install
    // a root remove it again, so each starts from the same state.
    qdisc_refusals_change_nothing();
    qdisc_lifecycle();
    classes_and_filters();
    actions();
    statistics();
    classify_while_the_chain_changes();
    return all_ok ? 0 : 1;
}

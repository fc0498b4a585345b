// IPv6 source selection and address labels: a table of selection cases on
// hand-made interfaces and addresses, one per rule that can decide; the
// label table's rows and refusals; the address-label messages with bad
// headers and attributes, replies and the dump.
#include <tovra/ktest.h>
#include <tovra/addrconf.h>
#include <tovra/addrconf_saddr.h>
#include <tovra/if_inet6.h>
#include <tovra/rtnetlink.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <uapi/tovra/if_addrlabel.h>
#include <uapi/tovra/rtnetlink.h>
#include "../core/net_ktest.h"
#include "ipv6_ktest.h"

namespace {

using net_ktest::client;
using net_ktest::message;
using net_ktest::test_netdev;

// Sets up known addresses and label rows, calls source selection and the label table, and compares
// the answers with fixed expectations. The selection test walks saddr_cases: a row's addresses go
// onto two test devices, ipv6_dev_get_saddr is asked once, and the addresses are removed before
// the next row, so rows stay independent. The two label tests work on the live table of init_net,
// one by direct calls and one by netlink messages, and put back what they change. The table's
// sequence number tells them whether a request altered it.
constexpr struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w4 = 0, u16 w5 = 0,
                             u16 w6 = 0, u16 w7 = 0)
{
    struct in6_addr a = {};
    u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
    // The high byte of a group goes first, as addresses are stored in network order: a6(0x2001,
    // 0xdb8) gives the bytes 20 01 0d b8 and then zeros.
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

// Flags a case sets on an address after adding it; TENTATIVE is cleared
// unless asked for, as a finished duplicate check would.
struct addr_spec {
    int dev;                    // 0 or 1; -1 ends the list
    struct in6_addr addr;
    // The length caps how many matching bits count. Against a destination ending in ff, a source
    // ending in f0 shares 124 bits and one ending in fe shares 127; with lengths 112 and 64 they
    // count as 112 and 64, so the first wins although the second is closer.
    unsigned int plen;
    // Or-ed into the address by add_addr, so IFA6F_TENTATIVE given here survives the clearing done
    // there.
    u32 flags;
};

// One question to source selection with its answer. On a single device, a row that wants index 0
// of two addresses has the wanted one met last, so it passes only if the rule under test makes the
// later candidate win.
struct saddr_case {
    const char *name;
    addr_spec addrs[4];         // added in this order: the newest is met first
    struct in6_addr dst;
    // An index into the test's two devices, not an ifindex.
    int oif;                    // -1: no output device
    unsigned int prefs;
    // Written to device 0 for each row, zero included, so a row never inherits the value of the
    // one before.
    int use_tempaddr;           // of device 0
    int want;                   // index in addrs, or -1 for -EADDRNOTAVAIL
};

// A row with fewer than four addresses needs this at its end. Entries left out of the initializer
// are zeroed, and a zeroed entry has dev 0, which would be read as the address :: on device 0.
constexpr addr_spec END = { -1, {}, 0, 0 };

// In the longest-match row both sources have length 64. 2001:db8:1::1 agrees with the destination
// 2001:db8:1::9 on 124 bits, which count as 64, while 2001:db8:ff::1 leaves it after 40 bits, so
// the first wins.
const saddr_case saddr_cases[] = {
    { "global source to a global destination, not the link-local one",
      { { 0, a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 64, 0 }, { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 },
        END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 0, 1 },
    { "link-local destination: only the output device's addresses",
      { { 1, a6(0xfe80, 0, 0, 0, 0, 0, 0, 0xb), 64, 0 }, { 0, a6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99), 64, 0 },
        END },
      a6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99), 1, 0, 0, 0 },
    { "a scope large enough beats a larger one",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 }, { 0, a6(0xfec0, 0, 0, 0, 0, 0, 0, 1), 64, 0 },
        END },
      a6(0xfec0, 0, 0, 1, 0, 0, 0, 9), 0, 0, 0, 1 },
    { "a scope too small is still a source",
      { { 0, a6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "the destination itself",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), 64, 0 }, { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 },
        END },
      a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "deprecated loses to preferred",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, IFA6F_DEPRECATED }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "only deprecated: still chosen",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, IFA6F_DEPRECATED }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "tentative is skipped",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, IFA6F_TENTATIVE }, END },
      a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), 0, 0, 0, -1 },
    { "home address without the care-of preference",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, IFA6F_HOMEADDRESS },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, 0 }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "care-of preference: not the home address",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, IFA6F_HOMEADDRESS }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, IPV6_PREFER_SRC_COA, 0, 0 },
    { "the output device's global address",
      { { 1, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, 0 }, { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 },
        END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 1, 0, 0, 0 },
    { "use_tempaddr 2: temporary over public",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, IFA6F_TEMPORARY },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, 0, 2, 0 },
    { "public preference over use_tempaddr 2",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, IFA6F_TEMPORARY }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, IPV6_PREFER_SRC_PUBLIC, 2, 0 },
    { "temporary preference without use_tempaddr",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2), 64, IFA6F_TEMPORARY },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 9), 0, IPV6_PREFER_SRC_TMP, 0, 0 },
    { "6to4 destination: the 6to4 source by its label",
      { { 0, a6(0x2002, 0xc000, 0x201, 0, 0, 0, 0, 1), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2002, 0xc633, 0x6401, 0, 0, 0, 0, 1), 0, 0, 0, 0 },
    // A row of ktest_label_pfx (label 50) takes the longer match's label away.
    { "label before prefix length",
      { { 0, a6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 7, 1, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2001, 0xdb8, 7, 2, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "prefix match counts at most the prefix length",
      { { 0, a6(0x2001, 0xdb8, 1, 1, 0, 0, 0, 0xf0), 112, 0 },
        { 0, a6(0x2001, 0xdb8, 1, 1, 0, 0, 0, 0xfe), 64, 0 }, END },
      a6(0x2001, 0xdb8, 1, 1, 0, 0, 0, 0xff), 0, 0, 0, 0 },
    { "longest prefix match among equals",
      { { 0, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 },
        { 0, a6(0x2001, 0xdb8, 0xff, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), 0, 0, 0, 0 },
    { "no address on the output device for a link-local destination",
      { { 1, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), 64, 0 }, END },
      a6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99), 0, 0, 0, -1 },
};

// Used by the row "label before prefix length". The source 2001:db8:7:1::1 shares 62 bits with the
// destination 2001:db8:7:2::9 and 2001:db8:8::1 only 44, but this prefix gives the closer one
// label 50 while the destination has label 1. The labels differ, so the farther source with the
// equal label must win.
const struct in6_addr ktest_label_pfx = a6(0x2001, 0xdb8, 7, 1);

// Adds the address with infinite lifetimes and without duplicate detection, then looks up the new
// entry and edits its flags directly, so a case can have a state such as deprecated at once
// instead of waiting for a timer. Returns 0 or a negative error.
int add_addr(struct net_device *dev, const addr_spec &s)
{
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev->ifindex, &s.addr, nullptr, s.plen, IFA6F_NODAD,
                             LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    rtnl_unlock();
    if (err)
        return err;
    // The lookup returns the entry with a reference, which in6_ifa_put gives back below once the
    // flags are set.
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &s.addr, dev, 1);
    if (!ifp)
        return -ENOENT;
    spin_lock_bh(&ifp->lock);
    // The order matters: TENTATIVE is cleared first and the case's flags are added after, so a
    // case that asks for TENTATIVE gets it back.
    ifp->flags = (ifp->flags & ~IFA6F_TENTATIVE) | s.flags;
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
    return 0;
}

// The result is ignored on purpose of the loop that calls it: selection_rules also passes
// addresses whose adding failed, and that failure has been reported already. The prefix length
// must be the one used for adding.
void del_addr(struct net_device *dev, const addr_spec &s)
{
    rtnl_lock();
    inet6_addr_del(dev_net(dev), dev->ifindex, &s.addr, s.plen);
    rtnl_unlock();
}

} // namespace

KTEST(ipv6_saddr, selection_rules)
{
    // The devices are declared before their IPv6 state below, so the state is destroyed first when
    // the test returns.
    test_netdev d0("ktsa%d", 6), d1("ktsa%d", 6);
    KASSERT(d0.dev && d1.dev);
    struct net_device *devs[2] = { d0.dev, d1.dev };
    ipv6_ktest::test_idev i0(d0.dev), i1(d1.dev);
    KASSERT(i0.idev && i1.idev);
    struct net *net = dev_net(d0.dev);
    // Interface index 0 makes the row general, and the last 0 means add, not replace. The row
    // stays in place for the whole table, which does no harm as a single case has an address
    // inside this /64.
    KASSERT(ip6addrlbl_add(net, &ktest_label_pfx, 64, 0, 50, 0) == 0);
    for (const saddr_case &c : saddr_cases) {
        i0.idev->cnf.use_tempaddr = c.use_tempaddr;
        int n = 0;
        bool added = true;
        // The &= does not short-circuit, so the remaining addresses are still added after a
        // failure. n ends as the number of entries tried, which is what the removal loop below
        // needs.
        for (; n < 4 && c.addrs[n].dev >= 0; n++)
            added &= add_addr(devs[c.addrs[n].dev], c.addrs[n]) == 0;
        KEXPECT(added, "%s: addresses added", c.name);
        struct in6_addr got = {};
        int err = ipv6_dev_get_saddr(net, c.oif >= 0 ? devs[c.oif] : nullptr, &c.dst, c.prefs, &got);
        // A row without a usable source must give exactly -EADDRNOTAVAIL; otherwise the whole
        // address is compared, and a mismatch prints its last group, which tells the addresses of
        // most rows apart.
        if (c.want < 0)
            KEXPECT_EQ(err, -EADDRNOTAVAIL, "%s", c.name);
        else
            KEXPECT(!err && ipv6_addr_equal(&got, &c.addrs[c.want].addr), "%s: err %d, got ..%04x",
                    c.name, err, ntohs(got.s6_addr16[7]));
        // Addresses left behind would be candidates in the following rows.
        for (int i = 0; i < n; i++)
            del_addr(devs[c.addrs[i].dev], c.addrs[i]);
    }
    i0.idev->cnf.use_tempaddr = 0;
    // Checking the result also proves that the row was still there under the same prefix, length
    // and index.
    KEXPECT_EQ(ip6addrlbl_del(net, &ktest_label_pfx, 64, 0), 0);
}

KTEST(ipv6_saddr, label_rows_and_refusals)
{
    struct net *net = &init_net;
    // One address for each of ten rows of the default table. The type is passed in by the caller
    // of ipv6_addr_label, so the loopback, mapped and compatible addresses come with theirs. The
    // last one, 2001:db8:1::, matches no longer prefix and falls to ::/0 with label 1.
    struct {
        struct in6_addr addr;
        int type;
        u32 label;
    } lookups[] = {
        { a6(0, 0, 0, 0, 0, 0, 0, 1), ADDR6_LOOPBACK, 0 },
        { a6(0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201), ADDR6_MAPPED, 4 },
        { a6(0, 0, 0, 0, 0, 0, 0xc000, 0x201), ADDR6_COMPATV4, 3 },
        { a6(0x2002, 1), 0, 2 }, { a6(0xfd00, 1), 0, 5 }, { a6(0xfec0, 1), 0, 11 },
        { a6(0x3ffe, 1), 0, 12 }, { a6(0x2001, 0, 1), 0, 6 }, { a6(0x2001, 0x10, 1), 0, 7 },
        { a6(0x2001, 0xdb8, 1), 0, 1 },
    };
    for (const auto &l : lookups)
        KEXPECT_EQ(ipv6_addr_label(net, &l.addr, l.type, 0), l.label, "row of label %u", l.label);

    const struct in6_addr any = a6(0), mapped = a6(0, 0, 0, 0, 0, 0xffff);
    // A mapped prefix longer than 96 bits is refused, here with length 100.
    KEXPECT_EQ(ip6addrlbl_add(net, &mapped, 100, 0, 9, 0), -EINVAL);
    // ::/0 is in the table already and the replace argument is 0.
    KEXPECT_EQ(ip6addrlbl_add(net, &any, 0, 0, 1, 0), -EEXIST);
    KEXPECT_EQ(ip6addrlbl_add(net, &any, 129, 0, 1, 0), -EINVAL);
    // Read after the three refusals, so the check below measures the replacement alone: one
    // successful change moves the number by one.
    u32 seq = ip6addrlbl_seq();
    KEXPECT_EQ(ip6addrlbl_add(net, &any, 0, 0, 77, 1), 0, "replace");
    KEXPECT_EQ(ip6addrlbl_seq(), seq + 1);
    const struct in6_addr some = a6(0x2001, 0xdb8, 0x42);
    // No longer prefix covers 2001:db8:42::, so it shows the label just given to ::/0.
    KEXPECT_EQ(ipv6_addr_label(net, &some, 0, 0), 77u);
    KEXPECT_EQ(ip6addrlbl_add(net, &any, 0, 0, 1, 1), 0, "put back");
    // A row bound to an interface goes before the general one of its length.
    KEXPECT_EQ(ip6addrlbl_add(net, &any, 0, 9999, 31, 0), 0);
    // Both rows have length 0, so the interface decides: index 9999 gets 31, while index 1 passes
    // over the bound row and gets the general label 1.
    KEXPECT_EQ(ipv6_addr_label(net, &some, 0, 9999), 31u);
    KEXPECT_EQ(ipv6_addr_label(net, &some, 0, 1), 1u);
    // Removes the bound row and leaves the general ::/0 alone, as the index is part of what
    // identifies a row. The second delete finds nothing.
    KEXPECT_EQ(ip6addrlbl_del(net, &any, 0, 9999), 0);
    KEXPECT_EQ(ip6addrlbl_del(net, &any, 0, 9999), -ESRCH);
    // Bits past the length are cleared on both sides.
    const struct in6_addr dirty = a6(0x2001, 0xdb8, 0x42, 0, 0, 0, 0, 5);
    KEXPECT_EQ(ip6addrlbl_add(net, &dirty, 48, 0, 40, 0), 0);
    // 2001:db8:42::5 with length 48 is kept as 2001:db8:42::, so the lookup matches it and the
    // delete below succeeds although it names the prefix differently.
    KEXPECT_EQ(ipv6_addr_label(net, &some, 0, 0), 40u);
    KEXPECT_EQ(ip6addrlbl_del(net, &some, 48, 0), 0);
    KEXPECT_EQ(ipv6_addr_label(net, &some, 0, 0), 1u);

    // A row of a length other rows share is found wherever it lies in their
    // run (::/96 sorts before the mapped row): refused, replaced in place,
    // and gone after one delete.
    const struct in6_addr mapped96 = a6(0, 0, 0, 0, 0, 0xffff);
    const struct in6_addr v4m = a6(0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201);
    KEXPECT_EQ(ip6addrlbl_add(net, &mapped96, 96, 0, 4, 0), -EEXIST);
    KEXPECT_EQ(ip6addrlbl_add(net, &mapped96, 96, 0, 9, 1), 0, "replace");
    KEXPECT_EQ(ipv6_addr_label(net, &v4m, ADDR6_MAPPED, 0), 9u);
    KEXPECT_EQ(ip6addrlbl_del(net, &mapped96, 96, 0), 0);
    // With the /96 row gone the address falls through to ::/0 and label 1. Had the replacement
    // added a row instead of changing the old one, this lookup would still find 4 or 9.
    KEXPECT_EQ(ipv6_addr_label(net, &v4m, ADDR6_MAPPED, 0), 1u, "a second row was left behind");
    // The default row must return with label 4, because this is the live table of init_net and
    // label_rows_and_refusals itself expects it on a repeated run.
    KEXPECT_EQ(ip6addrlbl_add(net, &mapped96, 96, 0, 4, 0), 0, "put back");
    KEXPECT_EQ(ipv6_addr_label(net, &v4m, ADDR6_MAPPED, 0), 4u);
}

namespace {

// Builds the header alone, with its other fields zero. Callers append attributes with put, so a
// case can leave one out or give it a wrong size.
message lbl_msg(u8 family, u8 plen, u32 index)
{
    struct ifaddrlblmsg h = {};
    h.ifal_family = family;
    h.ifal_prefixlen = plen;
    h.ifal_index = index;
    return message(&h, sizeof(h));
}

} // namespace

// Sends requests through a netlink client and checks the error codes, then takes one row through
// add, replace, lookup, get, dump and delete.
KTEST(ipv6_saddr, label_messages)
{
    client c;
    KASSERT(c.ok());
    const struct in6_addr loop = a6(0, 0, 0, 0, 0, 0, 0, 1), pfx = a6(0x2001, 0xdb8, 0x77);
    const struct in6_addr mapped = a6(0, 0, 0, 0, 0, 0xffff);
    u32 lbl = 33, bad_lbl = IPV6_ADDR_LABEL_DEFAULT;
    // Attributes: 0 leaves one out.
    struct bad {
        const char *name;
        int type;
        u8 family, plen;
        // Unsigned on the wire: 0x80000001 would become -2147483647 as an int, so the handler has
        // to refuse it.
        u32 index;
        const struct in6_addr *addr;
        // The payload size sent, which may be smaller than the object: 8 of the 16 address bytes
        // make the "short address" case.
        int addr_len;
        const u32 *label;
        int label_len;
        int err;
    } cases[] = {
        // Routing netlink dispatches by family: another family never reaches the table.
        { "family 2", RTM_NEWADDRLABEL, 2, 48, 0, &pfx, 16, &lbl, 4, -EOPNOTSUPP },
        { "prefix length 129", RTM_NEWADDRLABEL, AF_INET6, 129, 0, &pfx, 16, &lbl, 4, -EINVAL },
        { "no address", RTM_NEWADDRLABEL, AF_INET6, 48, 0, nullptr, 0, &lbl, 4, -EINVAL },
        { "no label", RTM_NEWADDRLABEL, AF_INET6, 48, 0, &pfx, 16, nullptr, 0, -EINVAL },
        { "short address", RTM_NEWADDRLABEL, AF_INET6, 48, 0, &pfx, 8, &lbl, 4, -ERANGE },
        { "short label", RTM_NEWADDRLABEL, AF_INET6, 48, 0, &pfx, 16, &lbl, 2, -ERANGE },
        { "the default label", RTM_NEWADDRLABEL, AF_INET6, 48, 0, &pfx, 16, &bad_lbl, 4, -EINVAL },
        { "no such device", RTM_NEWADDRLABEL, AF_INET6, 48, 999999, &pfx, 16, &lbl, 4, -EINVAL },
        { "index past the int range", RTM_NEWADDRLABEL, AF_INET6, 48, 0x80000001u, &pfx, 16, &lbl, 4,
          -EINVAL },
        { "mapped prefix longer than 96", RTM_NEWADDRLABEL, AF_INET6, 100, 0, &mapped, 16, &lbl, 4,
          -EINVAL },
        { "delete of no row", RTM_DELADDRLABEL, AF_INET6, 48, 0, &pfx, 16, &lbl, 4, -ESRCH },
        { "delete without label", RTM_DELADDRLABEL, AF_INET6, 48, 0, &pfx, 16, nullptr, 0, -EINVAL },
        { "get with length 64", RTM_GETADDRLABEL, AF_INET6, 64, 0, &loop, 16, nullptr, 0, -EINVAL },
        { "get without address", RTM_GETADDRLABEL, AF_INET6, 128, 0, nullptr, 0, nullptr, 0, -EINVAL },
        { "get on no device", RTM_GETADDRLABEL, AF_INET6, 128, 999999, &loop, 16, nullptr, 0, -EINVAL },
        { "get of family 2", RTM_GETADDRLABEL, 2, 128, 0, &loop, 16, nullptr, 0, -EOPNOTSUPP },
    };
    u32 seq = ip6addrlbl_seq();
    for (const bad &b : cases) {
        message m = lbl_msg(b.family, b.plen, b.index);
        if (b.addr)
            m.put(IFAL_ADDRESS, b.addr, b.addr_len);
        if (b.label)
            m.put(IFAL_LABEL, b.label, b.label_len);
        // An attribute whose pointer is null was not put into the message, so the handler sees it
        // as absent rather than empty.
        KEXPECT_EQ(c.request(b.type, 0, m.data(), m.len()), b.err, "%s", b.name);
    }
    // An unchanged number shows that none of the refused requests modified the table before
    // failing.
    KEXPECT_EQ(ip6addrlbl_seq(), seq, "nothing added");
    // Payloads shorter than the header.
    const int types[] = { RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL };
    for (int type : types) {
        // The first byte is the family, so the request still reaches the IPv6 handler, which then
        // has to notice that the header is cut short.
        u8 shortp[8] = { AF_INET6 };
        KEXPECT_EQ(c.request(type, 0, shortp, sizeof(shortp)), -EINVAL, "short %d", type);
    }

    // The same message is sent three times with different flags. The first adds the row, the
    // second is refused because it exists, the third replaces it: two changes, hence seq + 2
    // below.
    message add = lbl_msg(AF_INET6, 48, 0).put(IFAL_ADDRESS, &pfx, 16).put(IFAL_LABEL, &lbl, 4);
    KEXPECT_EQ(c.request(RTM_NEWADDRLABEL, NLM_F_CREATE, add.data(), add.len()), 0);
    KEXPECT_EQ(c.request(RTM_NEWADDRLABEL, NLM_F_CREATE, add.data(), add.len()), -EEXIST);
    KEXPECT_EQ(c.request(RTM_NEWADDRLABEL, NLM_F_REPLACE, add.data(), add.len()), 0);
    KEXPECT_EQ(ip6addrlbl_seq(), seq + 2);
    const struct in6_addr inside = a6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1);
    KEXPECT_EQ(ipv6_addr_label(&init_net, &inside, 0, 0), 33u);

    // The loopback row answers with its own prefix, and a dump has the rows.
    message get = lbl_msg(AF_INET6, 128, 0).put(IFAL_ADDRESS, &loop, 16);
    int replies = 0;
    bool right = false;
    KEXPECT_EQ(c.request(RTM_GETADDRLABEL, 0, get.data(), get.len(), [&](struct nlmsghdr *nlh) {
        replies++;
        auto *h = (struct ifaddrlblmsg *)nlmsg_data(nlh);
        struct nlattr *a = net_ktest::find_attr(nlh, sizeof(*h), IFAL_ADDRESS);
        struct nlattr *l = net_ktest::find_attr(nlh, sizeof(*h), IFAL_LABEL);
        // The attributes are tested for null before they are read. right is assigned, not
        // accumulated, which is enough because replies must be exactly 1.
        right = nlh->nlmsg_type == RTM_NEWADDRLABEL && h->ifal_prefixlen == 128 && a && l &&
                !memcmp(nla_data(a), &loop, 16) && nla_get_u32(l) == 0 &&
                h->ifal_seq == ip6addrlbl_seq();
    }), 0);
    KEXPECT(replies == 1 && right);
    int rows = 0;
    bool ours = false;
    message all = lbl_msg(AF_INET6, 0, 0);
    KEXPECT(c.dump(RTM_GETADDRLABEL, all.data(), all.len(), [&](struct nlmsghdr *nlh) {
        rows++;
        auto *h = (struct ifaddrlblmsg *)nlmsg_data(nlh);
        struct nlattr *a = net_ktest::find_attr(nlh, sizeof(*h), IFAL_ADDRESS);
        // Accumulated with |= because the callback runs once per row and ours may come anywhere in
        // the dump.
        ours |= h->ifal_prefixlen == 48 && a && !memcmp(nla_data(a), &pfx, 16);
    }) >= 11);
    // Eleven is the ten default rows that label_rows_and_refusals looks up plus the one added
    // here. It is a lower bound, so further rows in the live table do not fail the test.
    KEXPECT(rows >= 11 && ours, "%d rows", rows);
    // A delete needs the label attribute too, as the case "delete without label" shows. The second
    // delete proves that the replacement left a single row.
    message del = lbl_msg(AF_INET6, 48, 0).put(IFAL_ADDRESS, &pfx, 16).put(IFAL_LABEL, &lbl, 4);
    KEXPECT_EQ(c.request(RTM_DELADDRLABEL, 0, del.data(), del.len()), 0);
    KEXPECT_EQ(c.request(RTM_DELADDRLABEL, 0, del.data(), del.len()), -ESRCH);
}

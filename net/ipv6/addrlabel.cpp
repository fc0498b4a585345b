// The IPv6 address-label policy table: prefixes with labels, longest first,
// one list for every namespace, read under RCU; its default rows and the
// address-label messages of routing netlink.
#include <tovra/addrconf_saddr.h>
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sock.h>
#include <uapi/tovra/if_addrlabel.h>
#include <uapi/tovra/rtnetlink.h>

// A row starts with one reference, which belongs to the table once the row is linked. Removal
// unlinks the row first and then drops that reference, so ip6addrlbl_get can go on reading a row
// it holds after the table has let it go. lbl_net takes no reference of its own; ip6addrlbl_flush
// removes the rows of a namespace when that namespace exits.
struct ip6addrlbl_entry {
    struct net *lbl_net;
    struct in6_addr prefix;         // bits after prefixlen clear
    int prefixlen;
    int ifindex;                    // 0: every interface
    int addrtype;                   // 0, or the one class the row covers exactly
    u32 label;
    struct hlist_node list;
    atomic_t refcnt;
    struct rcu_head rcu;
};

extern "C" {

// Sorted by falling prefix length; of equal length, rows bound to an
// interface first. Readers under RCU, writers under lock.
struct ip6addrlbl_table_t {
    struct hlist_head head;
    spinlock_t lock;
    // Moves by one, under lock, for each successful add or replacement. Replies and dumps report
    // it in ifal_seq.
    u32 seq;
} ip6addrlbl_table = { {}, __SPIN_LOCK_UNLOCKED(ip6addrlbl_table.lock), 0 };

// The classes a row can be tied to. Rows and lookups are both masked with this set, so no other
// type bit can upset the equality test in ip6addrlbl_match.
constexpr int LABEL_TYPES = ADDR6_MAPPED | ADDR6_COMPATV4 | ADDR6_LOOPBACK;

// Builds an address from host-order groups: a6(0x2002) gives the bytes 0x20, 0x02 and fourteen
// zeros. Storing byte by byte gives the same result on either CPU byte order and can be evaluated
// at compile time.
constexpr struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w3 = 0, u16 w4 = 0, u16 w5 = 0,
                             u16 w6 = 0, u16 w7 = 0)
{
    struct in6_addr a = {};
    u16 w[8] = { w0, w1, w2, w3, w4, w5, w6, w7 };
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

static void ip6addrlbl_free_rcu(struct rcu_head *h)
{
    kfree(container_of(h, struct ip6addrlbl_entry, rcu));
}

// Fails once the count is zero. A reader may still see a row whose last reference has just gone,
// and raising the count again would revive a row already queued for freeing.
static bool ip6addrlbl_hold(struct ip6addrlbl_entry *p)
{
    return atomic_inc_not_zero(&p->refcnt);
}

// The last put defers the kfree by a grace period, because a reader that reached the row before it
// was unlinked may still follow its list pointer.
static void ip6addrlbl_put(struct ip6addrlbl_entry *p)
{
    if (atomic_dec_and_test(&p->refcnt))
        call_rcu(&p->rcu, ip6addrlbl_free_rcu);
}

static bool ip6addrlbl_match(const struct ip6addrlbl_entry *p, struct net *net,
                      const struct in6_addr *addr, int addrtype, int ifindex)
{
    if (!net_eq(p->lbl_net, net))
        return false;
    // A lookup with ifindex 0 matches unbound rows alone.
    if (p->ifindex && p->ifindex != ifindex)
        return false;
    if (p->addrtype && p->addrtype != addrtype)
        return false;
    return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

// Under RCU.
static struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr,
                                           int type, int ifindex)
{
    struct ip6addrlbl_entry *p;
    // The first match is the most specific one, thanks to the list order. With the default rows
    // alone, 2001:10::1 meets its /28 row before ::/0 and gets label 7, while 2001:db8::1 falls
    // through to ::/0 and gets label 1.
    hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list)
        if (ip6addrlbl_match(p, net, addr, type, ifindex))
            return p;
    return nullptr;
}

static struct ip6addrlbl_entry *ip6addrlbl_alloc(struct net *net, const struct in6_addr *prefix,
                                          int prefixlen, int ifindex, u32 label)
{
    // A class is kept just when the prefix spans that whole class and nothing else: 96 bits for
    // mapped and compatible addresses, 128 for loopback. Otherwise it becomes 0 and the prefix
    // alone decides.
    int addrtype = ipv6_addr_type(prefix) & LABEL_TYPES;
    switch (addrtype) {
    case ADDR6_MAPPED:
        // A mapped prefix longer than 96 is refused, so one part of the mapped range cannot get a
        // label of its own. A shorter one, such as 64, is accepted without a class, since it also
        // covers addresses that are not mapped.
        if (prefixlen > 96)
            return (struct ip6addrlbl_entry *)ERR_PTR(-EINVAL);
        if (prefixlen < 96)
            addrtype = 0;
        break;
    case ADDR6_COMPATV4:
        if (prefixlen != 96)
            addrtype = 0;
        break;
    case ADDR6_LOOPBACK:
        if (prefixlen != 128)
            addrtype = 0;
        break;
    default:
        addrtype = 0;
    }
    // This allocation may sleep, which is why ip6addrlbl_add calls here before it takes the
    // table's spinlock.
    auto *p = (struct ip6addrlbl_entry *)kzalloc(sizeof(struct ip6addrlbl_entry), GFP_KERNEL);
    if (!p)
        return (struct ip6addrlbl_entry *)ERR_PTR(-ENOMEM);
    // Clearing the host bits lets same_row compare whole addresses: 2001:db8::1/32 is stored as
    // 2001:db8::/32.
    ipv6_addr_prefix(&p->prefix, prefix, prefixlen);
    p->prefixlen = prefixlen;
    p->ifindex = ifindex;
    p->addrtype = addrtype;
    p->label = label;
    INIT_HLIST_NODE(&p->list);
    p->lbl_net = net;
    atomic_set(&p->refcnt, 1);
    return p;
}

// The identity of a row. The label is not part of it, so the same prefix with another label is a
// duplicate, not a second row. The prefix passed in must already be masked.
static bool same_row(const struct ip6addrlbl_entry *a, struct net *net,
                     const struct in6_addr *prefix, int prefixlen, int ifindex)
{
    return a->prefixlen == prefixlen && net_eq(a->lbl_net, net) && a->ifindex == ifindex &&
           ipv6_addr_equal(&a->prefix, prefix);
}

// Table lock held.
static int __ip6addrlbl_add(struct ip6addrlbl_entry *newp, int replace)
{
    struct ip6addrlbl_entry *p, *last = nullptr;
    struct hlist_node *n;
    // The row may lie anywhere in the run of its length, behind the place a
    // new row would go: other prefixes and other namespaces share the run.
    hlist_for_each_entry(p, &ip6addrlbl_table.head, list) {
        if (same_row(p, newp->lbl_net, &newp->prefix, newp->prefixlen, newp->ifindex)) {
            if (!replace)
                return -EEXIST;
            // The new row has the same length and interface, so it can take the old one's place
            // without breaking the order. Readers find either the old row or the new one, with no
            // gap between. The put then drops the table's reference to the old row.
            hlist_replace_rcu(&p->list, &newp->list);
            ip6addrlbl_put(p);
            return 0;
        }
    }
    // The new row goes before the first row that is shorter, or equally long and unbound. In a
    // list of 96 bound, 96 unbound, 0, a new 96 lands between the two 96 rows whether it is bound
    // or not.
    hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
        if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
            hlist_add_before_rcu(&newp->list, &p->list);
            return 0;
        }
        last = p;
    }
    // No row sorts after the new one, so it goes to the end, or to the head of an empty list.
    if (last)
        hlist_add_behind_rcu(&newp->list, &last->list);
    else
        hlist_add_head_rcu(&newp->list, &ip6addrlbl_table.head);
    return 0;
}

static void ip6addrlbl_flush(struct net *net)
{
    spin_guard g(&ip6addrlbl_table.lock);
    struct ip6addrlbl_entry *p;
    struct hlist_node *n;
    hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
        if (!net_eq(p->lbl_net, net))
            continue;
        // Unlinking comes before the put: the put may start the grace period that ends in kfree,
        // and a reader arriving later must not find the row.
        hlist_del_rcu(&p->list);
        ip6addrlbl_put(p);
    }
}

struct init_row {
    struct in6_addr prefix;
    int prefixlen;
    u32 label;
};

// The order here is free, as __ip6addrlbl_add sorts each row into place; the /28 row stands after
// a /32 one.
constexpr init_row ip6addrlbl_init_table[] = {
    { a6(0), 0, 1 },                                // ::/0
    { a6(0xfc00), 7, 5 },                           // unique local
    { a6(0xfec0), 10, 11 },                         // site local
    { a6(0x2002), 16, 2 },                          // 6to4
    { a6(0x3ffe), 16, 12 },                         // 6bone
    { a6(0x2001), 32, 6 },                          // Teredo
    { a6(0x2001, 0x0010), 28, 7 },                  // ORCHID
    { a6(0, 0, 0, 0, 0, 0xffff), 96, 4 },           // IPv4-mapped
    { a6(0), 96, 3 },                               // IPv4-compatible
    { a6(0, 0, 0, 0, 0, 0, 0, 1), 128, 0 },         // loopback
};
static_assert(sizeof(ip6addrlbl_init_table) / sizeof(ip6addrlbl_init_table[0]) == 10);

static int ip6addrlbl_net_init(struct net *net)
{
    int err = 0;
    for (const auto &row : ip6addrlbl_init_table) {
        int ret = ip6addrlbl_add(net, &row.prefix, row.prefixlen, 0, row.label, 0);
        // The rows already added stay: the first error is reported.
        if (ret && !err)
            err = ret;
    }
    return err;
}

static void ip6addrlbl_net_exit(struct net *net)
{
    ip6addrlbl_flush(net);
}

struct pernet_operations ipv6_addr_label_ops = {
    .list = {},
    .init = ip6addrlbl_net_init,
    .exit = ip6addrlbl_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// For NLA_UNSPEC the length is a minimum, so a handler may copy a full address or label once it
// knows the attribute is present.
extern const struct nla_policy ifal_policy[IFAL_MAX + 1] = {
    [0] = {},
    [IFAL_ADDRESS] = { .type = NLA_UNSPEC, .len = sizeof(struct in6_addr) },
    [IFAL_LABEL] = { .type = NLA_UNSPEC, .len = sizeof(u32) },
};

// Must cover what ip6addrlbl_fill writes: the aligned header, 4 + 16 = 20 bytes for the address
// attribute and 4 + 4 = 8 for the label.
static size_t ip6addrlbl_msgsize()
{
    return NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + nla_total_size(16) + nla_total_size(4);
}

static int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq,
                           u32 portid, u32 seq, int event, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg),
                                     (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
    ifal->ifal_family = AF_INET6;
    ifal->__ifal_reserved = 0;
    // The narrowing loses nothing, since ip6addrlbl_add admits no length above 128.
    ifal->ifal_prefixlen = (u8)p->prefixlen;
    ifal->ifal_flags = 0;
    ifal->ifal_index = (u32)p->ifindex;
    ifal->ifal_seq = lseq;
    // If an attribute does not fit, the begun message is cut off again, so a dump buffer keeps
    // whole messages alone.
    if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) || nla_put_u32(skb, IFAL_LABEL, p->label)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// The header and attributes of a label message, or an error.
static int ip6addrlbl_parse(struct nlmsghdr *nlh, struct nlattr **tb, struct ifaddrlblmsg **ifal)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrlblmsg))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy);
    if (err < 0)
        return err;
    *ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
    // The index is an unsigned word on the wire: past the int range it names nothing.
    if ((*ifal)->ifal_family != AF_INET6 || (*ifal)->ifal_index > (u32)INT_MAX)
        return -EINVAL;
    return 0;
}



// Gives IPV6_ADDR_LABEL_DEFAULT when no row matches. The label is copied out before the RCU
// section ends, so no reference to the row is needed.
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
    type &= LABEL_TYPES;
    rcu_read_lock();
    struct ip6addrlbl_entry *p = __ipv6_addr_label(net, addr, type, ifindex);
    u32 label = p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
    rcu_read_unlock();
    return label;
}

int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
                   u32 label, int replace)
{
    if (prefixlen < 0 || prefixlen > 128)
        return -EINVAL;
    struct ip6addrlbl_entry *newp = ip6addrlbl_alloc(net, prefix, prefixlen, ifindex, label);
    if (IS_ERR(newp))
        return (int)PTR_ERR(newp);
    int ret;
    {
        spin_guard g(&ip6addrlbl_table.lock);
        ret = __ip6addrlbl_add(newp, replace);
        // Still under the lock, so two writers cannot lose a step of the counter.
        if (!ret)
            ip6addrlbl_table.seq++;
    }
    // The row was not linked, so its first reference is still held here and this put releases it.
    if (ret)
        ip6addrlbl_put(newp);
    return ret;
}

int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
    if (prefixlen < 0 || prefixlen > 128)
        return -EINVAL;
    struct in6_addr pfx;
    // Stored prefixes are masked, so the argument must be masked too or same_row would miss the
    // row.
    ipv6_addr_prefix(&pfx, prefix, prefixlen);
    spin_guard g(&ip6addrlbl_table.lock);
    struct ip6addrlbl_entry *p;
    struct hlist_node *n;
    hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
        if (same_row(p, net, &pfx, prefixlen, ifindex)) {
            hlist_del_rcu(&p->list);
            ip6addrlbl_put(p);
            return 0;
        }
    }
    return -ESRCH;
}

u32 ip6addrlbl_seq(void)
{
    return READ_ONCE(ip6addrlbl_table.seq);
}

int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFAL_MAX + 1];
    struct ifaddrlblmsg *ifal;
    int err = ip6addrlbl_parse(nlh, tb, &ifal);
    if (err)
        return err;
    if (ifal->ifal_prefixlen > 128 || !tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
        return -EINVAL;
    struct in6_addr pfx;
    memcpy(&pfx, nla_data(tb[IFAL_ADDRESS]), sizeof(pfx));
    u32 label = nla_get_u32(tb[IFAL_LABEL]);
    // This value is what ipv6_addr_label returns for no match, so a row carrying it could not be
    // told from a missing one.
    if (label == IPV6_ADDR_LABEL_DEFAULT)
        return -EINVAL;
    int ifindex = (int)ifal->ifal_index;
    switch (nlh->nlmsg_type) {
    case RTM_NEWADDRLABEL:
        // Only a new row needs a live interface. Deletion skips the test, so a row can still be
        // removed after its interface has gone.
        if (ifindex && !__dev_get_by_index(net, ifindex))
            return -EINVAL;
        return ip6addrlbl_add(net, &pfx, ifal->ifal_prefixlen, ifindex, label,
                              (nlh->nlmsg_flags & NLM_F_REPLACE) != 0);
    case RTM_DELADDRLABEL:
        return ip6addrlbl_del(net, &pfx, ifal->ifal_prefixlen, ifindex);
    default:
        return -EOPNOTSUPP;
    }
}

int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[IFAL_MAX + 1];
    struct ifaddrlblmsg *ifal;
    int err = ip6addrlbl_parse(nlh, tb, &ifal);
    if (err)
        return err;
    // The question is about one full address, so no shorter length makes sense. The reply carries
    // the prefix and length of the row that matched.
    if (ifal->ifal_prefixlen != 128)
        return -EINVAL;
    int ifindex = (int)ifal->ifal_index;
    if (ifindex && !__dev_get_by_index(net, ifindex))
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    struct in6_addr addr;
    memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), sizeof(addr));

    rcu_read_lock();
    struct ip6addrlbl_entry *p =
        __ipv6_addr_label(net, &addr, ipv6_addr_type(&addr) & LABEL_TYPES, ifindex);
    // The reference keeps the row valid past the RCU section, which must end before the allocation
    // below because that may sleep. A row already on its way out counts as not found.
    if (p && !ip6addrlbl_hold(p))
        p = nullptr;
    u32 lseq = ip6addrlbl_seq();
    rcu_read_unlock();
    if (!p)
        return -ESRCH;

    struct sk_buff *skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
    if (!skb) {
        ip6addrlbl_put(p);
        return -ENOBUFS;
    }
    err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                          RTM_NEWADDRLABEL, 0);
    // The message holds its own copy of the row's fields, so the row can go before the reply is
    // sent.
    ip6addrlbl_put(p);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// args[0] carries the list position between calls. It counts the rows of other namespaces too, so
// it stays a plain index into the shared list. When a row does not fit, the loop stops without
// counting it, and the next call begins with that same row.
int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int idx = 0, s_idx = (int)cb->args[0];
    struct ip6addrlbl_entry *p;
    rcu_read_lock();
    hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
        if (idx >= s_idx && net_eq(p->lbl_net, net) &&
            ip6addrlbl_fill(skb, p, ip6addrlbl_seq(), NETLINK_CB(cb->skb).portid,
                            cb->nlh->nlmsg_seq, RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
            break;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = (long)idx;
    // A length above zero asks netlink for another round; an empty buffer ends the dump.
    return (int)skb->len;
}

int ipv6_addr_label_init(void)
{
    return register_pernet_subsys(&ipv6_addr_label_ops);
}

void ipv6_addr_label_cleanup(void)
{
    unregister_pernet_subsys(&ipv6_addr_label_ops);
}

// Adding and deleting share one handler, which tells them apart by message type. A get has two:
// one for a single address and one for the whole table.
void ipv6_addr_label_rtnl_register(void)
{
    rtnl_register(PF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
    rtnl_register(PF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
    rtnl_register(PF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, nullptr);
}


} // extern "C"

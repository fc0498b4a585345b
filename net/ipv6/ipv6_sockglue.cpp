// The level-41 socket options of every IPv6 socket: the fields of the
// per-socket IPv6 state, multicast memberships and source filters, sticky
// extension headers (replaced under RCU, since senders read them without
// the socket lock), the move of a connected socket to IPv4, and the list
// of raw sockets that want router-alert packets.
#include <tovra/mroute6.h>
#include <tovra/ipv6.h>
#include <tovra/net/xfrm.h>
#include <tovra/ip.h>
#include <tovra/ip6_route.h>
#include <tovra/addrconf.h>
#include <tovra/mcast6.h>
#include <tovra/anycast6.h>
#include <tovra/udp.h>
#include <tovra/udp6.h>
#include <tovra/tcp.h>
#include <tovra/inet_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/ferrowan.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/errno.h>
#include <tovra/ip6_flowlabel.h>

namespace {

constexpr int IPV6_OPT_MAX = IPV6_UNICAST_IF;
// Options 200 to 211, both ends included, go to multicast routing before a value is read or the
// socket lock is taken, on the set path as well as the get path.
constexpr int MRT6_BASE = 200;
constexpr int MRT6_MAX = MRT6_BASE + 11;
constexpr __be32 LOOPBACK4_IPV6 = htonl(0x7f000006);

// Runs after the grace period that txopt_put asks for. The rcu head is embedded in the options, so
// container_of leads back to the start of the allocation, which is the pointer kfree needs.
void txopt_free_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct ipv6_txoptions, rcu));
}

} // namespace

extern "C" {

// Gives a counted reference to the socket's options, or null, for readers that do not hold the
// socket lock. RCU keeps the memory in place between the load of the pointer and the taking of the
// count; the caller hands the reference back with txopt_put.
struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np)
{
    rcu_read_lock();
    struct ipv6_txoptions *opt = rcu_dereference(np->opt);
    // A count of zero means the last reference is gone and the free is already queued. Raising it
    // again would hand out memory that vanishes after the grace period, so the reader goes on as
    // if there were no options.
    if (opt && !atomic_inc_not_zero(&opt->refcnt))
        opt = nullptr;
    // From here on the reference, not RCU, keeps the options alive.
    rcu_read_unlock();
    return opt;
}

// Accepts null. The free waits for a grace period because a reader in txopt_get may have loaded
// the pointer and still be about to try the count.
void txopt_put(struct ipv6_txoptions *opt)
{
    if (opt && atomic_dec_and_test(&opt->refcnt))
        call_rcu(&opt->rcu, txopt_free_rcu);
}

// The socket's charge goes now; the memory when the last reader is done.
void ipv6_txoptions_release(struct sock *sk, struct ipv6_txoptions *opt)
{
    // Null is ordinary here: ipv6_update_options hands back whatever was installed before, which
    // for a first set of options is nothing.
    if (!opt)
        return;
    // tot_len must equal the size charged at allocation, which is why set_pktoptions stores its
    // full size there. It is read before the put, as the options may be gone afterwards.
    atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
    txopt_put(opt);
}

// Installs opt, or removes the options when it is null, and returns the previous set. The caller
// then owns that old set and must release it; the setters in this file pass the result straight to
// ipv6_txoptions_release.
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
    if (inet_sk(sk)->is_icsk) {
        if (opt && !((1 << sk->sk_state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE))) &&
            inet_sk(sk)->inet_daddr != LOOPBACK4_IPV6) {
            struct inet_connection_sock *icsk = inet_csk(sk);
            // Both parts of the headers take room from each segment, so their sum is stored before
            // the segment size is worked out again. With opt_flen 8 and opt_nflen 24 the
            // connection sets aside 32 bytes.
            icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
            icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        }
        // The swap is one atomic step: a reader in txopt_get sees the old set or the new one, and
        // the old pointer comes back once, to be released once.
        opt = xchg(&inet6_sk(sk)->opt, opt);
    } else {
        spin_lock(&sk->sk_dst_lock);
        opt = xchg(&inet6_sk(sk)->opt, opt);
        spin_unlock(&sk->sk_dst_lock);
    }
    // The cached route was chosen under the old options, and a routing header can change where
    // packets go first. Dropping it after the swap makes the next lookup work with the new set.
    sk_dst_reset(sk);
    return opt;
}
EXPORT_SYMBOL(ipv6_update_options);

// Registers the socket for router-alert packets when sel is zero or more and takes it off the list
// when sel is negative. A socket has at most one entry, and the entry holds a reference on the
// socket for as long as it is listed.
int ip6_ra_control(struct sock *sk, int sel)
{
    // Just raw sockets opened with IPPROTO_RAW qualify. The error is the one that makes
    // ipv6_setsockopt try hx_setsockopt next.
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW)
        return -ENOPROTOOPT;
    // Allocated before the lock because GFP_KERNEL may sleep, which is forbidden under
    // write_lock_bh. The result is tested after the search, so a second registration gets
    // -EADDRINUSE even when memory is short.
    auto *new_ra = sel >= 0 ? (struct ip6_ra_chain *)kmalloc(sizeof(struct ip6_ra_chain),
                                                             GFP_KERNEL)
                            : nullptr;

    write_lock_bh(&ip6_ra_lock);
    struct ip6_ra_chain *ra, **rap;
    // rap is the link that leads to ra, so unlinking needs no special case for the first entry.
    // When no entry matches, it ends on the last link with ra null, ready for the append.
    for (rap = &ip6_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (sel >= 0) {
            write_unlock_bh(&ip6_ra_lock);
            // The prepared entry is not needed. kfree takes null, so a failed allocation needs no
            // test here.
            kfree(new_ra);
            return -EADDRINUSE;
        }
        *rap = ra->next;
        // The entry is off the list before the socket's reference goes, so a walker holding the
        // lock cannot meet a socket that may already be freed.
        write_unlock_bh(&ip6_ra_lock);
        sock_put(sk);
        kfree(ra);
        return 0;
    }
    if (!new_ra) {
        write_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->sel = sel;
    new_ra->destructor = nullptr;
    // ra is null at this point, so the new entry becomes the tail and the list keeps the order of
    // registration.
    new_ra->next = ra;
    *rap = new_ra;
    // Taken before the lock is let go, so an entry others can see already owns its reference. The
    // removal branch above gives it back.
    sock_hold(sk);
    write_unlock_bh(&ip6_ra_lock);
    return 0;
}
EXPORT_SYMBOL(ip6_ra_control);

} // extern "C"

namespace {

// UDP-Lite counts as UDP because the move to IPv4 follows the same rules for both; ipv6_addrform
// tells them apart later, when it picks the protocol table.
bool is_udp(const struct sock *sk)
{
    return sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE;
}

// Goes by socket type, not protocol. The multicast hop and interface options use it to refuse
// stream sockets, leaving their answer at -ENOPROTOOPT.
bool is_stream(const struct sock *sk)
{
    return sk->sk_type == SOCK_STREAM;
}

// IPV6_ADDRFORM: a connected socket to an IPv4-mapped peer becomes an
// IPv4 socket. Owner lock held.
int ipv6_addrform(struct sock *sk, int val)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (val != PF_INET)
        return -EINVAL;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    if (is_udp(sk)) {
        // Corked data that waits to be sent was built for IPv6, so the switch is refused until it
        // is gone.
        if (udp_sk(sk)->pending == AF_INET6)
            return -EBUSY;
    } else if (sk->sk_protocol != IPPROTO_TCP) {
        return -ENOPROTOOPT;
    }
    // The test of the peer address below needs a settled peer, which only an established socket
    // has.
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    // A peer of the form ::ffff:a.b.c.d can be reached over IPv4; a native IPv6 peer cannot. A
    // socket restricted to IPv6 is refused whatever its peer.
    if (np->ipv6only || !ipv6_addr_v4mapped(sk_v6_daddr(sk)))
        return -EADDRNOTAVAIL;

    // The refusals all lie above this line; from here the socket is changed and there is no way
    // back. Flow labels and multicast memberships go while the socket is still an IPv6 one.
    fl6_free_socklist(sk);
    ipv6_sock_mc_close(sk);

    struct proto *prot;
    if (sk->sk_protocol == IPPROTO_TCP) {
        struct inet_connection_sock *icsk = inet_csk(sk);
        local_bh_disable();
        // The per-namespace usage count moves from the old protocol to the new one. It must happen
        // before sk_prot is replaced, as the old protocol is read from there.
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, &tcp_prot, 1);
        local_bh_enable();
        sk->sk_prot = &tcp_prot;
        icsk->icsk_af_ops = &ipv4_specific;
        sk->sk_socket->ops = &inet_stream_ops;
        // do_ipv6_setsockopt tests this field after it gets the socket lock, so a call that waited
        // through the change sees PF_INET and backs out.
        sk->sk_family = PF_INET;
        // Follows the change of icsk_af_ops, so the segment size is worked out with the 20-byte
        // IPv4 header in place of the 40-byte IPv6 one.
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    } else {
        // UDP and UDP-Lite have separate IPv4 protocol tables but share inet_dgram_ops.
        prot = sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
        local_bh_disable();
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, prot, 1);
        local_bh_enable();
        sk->sk_prot = prot;
        sk->sk_socket->ops = &inet_dgram_ops;
        sk->sk_family = PF_INET;
    }
    // Swapped rather than just cleared, since a sender may be in txopt_get: it gets either a
    // counted reference or null. A socket without options is fine, as the release accepts null.
    ipv6_txoptions_release(sk, xchg(&np->opt, nullptr));
    if (struct sk_buff *pktopt = xchg(&np->pktoptions, nullptr))
        kfree_skb(pktopt);
    // From now on the socket is torn down as an IPv4 one, which is why the options and the kept
    // packet had to be freed above.
    sk->sk_destruct = inet_sock_destruct;
    return 0;
}

// Sticky extension headers (54, 55, 57, 59). Owner lock held.
int set_sticky_header(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    // No length removes the header; a length without a value is no header.
    if (optlen != 0 && (!optval.addr() || optlen < sizeof(struct ipv6_opt_hdr) || (optlen & 7) ||
                        optlen > 8 * 255))
        return -EINVAL;
    // The routing header is open to everyone; the other three headers need CAP_NET_RAW in the user
    // namespace that owns the socket's network namespace.
    if (optname != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    // No RCU read section is needed, because np->opt is replaced by the owner of the socket lock
    // and that is the caller.
    struct ipv6_txoptions *opt = rcu_dereference_protected(np->opt, sock_owned_by_user(sk));
    // Asks for a fresh set with this one header exchanged, since senders may be using the
    // published set. With optlen 0 a null user pointer is passed, which stands for removal.
    opt = ipv6_renew_options(sk, opt, optname,
                             user_ptr<struct ipv6_opt_hdr>(optlen ? optval.addr() : 0),
                             (int)optlen);
    if (IS_ERR(opt))
        return (int)PTR_ERR(opt);
    // opt can be null without an error, when the last header was removed, so it is tested before
    // srcrt.
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        struct ipv6_rt_hdr *rthdr = opt->srcrt;
        // hdrlen counts 8-byte units after the first, so 2 means (2 + 1) * 8 = 24 bytes: 8 bytes
        // of header and one 16-byte address. segments_left must be 1 to match that single address.
        if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 ||
            rthdr->segments_left != 1) {
            // The new set was never installed, so it is released together with its charge, and the
            // socket keeps the options it had.
            ipv6_txoptions_release(sk, opt);
            return -EINVAL;
        }
    }
    // The inner call installs the new set; what gets released is the old one it returns.
    ipv6_txoptions_release(sk, ipv6_update_options(sk, opt));
    return 0;
}

// IPV6_2292PKTOPTIONS: sticky options from a control-message block.
int set_pktoptions(struct sock *sk, user_ptr<char> optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    // Only an empty block removes the options: a length without a value
    // fails its copy.
    if (optlen == 0) {
        ipv6_txoptions_release(sk, ipv6_update_options(sk, nullptr));
        return 0;
    }
    if (optlen > 64 * 1024)
        return -EINVAL;
    // The limit just tested keeps this sum far inside an int. A single allocation holds the
    // structure and, right behind it, the raw control block.
    int size = (int)(sizeof(struct ipv6_txoptions) + optlen);
    auto *opt = (struct ipv6_txoptions *)sock_kmalloc(sk, size, GFP_KERNEL);
    if (!opt)
        return -ENOBUFS;
    // Clears the structure alone, as the block behind it is overwritten by the copy. Header
    // pointers that the parser does not set must read as null, meaning no such header.
    memset(opt, 0, sizeof(*opt));
    // This one reference belongs to np->opt once the set is installed; ipv6_txoptions_release
    // drops it when the set is replaced.
    atomic_set(&opt->refcnt, 1);
    opt->tot_len = size;
    if (copy_from_user(opt + 1, optval, optlen)) {
        // No reader has seen the options yet, so they are freed directly along with their charge,
        // without a grace period.
        sock_kfree_s(sk, opt, size);
        return -EFAULT;
    }
    struct msghdr msg = {};
    msg.msg_controllen = optlen;
    // The block is parsed where it lies, so headers can be pointed to behind the structure and
    // share its lifetime.
    msg.msg_control = (void *)(opt + 1);
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    int junk;
    // What the parser writes to fl6 and junk would matter for a single send and is dropped here;
    // opt is the result that stays.
    int err = ip6_datagram_send_ctl(net, sk, &msg, &fl6, opt, &junk, &junk, &junk);
    if (err) {
        sock_kfree_s(sk, opt, size);
        return err;
    }
    ipv6_txoptions_release(sk, ipv6_update_options(sk, opt));
    return 0;
}

// Handles three independent groups of bits, each of which may name at most one choice. prefmask
// drops the old bits of a named group and pref adds the new one, while a group left out keeps its
// stored choice: with TMP stored and val COA, the result is TMP and COA.
int set_addr_preferences(struct ipv6_pinfo *np, int val)
{
    unsigned int pref = 0, prefmask = ~0U;
    switch (val & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_PUBLIC:
        pref |= IPV6_PREFER_SRC_PUBLIC;
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case IPV6_PREFER_SRC_TMP:
        pref |= IPV6_PREFER_SRC_TMP;
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    // The default is stored as neither bit set, and the get side turns that back into
    // IPV6_PREFER_SRC_PUBTMP_DEFAULT.
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case 0:
        break;
    // Two choices of one group contradict each other. np->srcprefs is written at the very end, so
    // a refused call changes nothing.
    default:
        return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
    // HOME has no stored bit of its own: it is the absence of COA, and the get side reports it
    // that way.
    case IPV6_PREFER_SRC_HOME:
        prefmask &= ~(unsigned int)IPV6_PREFER_SRC_COA;
        break;
    case IPV6_PREFER_SRC_COA:
        pref |= IPV6_PREFER_SRC_COA;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    // This pair is checked for contradiction, but the choice is not stored.
    switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0:
        break;
    default:
        return -EINVAL;
    }
    np->srcprefs = (np->srcprefs & prefmask) | pref;
    return 0;
}

// Copies the caller's filter in one piece into kernel memory, checks its count against the copied
// length, and lets ip6_mc_msfilter replace the membership's filter. The buffer is freed on success
// and failure alike.
int set_msfilter(struct sock *sk, user_ptr<char> optval, unsigned int optlen)
{
    // The fixed part, which includes the source count, must be there in full, or the tests below
    // would read bytes that were never copied.
    if (optlen < GROUP_FILTER_SIZE(0))
        return -EINVAL;
    // optlen comes from the caller and sizes a kernel allocation, so it is bounded first.
    if (optlen > (unsigned int)sysctl_optmem_max)
        return -ENOBUFS;
    auto *gsf = (struct group_filter *)kmalloc(optlen, GFP_KERNEL);
    if (!gsf)
        return -ENOBUFS;
    int err = -EFAULT;
    if (copy_from_user(gsf, optval, optlen))
        goto out;
    // The count comes from the caller: bounded before it sizes anything.
    if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (unsigned int)sysctl_mld_max_msf) {
        err = -ENOBUFS;
        goto out;
    }
    // The count may claim more sources than were copied. With room for two and a count of three
    // the call fails with -EINVAL, so ip6_mc_msfilter does not read past the buffer.
    if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen) {
        err = -EINVAL;
        goto out;
    }
    err = ip6_mc_msfilter(sk, gsf);
out:
    kfree(gsf);
    return err;
}

// Translates four options into a mode and an add flag for ip6_mc_source: block adds to an exclude
// list and unblock removes from it, joining a source adds to an include list and leaving removes
// from it.
int set_group_source(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    if (optlen < sizeof(struct group_source_req))
        return -EINVAL;
    struct group_source_req greqs;
    if (copy_from_user(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    // Both addresses arrive in general storage and are later read as sockaddr_in6, which holds
    // only for this family.
    if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;
    int omode, add;
    if (optname == MCAST_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
    } else if (optname == MCAST_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
    } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
        auto *psin6 = (struct sockaddr_in6 *)&greqs.gsr_group;
        // ip6_mc_source needs an existing membership. A fresh one starts in exclude mode with no
        // sources, and ip6_mc_source then turns it to include mode and adds the source.
        int err = ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, &psin6->sin6_addr);
        // An existing membership may take sources.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
    } else {
        omode = MCAST_INCLUDE;
        add = 0;
    }
    return ip6_mc_source(add, omode, sk, &greqs);
}

} // namespace

extern "C" {

// Reads an integer value up front, takes the socket lock and dispatches on the option. Once the
// lock is held, a case leaves by break or by e_inval, never by a plain return, since both exits
// release the lock. An option without a case keeps -ENOPROTOOPT, which tells ipv6_setsockopt to
// try elsewhere.
static int do_ipv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                              unsigned int optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    int val = 0, valbool;
    int retv = -ENOPROTOOPT;

    if (optname >= MRT6_BASE && optname <= MRT6_MAX)
        return ip6_mroute_setsockopt(sk, optname, optval, optlen);
    // A null pointer or a short value leaves val at 0 without an error. Cases that need an integer
    // therefore test optlen themselves, and those that take a structure ignore val.
    if (optval.addr() && optlen >= sizeof(int)) {
        if (get_user(val, user_ptr<int>(optval.addr())))
            return -EFAULT;
    }
    valbool = val != 0;

    lock_sock(sk);
    // IPV6_ADDRFORM made the socket an IPv4 one after this call chose the
    // IPv6 options: what it set now nothing would free. The IPv4 socket's
    // own call knows no such level.
    if (sk->sk_family != AF_INET6) {
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    switch (optname) {
    case IPV6_ADDRFORM:
        if (optlen < sizeof(int))
            goto e_inval;
        retv = ipv6_addrform(sk, val);
        break;
    case IPV6_V6ONLY:
        // Allowed only before the socket has a port: a binding already made was judged against the
        // old setting.
        if (optlen < sizeof(int) || inet_sk(sk)->inet_num)
            goto e_inval;
        np->ipv6only = valbool;
        retv = 0;
        break;
    // The older 2292 options and the newer ones have separate bits, so both forms can be on at
    // once and get_pktoptions can answer in each.
    case IPV6_RECVPKTINFO:
    case IPV6_2292PKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_2292HOPLIMIT:
    case IPV6_RECVRTHDR:
    case IPV6_2292RTHDR:
    case IPV6_RECVHOPOPTS:
    case IPV6_2292HOPOPTS:
    case IPV6_RECVDSTOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_RECVTCLASS:
    case IPV6_FLOWINFO:
    case IPV6_RECVPATHMTU:
    case IPV6_RECVORIGDSTADDR: {
        if (optlen < sizeof(int))
            goto e_inval;
        auto &b = np->rxopt.bits;
        switch (optname) {
        case IPV6_RECVPKTINFO: b.rxinfo = valbool; break;
        case IPV6_2292PKTINFO: b.rxoinfo = valbool; break;
        case IPV6_RECVHOPLIMIT: b.rxhlim = valbool; break;
        case IPV6_2292HOPLIMIT: b.rxohlim = valbool; break;
        case IPV6_RECVRTHDR: b.srcrt = valbool; break;
        case IPV6_2292RTHDR: b.osrcrt = valbool; break;
        case IPV6_RECVHOPOPTS: b.hopopts = valbool; break;
        case IPV6_2292HOPOPTS: b.ohopopts = valbool; break;
        case IPV6_RECVDSTOPTS: b.dstopts = valbool; break;
        case IPV6_2292DSTOPTS: b.odstopts = valbool; break;
        case IPV6_RECVTCLASS: b.rxtclass = valbool; break;
        case IPV6_FLOWINFO: b.rxflow = valbool; break;
        case IPV6_RECVPATHMTU: b.rxpmtu = valbool; break;
        // This is IPV6_RECVORIGDSTADDR, the one outer label without a line of its own. Another
        // label added to the outer list would land here too unless it gets its own line.
        default: b.rxorigdstaddr = valbool; break;
        }
        retv = 0;
        break;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        retv = set_sticky_header(sk, optname, optval, optlen);
        break;
    case IPV6_PKTINFO: {
        struct in6_pktinfo pkt;
        if (optlen == 0)
            goto e_inval;
        if (optlen < sizeof(struct in6_pktinfo) || !optval.addr())
            goto e_inval;
        if (copy_from_user(&pkt, optval, sizeof(pkt))) {
            retv = -EFAULT;
            break;
        }
        // A socket bound to a device may not name a different one for its packets.
        if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if)
            goto e_inval;
        np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
        np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
        retv = 0;
        break;
    }
    case IPV6_2292PKTOPTIONS:
        retv = set_pktoptions(sk, optval, optlen);
        break;
    case IPV6_UNICAST_HOPS:
        if (optlen < sizeof(int) || val > 255 || val < -1)
            goto e_inval;
        // -1 is stored as it is and means no choice; the get side then falls back to the route and
        // after that to a default.
        np->hop_limit = (short)val;
        retv = 0;
        break;
    case IPV6_MULTICAST_HOPS:
        if (is_stream(sk))
            break;
        if (optlen < sizeof(int) || val > 255 || val < -1)
            goto e_inval;
        // Unlike the unicast limit, -1 becomes the default of 1 right here, so mcast_hops is not
        // negative after this option.
        np->mcast_hops = (short)(val == -1 ? 1 : val);
        retv = 0;
        break;
    case IPV6_MULTICAST_LOOP:
        if (optlen < sizeof(int))
            goto e_inval;
        // Lets 0 and 1 through and nothing else: a val of 2 gives a valbool of 1, and the two
        // differ.
        if (val != valbool)
            goto e_inval;
        np->mc_loop = valbool;
        retv = 0;
        break;
    case IPV6_UNICAST_IF: {
        if (optlen != sizeof(int))
            goto e_inval;
        // The index arrives in network byte order, unlike that of IPV6_MULTICAST_IF. On a
        // little-endian machine index 3 is passed as 0x03000000.
        int ifindex = (int)ntohl((__be32)val);
        // Zero clears the choice, even on a bound socket, because the test for a bound device
        // comes further down.
        if (ifindex == 0) {
            np->ucast_oif = 0;
            retv = 0;
            break;
        }
        struct net_device *dev = dev_get_by_index(net, ifindex);
        retv = -EADDRNOTAVAIL;
        if (!dev)
            break;
        // The lookup only proves that the device exists. The index is what gets stored, so the
        // reference goes back at once.
        dev_put(dev);
        retv = -EINVAL;
        if (sk->sk_bound_dev_if)
            break;
        np->ucast_oif = ifindex;
        retv = 0;
        break;
    }
    case IPV6_MULTICAST_IF:
        if (is_stream(sk))
            break;
        if (optlen < sizeof(int))
            goto e_inval;
        if (val) {
            // A bound socket accepts its own device or zero, which clears the choice.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val)
                goto e_inval;
            struct net_device *dev = dev_get_by_index(net, val);
            if (!dev) {
                retv = -ENODEV;
                break;
            }
            dev_put(dev);
        }
        np->mcast_oif = val;
        retv = 0;
        break;
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP: {
        if (optlen < sizeof(struct ipv6_mreq))
            goto e_inval;
        retv = -EPROTO;
        // Connection-oriented sockets are refused before anything is copied from the caller.
        if (inet_sk(sk)->is_icsk)
            break;
        struct ipv6_mreq mreq;
        retv = -EFAULT;
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            break;
        if (optname == IPV6_ADD_MEMBERSHIP)
            retv = ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        else
            retv = ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        break;
    }
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST: {
        if (optlen < sizeof(struct ipv6_mreq))
            goto e_inval;
        struct ipv6_mreq mreq;
        retv = -EFAULT;
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            break;
        if (optname == IPV6_JOIN_ANYCAST)
            retv = ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        else
            retv = ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        break;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        if (optlen < sizeof(struct group_req))
            goto e_inval;
        struct group_req greq;
        retv = -EFAULT;
        if (copy_from_user(&greq, optval, sizeof(greq)))
            break;
        if (greq.gr_group.ss_family != AF_INET6) {
            retv = -EADDRNOTAVAIL;
            break;
        }
        auto *psin6 = (struct sockaddr_in6 *)&greq.gr_group;
        if (optname == MCAST_JOIN_GROUP)
            retv = ipv6_sock_mc_join(sk, (int)greq.gr_interface, &psin6->sin6_addr);
        else
            retv = ipv6_sock_mc_drop(sk, (int)greq.gr_interface, &psin6->sin6_addr);
        break;
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
        retv = set_group_source(sk, optname, optval, optlen);
        break;
    case MCAST_MSFILTER:
        retv = set_msfilter(sk, optval, optlen);
        break;
    case IPV6_ROUTER_ALERT:
        if (optlen < sizeof(int))
            goto e_inval;
        retv = ip6_ra_control(sk, val);
        break;
    case IPV6_MTU_DISCOVER:
        if (optlen < sizeof(int))
            goto e_inval;
        if (val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_INTERFACE)
            goto e_inval;
        np->pmtudisc = val;
        retv = 0;
        break;
    case IPV6_MTU:
        if (optlen < sizeof(int))
            goto e_inval;
        // Zero removes the limit. Any other value must reach the 1280 bytes that every IPv6 link
        // has to carry: 1279 fails, 1280 passes.
        if (val && val < IPV6_MIN_MTU)
            goto e_inval;
        np->frag_size = (u32)val;
        retv = 0;
        break;
    case IPV6_RECVERR:
        if (optlen < sizeof(int))
            goto e_inval;
        np->recverr = valbool;
        // Errors queued while the option was on are thrown away when it is turned off, or they
        // would stay on the queue unclaimed.
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        retv = 0;
        break;
    case IPV6_FLOWINFO_SEND:
        if (optlen < sizeof(int))
            goto e_inval;
        np->sndflow = valbool;
        retv = 0;
        break;
    case IPV6_FLOWLABEL_MGR:
        retv = ipv6_flowlabel_opt(sk, optval, (int)optlen);
        break;
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
        // Set before the capability test so that the break reports it. ipv6_setsockopt does not
        // offer these two options to hx_setsockopt.
        retv = -EPERM;
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            break;
        retv = xfrm_user_policy(sk, optname, user_ptr<u8>(optval.addr()), optlen);
        break;
    case IPV6_ADDR_PREFERENCES:
        if (optlen < sizeof(int))
            goto e_inval;
        retv = set_addr_preferences(np, val);
        break;
    case IPV6_MINHOPCOUNT:
        if (optlen < sizeof(int))
            goto e_inval;
        if (val < 0 || val > 255)
            goto e_inval;
        np->min_hopcount = (u8)val;
        retv = 0;
        break;
    case IPV6_DONTFRAG:
        np->dontfrag = valbool;
        retv = 0;
        break;
    case IPV6_TCLASS:
        if (optlen < sizeof(int))
            goto e_inval;
        if (val < -1 || val > 0xff)
            goto e_inval;
        np->tclass = (u8)(val == -1 ? 0 : val);
        retv = 0;
        break;
    case IPV6_TRANSPARENT:
        // Turning the option on takes one of two capabilities; turning it off takes none.
        if (valbool && !ns_capable(net->user_ns, CAP_NET_ADMIN) &&
            !ns_capable(net->user_ns, CAP_NET_RAW)) {
            retv = -EPERM;
            break;
        }
        if (optlen < sizeof(int))
            goto e_inval;
        inet_sk(sk)->transparent = valbool;
        retv = 0;
        break;
    default:
        // Ties IPV6_OPT_MAX to 76, so giving IPV6_UNICAST_IF another number stops the build here.
        static_assert(IPV6_OPT_MAX == 76);
        break;
    }
    release_sock(sk);
    return retv;

// Shared exit for bad arguments. It must be reached with the socket lock held, as it releases it.
e_inval:
    release_sock(sk);
    return -EINVAL;
}

} // extern "C"

namespace {

// An integer answer: at most 4 bytes, the caller's length taken unsigned.
int put_int_opt(int val, unsigned int len, user_ptr<char> optval, user_ptr<int> optlen)
{
    // Taken as unsigned, a negative length becomes a huge one and is cut to 4. A length of 2
    // copies the first two bytes of val and reports 2.
    len = len < sizeof(int) ? len : sizeof(int);
    if (put_user((int)len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

// The MTU of the socket's cached route, 0 without one.
u32 cached_route_mtu(struct sock *sk)
{
    u32 mtu = 0;
    // sk_dst_get takes a reference, so the route cannot go away while its MTU is read.
    if (struct dst_entry *dst = sk_dst_get(sk)) {
        mtu = dst_mtu(dst);
        dst_release(dst);
    }
    return mtu;
}

// A header of the sticky options, as much of it as the caller has room for.
int get_sticky_header(struct sock *sk, int optname, user_ptr<char> optval, user_ptr<int> optlen,
                      int len)
{
    // A negative length would turn into a huge unsigned size in the copy below.
    if (len < 0)
        len = 0;
    lock_sock(sk);
    // The socket lock keeps the set from being replaced while hdr points into it, so the copy to
    // the caller happens before release_sock.
    struct ipv6_txoptions *opt = rcu_dereference_protected(inet6_sk(sk)->opt, 1);
    struct ipv6_opt_hdr *hdr = nullptr;
    if (opt) {
        switch (optname) {
        case IPV6_HOPOPTS: hdr = opt->hopopt; break;
        case IPV6_RTHDRDSTOPTS: hdr = opt->dst0opt; break;
        case IPV6_RTHDR: hdr = (struct ipv6_opt_hdr *)opt->srcrt; break;
        default: hdr = opt->dst1opt; break;
        }
    }
    int n = 0, err = 0;
    if (hdr) {
        // A 24-byte header with room for 16 gives 16 bytes and a reported length of 16. Without a
        // header n stays 0, and the call succeeds with length 0.
        n = ipv6_optlen(hdr) < len ? ipv6_optlen(hdr) : len;
        if (copy_to_user(optval, hdr, (unsigned long)n))
            err = -EFAULT;
    }
    release_sock(sk);
    if (err)
        return err;
    return put_user(n, optlen);
}

// IPV6_2292PKTOPTIONS of a stream socket: the receive options of the last
// segment, or of the socket.
int get_pktoptions(struct sock *sk, user_ptr<char> optval, user_ptr<int> optlen, int len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!is_stream(sk))
        return -ENOPROTOOPT;
    if (len < 0)
        return -EINVAL;
    struct msghdr msg = {};
    msg.msg_control_user = user_ptr<void>(optval.addr());
    msg.msg_controllen = (size_t)len;

    lock_sock(sk);
    struct sk_buff *skb = np->pktoptions;
    // The extra reference lets the packet be read after the lock is released, even if
    // np->pktoptions is replaced meanwhile.
    if (skb)
        skb_get(skb);
    release_sock(sk);
    if (skb) {
        ip6_datagram_recv_ctl(sk, &msg, skb);
        kfree_skb(skb);
    } else {
        if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo) {
            struct in6_pktinfo src_info;
            // With a multicast interface chosen, the answer is that interface and the peer's
            // address; otherwise it is what IPV6_PKTINFO stored.
            if (np->mcast_oif) {
                src_info.ipi6_ifindex = np->mcast_oif;
                src_info.ipi6_addr = *sk_v6_daddr(sk);
            } else {
                src_info = np->sticky_pktinfo;
            }
            if (np->rxopt.bits.rxinfo)
                put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
            if (np->rxopt.bits.rxoinfo)
                put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
        }
        int hlim = np->mcast_hops;
        if (np->rxopt.bits.rxhlim)
            put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
        if (np->rxopt.bits.rxohlim)
            put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
        if (np->rxopt.bits.rxtclass) {
            // The traffic class is the eight bits above the 20-bit flow label. A flowinfo of
            // 0x0B812345 is masked to 0x0B800000, and shifted by 20 it gives 0xB8.
            int tclass = (int)(ntohl(np->rcv_flowinfo & htonl(0x0FF00000)) >> 20);
            put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
        }
        if (np->rxopt.bits.rxflow) {
            __be32 flowinfo = np->rcv_flowinfo;
            put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
        }
    }
    // msg_controllen shrinks as control messages are written, so the difference is the space used:
    // 100 offered and 60 left report 40.
    len -= (int)msg.msg_controllen;
    return put_user(len, optlen);
}

} // namespace

extern "C" {

// Cases that answer with one integer set val and break to put_int_opt at the end; those that
// answer with a structure or a header copy it out and return on their own.
static int do_ipv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                              user_ptr<int> optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    int len, val;

    if (optname >= MRT6_BASE && optname <= MRT6_MAX)
        return ip6_mroute_getsockopt(sk, optname, optval, optlen);
    if (get_user(len, optlen))
        return -EFAULT;

    switch (optname) {
    case IPV6_ADDRFORM:
        if (!is_udp(sk) && sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (sk->sk_state != TCP_ESTABLISHED)
            return -ENOTCONN;
        val = sk->sk_family;
        break;
    case MCAST_MSFILTER: {
        if (len < (int)GROUP_FILTER_SIZE(0))
            return -EINVAL;
        // Just the fixed part is read from the caller. The source list goes straight to the
        // caller's buffer from ip6_mc_msfget, so this copy needs no room for it.
        struct group_filter gsf;
        if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
            return -EFAULT;
        if (gsf.gf_group.ss_family != AF_INET6)
            return -EADDRNOTAVAIL;
        lock_sock(sk);
        int err = ip6_mc_msfget(sk, &gsf, user_ptr<struct group_filter>(optval.addr()), optlen);
        release_sock(sk);
        return err;
    }
    case IPV6_2292PKTOPTIONS:
        return get_pktoptions(sk, optval, optlen, len);
    case IPV6_MTU:
        val = (int)cached_route_mtu(sk);
        // Zero means there is no cached route, so there is no path to speak of yet.
        if (!val)
            return -ENOTCONN;
        break;
    case IPV6_V6ONLY: val = np->ipv6only; break;
    case IPV6_RECVPKTINFO: val = np->rxopt.bits.rxinfo; break;
    case IPV6_2292PKTINFO: val = np->rxopt.bits.rxoinfo; break;
    case IPV6_RECVHOPLIMIT: val = np->rxopt.bits.rxhlim; break;
    case IPV6_2292HOPLIMIT: val = np->rxopt.bits.rxohlim; break;
    case IPV6_RECVRTHDR: val = np->rxopt.bits.srcrt; break;
    case IPV6_2292RTHDR: val = np->rxopt.bits.osrcrt; break;
    case IPV6_RECVHOPOPTS: val = np->rxopt.bits.hopopts; break;
    case IPV6_2292HOPOPTS: val = np->rxopt.bits.ohopopts; break;
    case IPV6_RECVDSTOPTS: val = np->rxopt.bits.dstopts; break;
    case IPV6_2292DSTOPTS: val = np->rxopt.bits.odstopts; break;
    case IPV6_RECVTCLASS: val = np->rxopt.bits.rxtclass; break;
    case IPV6_FLOWINFO: val = np->rxopt.bits.rxflow; break;
    case IPV6_RECVPATHMTU: val = np->rxopt.bits.rxpmtu; break;
    case IPV6_RECVORIGDSTADDR: val = np->rxopt.bits.rxorigdstaddr; break;
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        return get_sticky_header(sk, optname, optval, optlen, len);
    case IPV6_TCLASS: val = np->tclass; break;
    case IPV6_PATHMTU: {
        if (len < (int)sizeof(struct ip6_mtuinfo))
            return -EINVAL;
        // Zeroed as a whole, so the fields not filled in carry no stale stack bytes to the caller.
        struct ip6_mtuinfo mtuinfo = {};
        mtuinfo.ip6m_mtu = cached_route_mtu(sk);
        if (!mtuinfo.ip6m_mtu)
            return -ENOTCONN;
        if (put_user((int)sizeof(mtuinfo), optlen))
            return -EFAULT;
        if (copy_to_user(optval, &mtuinfo, sizeof(mtuinfo)))
            return -EFAULT;
        return 0;
    }
    case IPV6_UNICAST_HOPS:
    case IPV6_MULTICAST_HOPS: {
        val = optname == IPV6_UNICAST_HOPS ? np->hop_limit : np->mcast_hops;
        // A negative limit means none was chosen: first the cached route is asked, then the
        // namespace's setting for all devices, then the built-in default.
        if (val < 0) {
            if (struct dst_entry *dst = sk_dst_get(sk)) {
                val = ip6_dst_hoplimit(dst);
                dst_release(dst);
            }
        }
        if (val < 0)
            val = sock_net(sk)->ipv6.devconf_all ? sock_net(sk)->ipv6.devconf_all->hop_limit
                                                 : IPV6_DEFAULT_HOPLIMIT;
        break;
    }
    case IPV6_MULTICAST_LOOP: val = np->mc_loop; break;
    case IPV6_MULTICAST_IF: val = np->mcast_oif; break;
    // Returned in network byte order, the form the set side takes it in.
    case IPV6_UNICAST_IF: val = (int)htonl((u32)np->ucast_oif); break;
    case IPV6_MTU_DISCOVER: val = np->pmtudisc; break;
    case IPV6_RECVERR: val = np->recverr; break;
    case IPV6_FLOWINFO_SEND: val = np->sndflow; break;
    case IPV6_FLOWLABEL_MGR:
    {
        struct in6_flowlabel_req freq;
        if (len < (int)sizeof(freq))
            return -EINVAL;
        if (copy_from_user(&freq, optval, sizeof(freq)))
            return -EFAULT;
        if (freq.flr_action != IPV6_FL_A_GET)
            return -EINVAL;
        // Saved before the memset, because the request structure is cleared and used again for the
        // answer.
        int flags = freq.flr_flags;
        memset(&freq, 0, sizeof(freq));
        if (int err = ipv6_flowlabel_opt_get(sk, &freq, flags))
            return err;
        len = sizeof(freq);
        if (put_user(len, optlen) || copy_to_user(optval, &freq, sizeof(freq)))
            return -EFAULT;
        return 0;
    }
    case IPV6_ADDR_PREFERENCES:
        val = 0;
        if (np->srcprefs & IPV6_PREFER_SRC_TMP)
            val |= IPV6_PREFER_SRC_TMP;
        else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC)
            val |= IPV6_PREFER_SRC_PUBLIC;
        else
            val |= IPV6_PREFER_SRC_PUBTMP_DEFAULT;
        if (np->srcprefs & IPV6_PREFER_SRC_COA)
            val |= IPV6_PREFER_SRC_COA;
        else
            val |= IPV6_PREFER_SRC_HOME;
        break;
    case IPV6_MINHOPCOUNT: val = np->min_hopcount; break;
    case IPV6_DONTFRAG: val = np->dontfrag; break;
    case IPV6_TRANSPARENT: val = inet_sk(sk)->transparent; break;
    default:
        return -ENOPROTOOPT;
    }
    return put_int_opt(val, (unsigned int)len, optval, optlen);
}


// Entry point for setting options. SOL_IP on a socket that is not raw goes to the handler of
// udp_prot, SOL_IPV6 is handled here, and other levels are refused.
int ipv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                    unsigned int optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.setsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_setsockopt(sk, level, optname, optval, optlen);
    // Options nobody here knows may belong to the packet filter.
    if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY) {
        // do_ipv6_setsockopt has released the lock before returning, so it is taken anew for this
        // call.
        lock_sock(sk);
        err = hx_setsockopt(sk, PF_INET6, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}
EXPORT_SYMBOL(ipv6_setsockopt);

// Mirrors ipv6_setsockopt for reading, with the same split by level.
int ipv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                    user_ptr<int> optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.getsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_getsockopt(sk, level, optname, optval, optlen);
    // For IPV6_2292PKTOPTIONS this error is the final answer of get_pktoptions for a socket that
    // is not a stream, not a sign of an unknown option.
    if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        lock_sock(sk);
        err = hx_getsockopt(sk, PF_INET6, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}
EXPORT_SYMBOL(ipv6_getsockopt);

} // extern "C"

// Stand-ins for IPv4 functions whose code has not come yet, each giving
// the sound "not available" answer. Sorted by the part of IPv4 that owns
// them; whoever lands the real function deletes its stand-in here.
#include <tovra/init.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/netlink.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/arp.h>
#include <tovra/raw.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/inet_sock.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/sock.h>
#include <tovra/export.h>

// ---- ICMP and raw sockets ---------------------------------------------------------------------

// FIXME(#44): ICMP errors are not sent yet.
extern "C" void icmp_send(struct sk_buff *, int, int, __be32) {}

// FIXME(#44): no raw sockets yet: none matches, nothing is queued.
extern "C" int raw_local_deliver(struct sk_buff *, int)
{
    return 0;
}

extern "C" int raw_rcv(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
}

// ---- Routes and interface addresses ---------------------------------------------------------

// FIXME(#44): without routes and addresses nothing is reachable or ours.
extern "C" {
int ip_route_input_noref(struct sk_buff *, __be32, __be32, u8, struct net_device *)
{
    return -ENETUNREACH;
}

struct rtable *ip_route_output_flow(struct net *, struct flowi4 *, struct sock *)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}

void rt_cache_flush(struct net *)
{
}

__be32 inet_select_addr(const struct net_device *, __be32, int)
{
    return 0;
}

__be32 inet_confirm_addr(struct net *, struct in_device *, __be32, __be32, int)
{
    return 0;
}

int inet_addr_onlink(struct in_device *, __be32, __be32)
{
    return 0;
}
}

// FIXME(#44): without interface addresses no device has IPv4 state and no
// address event ever comes; no route entry is cached, so none is moved or
// listed.
extern "C" {
struct in_device *inetdev_by_index(struct net *, int)
{
    return nullptr;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *, __be32, __be32)
{
    return nullptr;
}

int register_inetaddr_notifier(struct notifier_block *)
{
    return 0;
}

void rt_flush_dev(struct net_device *)
{
}

int ip_rt_dump(struct sk_buff *skb, struct netlink_callback *)
{
    return (int)skb->len;
}
}

// FIXME(#44): without routes there is no outgoing address to record.
extern "C" void ip_rt_get_source(u8 *addr, struct sk_buff *, struct rtable *)
{
    memset(addr, 0, 4);
}

// FIXME(#44): without the route's peer every packet draws from one sequence.
extern "C" void __ip_select_ident(struct iphdr *iph, struct dst_entry *, int more)
{
    static atomic_t ident;
    iph->id = htons((u16)(atomic_add_return(more + 1, &ident) - more));
}

// FIXME(#44): redirects are not sent yet.
extern "C" void ip_rt_send_redirect(struct sk_buff *) {}

extern "C" {
// FIXME(#44): no route classes are accounted before routing exists.
struct ip_rt_acct *ip_rt_acct;
}

extern "C" {

// ---- Route lookup and interface addresses (more) ----

// FIXME(#44): the priority of each type of service comes with routing.
const __u8 ip_tos2prio[16] = { 0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };

// FIXME(#44): no route exists before route lookups do.
struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
}

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
}

// FIXME(#44): the static routing sysctls come with route lookups.
void ip_static_sysctl_init(void)
{
}

// FIXME(#44): no device has an IPv4 address yet.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
    return nullptr;
}

int devinet_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    return -ENODEV;
}

// ---- output ----

// FIXME(#44): the IPv4 layer's start-up (routing, the peer store, IGMP's
// files) comes with IPv4 output and routing.
void ip_init(void)
{
}

// FIXME(#44): nothing can be sent before IPv4 output exists.
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from,
                            int length, int transhdrlen, struct ipcm_cookie *ipc,
                            struct rtable **rtp, unsigned int flags)
{
    return (struct sk_buff *)ERR_PTR(-ENETUNREACH);
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from,
                   int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp,
                   unsigned int flags)
{
    return -ENETUNREACH;
}

ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset,
                       size_t size, int flags)
{
    return -ENETUNREACH;
}

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                              struct inet_cork *cork)
{
    __skb_queue_purge(queue);
    return nullptr;
}

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

void ip_flush_pending_frames(struct sock *sk)
{
    __skb_queue_purge(&sk->sk_write_queue);
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    return -EFAULT;
}

// ---- multicast membership ----

// FIXME(#44): memberships come with IGMP. A socket that can join nothing
// takes multicast only while it asks for all groups.
int sysctl_igmp_max_msf = 10;

int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
    return -ENODEV;
}

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
    return -EADDRNOTAVAIL;
}

int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
    return -EADDRNOTAVAIL;
}

int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
    return -EADDRNOTAVAIL;
}

int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, user_ptr<struct ip_msfilter> optval,
                 user_ptr<int> optlen)
{
    return -EADDRNOTAVAIL;
}

int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, user_ptr<struct group_filter> optval,
                 user_ptr<int> optlen)
{
    return -EADDRNOTAVAIL;
}

int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
    return !ipv4_is_multicast(loc_addr) || inet_sk(sk)->mc_all;
}

void ip_mc_drop_socket(struct sock *sk)
{
}

// ---- multicast routing ----

// FIXME(#44): the routing daemon's options come with multicast routing.
int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         user_ptr<int> optlen)
{
    return -ENOPROTOOPT;
}

// ---- connection sockets (TCP) ----

// FIXME(#45): listening comes with connection sockets.
int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
    return -EOPNOTSUPP;
}

// FIXME(#45): the range's reader belongs to connection sockets; UDP reads
// it too.
void inet_get_local_port_range(struct net *net, int *low, int *high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.sysctl_local_ports.lock);
        *low = net->ipv4.sysctl_local_ports.range[0];
        *high = net->ipv4.sysctl_local_ports.range[1];
    } while (read_seqretry(&net->ipv4.sysctl_local_ports.lock, seq));
}
EXPORT_SYMBOL(inet_get_local_port_range);

} // extern "C"

// FIXME(#44): routing starts the FIB (ip_rt_init) among the rest of IPv4;
// until it does, this does.
static int __init ipv4_pending_init(void)
{
    ip_fib_init();
    return 0;
}
fs_initcall(ipv4_pending_init);

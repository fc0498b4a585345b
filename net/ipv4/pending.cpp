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
#include <tovra/string.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/tcp.h>
#include <tovra/inet_sock.h>
#include <tovra/udp.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>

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
// FIXME(#44): every type of service at the best-effort priority until routes come.
const __u8 ip_tos2prio[16] = {};
}

// FIXME(#44): no address exists before interface addresses do; a device's
// IPv4 state is what its ip_ptr holds, and the last reference frees it.
extern "C" {
struct net_device *__ip_dev_find(struct net *, __be32, bool)
{
    return nullptr;
}

struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
    struct in_device *in_dev = nullptr;
    rcu_read_lock();
    if (struct net_device *dev = dev_get_by_index_rcu(net, ifindex))
        in_dev = rcu_dereference(dev->ip_ptr);
    rcu_read_unlock();
    return in_dev;
}

void in_dev_finish_destroy(struct in_device *idev)
{
    WARN_ON(idev->mc_list);
    kfree(idev->mc_hash);
    dev_put(idev->dev);
    kfree(idev);
}

// No cached route knows about memberships before routes exist.
void ip_rt_multicast_event(struct in_device *)
{
}
}

// ---- TCP ------------------------------------------------------------------------------------

// FIXME(#45): TCP's tunables at their defaults; TCP start-up sizes the
// orphan, TIME-WAIT, backlog and memory limits by its hash tables.
extern "C" {
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_max_syn_backlog = 128;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_dsack = 1;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = { 4096, 16384, 4194304 };
int sysctl_tcp_rmem[3] = { 4096, 87380, 6291456 };
unsigned int sysctl_tcp_notsent_lowat = 0xffffffffU;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_tw_reuse;
int sysctl_tcp_frto = 2;
int sysctl_tcp_low_latency;
int sysctl_tcp_nometrics_save;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_mtu_probing;
int sysctl_tcp_base_mss = 512;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_autocorking = 1;
struct inet_timewait_death_row tcp_death_row = { .sysctl_tw_recycle = 0,
                                                 .sysctl_max_tw_buckets = 4096 };

// No TCP offload before TCP.
int tcpv4_offload_init(void)
{
    return 0;
}

// No congestion-control algorithm is registered before TCP.
void tcp_get_default_congestion_control(char *name)
{
    name[0] = '\0';
}

int tcp_set_default_congestion_control(const char *)
{
    return -ENOENT;
}

void tcp_get_available_congestion_control(char *buf, size_t)
{
    buf[0] = '\0';
}

void tcp_get_allowed_congestion_control(char *buf, size_t)
{
    buf[0] = '\0';
}

// Only the empty list names no missing algorithm.
int tcp_set_allowed_congestion_control(char *val)
{
    return val[0] ? -ENOENT : 0;
}

// The Fast Open key is kept without its cipher.
struct tcp_fastopen_context __rcu *tcp_fastopen_ctx;
static DEFINE_SPINLOCK(fastopen_standin_lock);

void tcp_fastopen_init_key_once(bool)
{
}

static void fastopen_standin_free(struct callback_head *head)
{
    kfree(container_of(head, struct tcp_fastopen_context, rcu));
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
    auto *ctx = (struct tcp_fastopen_context *)kzalloc(sizeof(struct tcp_fastopen_context),
                                                       GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    memcpy(ctx->key, key, len < TCP_FASTOPEN_KEY_LENGTH ? len : TCP_FASTOPEN_KEY_LENGTH);
    spin_lock(&fastopen_standin_lock);
    struct tcp_fastopen_context *old = tcp_fastopen_ctx;
    rcu_assign_pointer(tcp_fastopen_ctx, ctx);
    spin_unlock(&fastopen_standin_lock);
    if (old)
        call_rcu(&old->rcu, fastopen_standin_free);
    return 0;
}
}

// ---- Multicast routing ----------------------------------------------------------------------

// FIXME(#44): PIM version 1 messages are dropped until multicast routing.
extern "C" int pim_rcv_v1(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// ---- Route lookup, interface addresses and the IPv4 layer's start-up ----

extern "C" {
// FIXME(#44): no route exists before route lookups do.
struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp)
{
    return (struct rtable *)ERR_PTR(-ENETUNREACH);
}

// FIXME(#44): the address ioctls come with interface addresses.
int devinet_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg)
{
    return -ENODEV;
}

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

// FIXME(#44): the IPv4 layer's start-up (routing, the peer store, IGMP's
// files) comes with IPv4 output and routing.
void ip_init(void)
{
}

int ip_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval,
                         user_ptr<int> optlen)
{
    return -ENOPROTOOPT;
}

// FIXME(#44): the routing daemon's options come with multicast routing.
int ip_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

// FIXME(#44): the static routing sysctls come with route lookups.
void ip_static_sysctl_init(void)
{
}

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
}

// FIXME(#44): path MTU and redirects learnt from ICMP come with route
// exceptions.
void ipv4_update_pmtu(struct sk_buff *, struct net *, u32, int, u32, u8, int)
{
}

void ipv4_redirect(struct sk_buff *, struct net *, int, u32, u8, int)
{
}
}

// FIXME(#44): ip_init starts IGMP's files, and routing the FIB
// (ip_rt_init); until they do, this does.
static int __init ipv4_pending_init(void)
{
    ip_fib_init();
    return igmp_mc_init();
}
fs_initcall(ipv4_pending_init);

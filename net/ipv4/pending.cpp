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
#include <tovra/percpu.h>
#include <tovra/snmp.h>
#include <tovra/inetpeer.h>
#include <tovra/string.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/errno.h>

// ---- ICMP and raw sockets ---------------------------------------------------------------------

// FIXME(#44): ICMP errors are not sent yet.
extern "C" void icmp_send(struct sk_buff *, int, int, __be32) {}

// FIXME(#44): no ICMP message counters yet.
extern "C" void icmp_out_count(struct net *, unsigned char) {}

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

// ---- Multicast routing ----------------------------------------------------------------------

// FIXME(#44): multicast routing forwards nothing yet: a packet routed to it
// is dropped.
extern "C" int ip_mr_input(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// FIXME(#44): PIM version 1 messages are dropped until multicast routing.
extern "C" int pim_rcv_v1(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

// ---- The AF_INET family -------------------------------------------------------------------

// FIXME(#44): no error queues on IPv4 sockets yet: a local error is not
// recorded.
extern "C" void ip_local_error(struct sock *, int, __be32, __be16, u32) {}

// FIXME(#44): the namespaces' counter blocks until inet_init's own make them.
static int ipv4_mib_standin_init(struct net *net)
{
    struct netns_mib *m = &net->mib;
    if (!m->ip_statistics)
        m->ip_statistics = alloc_percpu(struct ipstats_mib);
    if (!m->net_statistics)
        m->net_statistics = alloc_percpu(struct linux_mib);
    if (!m->tcp_statistics)
        m->tcp_statistics = alloc_percpu(struct tcp_mib);
    if (!m->udp_statistics)
        m->udp_statistics = alloc_percpu(struct udp_mib);
    if (!m->udplite_statistics)
        m->udplite_statistics = alloc_percpu(struct udp_mib);
    if (!m->icmp_statistics)
        m->icmp_statistics = alloc_percpu(struct icmp_mib);
    if (!m->icmpmsg_statistics)
        m->icmpmsg_statistics = (struct icmpmsg_mib *)kzalloc(sizeof(struct icmpmsg_mib),
                                                              GFP_KERNEL);
    if (!m->ip_statistics || !m->net_statistics || !m->tcp_statistics || !m->udp_statistics ||
        !m->udplite_statistics || !m->icmp_statistics || !m->icmpmsg_statistics)
        return -ENOMEM;
    return 0;
}

static void ipv4_mib_standin_exit(struct net *net)
{
    struct netns_mib *m = &net->mib;
    free_percpu(m->ip_statistics);
    free_percpu(m->net_statistics);
    free_percpu(m->tcp_statistics);
    free_percpu(m->udp_statistics);
    free_percpu(m->udplite_statistics);
    free_percpu(m->icmp_statistics);
    kfree(m->icmpmsg_statistics);
    *m = {};
}

static struct pernet_operations ipv4_mib_standin_ops = {
    .list = LIST_HEAD_INIT(ipv4_mib_standin_ops.list),
    .init = ipv4_mib_standin_init,
    .exit = ipv4_mib_standin_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// FIXME(#44): inet_init starts ARP, the routing settings and, through
// ip_init, routing (with interface addresses and the FIB), the peer store
// and IGMP, among the rest of IPv4; until it does, this does.
static int __init ipv4_pending_init(void)
{
    if (int err = register_pernet_subsys(&ipv4_mib_standin_ops); err)
        return err;
    arp_init();
    ip_static_sysctl_init();
    int err = ip_rt_init();
    inet_initpeers();
    if (int e = igmp_mc_init(); e && !err)
        err = e;
    return err;
}
fs_initcall(ipv4_pending_init);

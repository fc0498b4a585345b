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
#include <tovra/inetpeer.h>
#include <tovra/igmp.h>
#include <tovra/mroute.h>
#include <tovra/string.h>
#include <tovra/errno.h>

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

// ---- The AF_INET family -------------------------------------------------------------------

// FIXME(#44): inet_init starts ARP and routing (through ip_init) among the
// rest of IPv4; until it does, this does.
static int __init ipv4_pending_init(void)
{
    arp_init();
    ip_static_sysctl_init();
    int err = ip_rt_init();
    inet_initpeers();
    return err;
}
fs_initcall(ipv4_pending_init);

// ---- IGMP and multicast routing -------------------------------------------------------------

// FIXME(#44): no device has multicast memberships yet; nothing is routed as
// multicast.
extern "C" {
void ip_mc_init_dev(struct in_device *) {}
void ip_mc_up(struct in_device *) {}
void ip_mc_down(struct in_device *) {}
void ip_mc_destroy_dev(struct in_device *) {}
void ip_mc_unmap(struct in_device *) {}
void ip_mc_remap(struct in_device *) {}

int ip_check_mc_rcu(struct in_device *, __be32, __be32, u16)
{
    return 0;
}

int ip_mr_input(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}
}

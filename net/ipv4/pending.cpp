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
#include <tovra/inetpeer.h>
#include <tovra/string.h>
#include <tovra/igmp.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/tcp.h>
#include <tovra/inet_sock.h>
#include <tovra/udp.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>

// ---- TCP ------------------------------------------------------------------------------------

extern "C" {
// FIXME(#45): TCP over IPv4 defines the connection tables.
struct inet_hashinfo tcp_hashinfo;

// FIXME(#45): the IPv4 family's start-up calls TCP's; until then it runs
// here, before CUBIC registers.
static int __init tcp_init_standin(void)
{
    tcp_init();
    return 0;
}
fs_initcall(tcp_init_standin);
}

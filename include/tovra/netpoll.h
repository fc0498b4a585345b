#pragma once
// netpoll: UDP through a network device without the stack, interrupts or
// softirqs (crash and debugger consoles). A client describes one endpoint
// in a struct netpoll and attaches it to a device; the device's npinfo is
// the state shared by all endpoints on it.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/semaphore.h>
#include <tovra/workqueue.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/irq_work.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_ether.h>

struct net_device;

// An IPv4 address in the first word, or a 16-byte IPv6 address.
union inet_addr {
    u32 all[4];
    __be32 ip;
    __be32 ip6[4];
    u8 bytes[16];
};

struct netpoll {
    struct net_device *dev;
    char dev_name[IFNAMSIZ];
    const char *name;
    void (*rx_skb_hook)(struct netpoll *np, int source, struct sk_buff *skb, int offset, int len);
    union inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port;
    u8 remote_mac[ETH_ALEN];
    struct list_head rx;
    struct work_struct cleanup_work;
};

// rx_flags bits.
constexpr unsigned long NETPOLL_RX_ENABLED = 1;
constexpr unsigned long NETPOLL_RX_DROP = 2;

struct netpoll_info {
    atomic_t refcnt;
    unsigned long rx_flags;
    raw_spinlock_t rx_lock;             // rx_np; the receive path holds it, interrupts off
    struct semaphore dev_lock;
    struct list_head rx_np;
    struct sk_buff_head neigh_tx;       // raw queues: used with interrupts off
    struct sk_buff_head txq;
    struct delayed_work tx_work;
    struct irq_work tx_kick;            // schedules tx_work from where interrupts are off
    struct netpoll *netpoll;
    struct rcu_head rcu;
};

extern "C" {
void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_print_options(struct netpoll *np);
// Parses "[lport]@[laddr]/[dev],[rport]@raddr/[mac]" in place (NUL bytes
// are written into opt): 0, or -1 after a message naming the unparsed rest.
int netpoll_parse_options(struct netpoll *np, char *opt);
int __netpoll_setup(struct netpoll *np, struct net_device *ndev, gfp_t gfp);
int netpoll_setup(struct netpoll *np);
int netpoll_trap(void);
void netpoll_set_trap(int trap);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free_async(struct netpoll *np);
void netpoll_cleanup(struct netpoll *np);
int __netpoll_rx(struct sk_buff *skb, struct netpoll_info *npinfo);
void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev);
void netpoll_send_skb(struct netpoll *np, struct sk_buff *skb);
void netpoll_poll_dev(struct net_device *dev);
void netpoll_rx_disable(struct net_device *dev);
void netpoll_rx_enable(struct net_device *dev);
// The receive path's hooks (interrupts off): whether netpoll looks at the
// device's packets, and 1 when it took the packet.
int netpoll_rx_on(struct sk_buff *skb);
int netpoll_rx(struct sk_buff *skb);
int netpoll_receive_skb(struct sk_buff *skb);
}

#include <tovra/pause_point.h>
namespace netpoll_detail {
// Tests only: the receive hook, once it found the device's netpoll state
// serving and before it takes the state's receive lock.
extern pause_point_of<struct sk_buff *> rx_found_pause;
// The set-up, waiting for the carrier of a device it opened, before a sleep.
extern pause_point_of<struct net_device *> carrier_wait_pause;
}

#pragma once
// UDP and UDP-Lite over IPv4: the socket tables, the UDP socket and the
// entry points of send, receive and lookup.
#include <tovra/types.h>
#include <tovra/list_nulls.h>
#include <tovra/spinlock.h>
#include <tovra/skbuff.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <uapi/tovra/udp.h>

// One slot: both tables end their chains in the nulls value of the slot.
struct udp_hslot {
    struct hlist_nulls_head head;
    int count;                  // sockets in the slot
    spinlock_t lock;
} __attribute__((aligned(2 * sizeof(long))));

struct udp_table {
    struct udp_hslot *hash;     // by local port
    struct udp_hslot *hash2;    // by bound address and port, right behind hash
    unsigned int mask;          // slots - 1, both tables
    unsigned int log;
};

#define UDP_HTABLE_SIZE_MIN 256

struct udp_sock {
    struct inet_sock inet;
#define udp_port_hash    inet.sk.__sk_common.skc_u16hashes[0]
#define udp_portaddr_hash inet.sk.__sk_common.skc_u16hashes[1]
#define udp_portaddr_node inet.sk.__sk_common.skc_portaddr_node
    int pending;                // 0, or AF_INET while corked data is queued
    unsigned int corkflag;      // UDP_CORK
    __u16 encap_type;           // UDP_ENCAP_*
    __u16 len;                  // of the corked datagram so far
    __u16 pcslen;               // UDP-Lite send coverage
    __u16 pcrlen;               // UDP-Lite minimum receive coverage
#define UDPLITE_BIT      0x1
#define UDPLITE_SEND_CC  0x2
#define UDPLITE_RECV_CC  0x4
    __u8 pcflag;
    __u8 unused[3];
    int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*encap_destroy)(struct sock *sk);
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
    return (struct udp_sock *)sk;
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
    return (struct udphdr *)skb_transport_header(skb);
}

#define IS_UDPLITE(sk) (udp_sk(sk)->pcflag)

// The IPv4 control block and the UDP-Lite coverage of a queued datagram.
struct udp_skb_cb {
    union {
        struct inet_skb_parm h4;
    } header;
    __u16 cscov;
    __u8 partial_cov;
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
#define UDP_SKB_CB(skb) ((struct udp_skb_cb *)((skb)->cb))

extern "C" {
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
extern struct proto udp_prot;
extern struct proto udplite_prot;
extern atomic_long_t udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

void udp_table_init(struct udp_table *table, const char *name);
void udp_init(void);
void udplite4_register(void);

int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
void udp_v4_early_demux(struct sk_buff *skb);
int udplite_rcv(struct sk_buff *skb);
void udplite_err(struct sk_buff *skb, u32 info);

// The socket with a reference, or null.
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                               __be16 dport, int dif, struct udp_table *udptable);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
                             __be16 dport, int dif);
int udp_lib_get_port(struct sock *sk, unsigned short snum,
                     int (*saddr_comp)(const struct sock *sk1, const struct sock *sk2),
                     unsigned int hash2_nulladdr);
// Registers the UDP offload callbacks (IPv4 offload start-up calls it).
int udpv4_offload_init(void);
}

// The namespace counters of UDP, or of UDP-Lite when is_udplite.
#define UDP_INC_STATS_BH(net, field, is_udplite) \
    SNMP_INC_STATS_BH((is_udplite) ? (net)->mib.udplite_statistics : (net)->mib.udp_statistics, \
                      field)
#define UDP_INC_STATS_USER(net, field, is_udplite) \
    SNMP_INC_STATS_USER((is_udplite) ? (net)->mib.udplite_statistics \
                                     : (net)->mib.udp_statistics, field)

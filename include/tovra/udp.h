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
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/net_utils.h>
#include <tovra/netdev_features.h>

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
        char h6[24];            // the IPv6 control block (ipv6.h asserts the size)
    } header;
    __u16 cscov;
    __u8 partial_cov;
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
#define UDP_SKB_CB(skb) ((struct udp_skb_cb *)((skb)->cb))

// Ports of one primary slot in the smallest table (the automatic search's
// bitmap).
#define MAX_UDP_PORTS 65536
#define PORTS_PER_CHAIN (MAX_UDP_PORTS / UDP_HTABLE_SIZE_MIN)

// Values of the sock's sk_no_check.
#define UDP_CSUM_NOXMIT  1      // no checksum on transmit
#define UDP_CSUM_NORCV   2
#define UDP_CSUM_DEFAULT 0

static inline unsigned int udp_hashfn(const struct net *net, unsigned int num, unsigned int mask)
{
    return (num + net_hash_mix(net)) & mask;
}

static inline struct udp_hslot *udp_hashslot(struct udp_table *table, const struct net *net,
                                             unsigned int num)
{
    return &table->hash[udp_hashfn(net, num, table->mask)];
}

// The secondary slot of an address hash.
static inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
    return &table->hash2[hash & table->mask];
}

// A /proc/net/udp-style file: its name, family, table and show function.
struct udp_seq_afinfo {
    const char *name;
    sa_family_t family;
    struct udp_table *udp_table;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops;
};

struct udp_iter_state {
    struct seq_net_private p;
    sa_family_t family;
    unsigned int bucket;        // the slot whose lock is held, or beyond mask
    struct udp_table *udp_table;
};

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
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2);
void udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);
int udplite_sk_init(struct sock *sk);

int udp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int udp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock,
                int flags, int *addr_len);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
int udp_disconnect(struct sock *sk, int flags);
void udp_destroy_sock(struct sock *sk);
// 0 queued or consumed, -1 dropped, > 0 resubmit as that protocol.
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                       unsigned int optlen, int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                       user_ptr<int> optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   user_ptr<int> optlen);
void udp_encap_enable(void);

int udp4_seq_show(struct seq_file *seq, void *v);
int udp_seq_open(struct inode *inode, struct file *file);
// The file operations of the UDP and UDP-Lite socket lists.
extern const struct file_operations udp_afinfo_seq_fops;
// 0 or -ENOMEM.
int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);
int udp4_proc_init(void);
void udp4_proc_exit(void);

// The offload entry of protocol 17 and the tunnel ports that coalesce.
struct udp_offload_callbacks {
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
    int (*gro_complete)(struct sk_buff *skb, int nhoff);
};
struct udp_offload {
    __be16 port;                // network order
    struct udp_offload_callbacks callbacks;
};
int udpv4_offload_init(void);
int udp4_ufo_send_check(struct sk_buff *skb);
// Segments, null when the device cuts the packet itself (the count is
// set), or an error pointer.
struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
// The tunnel's result, or -ENOSYS when no tunnel owns the port.
int udp_gro_complete(struct sk_buff *skb, int nhoff);
int udp_add_offload(struct udp_offload *uo);
void udp_del_offload(struct udp_offload *uo);
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features);
}

// UDP-Lite: the coverage of a received datagram is checked with its sum;
// a zero sum or a coverage outside [8, length] is a checksum error.
static inline int udplite_checksum_init(struct sk_buff *skb, struct udphdr *uh)
{
    u16 cscov;
    if (uh->check == 0) {
        net_dbg_ratelimited("UDPLite: zeroed checksum field\n");
        return 1;
    }
    cscov = ntohs(uh->len);
    if (cscov == 0) {
        cscov = (u16)skb->len;
    } else if (cscov < 8 || cscov > skb->len) {
        net_dbg_ratelimited("UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

// Whether a UDP-Lite socket that set a minimum receive coverage takes a
// partially covered datagram; who names the family in the warnings.
static inline bool udplite_rcv_coverage_ok(struct sock *sk, struct sk_buff *skb, const char *who)
{
    const struct udp_sock *up = udp_sk(sk);
    if (!(up->pcflag & UDPLITE_RECV_CC) || !UDP_SKB_CB(skb)->partial_cov)
        return true;
    if (up->pcrlen == 0) {
        net_warn_ratelimited("%s: partial coverage %d while full coverage %d requested\n", who,
                             UDP_SKB_CB(skb)->cscov, skb->len);
        return false;
    }
    if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
        net_warn_ratelimited("%s: coverage %d too small, need min %d\n", who,
                             UDP_SKB_CB(skb)->cscov, up->pcrlen);
        return false;
    }
    return true;
}

// The sum of a UDP-Lite datagram over its send coverage, which the length
// field then carries.
static inline __wsum udplite_csum(struct sk_buff *skb)
{
    const struct udp_sock *up = udp_sk(skb->sk);
    const int off = skb_transport_offset(skb);
    int len = (int)skb->len - off;
    if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
        if (up->pcslen > 0)
            len = up->pcslen;
        udp_hdr(skb)->len = htons((u16)up->pcslen);
    }
    skb->ip_summed = CHECKSUM_NONE;
    return skb_checksum(skb, off, len, 0);
}

// The namespace counters of UDP, or of UDP-Lite when is_udplite.
#define UDP_INC_STATS_BH(net, field, is_udplite) \
    SNMP_INC_STATS_BH((is_udplite) ? (net)->mib.udplite_statistics : (net)->mib.udp_statistics, \
                      field)
#define UDP_INC_STATS_USER(net, field, is_udplite) \
    SNMP_INC_STATS_USER((is_udplite) ? (net)->mib.udplite_statistics \
                                     : (net)->mib.udp_statistics, field)

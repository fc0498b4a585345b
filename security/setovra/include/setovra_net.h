#pragma once
// The module's records on sockets and tunnel devices, its label caches for
// network interfaces, nodes and ports, the netlink message table and the
// labelled IPsec checks the packet hooks use.
#include "setovra_server.h"
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/pause_point.h>
#include <uapi/tovra/in6.h>

struct sock;
struct sk_buff;
struct common_audit_data;
struct security_operations;
struct task_struct;
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct net_device;

extern "C" {

// Kernel class numbers of the socket and network classes.
enum : u16 {
    SECCLASS_SOCKET = 14,
    SECCLASS_TCP_SOCKET = 15,
    SECCLASS_UDP_SOCKET = 16,
    SECCLASS_RAWIP_SOCKET = 17,
    SECCLASS_NODE = 18,
    SECCLASS_NETIF = 19,
    SECCLASS_NETLINK_SOCKET = 20,
    SECCLASS_PACKET_SOCKET = 21,
    SECCLASS_KEY_SOCKET = 22,
    SECCLASS_UNIX_STREAM_SOCKET = 23,
    SECCLASS_UNIX_DGRAM_SOCKET = 24,
    SECCLASS_NETLINK_ROUTE_SOCKET = 30,
    SECCLASS_NETLINK_FIREWALL_SOCKET = 31,
    SECCLASS_NETLINK_TCPDIAG_SOCKET = 32,
    SECCLASS_NETLINK_HXLOG_SOCKET = 33,
    SECCLASS_NETLINK_XFRM_SOCKET = 34,
    SECCLASS_NETLINK_SETOVRA_SOCKET = 35,
    SECCLASS_NETLINK_AUDIT_SOCKET = 36,
    SECCLASS_NETLINK_IP6FW_SOCKET = 37,
    SECCLASS_NETLINK_DNRT_SOCKET = 38,
    SECCLASS_ASSOCIATION = 39,
    SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET = 40,
    SECCLASS_APPLETALK_SOCKET = 41,
    SECCLASS_PACKET = 42,
    SECCLASS_DCCP_SOCKET = 44,
    SECCLASS_PEER = 46,
    SECCLASS_TUN_SOCKET = 49,
};

#define SETOVRA_SID_ANY_SOCKET 8

// Bits every socket class shares, and the extra ones of some classes.
#define SOCKET__READ           0x00000002u
#define SOCKET__WRITE          0x00000004u
#define SOCKET__CREATE         0x00000008u
#define SOCKET__GETATTR        0x00000010u
#define SOCKET__RELABELFROM    0x00000080u
#define SOCKET__RELABELTO      0x00000100u
#define SOCKET__BIND           0x00000400u
#define SOCKET__CONNECT        0x00000800u
#define SOCKET__LISTEN         0x00001000u
#define SOCKET__ACCEPT         0x00002000u
#define SOCKET__GETOPT         0x00004000u
#define SOCKET__SETOPT         0x00008000u
#define SOCKET__SHUTDOWN       0x00010000u
#define SOCKET__SENDTO         0x00040000u
#define SOCKET__NAME_BIND      0x00200000u
#define UNIX_STREAM_SOCKET__CONNECTTO 0x00400000u
#define TCP_SOCKET__NODE_BIND  0x02000000u
#define TCP_SOCKET__NAME_CONNECT 0x04000000u
#define UDP_SOCKET__NODE_BIND  0x00400000u
#define DCCP_SOCKET__NAME_CONNECT 0x00800000u
#define TUN_SOCKET__ATTACH_QUEUE 0x00400000u
#define NETLINK_SOCKET__NLMSG_READ     0x00400000u
#define NETLINK_SOCKET__NLMSG_WRITE    0x00800000u
#define NETLINK_AUDIT_SOCKET__NLMSG_RELAY     0x01000000u
#define NETLINK_AUDIT_SOCKET__NLMSG_READPRIV  0x02000000u
#define NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT 0x04000000u
#define NODE__RECVFROM         0x00000200u
#define NODE__SENDTO           0x00000400u
#define NETIF__INGRESS         0x00000100u
#define NETIF__EGRESS          0x00000200u
#define ASSOCIATION__SENDTO    0x00000001u
#define ASSOCIATION__RECVFROM  0x00000002u
#define ASSOCIATION__SETCONTEXT 0x00000004u
#define ASSOCIATION__POLMATCH  0x00000008u
#define PACKET__SEND           0x00000001u
#define PACKET__RECV           0x00000002u
#define PACKET__RELABELTO      0x00000004u
#define PACKET__FORWARD_IN     0x00000008u
#define PACKET__FORWARD_OUT    0x00000010u
#define PEER__RECV             0x00000001u

// One per struct sock; zero until labelled.
struct sk_security_struct {
    u32 sid;
    u32 peer_sid;
    u16 sclass;
};

// One per tunnel device.
struct tun_security_struct {
    u32 sid;
};

// ---- label caches ----
#define STV_NETIF_HASH_SIZE 64
#define STV_NETIF_MAX 1024
#define STV_NETNODE_HASH_SIZE 256
#define STV_NETPORT_HASH_SIZE 256
#define STV_NETBKT_MAX 16

struct netif_security_struct {
    int ifindex;
    u32 sid;
};

struct stv_netif {
    struct list_head list;
    struct netif_security_struct nsec;
    struct callback_head callback_head;
};

struct netnode_security_struct {
    union {
        __be32 ipv4;
        struct in6_addr ipv6;
    } addr;
    u32 sid;
    u16 family;
};

struct stv_netnode {
    struct netnode_security_struct nsec;
    struct list_head list;
    struct callback_head rcu;
};

struct stv_netnode_bkt {
    unsigned int size;
    struct list_head list;
};

struct netport_security_struct {
    u32 sid;
    u16 port;
    u8 protocol;
};

struct stv_netport {
    struct netport_security_struct psec;
    struct list_head list;
    struct callback_head rcu;
};

struct stv_netport_bkt {
    int size;
    struct list_head list;
};

extern struct list_head stv_netif_hash[STV_NETIF_HASH_SIZE];
extern u32 stv_netif_total;
extern struct stv_netnode_bkt stv_netnode_hash[STV_NETNODE_HASH_SIZE];
extern struct stv_netport_bkt stv_netport_hash[STV_NETPORT_HASH_SIZE];

int stv_netif_sid(int ifindex, u32 *sid);
int stv_netnode_sid(const void *addr, u16 family, u32 *sid);
int stv_netport_sid(u8 protocol, u16 port, u32 *sid);
// Start-up of each cache, once the module is chosen.
void stv_netif_init(void);
void stv_netnode_init(void);
void stv_netport_init(void);
// Bucket numbers, for the caches' own tests.
unsigned int stv_netnode_hashfn_ipv4(__be32 addr);
unsigned int stv_netnode_hashfn_ipv6(const struct in6_addr *addr);

// ---- netlink messages ----
struct nlmsg_perm {
    u16 nlmsg_type;
    u32 perm;
};
int setovra_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm);

// ---- switches ----
extern atomic_t setovra_secmark_refcount;
extern atomic_t setovra_xfrm_refcount;
int setovra_secmark_enabled(void);
int setovra_peerlbl_enabled(void);

// ---- labelled IPsec ----
int setovra_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp);
int setovra_xfrm_skb_sid_ingress(struct sk_buff *skb, u32 *sid, int ckall);
int setovra_xfrm_skb_sid(struct sk_buff *skb, u32 *sid);
int setovra_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad);
int setovra_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto);

u16 socket_type_to_security_class(int family, int type, int protocol);
// The socket's class from the task's SID to the socket's; kernel sockets pass.
int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms);
int setovra_inet_sys_rcv_skb(int ifindex, const void *addrp, u16 family, u32 peer_sid,
                             struct common_audit_data *ad);
int setovra_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid);
int setovra_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, void **addrp, int src, u8 *proto);
unsigned int setovra_ip_forward(struct sk_buff *skb, int ifindex, u16 family);
unsigned int setovra_ip_postroute(struct sk_buff *skb, int ifindex, u16 family);

// The socket and IPsec hooks, put in the table by the start-up.
void setovra_socket_hooks_init(struct security_operations *ops);
void setovra_xfrm_hooks_init(struct security_operations *ops);
}

namespace stv_netif_detail {
// Tests only: reached by a lookup that missed, holding the device but not
// yet the cache's lock.
extern pause_point_of<struct net_device *> slow_unlocked_pause;
}

// Puts e at the head of a bucket of at most STV_NETBKT_MAX entries: the
// oldest leaves a full bucket (freed after a grace period).
template <class Entry, class Bucket>
inline void stv_bucket_insert(Bucket &bkt, Entry *e)
{
    list_add_rcu(&e->list, &bkt.list);
    if (bkt.size == STV_NETBKT_MAX) {
        Entry *tail = list_last_entry(&bkt.list, Entry, list);
        list_del_rcu(&tail->list);
        kfree_rcu(tail, rcu);
    } else {
        bkt.size++;
    }
}

// Empties every bucket of a bounded cache (under its lock).
template <class Entry, class Bucket, unsigned N>
inline void stv_buckets_flush(Bucket (&hash)[N])
{
    for (Bucket &bkt : hash) {
        Entry *e, *tmp;
        list_for_each_entry_safe(e, tmp, &bkt.list, list) {
            list_del_rcu(&e->list);
            kfree_rcu(e, rcu);
        }
        bkt.size = 0;
    }
}

#pragma once
// Local-family sockets: the family's sock, its names, the control block of
// its packets, and the in-flight descriptor collector's interface.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/path.h>
#include <tovra/uidgid.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/un.h>

struct file;
struct pid;
struct scm_fp_list;
struct scm_cookie;

#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8
// A name hash of UNIX_HASH_SIZE marks a path name; below it, an abstract one.
#define UNIX_ABSTRACT(sk) (unix_sk(sk)->addr->hash < UNIX_HASH_SIZE)

// gc_flags bits.
#define UNIX_GC_CANDIDATE 0
#define UNIX_GC_MAYBE_CYCLE 1

// A socket's name, shared by reference with the connections a listener
// accepts. len counts the family's two bytes.
struct unix_address {
    atomic_t refcnt;
    int len;
    unsigned int hash;
    struct sockaddr_un name;
};

// The control block of every packet of the family. pid is counted; fp holds
// the passed files, each marked in flight while the packet is queued.
struct unix_skb_parms {
    struct pid *pid;
    kuid_t uid;
    kgid_t gid;
    struct scm_fp_list *fp;
    u32 secid;
    u32 consumed;       // stream packets: bytes already read
};

#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct unix_sock {
    struct sock sk;                 // first: the generic layer converts by position
    struct unix_address *addr;      // null while unbound; set under unix_table_lock
    struct path path;               // the socket file of a path name
    struct mutex readlock;          // serialises receivers, binding, the peek offset
    struct sock *peer;              // counted; changed under lock
    struct list_head link;          // the collector's lists, under unix_gc_lock
    atomic_long_t inflight;         // packets queued anywhere that carry this file
    spinlock_t lock;                // peer, state, shutdown
    unsigned char recursion_level;  // depth of sockets passed inside sockets
    unsigned long gc_flags;         // UNIX_GC_*, under unix_gc_lock
    struct socket_wq peer_wq;       // senders waiting for room in our queue
    // A datagram socket polling for room in its peer's queue waits here,
    // on the peer's peer_wq; private_ names that peer, under its lock.
    wait_queue_t peer_wake;
};

static inline struct unix_sock *unix_sk(const struct sock *sk)
{
    return (struct unix_sock *)sk;
}

#define unix_state_lock(s) spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->lock)
#define unix_state_lock_nested(s) spin_lock_nested(&unix_sk(s)->lock, 1)

extern "C" {
extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;
extern atomic_long_t unix_nr_socks;
extern unsigned int unix_tot_inflight;
extern spinlock_t unix_gc_lock;

// The connected peer with a reference, or null.
struct sock *unix_peer_get(struct sock *sk);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
// Both state locks, lower address first; one when sk2 is null or sk1.
void unix_state_double_lock(struct sock *sk1, struct sock *sk2);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2);

// The collector. unix_inflight/unix_notinflight do nothing for a file that
// is not a local socket. unix_gc returns at once while a run is going on.
struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct file *fp);
void unix_notinflight(struct file *fp);
void unix_gc(void);
void wait_for_unix_gc(void);

int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);
}

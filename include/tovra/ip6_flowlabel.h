#pragma once
// IPv6 flow labels a socket leases: the global table of labels (per
// namespace by their fl_net), the per-socket list of leases, and the calls
// senders use to prove a label is theirs.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/byteorder.h>
#include <tovra/rcupdate.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/in6.h>

struct sock;
struct net;
struct pid;
struct ipv6_txoptions;

struct ip6_flowlabel {
    struct ip6_flowlabel __rcu *next;
    __be32 label;
    atomic_t users;
    struct in6_addr dst;
    struct ipv6_txoptions *opt;
    unsigned long linger;
    struct rcu_head rcu;
    u8 share;
    union {
        struct pid *pid;
        kuid_t uid;
    } owner;
    unsigned long lastuse;
    unsigned long expires;
    struct net *fl_net;
};

constexpr __be32 IPV6_FLOWINFO_MASK = htonl(0x0FFFFFFF);
constexpr __be32 IPV6_FLOWLABEL_MASK = htonl(0x000FFFFF);

struct ipv6_fl_socklist {
    struct ipv6_fl_socklist __rcu *next;
    struct ip6_flowlabel *fl;
    struct rcu_head rcu;
};

extern "C" {
int ipv6_flowlabel_opt(struct sock *sk, user_ptr<char> optval, int optlen);
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);
// The socket's lease of label with a user reference, or none.
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label);
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space,
                                         struct ip6_flowlabel *fl,
                                         struct ipv6_txoptions *fopt);
void fl6_free_socklist(struct sock *sk);
int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);
// Tests only: called once a new label has passed the room check, before
// it goes into the table.
extern void (*ip6_fl_room_checked_hook)(struct sock *sk);
}

static inline void fl6_sock_release(struct ip6_flowlabel *fl)
{
    if (fl)
        atomic_dec(&fl->users);
}

// Gives a looked-up lease back on every way out of a sender.
struct fl6_sock_ref {
    struct ip6_flowlabel *fl = nullptr;
    fl6_sock_ref() = default;
    fl6_sock_ref(const fl6_sock_ref &) = delete;
    fl6_sock_ref &operator=(const fl6_sock_ref &) = delete;
    ~fl6_sock_ref() { fl6_sock_release(fl); }
};

#pragma once
// The IPv4 state of one network namespace (struct net's ipv4).
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/seqlock.h>
#include <tovra/uidgid.h>
#include <tovra/inet_frag.h>

struct ctl_table_header;
struct ipv4_devconf;
struct fib_rules_ops;
struct fib_table;
struct hlist_head;
struct sock;
struct inet_peer_base;
struct tcpm_hash_bucket;
struct mr_table;

struct netns_ipv4 {
    struct ctl_table_header *forw_hdr;      // "ip_forward"
    struct ctl_table_header *frags_hdr;
    struct ctl_table_header *ipv4_hdr;      // the per-namespace net.ipv4 table
    struct ctl_table_header *route_hdr;
    struct ctl_table_header *xfrm4_hdr;     // "xfrm4_gc_thresh"

    struct ipv4_devconf *devconf_all;       // "all"
    struct ipv4_devconf *devconf_dflt;      // "default"

    // Routing: the table hash, shortcuts to tables 255, 254 and 253, and
    // the policy rules once a rule was changed.
    struct fib_rules_ops *rules_ops;
    bool fib_has_custom_rules;
    struct fib_table __rcu *fib_local;
    struct fib_table __rcu *fib_main;
    struct fib_table __rcu *fib_default;
    int fib_num_tclassid_users;
    struct hlist_head *fib_table_hash;      // 256 buckets, table id & 255
    struct sock *fibnl;                     // the FIB lookup netlink socket

    struct sock **icmp_sk;                  // one kernel ICMP socket per possible CPU
    struct inet_peer_base *peers;
    struct tcpm_hash_bucket *tcp_metrics_hash;
    unsigned int tcp_metrics_hash_log;
    struct netns_frags frags;

    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_ratelimit;              // jiffies
    int sysctl_icmp_ratemask;
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_icmp_echo_sysrq;

    // Ports for automatic binding; the ping group range reads under the
    // same lock.
    struct local_ports {
        seqlock_t lock;
        int range[2];
    } sysctl_local_ports;
    kgid_t sysctl_ping_group_range[2];

    int sysctl_tcp_ecn;
    int sysctl_ip_no_pmtu_disc;
    int sysctl_ip_fwd_use_pmtu;

    atomic_t dev_addr_genid;                // address generation, random at start
    atomic_t rt_genid;                      // route generation

    struct list_head mr_tables;             // multicast routing tables
    struct fib_rules_ops *mr_rules_ops;
};

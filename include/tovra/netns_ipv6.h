#pragma once
// The IPv6 state of one network namespace (struct net's ipv6).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/timer.h>
#include <tovra/dst.h>
#include <tovra/inet_frag.h>

struct ipv6_devconf;
struct ipstats_mib;
struct icmpv6_mib;
struct icmpv6msg_mib;
struct udp_mib;
struct proc_dir_entry;
struct sock;

struct ctl_table_header;
struct hlist_head;
struct rt6_info;
struct fib6_table;
struct rt6_statistics;
struct fib_rules_ops;
struct inet_peer_base;

struct netns_sysctl_ipv6 {
    struct ctl_table_header *hdr;           // net/ipv6
    struct ctl_table_header *icmp_hdr;      // net/ipv6/icmp
    struct ctl_table_header *frags_hdr;     // the reassembly limits
    int bindv6only;
    int anycast_src_echo_reply;
    int flowlabel_consistency;
    int icmpv6_time;                        // jiffies
    struct ctl_table_header *route_hdr;     // net/ipv6/route
    struct ctl_table_header *xfrm6_hdr;     // "xfrm6_gc_thresh"
    // Route settings; the intervals are jiffies.
    int flush_delay;
    int ip6_rt_max_size;
    int ip6_rt_gc_min_interval;
    int ip6_rt_gc_timeout;
    int ip6_rt_gc_interval;
    int ip6_rt_gc_elasticity;
    int ip6_rt_mtu_expires;
    int ip6_rt_min_advmss;
};

struct netns_ipv6 {
    struct netns_sysctl_ipv6 sysctl;
    struct ipv6_devconf *devconf_all;
    struct ipv6_devconf *devconf_dflt;
    struct netns_frags frags;
    // Counters: per CPU except icmpv6msg_statistics; null before set-up.
    struct ipstats_mib *ipv6_statistics;
    struct icmpv6_mib *icmpv6_statistics;
    struct icmpv6msg_mib *icmpv6msg_statistics;
    struct udp_mib *udp_stats_in6;
    struct udp_mib *udplite_stats_in6;
    struct proc_dir_entry *proc_net_devsnmp6;
    struct sock **icmp_sk;
    struct sock *ndisc_sk;
    struct sock *igmp_sk;
    struct sock *tcp_sk;                    // sends TCP replies that have no socket

    // Routing: the error routes, the table hash and its two fixed tables,
    // the FIB counters and collection timer, the policy rules.
    struct rt6_info *ip6_null_entry;
    struct rt6_info *ip6_prohibit_entry;
    struct rt6_info *ip6_blk_hole_entry;
    struct rt6_statistics *rt6_stats;
    struct timer_list ip6_fib_timer;
    struct hlist_head *fib_table_hash;      // 256 chains, table id & 255; RCU
    struct fib6_table *fib6_main_tbl;
    struct fib6_table *fib6_local_tbl;
    struct fib_rules_ops *fib6_rules_ops;
    struct dst_ops ip6_dst_ops;
    unsigned long ip6_rt_last_gc;           // jiffies
    int ip6_rt_gc_expire;                   // adaptive collection age, jiffies

    struct inet_peer_base *peers;           // for routes without a table
    atomic_t dev_addr_genid;
    atomic_t rt_genid;                      // route generation

    // Multicast routing tables (tail order) and their rules.
    struct list_head mr6_tables;
    struct fib_rules_ops *mr6_rules_ops;
};

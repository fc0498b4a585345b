#pragma once
// The records of the TCP metrics cache, for its own code and its suite.
#include <tovra/tcp.h>
#include <tovra/inetpeer.h>
#include <tovra/rcupdate.h>
#include <uapi/tovra/tcp_metrics.h>

struct tcp_fastopen_metrics {
    u16 mss;
    u16 syn_loss : 10;          // Fast Open SYNs lost in a row
    unsigned long last_syn_loss;    // jiffies
    struct tcp_fastopen_cookie cookie;
};

// One peer as seen from one local address. Readers hold RCU; the chain is
// changed under tcp_metrics_lock; the values are updated under RCU alone
// (races between updaters are harmless); tcpm_fastopen under its seqlock.
struct tcp_metrics_block {
    struct tcp_metrics_block __rcu *tcpm_next;
    struct inetpeer_addr tcpm_saddr;
    struct inetpeer_addr tcpm_daddr;
    unsigned long tcpm_stamp;   // jiffies of creation, refresh or update
    u32 tcpm_ts;
    u32 tcpm_ts_stamp;          // seconds; 0: no timestamp kept
    u32 tcpm_lock;              // bit i: value i came from a locked route metric
    u32 tcpm_vals[TCP_METRIC_MAX + 1];
    struct tcp_fastopen_metrics tcpm_fastopen;
    struct callback_head rcu_head;
};

struct tcpm_hash_bucket {
    struct tcp_metrics_block __rcu *chain;
};

// A record older than this is refreshed from the route before use.
#define TCP_METRICS_TIMEOUT (60 * 60 * HZ)
// A bucket whose lookup passed more records than this reuses its oldest.
#define TCP_METRICS_RECLAIM_DEPTH 5

extern "C" {
extern unsigned int tcpmhash_entries;
int set_tcpmhash_entries(char *str);
int tcp_net_metrics_init(struct net *net);
void tcp_net_metrics_exit(struct net *net);
int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info);
int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb);
extern struct genl_family tcp_metrics_nl_family;
}

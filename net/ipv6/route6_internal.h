#pragma once
// What the IPv6 routing files share among themselves.
#include <tovra/ip6_route.h>
#include <tovra/pause_point.h>

struct inet6_dev;
struct fib6_walker_t;

namespace route6 {

extern "C" {
extern const u32 ip6_template_metrics[RTAX_MAX];
}

struct rt6_info *rt6_null(struct net *net);
bool ipv6_forwarding(struct net *net);
// The next less specific node with routes after a selection found none.
struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr);
// Copies ort's metrics into rt's writable array (its peer record for a host route).
void rt6_copy_metrics(struct rt6_info *rt, struct rt6_info *ort);
// Sets one metric through the route's writable array; false when none can be had.
bool rt6_metric_set(struct rt6_info *rt, int metric, u32 val);

inline void ip6_rt_put(struct rt6_info *rt)
{
    dst_release(&rt->dst);
}

// A socket's three source-preference bits as lookup flags.
inline int rt6_srcprefs2flags(unsigned int srcprefs)
{
    return (int)(srcprefs & 7) << 3;
}


// The namespace's error routes take dev as their device when they have none,
// and its IPv6 state (a reference) when it is theirs and they have none.
void error_routes_set_dev(struct net *net, struct net_device *dev);
// They release idev, which is going away.
void error_routes_put_idev(struct net *net, struct inet6_dev *idev);

} // namespace route6

namespace route6 {
// Tests: ip6_dst_check has read the route's node link and not yet the node.
extern pause_point_of<struct rt6_info *> dst_check_node_pause;
// Tests: a reader of /proc/net/ipv6_route, with its walker, is about to
// check its table for changes and walk on.
extern pause_point_of<struct fib6_walker_t *> ipv6_route_node_done_pause;
// Tests: a suspended walk starting again at its root has set its state and
// not yet its node.
extern pause_point_of<struct fib6_walker_t *> walker_restart_pause;

// Removes and frees the ICMPv6 routes for which func returns non-zero.
void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg);
}

#pragma once
// What the pieces of IPv4 routing share: the settings of
// /proc/sys/net/ipv4/route, the per-CPU statistics, the exception records'
// binding and the route building helpers.
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/percpu.h>

struct fib_nh_exception;

namespace route {

// Settings (jiffies unless named otherwise).
extern int ip_rt_max_size;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_gc_min_interval;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;       // bytes
extern int ip_rt_min_advmss;     // bytes

DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) this_cpu_inc(route::rt_cache_stat.field)

extern "C" {
// The exception record for daddr behind nh, or null; under RCU.
struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr);
}
// Tests only: called by the output decision between finding a record and
// reading its cached route.
extern void (*output_exception_found_hook)(struct fib_nh_exception *fnhe);
// Tests only: called before an entry built without a record is cached in
// its next hop's slot.
extern void (*nexthop_cache_hook)(struct rtable *rt);
extern "C" {
// Binds rt to fnhe (path MTU, expiry, gateway; the record's slot unless rt
// is not cached). True when rt is now cached in the record.
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr);
}
// Frees a cached entry that left its slot, after a grace period.
void rt_free(struct rtable *rt);

// The exception generation of a namespace.
static inline int fnhe_genid(struct net *net)
{
    return atomic_read(&net->fnhe_genid);
}

// The entry cache and counters of both destination operations.
void route_dst_ops_init(void);

// The start-up of the exception, statistics and netlink pieces.
void route_netlink_init(void);

} // namespace route

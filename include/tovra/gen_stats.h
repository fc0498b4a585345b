#pragma once
// Generic statistics of traffic-control objects (qdiscs, classes, actions)
// and their rate estimators.
//
// A statistics section is written start, copy..., finish. Every call
// returns 0 or -1; after -1 the statistics lock has already been released
// and the caller must drop the section (trim the message) without calling
// finish.
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/gen_stats.h>
#include <uapi/tovra/pkt_sched.h>

struct sk_buff;
struct nlattr;

// Writer state of one statistics section, on the caller's stack.
struct gnet_dump {
    spinlock_t *lock;            // held from start to finish
    struct sk_buff *skb;
    struct nlattr *tail;         // the open section nest; null when only old blocks are wanted
    int compat_tc_stats;         // attribute type of the old block, 0 for none
    int compat_xstats;           // attribute type of the old object-specific block, 0 for none
    void *xstats;
    int xstats_len;
    struct tc_stats tc_stats;
};

extern "C" {
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type,
                                 int xstats_type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_packed *b);
// b may be null: the rate is then written whether an estimator runs or not.
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *q);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

// opt is the TCA_RATE attribute (struct gnet_estimator). 0, -EINVAL or -ENOBUFS.
int gen_new_estimator(struct gnet_stats_basic_packed *bstats,
                      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                      struct nlattr *opt);
// Stops every estimator of that pair; the record is freed after a grace period.
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats,
                        struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats,
                          struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                          struct nlattr *opt);
// The routing-netlink lock must be held.
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
                          const struct gnet_stats_rate_est64 *rate_est);
}

// One step of the estimator's moving average for the interval index idx
// (0 .. 5: 2^(idx-2) seconds). avbps is bytes/s scaled by 32, avpps
// packets/s scaled by 1024; the shifts turn the interval's difference into
// a per-second figure on that scale.
static inline void gen_est_update(u64 *avbps, u32 *avpps, u64 dbytes, u32 dpackets,
                                  int idx, int ewma_log)
{
    u64 brate = dbytes << (7 - idx);
    *avbps += (brate >> ewma_log) - (*avbps >> ewma_log);
    u32 prate = dpackets << (12 - idx);
    *avpps += (prate >> ewma_log) - (*avpps >> ewma_log);
}
static inline u64 gen_est_bps(u64 avbps) { return (avbps + 0xF) >> 5; }
static inline u32 gen_est_pps(u32 avpps) { return (avpps + 0x1FF) >> 10; }

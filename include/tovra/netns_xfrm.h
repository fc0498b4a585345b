#pragma once
// The transform framework's per-namespace state: the policy and association
// databases, their growth and destruction work, the sysctls and the bundle
// templates of the two address families.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/dst.h>

struct ctl_table_header;
struct sock;
struct xfrm_mib;

// One direction's table of exactly selected (host-to-host) policies.
struct xfrm_policy_hash {
    struct hlist_head *table;
    unsigned int hmask;                 // buckets - 1
};

struct netns_xfrm {
    // Association database; xfrm_state_lock guards every member down to
    // state_hash_work. state_gc_list is guarded by xfrm_state_gc_lock.
    struct list_head state_all;         // states and walk cursors, newest first
    struct hlist_head *state_bydst;
    struct hlist_head *state_bysrc;
    struct hlist_head *state_byspi;
    unsigned int state_hmask;
    unsigned int state_num;
    struct work_struct state_hash_work;
    struct hlist_head state_gc_list;
    struct work_struct state_gc_work;

    // Policy database; xfrm_policy_lock guards every member down to
    // policy_count.
    struct list_head policy_all;        // policies and walk cursors, newest first
    struct hlist_head *policy_byidx;
    unsigned int policy_idx_hmask;
    struct hlist_head policy_inexact[6];
    struct xfrm_policy_hash policy_bydst[6];
    unsigned int policy_count[6];
    unsigned int policy_sub_count;      // linked sub policies; lookups skip the type at 0
    struct work_struct policy_hash_work;

    struct sock __rcu *nlsk;            // a key manager's socket: none here
    struct sock *nlsk_stash;

    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    u32 sysctl_acq_expires;
    struct ctl_table_header *sysctl_hdr;

    struct dst_ops xfrm4_dst_ops;
    struct dst_ops xfrm6_dst_ops;
    spinlock_t xfrm_state_lock;
    spinlock_t xfrm_policy_sk_bundle_lock;  // guards the socket-bundle list
    rwlock_t xfrm_policy_lock;
    struct mutex xfrm_cfg_mutex;            // held by key managers around changes

    struct dst_entry *sk_bundles;       // bundles of per-socket policies, through dst.next

    // Per-CPU counters of /proc/net/xfrm_stat (alloc_percpu); null before
    // the namespace's set-up.
    struct xfrm_mib *xfrm_statistics;
    bool inited;                        // xfrm_net_init completed
};

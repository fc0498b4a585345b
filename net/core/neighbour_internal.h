#pragma once
// What the neighbour files share: the table list, the release of unlinked
// entries, the timer helpers and the notifications.
#include <tovra/neighbour.h>

struct ctl_table_header;
#include <tovra/sysctl.h>

// A parameter block's files (its sysctl_table).
struct neigh_sysctl_table {
    struct ctl_table_header *sysctl_header;
    struct ctl_table neigh_vars[NEIGH_VAR_MAX + 1];
};

// Table lock not held: drops every entry only the hash holds, permanent
// ones excepted. Whether any was dropped.
int neigh_forced_gc(struct neigh_table *tbl);

// Tests only: called by a creation that decided on a forced collection,
// before it runs it.
extern void (*neigh_alloc_gc_hook)(struct neigh_table *tbl);
// Tests only: called by pneigh_enqueue before it takes the proxy queue's
// lock.
extern void (*pneigh_enqueue_unlocked_hook)(struct neigh_table *tbl);

extern "C" {
// Every registered table, under neigh_tbl_lock.
extern struct neigh_table *neigh_tables;
extern rwlock_t neigh_tbl_lock;

// Hooks, RTM_DELNEIGH, then the list's reference. Entry already unlinked.
void neigh_cleanup_and_release(struct neighbour *neigh);
// Entry lock held for writing. Whether a pending timer was stopped (its
// reference dropped).
int neigh_del_timer(struct neighbour *n);
void neigh_add_timer(struct neighbour *n, unsigned long when);
// Entry lock held for writing; may drop and retake it.
void neigh_invalidate(struct neighbour *neigh);
// Network-event chain, then RTM_NEWNEIGH.
void neigh_update_notify(struct neighbour *neigh);
// Any context: RTM_NEWNEIGH, RTM_DELNEIGH or an application request.
void __neigh_notify(struct neighbour *n, int type, int flags);
// Table lock held for writing: drops the proxy entries of dev (all for null).
int pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
void pneigh_queue_purge(struct sk_buff_head *list);
void neigh_proxy_process(unsigned long arg);
// The table's /proc/net/stat file.
int neigh_stat_proc_create(struct neigh_table *tbl);
void neigh_stat_proc_remove(struct neigh_table *tbl);
}

static inline u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hash_table *nht,
                               const void *pkey, const struct net_device *dev)
{
    return tbl->hash(pkey, dev, const_cast<u32 *>(nht->hash_rnd)) >> (32 - nht->hash_shift);
}

static inline u32 pneigh_hash(const void *pkey, int key_len)
{
    // The last four bytes of the key; a shorter key is zero-extended.
    u32 hash_val = 0;
    int n = key_len < 4 ? key_len : 4;
    __builtin_memcpy(&hash_val, (const char *)pkey + key_len - n, n);
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

#pragma once
// The access vector cache: recent decisions of the security server keyed
// by (source SID, target SID, kernel class), the "avc:" audit records and
// permissive operation.
#include "setovra_server.h"
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>

struct common_audit_data;

#define AVC_CACHE_SLOTS        512
#define AVC_DEF_CACHE_THRESHOLD 512
#define AVC_CACHE_RECLAIM      16
#define AVC_STRICT             1      // never grant a denied permission
#define AVC_CALLBACK_RESET     8
#define MAY_NOT_BLOCK_AUDIT    0x80   // a lock-free path walk: audit later

extern "C" {

struct avc_entry {
    u32 ssid;
    u32 tsid;
    u16 tclass;
    struct av_decision avd;
};

struct avc_node {
    struct avc_entry ae;
    struct hlist_node list;
    struct callback_head rhead;
};

struct avc_cache {
    struct hlist_head slots[AVC_CACHE_SLOTS];
    spinlock_t slots_lock[AVC_CACHE_SLOTS];
    atomic_t lru_hint;
    atomic_t active_nodes;
    u32 latest_notif;
};

struct avc_cache_stats {
    unsigned int lookups;
    unsigned int misses;
    unsigned int allocations;
    unsigned int reclaims;
    unsigned int frees;
};

struct avc_callback_node {
    int (*callback)(u32 event);
    u32 events;
    struct avc_callback_node *next;
};

struct setovra_audit_data {
    u32 ssid;
    u32 tsid;
    u16 tclass;
    u32 requested;
    u32 audited;
    u32 denied;
};

extern struct avc_cache avc_cache;
extern unsigned int avc_cache_threshold;

void avc_init(void);
int avc_add_callback(int (*callback)(u32 event), u32 events);
int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata);
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags,
                         struct av_decision *avd);
int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied,
                   struct common_audit_data *a, unsigned flags);
// Empties the cache alone; a reset also tells the callbacks and may sleep.
void avc_flush(void);
int avc_ss_reset(u32 seqno);
u32 avc_policy_seqno(void);
int avc_get_hash_stats(char *page);
// The five counters of one CPU, in the order the statistics file prints.
struct avc_cache_stats avc_cpu_stats(int cpu);
}

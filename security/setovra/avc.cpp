// The access vector cache of the type-enforcement module: lock-free
// lookups under RCU, per-slot writer locks, bounded reclaim, the "avc:"
// audit records and the permissive grant of a denied access.
#include "include/avc.h"
#include "include/objsec.h"
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/bug.h>
#include <tovra/common_audit.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {
// Answers whether a source SID may use permissions on a target SID and class, keeping the policy
// server's decisions in hashed chains. A check looks up its key inside an RCU read section; on a
// miss it asks the server, then inserts the answer. Missing permissions go to the denial step,
// which refuses or, when permissive, widens the cached decision, and auditing follows once the
// read section has ended. Nodes are changed by replacement under their slot's lock and freed after
// a grace period. avc_init must run before anything is cached, and avc_ss_reset discards what an
// older policy decided.
struct avc_cache avc_cache;
// A soft limit: the allocation that exceeds it triggers a reclaim but still succeeds. At 0, every
// allocation reclaims.
unsigned int avc_cache_threshold = AVC_DEF_CACHE_THRESHOLD;
DEFINE_PER_CPU(struct avc_cache_stats, avc_cache_stats);
}

namespace {

struct kmem_cache *avc_node_cachep;
// Set by avc_init: the server reloads in boots that never started the module.
bool avc_ready;
} // namespace

extern "C" {

// Singly linked, newest registration first; avc_ss_reset walks it in that order.
struct avc_callback_node *avc_callbacks;

} // extern "C"

namespace {
// Makes the compare and store of latest_notif one step, so two concurrent resets cannot leave the
// lower number behind.
DEFINE_SPINLOCK(notif_lock);

#define avc_cache_stats_incr(field) this_cpu_inc(avc_cache_stats.field)

inline u32 avc_hash(u32 ssid, u32 tsid, u16 tclass)
{
    // The mask reaches every slot only if AVC_CACHE_SLOTS is a power of two. For ssid 1, tsid 2,
    // tclass 3 the value before masking is 1 ^ 8 ^ 48 = 57.
    return (ssid ^ (tsid << 2) ^ ((u32)tclass << 4)) & (AVC_CACHE_SLOTS - 1);
}

void avc_node_free(struct callback_head *rhead)
{
    struct avc_node *node = container_of(rhead, struct avc_node, rhead);
    kmem_cache_free(avc_node_cachep, node);
    avc_cache_stats_incr(frees);
}

// The caller holds the slot's lock. The count drops at unlinking, so active_nodes leaves out nodes
// still waiting for their grace period.
void avc_node_delete(struct avc_node *node)
{
    hlist_del_rcu(&node->list);
    call_rcu(&node->rhead, avc_node_free);
    atomic_dec(&avc_cache.active_nodes);
}

// A node that never entered a chain needs no grace period.
void avc_node_kill(struct avc_node *node)
{
    kmem_cache_free(avc_node_cachep, node);
    avc_cache_stats_incr(frees);
    atomic_dec(&avc_cache.active_nodes);
}

// Readers find either the old node or the new one, with no moment when the key is absent. The new
// node was counted at allocation, so only the old one is subtracted.
void avc_node_replace(struct avc_node *new_node, struct avc_node *old)
{
    hlist_replace_rcu(&old->list, &new_node->list);
    call_rcu(&old->rhead, avc_node_free);
    atomic_dec(&avc_cache.active_nodes);
}

// Frees up to AVC_CACHE_RECLAIM nodes, visiting each slot at most once per call. The shared
// lru_hint makes successive calls continue round the table instead of emptying the same slots.
void avc_reclaim_node(void)
{
    int ecx = 0;
    for (int try_ = 0; try_ < AVC_CACHE_SLOTS; try_++) {
        u32 hvalue = (u32)atomic_inc_return(&avc_cache.lru_hint) & (AVC_CACHE_SLOTS - 1);
        spinlock_t *lock = &avc_cache.slots_lock[hvalue];
        // A busy slot is skipped rather than waited for, so reclaim may free fewer nodes than its
        // target, or none.
        if (!spin_trylock(lock))
            continue;
        rcu_read_lock();
        struct hlist_head *head = &avc_cache.slots[hvalue];
        struct hlist_node *next;
        struct avc_node *node;
        hlist_for_each_entry_safe(node, next, head, list) {
            avc_node_delete(node);
            avc_cache_stats_incr(reclaims);
            // The count carries over from slot to slot: with a target of 16, chains of 10 and 9
            // nodes lose 10 and then 6.
            if (++ecx >= AVC_CACHE_RECLAIM) {
                rcu_read_unlock();
                spin_unlock(lock);
                return;
            }
        }
        rcu_read_unlock();
        spin_unlock(lock);
    }
}

} // namespace

extern "C" {

// Returns a zeroed node that is already counted but in no chain; the caller must link it or pass
// it to avc_node_kill, or active_nodes stays too high. Null only means the decision goes uncached.
static struct avc_node *avc_alloc_node(void)
{
    // Without the module nothing is cached: decisions come from the server.
    if (!avc_ready)
        return nullptr;
    // Callers are inside an RCU read section, so the allocation must not sleep.
    auto *node = static_cast<struct avc_node *>(
        kmem_cache_zalloc(avc_node_cachep, GFP_ATOMIC | __GFP_NOMEMALLOC));
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->list);
    avc_cache_stats_incr(allocations);
    if ((unsigned)atomic_inc_return(&avc_cache.active_nodes) > avc_cache_threshold)
        avc_reclaim_node();
    return node;
}

} // extern "C"

namespace {

void avc_node_populate(struct avc_node *node, u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
    node->ae.ssid = ssid;
    node->ae.tsid = tsid;
    node->ae.tclass = tclass;
    node->ae.avd = *avd;
}

// The caller must be in an RCU read section, and the node may be used only until that section
// ends.
struct avc_node *avc_search_node(u32 ssid, u32 tsid, u16 tclass)
{
    struct hlist_head *head = &avc_cache.slots[avc_hash(ssid, tsid, tclass)];
    struct avc_node *node;
    hlist_for_each_entry_rcu(node, head, list)
        if (ssid == node->ae.ssid && tclass == node->ae.tclass && tsid == node->ae.tsid)
            return node;
    return nullptr;
}

struct avc_node *avc_lookup(u32 ssid, u32 tsid, u16 tclass)
{
    avc_cache_stats_incr(lookups);
    struct avc_node *node = avc_search_node(ssid, tsid, tclass);
    if (!node)
        avc_cache_stats_incr(misses);
    return node;
}

// False (with the warning) for a decision older than the newest notice.
bool avc_seqno_current(const struct av_decision *avd)
{
    u32 latest = READ_ONCE(avc_cache.latest_notif);
    // An equal number is current: decisions made under the newest policy carry exactly that
    // number.
    if (avd->seqno >= latest)
        return true;
    pr_warn("SETovra: avc:  seqno %d < latest_notif %d\n", avd->seqno, latest);
    return false;
}

void avc_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
    if (!avc_seqno_current(avd))
        return;
    struct avc_node *node = avc_alloc_node();
    if (!node)
        return;
    avc_node_populate(node, ssid, tsid, tclass, avd);
    u32 hvalue = avc_hash(ssid, tsid, tclass);
    struct hlist_head *head = &avc_cache.slots[hvalue];
    unsigned long flag;
    spin_lock_irqsave(&avc_cache.slots_lock[hvalue], flag);
    // Asked again under the slot's lock: a reset raises the number before
    // it flushes, so a decision it made stale is either flushed or refused.
    if (!avc_seqno_current(avd)) {
        avc_node_kill(node);
        spin_unlock_irqrestore(&avc_cache.slots_lock[hvalue], flag);
        return;
    }
    struct avc_node *pos;
    // Another CPU may have missed on the same key and inserted first; replacing its node keeps one
    // node per key.
    hlist_for_each_entry(pos, head, list)
        if (pos->ae.ssid == ssid && pos->ae.tsid == tsid && pos->ae.tclass == tclass) {
            avc_node_replace(node, pos);
            goto found;
        }
    hlist_add_head_rcu(&node->list, head);
found:
    spin_unlock_irqrestore(&avc_cache.slots_lock[hvalue], flag);
}

// Called inside the read section; leaves it for the server, which sleeps
// on the policy lock.
void avc_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
    // Node pointers found before this unlock are invalid afterwards. The section is entered again
    // below so that the caller's own unlock stays balanced, and avd holds the answer even if the
    // insertion is refused.
    rcu_read_unlock();
    security_compute_av(ssid, tsid, tclass, avd);
    rcu_read_lock();
    avc_insert(ssid, tsid, tclass, avd);
}

// Records the permissive grant of perms, if the cached decision is still
// the one the caller saw.
void avc_grant(u32 perms, u32 ssid, u32 tsid, u16 tclass, u32 seqno)
{
    struct avc_node *node = avc_alloc_node();
    if (!node)
        return;
    u32 hvalue = avc_hash(ssid, tsid, tclass);
    struct hlist_head *head = &avc_cache.slots[hvalue];
    unsigned long flag;
    spin_lock_irqsave(&avc_cache.slots_lock[hvalue], flag);
    struct avc_node *orig = nullptr, *pos;
    hlist_for_each_entry(pos, head, list)
        if (ssid == pos->ae.ssid && tsid == pos->ae.tsid && tclass == pos->ae.tclass &&
            seqno == pos->ae.avd.seqno) {
            orig = pos;
            break;
        }
    if (!orig) {
        avc_node_kill(node);
    } else {
        // Copies the cached decision, not the caller's, so grants other CPUs added meanwhile
        // survive: allowed 0x1 with perms 0x6 becomes 0x7.
        avc_node_populate(node, ssid, tsid, tclass, &orig->ae.avd);
        node->ae.avd.allowed |= perms;
        avc_node_replace(node, orig);
    }
    spin_unlock_irqrestore(&avc_cache.slots_lock[hvalue], flag);
}

// AVC_STRICT refuses even in permissive mode. Otherwise a denial stands only when the system is
// enforcing and the decision is not flagged permissive. The grant may fail to be cached and the
// result is still 0; the next check then takes this path again.
int avc_denied(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags, struct av_decision *avd)
{
    if (flags & AVC_STRICT)
        return -EACCES;
    if (setovra_enforcing && !(avd->flags & AVD_FLAGS_PERMISSIVE))
        return -EACCES;
    avc_grant(requested, ssid, tsid, tclass, avd->seqno);
    return 0;
}

const struct security_class_mapping *class_of(u16 tclass)
{
    // The table has SECCLASS_NCLASSES classes; anything else is a broken caller.
    BUG_ON(tclass == 0 || tclass > SECCLASS_NCLASSES);
    // Class numbers start at 1, so class 1 is entry 0.
    return &secclass_map[tclass - 1];
}

void avc_dump_av(struct audit_buffer *ab, u16 tclass, u32 av)
{
    if (!av) {
        audit_log_format(ab, " null");
        return;
    }
    const char *const *perms = class_of(tclass)->perms;
    audit_log_format(ab, " {");
    // Names end at the first null entry. Each printed bit is cleared, so what remains has no name:
    // 0x31 for a class with the single permission "use" prints "{ use 0x30 }".
    for (int i = 0; i < 32 && perms[i]; i++) {
        u32 bit = 1u << i;
        if (av & bit) {
            audit_log_format(ab, " %s", perms[i]);
            av &= ~bit;
        }
    }
    if (av)
        audit_log_format(ab, " 0x%x", av);
    audit_log_format(ab, " }");
}

void avc_audit_pre_callback(struct audit_buffer *ab, struct common_audit_data *a)
{
    auto *sad = static_cast<struct setovra_audit_data *>(a->module_data);
    audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
    avc_dump_av(ab, sad->tclass, sad->audited);
    audit_log_format(ab, " for ");
}

void avc_dump_sid(struct audit_buffer *ab, const char *name, const char *num, u32 sid)
{
    char *scontext;
    u32 len;
    // A SID that has no context text is still recorded, by number. On success the string belongs
    // to this function, which frees it.
    if (security_sid_to_context(sid, &scontext, &len)) {
        audit_log_format(ab, "%s=%d", num, sid);
        return;
    }
    audit_log_format(ab, "%s=%s", name, scontext);
    kfree(scontext);
}

void avc_audit_post_callback(struct audit_buffer *ab, struct common_audit_data *a)
{
    auto *sad = static_cast<struct setovra_audit_data *>(a->module_data);
    audit_log_format(ab, " ");
    avc_dump_sid(ab, "scontext", "ssid", sad->ssid);
    audit_log_format(ab, " ");
    avc_dump_sid(ab, "tcontext", "tsid", sad->tsid);
    audit_log_format(ab, " tclass=%s", class_of(sad->tclass)->name);
}

// The audit step of a check: the permissions to record, or 0.
u32 avc_audit_required(u32 requested, const struct av_decision *avd, u32 *deniedp)
{
    // One denied bit makes the record a denial, and the allowed bits are left out: requested 0x6
    // with allowed 0x2 gives denied 0x4, reported only if auditdeny has 0x4. auditallow counts
    // only when nothing was denied.
    u32 denied = requested & ~avd->allowed;
    *deniedp = denied;
    return denied ? denied & avd->auditdeny : requested & avd->auditallow;
}

} // namespace

extern "C" {

void avc_init(void)
{
    for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
        INIT_HLIST_HEAD(&avc_cache.slots[i]);
        spin_lock_init(&avc_cache.slots_lock[i]);
    }
    atomic_set(&avc_cache.active_nodes, 0);
    atomic_set(&avc_cache.lru_hint, 0);
    avc_node_cachep = kmem_cache_create("avc_node", sizeof(struct avc_node), 0, SLAB_PANIC, nullptr);
    // Set only after the locks, chains and node cache exist, because allocation and flushing
    // depend on them.
    avc_ready = true;
    audit_log(audit_context(), GFP_KERNEL, AUREC_KERNEL_START, "AVC INITIALIZED\n");
}

int avc_add_callback(int (*callback)(u32 event), u32 events)
{
    auto *c = static_cast<struct avc_callback_node *>(kmalloc(sizeof(struct avc_callback_node), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->callback = callback;
    c->events = events;
    c->next = avc_callbacks;
    avc_callbacks = c;
    return 0;
}

// Fills avd on both hit and miss, as a copy that stays valid after the read section. Returns 0 or
// -EACCES and writes no audit record.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned flags,
                         struct av_decision *avd)
{
    BUG_ON(!requested);
    int rc = 0;
    rcu_read_lock();
    struct avc_node *node = avc_lookup(ssid, tsid, tclass);
    if (node)
        *avd = node->ae.avd;
    else
        avc_compute_av(ssid, tsid, tclass, avd);
    if (requested & ~avd->allowed)
        rc = avc_denied(ssid, tsid, tclass, requested, flags, avd);
    rcu_read_unlock();
    return rc;
}

int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata)
{
    struct av_decision avd;
    int rc = avc_has_perm_noaudit(ssid, tsid, tclass, requested, 0, &avd);
    u32 denied;
    // A permissive grant changes the cached node, not this copy, so the denied bits are still seen
    // and recorded here. Later hits on the widened node find them allowed, which keeps repeats
    // from being logged as denials.
    u32 audited = avc_audit_required(requested, &avd, &denied);
    if (audited) {
        int rc2 = slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, auditdata, 0);
        if (rc2)
            return rc2;
    }
    return rc;
}

int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied,
                   struct common_audit_data *a, unsigned flags)
{
    struct common_audit_data stack_data;
    if (!a) {
        memset(&stack_data, 0, sizeof(stack_data));
        stack_data.type = TSM_AUDIT_DATA_NONE;
        a = &stack_data;
    }
    // Tested before anything is written, so the blocking retry produces the only record.
    if (a->type == TSM_AUDIT_DATA_INODE && (flags & MAY_NOT_BLOCK_AUDIT))
        return -ECHILD;
    struct setovra_audit_data sad = { ssid, tsid, tclass, requested, audited, denied };
    void *saved = a->module_data;
    a->module_data = &sad;
    common_tsm_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
    // sad lives on this stack frame; restoring the pointer keeps the caller's structure from
    // referring to it after return.
    a->module_data = saved;
    return 0;
}

void avc_flush(void)
{
    // Before avc_init the slot locks are not initialised, so the loop body must not run. Slots are
    // emptied one at a time, and new nodes may enter those already passed.
    for (int i = 0; avc_ready && i < AVC_CACHE_SLOTS; i++) {
        unsigned long flag;
        spin_lock_irqsave(&avc_cache.slots_lock[i], flag);
        // Readers may still walk these nodes: they go after a grace period.
        rcu_read_lock();
        struct hlist_node *next;
        struct avc_node *node;
        hlist_for_each_entry_safe(node, next, &avc_cache.slots[i], list)
            avc_node_delete(node);
        rcu_read_unlock();
        spin_unlock_irqrestore(&avc_cache.slots_lock[i], flag);
    }
}

int avc_ss_reset(u32 seqno)
{
    // The number is raised before the flush: a decision of the old policy
    // that finishes during the flush or the callbacks would otherwise be
    // cached after the flush and outlive the reset.
    spin_lock_irq(&notif_lock);
    // A lower or equal number leaves latest_notif alone, yet the flush and the callbacks still
    // run.
    if (seqno > avc_cache.latest_notif)
        WRITE_ONCE(avc_cache.latest_notif, seqno);
    spin_unlock_irq(&notif_lock);
    avc_flush();
    int rc = 0;
    for (struct avc_callback_node *c = avc_callbacks; c; c = c->next)
        if (c->events & AVC_CALLBACK_RESET) {
            int tmprc = c->callback(AVC_CALLBACK_RESET);
            // Keeps the first failure while the remaining callbacks still run: results 0, -EIO,
            // -ENOMEM return -EIO.
            if (!rc)
                rc = tmprc;
        }
    return rc;
}

u32 avc_policy_seqno(void)
{
    return READ_ONCE(avc_cache.latest_notif);
}

// page must hold PAGE_SIZE bytes. The entry count is read apart from the walk and includes nodes
// allocated but not yet linked, so it can differ from the chains' total while the cache is in use.
int avc_get_hash_stats(char *page)
{
    int slots_used = 0, max_chain_len = 0;
    rcu_read_lock();
    for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
        int chain_len = 0;
        struct avc_node *node;
        hlist_for_each_entry_rcu(node, &avc_cache.slots[i], list)
            chain_len++;
        if (chain_len) {
            slots_used++;
            if (chain_len > max_chain_len)
                max_chain_len = chain_len;
        }
    }
    rcu_read_unlock();
    return snprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
                     atomic_read(&avc_cache.active_nodes), slots_used, AVC_CACHE_SLOTS, max_chain_len);
}

// Events are counted on the CPU where they happen, and a node may be freed on another than the one
// that allocated it, so allocations and frees compare only when summed over CPUs.
struct avc_cache_stats avc_cpu_stats(int cpu)
{
    return per_cpu(avc_cache_stats, cpu);
}

} // extern "C"

// The disk-quota core: one record per user or group and super block,
// cached in a hash with a free list (reclaimed by a shrinker), read and
// written through a registered quota format, and quota turned on, off,
// suspended and resumed per super block and type. Accounting against the
// records is in dquot_acct.cpp.
#include "quota_internal.h"
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/writeback.h>
#include <tovra/pagemap.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/path.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/security.h>
#include <tovra/sysctl.h>
#include <tovra/shrinker.h>
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/errno.h>

using namespace quota_core;

extern "C" {

// Guards the format registry, the hash, the in-use, free and dirty lists, and the steps of
// dq_count from and to zero that take a record off the free list or put it there. Calls that may
// sleep, such as writing or releasing a record, are made after it is dropped. Where both are held,
// dq_state_lock nests inside it.
DEFINE_SPINLOCK(dq_list_lock);
// Guards changes to the per-type state bits in dqopt->flags. dqget tests those bits under it, so
// once a type is marked off or suspended no new reference to its records is handed out.
DEFINE_SPINLOCK(dq_state_lock);
// Guards the usage, limits and timers in dq_dqb and the grace times while the control operations
// copy them in or out, so that a reader gets a consistent set.
DEFINE_SPINLOCK(dq_data_lock);
EXPORT_SYMBOL(dq_data_lock);

// Events are counted in per-CPU counters; the plain stat[] array is only a snapshot that
// do_proc_dqstats fills when a value is read.
struct dqstats dqstats;

// Every record, and the unreferenced ones (under dq_list_lock).
struct list_head inuse_list = LIST_HEAD_INIT(inuse_list);
// A record gets here through dqput, which has first written and deactivated it. It stays hashed
// and on inuse_list, so dqget can revive it until the shrinker or quota off destroys it.
struct list_head free_dquots = LIST_HEAD_INIT(free_dquots);
// Singly linked through qf_next with the newest registration first, so of two formats with the
// same id the later one is found.
struct quota_format_type *quota_formats;
struct hlist_head *dquot_hash;
// Set once in dquot_init; the mask is (1 << dq_hash_bits) - 1, which is why the number of buckets
// must be a power of two.
unsigned int dq_hash_bits, dq_hash_mask;
static struct kmem_cache *dquot_cachep;

// Prints one rate-limited error line. The caller's format and arguments travel as a va_format and
// are expanded by %pV inside the outer format, so args must stay open until printk returns.
void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
    static DEFINE_RATELIMIT_STATE(quota_error_rs, DEFAULT_RATELIMIT_INTERVAL,
                                  DEFAULT_RATELIMIT_BURST);
    if (!__ratelimit(&quota_error_rs))
        return;
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = { fmt, &args };
    printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
    va_end(args);
}
EXPORT_SYMBOL(__quota_error);

// ---- The format registry ------------------------------------------------------

int register_quota_format(struct quota_format_type *fmt)
{
    // Lookups walk the list under the same lock, so a new head appears to them complete with its
    // qf_next.
    spin_guard g(&dq_list_lock);
    fmt->qf_next = quota_formats;
    quota_formats = fmt;
    return 0;
}
EXPORT_SYMBOL(register_quota_format);

// Walks with a pointer to the link rather than to the element, so removing the head needs no
// special case. A format that is not on the list leaves the list as it was.
void unregister_quota_format(struct quota_format_type *fmt)
{
    spin_guard g(&dq_list_lock);
    struct quota_format_type **actqf = &quota_formats;
    while (*actqf && *actqf != fmt)
        actqf = &(*actqf)->qf_next;
    if (*actqf)
        *actqf = (*actqf)->qf_next;
}
EXPORT_SYMBOL(unregister_quota_format);

// The registered format with a module reference, or NULL.
static struct quota_format_type *lookup_quota_format(int id)
{
    spin_guard g(&dq_list_lock);
    struct quota_format_type *fmt = quota_formats;
    while (fmt && fmt->qf_fmt_id != id)
        fmt = fmt->qf_next;
    // The reference is taken while the lock still keeps the format on the list. A module already
    // on its way out refuses it, and the format then counts as not registered.
    if (fmt && !try_module_get(fmt->qf_owner))
        return nullptr;
    return fmt;
}

// Looks the format up, and if it is absent loads the module known to provide it and looks once
// more. The caller owns a module reference on success and gives it back with put_quota_format. An
// id outside the table gives NULL without any module request.
static struct quota_format_type *find_quota_format(int id)
{
    static const struct {
        int qm_fmt_id;
        const char *qm_mod_name;
    } module_names[] = {
        { QFMT_VFS_OLD, "quota_v1" },
        { QFMT_VFS_V0, "quota_v2" },
        { QFMT_VFS_V1, "quota_v2" },
    };
    struct quota_format_type *fmt = lookup_quota_format(id);
    if (fmt)
        return fmt;
    for (const auto &m : module_names) {
        if (m.qm_fmt_id != id)
            continue;
        if (request_module("%s", m.qm_mod_name))
            return nullptr;
        // The module being loaded does not prove that it registered this id, so the result may
        // still be NULL.
        return lookup_quota_format(id);
    }
    return nullptr;
}

static void put_quota_format(struct quota_format_type *fmt)
{
    module_put(fmt->qf_owner);
}

// ---- The record cache -----------------------------------------------------------

static unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
    // The id is taken in the initial namespace, so the same record hashes alike whichever task
    // asks for it.
    unsigned int id = from_kqid(&init_user_ns, qid);
    // The low six address bits are dropped as they vary little between super blocks. The
    // multiplier depends on the type, which helps to spread a user and a group with the same
    // number over different buckets.
    unsigned long tmp = (((unsigned long)sb >> 6) ^ id) * (MAXQUOTAS - qid.type);
    // Adding the bits above the mask lets the high part of the product take part in choosing the
    // bucket.
    return (tmp + (tmp >> dq_hash_bits)) & dq_hash_mask;
}

// The callers below hold dq_list_lock.
static void insert_dquot_hash(struct dquot *dquot)
{
    hlist_add_head(&dquot->dq_hash, dquot_hash + hashfn(dquot->dq_sb, dquot->dq_id));
}

static void remove_dquot_hash(struct dquot *dquot)
{
    hlist_del_init(&dquot->dq_hash);
}

// Takes no reference: the caller must raise dq_count before it drops dq_list_lock, or the shrinker
// could free the record. Both super block and id are compared because unrelated records share a
// bucket.
static struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
    struct dquot *dquot;
    hlist_for_each_entry(dquot, dquot_hash + hashent, dq_hash)
        if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid))
            return dquot;
    return nullptr;
}

// Most recently released at the tail: the shrinker takes them from there.
static void put_dquot_last(struct dquot *dquot)
{
    list_add_tail(&dquot->dq_free, &free_dquots);
    dqstats_inc(DQST_FREE_DQUOTS);
}

static void remove_free_dquot(struct dquot *dquot)
{
    // A record in use has an empty dq_free link. The test keeps the free counter right when the
    // caller does not know whether the record was on the list.
    if (list_empty(&dquot->dq_free))
        return;
    list_del_init(&dquot->dq_free);
    dqstats_dec(DQST_FREE_DQUOTS);
}

static void put_inuse(struct dquot *dquot)
{
    // Added at the tail, so a walk that drops the lock halfway, as dquot_scan_active does, still
    // reaches records added behind its position.
    list_add_tail(&dquot->dq_inuse, &inuse_list);
    dqstats_inc(DQST_ALLOC_DQUOTS);
}

static void remove_inuse(struct dquot *dquot)
{
    dqstats_dec(DQST_ALLOC_DQUOTS);
    list_del(&dquot->dq_inuse);
}

// Caller holds dq_list_lock. True when it was dirty.
static bool clear_dquot_dirty(struct dquot *dquot)
{
    // The dirty bit and the place on the dirty list change together under the lock. Only the
    // caller that really clears the bit unlinks the record.
    if (!test_and_clear_bit(DQ_MOD_B, &dquot->dq_flags))
        return false;
    list_del_init(&dquot->dq_dirty);
    return true;
}

// Freeing goes through the super block's operations because alloc_dquot did too: a file system may
// embed the record in a larger object of its own.
static void do_destroy_dquot(struct dquot *dquot)
{
    dquot->dq_sb->dq_op->destroy_dquot(dquot);
}

struct dquot *dquot_alloc(struct super_block *sb, int type)
{
    // GFP_NOFS keeps reclaim from entering the file system, which may be what is asking for this
    // record. Zeroed memory means no flags, so the record starts out unread, inactive and clean,
    // with dq_off zero.
    return (struct dquot *)kmem_cache_zalloc(dquot_cachep, GFP_NOFS);
}
EXPORT_SYMBOL(dquot_alloc);

void dquot_destroy(struct dquot *dquot)
{
    kmem_cache_free(dquot_cachep, dquot);
}
EXPORT_SYMBOL(dquot_destroy);

// Unhashed, with one reference.
static struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
    struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);
    if (!dquot)
        return nullptr;
    mutex_init(&dquot->dq_lock);
    INIT_LIST_HEAD(&dquot->dq_free);
    INIT_LIST_HEAD(&dquot->dq_inuse);
    INIT_HLIST_NODE(&dquot->dq_hash);
    INIT_LIST_HEAD(&dquot->dq_dirty);
    init_waitqueue_head(&dquot->dq_wait_unused);
    dquot->dq_sb = sb;
    // The real id is set by dqget only when the record goes into the hash, under dq_list_lock.
    dquot->dq_id = make_kqid_invalid((enum quota_type)type);
    // This reference becomes the one that dqget returns, or disappears with the record when
    // another task inserted the same id first.
    atomic_set(&dquot->dq_count, 1);
    return dquot;
}

// Returns 1 when the record was dirty already and 0 when this call made it so.
int dquot_mark_dquot_dirty(struct dquot *dquot)
{
    // A cheap test without the lock for the common case of repeated changes. The test_and_set_bit
    // below decides again under the lock, so of two racing callers just one links the record.
    if (dquot_dirty(dquot))
        return 1;
    spin_guard g(&dq_list_lock);
    if (test_and_set_bit(DQ_MOD_B, &dquot->dq_flags))
        return 1;
    list_add(&dquot->dq_dirty, &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
    return 0;
}
EXPORT_SYMBOL(dquot_mark_dquot_dirty);

void mark_info_dirty(struct super_block *sb, int type)
{
    set_bit(DQF_INFO_DIRTY_B, &sb_dqopt(sb)->info[type].dqi_flags);
}
EXPORT_SYMBOL(mark_info_dirty);

// Makes a record usable: reads it through the format unless that was done before, creates it in
// the quota file if it has no place there, and then marks it active. dq_lock is taken before
// dqio_mutex, the order dquot_release uses too. On an error the record stays inactive and dqget
// gives up on it.
int dquot_acquire(struct dquot *dquot)
{
    int ret = 0;
    int type = dquot->dq_id.type;
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    mutex_guard lock(&dquot->dq_lock);
    mutex_guard io(&dqopt->dqio_mutex);
    // dquot_release clears only DQ_ACTIVE_B, so a record revived from the free list keeps its
    // contents and is not read a second time.
    if (!test_bit(DQ_READ_B, &dquot->dq_flags)) {
        dqstats_inc(DQST_READS);
        ret = dqopt->ops[type]->read_dqblk(dquot);
        if (ret < 0)
            return ret;
    }
    // What was read is visible before the flag that says so.
    smp_mb();
    set_bit(DQ_READ_B, &dquot->dq_flags);
    // A record not on disk yet is created there now.
    if (!test_bit(DQ_ACTIVE_B, &dquot->dq_flags) && !dquot->dq_off) {
        ret = dqopt->ops[type]->commit_dqblk(dquot);
        int ret2 = 0;
        // Creating the record can change the file's own header data. That is written even when the
        // commit failed, and the commit's error is the one reported first.
        if (info_dirty(&dqopt->info[type]))
            ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
        if (ret < 0)
            return ret;
        if (ret2 < 0)
            return ret2;
    }
    set_bit(DQ_ACTIVE_B, &dquot->dq_flags);
    return 0;
}
EXPORT_SYMBOL(dquot_acquire);

// Undoes dquot_acquire when the last user is going. dqput calls it with its own reference still
// held, so a count of 1 means that nobody else has the record. The format's release_dqblk is
// optional.
int dquot_release(struct dquot *dquot)
{
    int ret = 0;
    int type = dquot->dq_id.type;
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    mutex_guard lock(&dquot->dq_lock);
    // Someone took it again meanwhile.
    if (atomic_read(&dquot->dq_count) > 1)
        return 0;
    {
        mutex_guard io(&dqopt->dqio_mutex);
        if (dqopt->ops[type]->release_dqblk) {
            ret = dqopt->ops[type]->release_dqblk(dquot);
            int ret2 = 0;
            if (info_dirty(&dqopt->info[type]))
                ret2 = dqopt->ops[type]->write_file_info(dquot->dq_sb, type);
            if (ret >= 0)
                ret = ret2;
        }
    }
    // Cleared after an error too: dqput repeats until the record is inactive and would otherwise
    // never finish.
    clear_bit(DQ_ACTIVE_B, &dquot->dq_flags);
    return ret;
}
EXPORT_SYMBOL(dquot_release);

// Writes one dirty record to the quota file. Writers are serialized by dqio_mutex, so a second
// caller that waited for the first finds the record clean and returns 0 without writing again.
int dquot_commit(struct dquot *dquot)
{
    struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
    mutex_guard io(&dqopt->dqio_mutex);
    {
        spin_guard g(&dq_list_lock);
        // The dirty bit goes before the write, not after it. A change made during the write marks
        // the record dirty anew and is not lost.
        if (!clear_dquot_dirty(dquot))
            return 0;
    }
    if (!test_bit(DQ_ACTIVE_B, &dquot->dq_flags))
        return -EIO;
    dqstats_inc(DQST_WRITES);
    return dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
}
EXPORT_SYMBOL(dquot_commit);

int dquot_commit_info(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    mutex_guard io(&dqopt->dqio_mutex);
    // Cleared ahead of the write for the same reason as a record's dirty bit: a later change must
    // be able to set it again.
    clear_bit(DQF_INFO_DIRTY_B, &dqopt->info[type].dqi_flags);
    return dqopt->ops[type]->write_file_info(sb, type);
}
EXPORT_SYMBOL(dquot_commit_info);

// Drops one reference; NULL is accepted. Dropping the last one may write and release the record,
// so the caller must be able to sleep and must not hold dq_list_lock.
void dqput(struct dquot *dquot)
{
    if (!dquot)
        return;
    dqstats_inc(DQST_DROPS);
    // Each round takes the lock and does the one step that the record's state asks for, then looks
    // again, since another task may have taken or changed the record meanwhile. The last reference
    // to a dirty active record takes three rounds: the first writes it, the second deactivates it,
    // the third puts it on the free list with a count of zero.
    for (;;) {
        spin_lock(&dq_list_lock);
        if (atomic_read(&dquot->dq_count) > 1) {
            atomic_dec(&dquot->dq_count);
            // Quota off waits for its own reference to be the last one.
            if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) &&
                atomic_read(&dquot->dq_count) == 1)
                wake_up(&dquot->dq_wait_unused);
            spin_unlock(&dq_list_lock);
            return;
        }
        if (dquot_dirty(dquot) && test_bit(DQ_ACTIVE_B, &dquot->dq_flags)) {
            spin_unlock(&dq_list_lock);
            int ret = dquot->dq_sb->dq_op->write_dquot(dquot);
            if (ret < 0) {
                __quota_error(dquot->dq_sb, "dqput",
                              "Can't write quota structure (error %d). "
                              "Quota may get out of sync!", ret);
                spin_guard g(&dq_list_lock);
                // Without this a record that cannot be written would stay dirty and the loop would
                // try it for ever. The error is logged and the change is given up.
                clear_dquot_dirty(dquot);
            }
            continue;
        }
        // Reached dirty only when the record is inactive, where there is nothing to write.
        clear_dquot_dirty(dquot);
        if (test_bit(DQ_ACTIVE_B, &dquot->dq_flags)) {
            spin_unlock(&dq_list_lock);
            dquot->dq_sb->dq_op->release_dquot(dquot);
            continue;
        }
        // The count reaches zero and the record joins the free list in one locked step, so whoever
        // sees a zero count can take it off that list.
        atomic_dec(&dquot->dq_count);
        put_dquot_last(dquot);
        spin_unlock(&dq_list_lock);
        return;
    }
}
EXPORT_SYMBOL(dqput);

// Returns the record for this id with a reference and active, creating it in the cache if needed.
// The result is NULL when the type is off or suspended, the id is invalid, or the record cannot be
// acquired. It may sleep, and every non-NULL result must go back through dqput.
struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
    if (!sb_has_quota_loaded(sb, qid.type) || !qid_valid(qid))
        return nullptr;
    unsigned int hashent = hashfn(sb, qid);
    struct dquot *dquot, *empty = nullptr;
    for (;;) {
        spin_lock(&dq_list_lock);
        spin_lock(&dq_state_lock);
        if (!sb_has_quota_active(sb, qid.type)) {
            spin_unlock(&dq_state_lock);
            spin_unlock(&dq_list_lock);
            dquot = nullptr;
            goto out;
        }
        // Holding dq_list_lock is enough from here. Quota off clears the state bit first and then
        // needs this lock to walk the records, so it sees the reference taken below and waits for
        // it.
        spin_unlock(&dq_state_lock);
        dquot = find_dquot(hashent, sb, qid);
        if (dquot) {
            if (!atomic_read(&dquot->dq_count))
                remove_free_dquot(dquot);
            atomic_inc(&dquot->dq_count);
            spin_unlock(&dq_list_lock);
            dqstats_inc(DQST_CACHE_HITS);
            break;
        }
        // Allocation may sleep, so it happens unlocked and the whole lookup is repeated
        // afterwards. Only if the id is still missing is the new record inserted. If another task
        // was faster, its record is used and the spare one is destroyed at out.
        if (empty) {
            dquot = empty;
            empty = nullptr;
            dquot->dq_id = qid;
            put_inuse(dquot);
            insert_dquot_hash(dquot);
            spin_unlock(&dq_list_lock);
            break;
        }
        spin_unlock(&dq_list_lock);
        empty = get_empty_dquot(sb, qid.type);
        // A failed allocation is not reported to the caller: it sleeps for one tick and tries
        // again, ending early if the record turns up or quota goes off.
        if (!empty)
            schedule_timeout_uninterruptible(1);
    }
    dqstats_inc(DQST_LOOKUPS);
    // A reader of this record finishes first.
    mutex_lock(&dquot->dq_lock);
    mutex_unlock(&dquot->dq_lock);
    // After the wait on dq_lock the record is active if another task finished acquiring it. Tasks
    // that still find it inactive all call acquire_dquot, where the same mutex lets them through
    // one by one.
    if (!test_bit(DQ_ACTIVE_B, &dquot->dq_flags)) {
        if (sb->dq_op->acquire_dquot(dquot) < 0) {
            dqput(dquot);
            dquot = nullptr;
        }
    }
out:
    if (empty)
        do_destroy_dquot(empty);
    return dquot;
}
EXPORT_SYMBOL(dqget);

// Calls fn for the active records of one super block, unlocked and with a reference held, so fn
// may sleep. A negative result stops the walk and is returned; other results are ignored.
// dqonoff_mutex keeps quota from being turned on or off meanwhile, so fn must not take it.
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
                      unsigned long priv)
{
    struct dquot *dquot, *old_dquot = nullptr;
    int ret = 0;
    mutex_guard onoff(&sb_dqopt(sb)->dqonoff_mutex);
    spin_lock(&dq_list_lock);
    list_for_each_entry(dquot, &inuse_list, dq_inuse) {
        if (!test_bit(DQ_ACTIVE_B, &dquot->dq_flags) || dquot->dq_sb != sb)
            continue;
        // The reference keeps it on the in-use list, so the walk goes on from it.
        if (!atomic_read(&dquot->dq_count))
            remove_free_dquot(dquot);
        atomic_inc(&dquot->dq_count);
        spin_unlock(&dq_list_lock);
        dqstats_inc(DQST_LOOKUPS);
        // The previous record is put only now, with the next one pinned and the spinlock dropped,
        // because dqput may write and sleep.
        dqput(old_dquot);
        old_dquot = dquot;
        // Tested again since the record may have been released between the first test and the
        // reference.
        if (test_bit(DQ_ACTIVE_B, &dquot->dq_flags)) {
            ret = fn(dquot, priv);
            if (ret < 0) {
                dqput(old_dquot);
                return ret;
            }
        }
        spin_lock(&dq_list_lock);
    }
    spin_unlock(&dq_list_lock);
    dqput(old_dquot);
    return 0;
}
EXPORT_SYMBOL(dquot_scan_active);

// Writes the dirty records and then the dirty file info of one type, or of all active types when
// type is -1. Holding dqonoff_mutex keeps the formats and files in place throughout.
int dquot_writeback_dquots(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    mutex_guard onoff(&dqopt->dqonoff_mutex);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if ((type != -1 && cnt != type) || !sb_has_quota_active(sb, cnt))
            continue;
        struct list_head *dirty = &dqopt->info[cnt].dqi_dirty_list;
        // Each record is visited once: one whose write fails stays dirty on
        // the list without being tried again in this pass.
        LIST_HEAD(todo);
        spin_lock(&dq_list_lock);
        list_splice_init(dirty, &todo);
        while (!list_empty(&todo)) {
            struct dquot *dquot = list_first_entry(&todo, struct dquot, dq_dirty);
            // Put back on its home list before the lock is dropped, so the list on this stack
            // holds only records not yet visited, and the writer unlinks the record from where it
            // belongs.
            list_move(&dquot->dq_dirty, dirty);
            // An inactive record has nothing to be written, so just its mark is removed.
            if (!test_bit(DQ_ACTIVE_B, &dquot->dq_flags)) {
                clear_dquot_dirty(dquot);
                continue;
            }
            if (!atomic_read(&dquot->dq_count))
                remove_free_dquot(dquot);
            // The reference keeps the shrinker away while the lock is dropped for the write.
            atomic_inc(&dquot->dq_count);
            spin_unlock(&dq_list_lock);
            dqstats_inc(DQST_LOOKUPS);
            sb->dq_op->write_dquot(dquot);
            dqput(dquot);
            spin_lock(&dq_list_lock);
        }
        spin_unlock(&dq_list_lock);
    }
    // The info comes after the records because writing those may change it.
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) &&
            info_dirty(&dqopt->info[cnt]))
            sb->dq_op->write_info(sb, cnt);
    dqstats_inc(DQST_SYNCS);
    return 0;
}
EXPORT_SYMBOL(dquot_writeback_dquots);

// Writes back as above and, for quota files that user space can read, pushes the data to disk and
// drops the cached pages so that the next read fetches it.
int dquot_quota_sync(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    int ret = dquot_writeback_dquots(sb, type);
    if (ret)
        return ret;
    if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
        return 0;
    // The file system writes the quota files behind the page cache: make
    // what user space reads of them current.
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, 1);
    if (sb->s_bdev)
        sync_blockdev(sb->s_bdev);
    // The writeback released this mutex, so the state of each type is tested again, and files[cnt]
    // cannot change under the loop.
    mutex_guard onoff(&dqopt->dqonoff_mutex);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if ((type != -1 && cnt != type) || !sb_has_quota_active(sb, cnt))
            continue;
        struct inode *file = dqopt->files[cnt];
        mutex_guard g(&file->i_mutex);
        truncate_inode_pages(&file->i_data, 0);
    }
    return 0;
}
EXPORT_SYMBOL(dquot_quota_sync);

static unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
    // Summed: the per-CPU parts of a small cache would read as nothing.
    s64 nr = percpu_counter_sum_positive(&dqstats.counter[DQST_FREE_DQUOTS]);
    return vfs_pressure_ratio((unsigned long)nr);
}

// Frees up to nr_to_scan records and returns how many went. Those on the free list were written
// and deactivated by dqput, so no I/O is needed, and dq_list_lock keeps dqget from reviving one
// halfway through.
static unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
    unsigned long freed = 0;
    spin_guard g(&dq_list_lock);
    while (!list_empty(&free_dquots) && sc->nr_to_scan) {
        struct dquot *dquot = list_last_entry(&free_dquots, struct dquot, dq_free);
        remove_dquot_hash(dquot);
        remove_free_dquot(dquot);
        remove_inuse(dquot);
        do_destroy_dquot(dquot);
        sc->nr_to_scan--;
        freed++;
    }
    return freed;
}

static struct shrinker dqcache_shrinker = {
    .count_objects = dqcache_shrink_count,
    .scan_objects = dqcache_shrink_scan,
    .seeks = DEFAULT_SEEKS,
};

// ---- Attaching and detaching inodes ---------------------------------------------

static bool dqinit_needed(struct inode *inode, int type)
{
    if (IS_NOQUOTA(inode))
        return false;
    // With a given type only that slot counts; with -1 one empty slot is enough.
    if (type != -1)
        return !inode->i_dquot[type];
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (!inode->i_dquot[cnt])
            return true;
    return false;
}

// Records for every inode open for writing, when a type is turned on.
static void add_dquot_ref(struct super_block *sb, int type)
{
    struct inode *inode, *old_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        // An inode being set up or torn down must not be pinned. The check and __iget share
        // i_lock, so the state cannot change between them.
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
            !atomic_read(&inode->i_writecount) || !dqinit_needed(inode, type)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // The last iput of an inode can sleep, so the reference to the previous one is dropped
        // only after both spinlocks are released.
        iput(old_inode);
        __dquot_initialize(inode, type);
        // The reference keeps the inode on the list: the walk goes on from it.
        old_inode = inode;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old_inode);
}

// Caller holds dqptr_sem for writing. A record whose last reference this is
// goes on tofree_head (through dq_free) to be released unlocked.
static void remove_inode_dquot_ref(struct inode *inode, int type, struct list_head *tofree_head)
{
    struct dquot *dquot = inode->i_dquot[type];
    inode->i_dquot[type] = nullptr;
    if (!dquot)
        return;
    // The final reference is handed over with the record instead of being dropped here, since
    // dqput can sleep and the caller holds a spinlock.
    spin_guard g(&dq_list_lock);
    if (atomic_read(&dquot->dq_count) > 1)
        atomic_dec(&dquot->dq_count);
    else
        list_add(&dquot->dq_free, tofree_head);
}

static void drop_dquot_ref(struct super_block *sb, int type)
{
    LIST_HEAD(tofree_head);
    {
        struct rw_semaphore *sem = &sb_dqopt(sb)->dqptr_sem;
        // Holding it for writing keeps out those who use the i_dquot pointers under the same
        // semaphore while the pointers are cleared.
        down_write(sem);
        struct inode *inode;
        spin_lock(&inode_sb_list_lock);
        list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
            if (!IS_NOQUOTA(inode))
                remove_inode_dquot_ref(inode, type, &tofree_head);
        spin_unlock(&inode_sb_list_lock);
        up_write(sem);
    }
    while (!list_empty(&tofree_head)) {
        struct dquot *dquot = list_first_entry(&tofree_head, struct dquot, dq_free);
        // The link must be free again before dqput, which uses dq_free to put the record on
        // free_dquots.
        list_del_init(&dquot->dq_free);
        dqput(dquot);
    }
}

// Frees every record of the type, waiting for the users of each.
static void invalidate_dquots(struct super_block *sb, int type)
{
restart:
    // The type must be inactive already: otherwise dqget could hand out new references, and dqput
    // would not wake the wait below.
    spin_lock(&dq_list_lock);
    struct dquot *dquot, *tmp;
    list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse) {
        if (dquot->dq_sb != sb || dquot->dq_id.type != type)
            continue;
        if (atomic_read(&dquot->dq_count)) {
            // The extra reference keeps the record alive during the wait. A record found with a
            // count of 2 goes to 3; when both users have called dqput the count is 1, which wakes
            // this task. Its own dqput then moves the record to the free list, and the next pass
            // destroys it.
            atomic_inc(&dquot->dq_count);
            spin_unlock(&dq_list_lock);
            wait_event(dquot->dq_wait_unused, atomic_read(&dquot->dq_count) == 1);
            dqput(dquot);
            // The list may have changed while the lock was dropped, so the saved next pointer
            // cannot be used.
            goto restart;
        }
        remove_dquot_hash(dquot);
        remove_free_dquot(dquot);
        remove_inuse(dquot);
        do_destroy_dquot(dquot);
    }
    spin_unlock(&dq_list_lock);
}

// ---- Turning quota on and off ---------------------------------------------------

static constexpr unsigned int QUOTA_FILE_FLAGS = S_NOQUOTA | S_NOATIME | S_IMMUTABLE;

// A remembered quota file that quota no longer guards. The flags it had
// before quota on went with the suspend: it becomes an ordinary file.
static void unguard_quota_file(struct inode *file)
{
    mutex_guard g(&file->i_mutex);
    file->i_flags &= ~QUOTA_FILE_FLAGS;
}

// Caller holds dqonoff_mutex. A file that a type holds as its quota file
// (again, or for the other type too) keeps the marks, whichever type let
// it go: a quota file charged to quota would recurse into the core.
static bool quota_file_in_use(struct quota_info *dqopt, struct inode *file)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (dqopt->files[cnt] == file)
            return true;
    return false;
}

// Turns quota on for a type with the given file: finds the format, guards the file, reads its
// info, sets the state bits and attaches records to inodes already open for writing. On success
// the format's module reference and an inode reference stay until quota goes off; on failure each
// label undoes the steps done so far. It takes dqonoff_mutex itself, so the caller must not hold
// it.
static int vfs_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
    struct super_block *sb = inode->i_sb;
    struct quota_info *dqopt = sb_dqopt(sb);
    struct quota_format_type *fmt = find_quota_format(format_id);
    int error;
    // Stays -1 until the marks are set, which tells the error path whether there is anything to
    // restore.
    int oldflags = -1;
    if (!fmt)
        return -ESRCH;
    if (!S_ISREG(inode->i_mode)) {
        error = -EACCES;
        goto out_fmt;
    }
    if (IS_RDONLY(inode)) {
        error = -EROFS;
        goto out_fmt;
    }
    // Limits alone cannot be turned on here, because they need usage to be tracked. The unsigned
    // comparison rejects a negative type along with one that is too large.
    if (!sb->s_op->quota_write || !sb->s_op->quota_read || !(flags & DQUOT_USAGE_ENABLED) ||
        (unsigned int)type >= MAXQUOTAS) {
        error = -EINVAL;
        goto out_fmt;
    }
    if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
        // The format reads the file behind the page cache.
        sync_filesystem(sb);
        if (sb->s_bdev)
            invalidate_bdev(sb->s_bdev);
    }
    mutex_lock(&dqopt->dqonoff_mutex);
    if (sb_has_quota_loaded(sb, type)) {
        error = -EBUSY;
        goto out_lock;
    }
    if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
        // Nobody but the core writes the file while quota is on, and it is
        // never charged to itself.
        {
            mutex_guard g(&inode->i_mutex);
            oldflags = inode->i_flags & QUOTA_FILE_FLAGS;
            inode->i_flags |= QUOTA_FILE_FLAGS;
        }
        // The file may have records attached from before it was marked; they are detached as it is
        // no longer charged.
        __dquot_drop(inode);
    }
    error = -EIO;
    // This reference belongs to files[type] for as long as quota is loaded or suspended. igrab
    // fails for an inode that is being freed.
    dqopt->files[type] = igrab(inode);
    if (!dqopt->files[type])
        goto out_lock;
    error = -EINVAL;
    if (!fmt->qf_ops->check_quota_file(sb, type))
        goto out_file_init;
    // The operations must be in place before read_file_info, which is called through them, and are
    // removed again if it fails.
    dqopt->ops[type] = fmt->qf_ops;
    dqopt->info[type].dqi_format = fmt;
    dqopt->info[type].dqi_fmt_id = format_id;
    INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
    mutex_lock(&dqopt->dqio_mutex);
    error = dqopt->ops[type]->read_file_info(sb, type);
    if (error < 0) {
        mutex_unlock(&dqopt->dqio_mutex);
        dqopt->ops[type] = nullptr;
        goto out_file_init;
    }
    if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
        dqopt->info[type].dqi_flags |= DQF_SYS_FILE;
    mutex_unlock(&dqopt->dqio_mutex);
    spin_lock(&dq_state_lock);
    // From here on dqget hands out records of this type. That is why add_dquot_ref comes after it:
    // before this, every lookup would return NULL.
    dqopt->flags |= dquot_state_flag(flags, type);
    spin_unlock(&dq_state_lock);
    add_dquot_ref(sb, type);
    mutex_unlock(&dqopt->dqonoff_mutex);
    return 0;

out_file_init:
    dqopt->files[type] = nullptr;
    iput(inode);
out_lock:
    if (oldflags != -1) {
        mutex_guard g(&inode->i_mutex);
        // Only the three guard flags go back to their old values. A file that had just S_NOATIME
        // before keeps that one and loses the other two, while changes to unrelated flags survive.
        inode->i_flags = (inode->i_flags & ~QUOTA_FILE_FLAGS) | oldflags;
    }
    mutex_unlock(&dqopt->dqonoff_mutex);
out_fmt:
    put_quota_format(fmt);
    return error;
}

// Turns on usage tracking, limits or both. If the type is not loaded the work is left to
// vfs_load_quota_inode. If it is loaded, the one accepted request is to add limits to a type that
// so far only tracks usage.
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
    struct super_block *sb = inode->i_sb;
    struct quota_info *dqopt = sb_dqopt(sb);
    // Only quota off suspends.
    if (flags & DQUOT_SUSPENDED)
        return -EINVAL;
    if (!flags)
        return 0;
    if (sb_has_quota_loaded(sb, type)) {
        mutex_guard onoff(&dqopt->dqonoff_mutex);
        // The first test was made without the mutex and may be out of date. If the type went off
        // in between, the block ends, the mutex is released, and the load below takes it again.
        if (sb_has_quota_loaded(sb, type)) {
            if ((flags & DQUOT_USAGE_ENABLED) ||
                ((flags & DQUOT_LIMITS_ENABLED) && sb_has_quota_limits_enabled(sb, type)))
                return -EBUSY;
            spin_guard g(&dq_state_lock);
            dqopt->flags |= dquot_state_flag(flags, type);
            return 0;
        }
    }
    return vfs_load_quota_inode(inode, type, format_id, flags);
}
EXPORT_SYMBOL(dquot_enable);

// Turns on usage and limits with the file at path, which must exist and lie on the same super
// block.
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path)
{
    int error = security_quota_on(path->dentry);
    if (error)
        return error;
    if (path->dentry->d_sb != sb)
        return -EXDEV;
    if (!path->dentry->d_inode)
        return -ENOENT;
    return vfs_load_quota_inode(path->dentry->d_inode, type, format_id,
                                DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_on);

// The variant for mount time: qf_name is looked up directly in the root directory, whose i_mutex
// lookup_one_len requires. A missing file is a dentry without an inode and gives -ENOENT.
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
    struct dentry *dentry;
    {
        mutex_guard g(&sb->s_root->d_inode->i_mutex);
        dentry = lookup_one_len(qf_name, sb->s_root, (int)strlen(qf_name));
    }
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int error = -ENOENT;
    if (dentry->d_inode) {
        error = security_quota_on(dentry);
        if (!error)
            error = vfs_load_quota_inode(dentry->d_inode, type, format_id,
                                         DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
    }
    dput(dentry);
    return error;
}
EXPORT_SYMBOL(dquot_quota_on_mount);

// Turns off limits, or usage and limits, or suspends, for one type or all with -1. Suspending
// drops the records and the format but remembers the file and the enabled state for dquot_resume.
// The types are shut down under dqonoff_mutex; syncing and releasing the files follows without it.
int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    struct inode *toputinode[MAXQUOTAS] = {};
    int ret = 0;
    // Limits cannot outlive the usage they are checked against, so usage may not go off alone.
    // Suspending changes neither of these states and must be asked for by itself.
    if (((flags & DQUOT_USAGE_ENABLED) && !(flags & DQUOT_LIMITS_ENABLED)) ||
        ((flags & DQUOT_SUSPENDED) && (flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED))))
        return -EINVAL;
    {
        mutex_guard onoff(&dqopt->dqonoff_mutex);
        if (!sb_any_quota_loaded(sb))
            return 0;
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if ((type != -1 && cnt != type) || !sb_has_quota_loaded(sb, cnt))
                continue;
            if (flags & DQUOT_SUSPENDED) {
                // Suspended already: its records, file info and format
                // went the first time.
                if (sb_has_quota_suspended(sb, cnt))
                    continue;
                spin_guard g(&dq_state_lock);
                dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
            } else {
                spin_lock(&dq_state_lock);
                // The state bit goes first, so dqget refuses the type before its records are taken
                // away.
                dqopt->flags &= ~dquot_state_flag(flags, cnt);
                // Off while suspended: only the remembered file is left.
                if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
                    dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
                    spin_unlock(&dq_state_lock);
                    struct inode *file = dqopt->files[cnt];
                    dqopt->files[cnt] = nullptr;
                    if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE) && !quota_file_in_use(dqopt, file))
                        unguard_quota_file(file);
                    iput(file);
                    continue;
                }
                spin_unlock(&dq_state_lock);
            }
            // Only the limits went off.
            if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
                continue;
            // The order matters: inodes give up their references first, or invalidate_dquots would
            // wait for them without end. Invalidating then writes back and frees the records,
            // which still needs the format's operations and info cleared further down.
            drop_dquot_ref(sb, cnt);
            invalidate_dquots(sb, cnt);
            if (info_dirty(&dqopt->info[cnt]))
                sb->dq_op->write_info(sb, cnt);
            if (dqopt->ops[cnt]->free_file_info)
                dqopt->ops[cnt]->free_file_info(sb, cnt);
            put_quota_format(dqopt->info[cnt].dqi_format);
            toputinode[cnt] = dqopt->files[cnt];
            // A suspended type still counts as loaded and keeps its file here for dquot_resume.
            // After a real quota off the slot is emptied, and only toputinode still holds the
            // reference.
            if (!sb_has_quota_loaded(sb, cnt))
                dqopt->files[cnt] = nullptr;
            dqopt->info[cnt].dqi_flags = 0;
            dqopt->info[cnt].dqi_igrace = 0;
            dqopt->info[cnt].dqi_bgrace = 0;
            dqopt->ops[cnt] = nullptr;
        }
    }
    if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
        // What the format wrote behind the page cache reaches the disk, and
        // the file's stale pages go before user space may read it again.
        if (sb->s_op->sync_fs)
            sb->s_op->sync_fs(sb, 1);
        if (sb->s_bdev)
            sync_blockdev(sb->s_bdev);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            struct inode *file = toputinode[cnt];
            if (!file)
                continue;
            // Quota may have been turned on again with this file once the mutex was released, so
            // that is checked under it. A suspended type still has the file in its slot, so that
            // file counts as in use and stays guarded.
            mutex_guard onoff(&dqopt->dqonoff_mutex);
            if (quota_file_in_use(dqopt, file))
                continue;
            {
                mutex_guard g(&file->i_mutex);
                file->i_flags &= ~QUOTA_FILE_FLAGS;
                truncate_inode_pages(&file->i_data, 0);
            }
            mark_inode_dirty_sync(file);
        }
        if (sb->s_bdev)
            invalidate_bdev(sb->s_bdev);
    }
    // After quota off the reference taken at quota on is dropped here. After a suspend it stays
    // with files[cnt].
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        struct inode *file = toputinode[cnt];
        if (!file)
            continue;
        if (!(flags & DQUOT_SUSPENDED))
            iput(file);
        else if (!file->i_nlink)
            ret = -EBUSY;   // a suspended quota file that was deleted cannot be resumed
    }
    return ret;
}
EXPORT_SYMBOL(dquot_disable);

int dquot_quota_off(struct super_block *sb, int type)
{
    return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_off);

void (*dquot_resume_unlocked_hook)(struct super_block *sb, int type);

// Reloads each suspended type from its remembered file with the format and flags it had. A type
// that is not suspended is skipped and is no error.
int dquot_resume(struct super_block *sb, int type)
{
    struct quota_info *dqopt = sb_dqopt(sb);
    int ret = 0;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        struct inode *inode;
        unsigned int flags;
        int fmt_id;
        {
            mutex_guard onoff(&dqopt->dqonoff_mutex);
            if (!sb_has_quota_suspended(sb, cnt))
                continue;
            inode = dqopt->files[cnt];
            // The file's reference passes from the slot to this function, which drops it at the
            // end; a successful load takes one of its own.
            dqopt->files[cnt] = nullptr;
            // Once the type is let go, a quota on may install its own
            // format, and leaves it there when it fails.
            fmt_id = dqopt->info[cnt].dqi_fmt_id;
            spin_guard g(&dq_state_lock);
            flags = dqopt->flags &
                    dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
            // The enabled bits must go along with the suspended one, or the load would find the
            // type still loaded and fail with -EBUSY. They were saved in flags just above.
            dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
        }
        if (auto hook = READ_ONCE(dquot_resume_unlocked_hook))
            hook(sb, cnt);
        // Moves the saved bits from this type's position back to the generic flags that the load
        // expects.
        flags = dquot_generic_flag(flags, cnt);
        ret = vfs_load_quota_inode(inode, cnt, fmt_id, flags);
        // Not reloaded (the reload's undo kept the flags the core had set),
        // unless a quota on took the file meanwhile.
        if (ret && !(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
            mutex_guard onoff(&dqopt->dqonoff_mutex);
            if (!quota_file_in_use(dqopt, inode))
                unguard_quota_file(inode);
        }
        iput(inode);
    }
    return ret;
}
EXPORT_SYMBOL(dquot_resume);

// ---- The control operations -----------------------------------------------------

static constexpr unsigned int QUOTABLOCK_BITS = 10;

// Turns 1 KiB blocks into bytes: 3 blocks become 3072. The caller must have checked the range, as
// the shift does not detect an overflow.
static qsize_t qbtos(u64 blocks)
{
    return (qsize_t)(blocks << QUOTABLOCK_BITS);
}

// Turns bytes into 1 KiB blocks, rounding up so that a small limit does not read as none: 1 byte
// gives 1 block, 1024 bytes give 1, 1025 give 2, and 0 stays 0.
static u64 stoqb(qsize_t space)
{
    return ((u64)space + (1U << QUOTABLOCK_BITS) - 1) >> QUOTABLOCK_BITS;
}

// Copies out the grace times and those flags that user space may see. A type that is off or
// suspended gives -ESRCH.
int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
    mutex_guard onoff(&sb_dqopt(sb)->dqonoff_mutex);
    if (!sb_has_quota_active(sb, type))
        return -ESRCH;
    struct mem_dqinfo *mi = &sb_dqopt(sb)->info[type];
    spin_guard g(&dq_data_lock);
    ii->dqi_bgrace = mi->dqi_bgrace;
    ii->dqi_igrace = mi->dqi_igrace;
    ii->dqi_flags = mi->dqi_flags & DQF_GETINFO_MASK;
    ii->dqi_valid = IIF_ALL;
    return 0;
}
EXPORT_SYMBOL(dquot_get_dqinfo);

int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
    mutex_guard onoff(&sb_dqopt(sb)->dqonoff_mutex);
    if (!sb_has_quota_active(sb, type))
        return -ESRCH;
    // Grace times are kept in 32 bits: a longer one is refused, not cut.
    if (((ii->dqi_valid & IIF_BGRACE) && ii->dqi_bgrace > UINT_MAX) ||
        ((ii->dqi_valid & IIF_IGRACE) && ii->dqi_igrace > UINT_MAX))
        return -ERANGE;
    struct mem_dqinfo *mi = &sb_dqopt(sb)->info[type];
    {
        spin_guard g(&dq_data_lock);
        if (ii->dqi_valid & IIF_BGRACE)
            mi->dqi_bgrace = (unsigned int)ii->dqi_bgrace;
        if (ii->dqi_valid & IIF_IGRACE)
            mi->dqi_igrace = (unsigned int)ii->dqi_igrace;
        // Bits outside the settable mask keep their value, so a caller cannot change the core's
        // internal flags such as the dirty one.
        if (ii->dqi_valid & IIF_FLAGS)
            mi->dqi_flags = (mi->dqi_flags & ~DQF_SETINFO_MASK) |
                            (ii->dqi_flags & DQF_SETINFO_MASK);
    }
    mark_info_dirty(sb, type);
    // The info is small: written at once rather than at the next sync.
    return sb->dq_op->write_info(sb, type);
}
EXPORT_SYMBOL(dquot_set_dqinfo);

static void do_get_dqblk(struct dquot *dquot, struct fs_disk_quota *di)
{
    struct mem_dqblk *dm = &dquot->dq_dqb;
    memset(di, 0, sizeof(*di));
    di->d_version = FS_DQUOT_VERSION;
    di->d_flags = dquot->dq_id.type == USRQUOTA ? FS_USER_QUOTA : FS_GROUP_QUOTA;
    // The munged form gives a substitute id when the record's own has no mapping in the caller's
    // namespace, so the call need not fail.
    di->d_id = from_kqid_munged(current_user_ns(), dquot->dq_id);
    spin_guard g(&dq_data_lock);
    di->d_blk_hardlimit = stoqb(dm->dqb_bhardlimit);
    di->d_blk_softlimit = stoqb(dm->dqb_bsoftlimit);
    di->d_ino_hardlimit = dm->dqb_ihardlimit;
    di->d_ino_softlimit = dm->dqb_isoftlimit;
    // Usage is reported in bytes and includes reserved space, whereas the block limits above are
    // in 1 KiB blocks.
    di->d_bcount = (u64)dm->dqb_curspace + (u64)dm->dqb_rsvspace;
    di->d_icount = dm->dqb_curinodes;
    di->d_btimer = (s32)dm->dqb_btime;
    di->d_itimer = (s32)dm->dqb_itime;
}

int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
    struct dquot *dquot = dqget(sb, qid);
    if (!dquot)
        return -ESRCH;
    do_get_dqblk(dquot, di);
    dqput(dquot);
    return 0;
}
EXPORT_SYMBOL(dquot_get_dqblk);

// The fields that do_set_dqblk can change; a request with any other bit in its mask is refused
// whole.
#define VFS_FS_DQ_MASK                                                              \
    (FS_DQ_BCOUNT | FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_ICOUNT | FS_DQ_ISOFT |         \
     FS_DQ_IHARD | FS_DQ_BTIMER | FS_DQ_ITIMER)

// Applies the fields named in d_fieldmask. All checks come before the first change, so a refused
// request leaves the record as it was.
static int do_set_dqblk(struct dquot *dquot, const struct fs_disk_quota *di)
{
    struct mem_dqblk *dm = &dquot->dq_dqb;
    const struct mem_dqinfo *dqi = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];
    unsigned int mask = di->d_fieldmask;
    if (mask & ~VFS_FS_DQ_MASK)
        return -EINVAL;
    // Compared in 1 KiB blocks, so that a huge limit cannot wrap to a small
    // one on the way to bytes.
    u64 maxb = (u64)dqi->dqi_maxblimit >> QUOTABLOCK_BITS;
    u64 maxi = (u64)dqi->dqi_maxilimit;
    if (((mask & FS_DQ_BSOFT) && di->d_blk_softlimit > maxb) ||
        ((mask & FS_DQ_BHARD) && di->d_blk_hardlimit > maxb) ||
        ((mask & FS_DQ_ISOFT) && di->d_ino_softlimit > maxi) ||
        ((mask & FS_DQ_IHARD) && di->d_ino_hardlimit > maxi) ||
        // Counts are signed 64-bit: one past that would read as negative usage.
        ((mask & FS_DQ_BCOUNT) && di->d_bcount > (u64)S64_MAX) ||
        ((mask & FS_DQ_ICOUNT) && di->d_icount > (u64)S64_MAX))
        return -ERANGE;
    bool check_blim = false, check_ilim = false;
    {
        spin_guard g(&dq_data_lock);
        if (mask & FS_DQ_BCOUNT) {
            // The count passed in includes reserved space, just as do_get_dqblk reports it. With
            // 4096 bytes reserved, a count of 10000 sets dqb_curspace to 5904, and a later read
            // gives 10000 again.
            dm->dqb_curspace = (qsize_t)di->d_bcount - dm->dqb_rsvspace;
            check_blim = true;
            // The DQ_LASTSET_B bits record, group by group, which values were set by this call
            // rather than by accounting.
            set_bit(DQ_LASTSET_B + QIF_SPACE_B, &dquot->dq_flags);
        }
        if (mask & FS_DQ_BSOFT)
            dm->dqb_bsoftlimit = qbtos(di->d_blk_softlimit);
        if (mask & FS_DQ_BHARD)
            dm->dqb_bhardlimit = qbtos(di->d_blk_hardlimit);
        if (mask & (FS_DQ_BSOFT | FS_DQ_BHARD)) {
            check_blim = true;
            set_bit(DQ_LASTSET_B + QIF_BLIMITS_B, &dquot->dq_flags);
        }
        if (mask & FS_DQ_ICOUNT) {
            dm->dqb_curinodes = (qsize_t)di->d_icount;
            check_ilim = true;
            set_bit(DQ_LASTSET_B + QIF_INODES_B, &dquot->dq_flags);
        }
        if (mask & FS_DQ_ISOFT)
            dm->dqb_isoftlimit = (qsize_t)di->d_ino_softlimit;
        if (mask & FS_DQ_IHARD)
            dm->dqb_ihardlimit = (qsize_t)di->d_ino_hardlimit;
        if (mask & (FS_DQ_ISOFT | FS_DQ_IHARD)) {
            check_ilim = true;
            set_bit(DQ_LASTSET_B + QIF_ILIMITS_B, &dquot->dq_flags);
        }
        if (mask & FS_DQ_BTIMER) {
            dm->dqb_btime = di->d_btimer;
            check_blim = true;
            set_bit(DQ_LASTSET_B + QIF_BTIME_B, &dquot->dq_flags);
        }
        if (mask & FS_DQ_ITIMER) {
            dm->dqb_itime = di->d_itimer;
            check_ilim = true;
            set_bit(DQ_LASTSET_B + QIF_ITIME_B, &dquot->dq_flags);
        }
        if (check_blim) {
            // Without a soft limit, or with usage below it, no grace period runs, so even a timer
            // given in this request is cleared. At or above the limit a given timer is kept, and
            // otherwise a new grace period starts now.
            if (!dm->dqb_bsoftlimit || dm->dqb_curspace < dm->dqb_bsoftlimit) {
                dm->dqb_btime = 0;
                clear_bit(DQ_BLKS_B, &dquot->dq_flags);
            } else if (!(mask & FS_DQ_BTIMER)) {
                dm->dqb_btime = expiry_after((time_t)get_seconds(), dqi->dqi_bgrace);
            }
        }
        // The same rule for inodes, with their own limit, timer and grace time.
        if (check_ilim) {
            if (!dm->dqb_isoftlimit || dm->dqb_curinodes < dm->dqb_isoftlimit) {
                dm->dqb_itime = 0;
                clear_bit(DQ_INODES_B, &dquot->dq_flags);
            } else if (!(mask & FS_DQ_ITIMER)) {
                dm->dqb_itime = expiry_after((time_t)get_seconds(), dqi->dqi_igrace);
            }
        }
        // DQ_FAKE_B marks a record without any limit, so it has to be worked out again from all
        // four after each change.
        if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit ||
            dm->dqb_isoftlimit)
            clear_bit(DQ_FAKE_B, &dquot->dq_flags);
        else
            set_bit(DQ_FAKE_B, &dquot->dq_flags);
    }
    // Puts the record on the dirty list, so it is written by the next writeback or by dqput when
    // the last reference goes.
    mark_dquot_dirty(dquot);
    return 0;
}

int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
    struct dquot *dquot = dqget(sb, qid);
    if (!dquot)
        return -ESRCH;
    int rc = do_set_dqblk(dquot, di);
    dqput(dquot);
    return rc;
}
EXPORT_SYMBOL(dquot_set_dqblk);

// The default operations. The core calls them through sb->dq_op, so a file system can replace
// single ones, for example to wrap the writes, and still call these functions from its own.
const struct dquot_operations dquot_operations = {
    .write_dquot = dquot_commit,
    .alloc_dquot = dquot_alloc,
    .destroy_dquot = dquot_destroy,
    .acquire_dquot = dquot_acquire,
    .release_dquot = dquot_release,
    .mark_dirty = dquot_mark_dquot_dirty,
    .write_info = dquot_commit_info,
};
EXPORT_SYMBOL(dquot_operations);

const struct quotactl_ops dquot_quotactl_ops = {
    .quota_on = dquot_quota_on,
    .quota_off = dquot_quota_off,
    .quota_sync = dquot_quota_sync,
    .get_info = dquot_get_dqinfo,
    .set_info = dquot_set_dqinfo,
    .get_dqblk = dquot_get_dqblk,
    .set_dqblk = dquot_set_dqblk,
};
EXPORT_SYMBOL(dquot_quotactl_ops);

// ---- /proc/sys/fs/quota and start-up -------------------------------------------

static int do_proc_dqstats(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *lenp, loff_t *ppos)
{
    // One handler serves all the counters: the entry's data pointer lies inside stat[], and its
    // distance from the start is the index of the matching per-CPU counter.
    int type = (int)((int *)table->data - dqstats.stat);
    s64 value = percpu_counter_sum(&dqstats.counter[type]);
    // Summing while other CPUs are counting can give a passing negative total, which is shown as
    // 0.
    dqstats.stat[type] = value < 0 ? 0 : (int)value;
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

// Read-only entries: the value comes from the per-CPU counters at each read, so there is nothing
// to write to.
#define DQSTAT_ENTRY(name, index)                                                   \
    { .procname = name, .data = &dqstats.stat[index], .maxlen = sizeof(int),         \
      .mode = 0444, .proc_handler = do_proc_dqstats }

int flag_print_warnings = 1;
EXPORT_SYMBOL(flag_print_warnings);

static struct ctl_table fs_dqstats_table[] = {
    DQSTAT_ENTRY("lookups", DQST_LOOKUPS),
    DQSTAT_ENTRY("drops", DQST_DROPS),
    DQSTAT_ENTRY("reads", DQST_READS),
    DQSTAT_ENTRY("writes", DQST_WRITES),
    DQSTAT_ENTRY("cache_hits", DQST_CACHE_HITS),
    DQSTAT_ENTRY("allocated_dquots", DQST_ALLOC_DQUOTS),
    DQSTAT_ENTRY("free_dquots", DQST_FREE_DQUOTS),
    DQSTAT_ENTRY("syncs", DQST_SYNCS),
    { .procname = "warnings", .data = &flag_print_warnings, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_dointvec },
    {},
};

// Sets up the record cache, the hash table and the counters at start-up. A failure of any of these
// ends in a panic; for the record cache SLAB_PANIC does that, so its result is not tested.
static int __init dquot_init(void)
{
    pr_notice("VFS: Disk quotas %s\n", "dquot_6.5.2");
    register_sysctl("fs/quota", fs_dqstats_table);
    dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), 16,
                                     SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
                                     nullptr);
    const unsigned long order = 0;
    dquot_hash = (struct hlist_head *)__get_free_pages(GFP_KERNEL, order);
    if (!dquot_hash)
        panic("Cannot create dquot hash table");
    for (auto &c : dqstats.counter)
        if (percpu_counter_init(&c, 0))
            panic("Cannot create dquot stat counters");
    // Finds the largest power of two that fits in the page. With 4 KiB pages and 4-byte list heads
    // there are 1024 heads, the loop stops at 10 bits, and the mask becomes 1023.
    unsigned long nr_hash = (PAGE_SIZE << order) / sizeof(struct hlist_head);
    dq_hash_bits = 0;
    while (nr_hash >> (dq_hash_bits + 1))
        dq_hash_bits++;
    nr_hash = 1UL << dq_hash_bits;
    dq_hash_mask = nr_hash - 1;
    for (unsigned long i = 0; i < nr_hash; i++)
        INIT_HLIST_HEAD(dquot_hash + i);
    pr_info("Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", (long)nr_hash,
            (long)order, (long)(PAGE_SIZE << order));
    // Registered last, since the shrinker's callbacks may run at once and use the counters and
    // lists.
    register_shrinker(&dqcache_shrinker);
    return 0;
}
module_init(dquot_init);

} // extern "C"

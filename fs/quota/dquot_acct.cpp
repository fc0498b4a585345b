// Quota accounting: the owner's and group's records attached to inodes,
// space and inodes charged and released against them, hard and soft
// limits with grace times, and the notices of crossings to the user's
// terminal and the quota notice family.
#include "quota_internal.h"
#include <tovra/fs.h>
#include <tovra/fs_attr.h>
#include <tovra/stat.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/tty.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>

using namespace quota_core;

extern "C" {

// Types whose records an accounting call of this inode touches.
static inline unsigned int dquot_active(const struct inode *inode)
{
    if (IS_NOQUOTA(inode))
        return 0;
    return sb_any_quota_active(inode->i_sb);
}

static inline qsize_t *inode_reserved_space(struct inode *inode)
{
    return inode->i_sb->dq_op->get_reserved_space(inode);
}

static inline bool has_reserved_space(const struct inode *inode)
{
    return inode->i_sb->dq_op && inode->i_sb->dq_op->get_reserved_space;
}

// Records' arithmetic, under dq_data_lock.
static void dquot_incr_inodes(struct dquot *dquot, qsize_t number)
{
    dquot->dq_dqb.dqb_curinodes += number;
}

static void dquot_incr_space(struct dquot *dquot, qsize_t number)
{
    dquot->dq_dqb.dqb_curspace += number;
}

static void dquot_resv_space(struct dquot *dquot, qsize_t number)
{
    dquot->dq_dqb.dqb_rsvspace += number;
}

static bool negative_usage_allowed(const struct dquot *dquot)
{
    return sb_dqopt(dquot->dq_sb)->flags & DQUOT_NEGATIVE_USAGE;
}

static void dquot_claim_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (WARN_ON_ONCE(dquot->dq_dqb.dqb_rsvspace < number))
        number = dquot->dq_dqb.dqb_rsvspace;
    dquot->dq_dqb.dqb_curspace += number;
    dquot->dq_dqb.dqb_rsvspace -= number;
}

static void dquot_reclaim_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (WARN_ON_ONCE(dquot->dq_dqb.dqb_curspace < number))
        number = dquot->dq_dqb.dqb_curspace;
    dquot->dq_dqb.dqb_rsvspace += number;
    dquot->dq_dqb.dqb_curspace -= number;
}

static void dquot_free_reserved_space(struct dquot *dquot, qsize_t number)
{
    if (WARN_ON_ONCE(dquot->dq_dqb.dqb_rsvspace < number))
        dquot->dq_dqb.dqb_rsvspace = 0;
    else
        dquot->dq_dqb.dqb_rsvspace -= number;
}

static void dquot_decr_inodes(struct dquot *dquot, qsize_t number)
{
    struct mem_dqblk *d = &dquot->dq_dqb;
    if (negative_usage_allowed(dquot) || d->dqb_curinodes >= number)
        d->dqb_curinodes -= number;
    else
        d->dqb_curinodes = 0;
    if (d->dqb_curinodes <= d->dqb_isoftlimit)
        d->dqb_itime = 0;
    clear_bit(DQ_INODES_B, &dquot->dq_flags);
}

static void dquot_decr_space(struct dquot *dquot, qsize_t number)
{
    struct mem_dqblk *d = &dquot->dq_dqb;
    if (negative_usage_allowed(dquot) || d->dqb_curspace >= number)
        d->dqb_curspace -= number;
    else
        d->dqb_curspace = 0;
    if (d->dqb_curspace <= d->dqb_bsoftlimit)
        d->dqb_btime = 0;
    clear_bit(DQ_BLKS_B, &dquot->dq_flags);
}

// ---- Warnings ------------------------------------------------------------------

// A limit warning is given once until some of that record's usage is
// released; notices of falling below a limit every time.
static bool warning_issued(struct dquot *dquot, int warntype)
{
    int flag;
    if (warntype == QUOTA_NL_BHARDWARN || warntype == QUOTA_NL_BSOFTLONGWARN)
        flag = DQ_BLKS_B;
    else if (warntype == QUOTA_NL_IHARDWARN || warntype == QUOTA_NL_ISOFTLONGWARN)
        flag = DQ_INODES_B;
    else
        return false;
    return test_and_set_bit(flag, &dquot->dq_flags);
}

static void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, int warntype)
{
    if (warning_issued(dquot, warntype))
        return;
    warn->w_type = (short)warntype;
    warn->w_sb = dquot->dq_sb;
    warn->w_dq_id = dquot->dq_id;
}

static void init_warnings(struct dquot_warn *warn)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        warn[cnt].w_type = QUOTA_NL_NOWARN;
}

static bool need_print_warning(const struct dquot_warn *warn)
{
    if (!flag_print_warnings)
        return false;
    switch (warn->w_dq_id.type) {
    case USRQUOTA:
        return uid_eq(current_fsuid(), warn->w_dq_id.uid);
    case GRPQUOTA:
        return in_group_p(warn->w_dq_id.gid);
    case PRJQUOTA:
        return false;
    }
    return false;
}

static void print_warning(const struct dquot_warn *warn)
{
    static const char *const quotatypes[] = { "user", "group", "undefined" };
    static const char *const texts[] = {
        nullptr,
        " file limit reached.\r\n",
        " file quota exceeded too long.\r\n",
        " file quota exceeded.\r\n",
        " block limit reached.\r\n",
        " block quota exceeded too long.\r\n",
        " block quota exceeded.\r\n",
    };
    int warntype = warn->w_type;
    if (warntype < QUOTA_NL_IHARDWARN || warntype > QUOTA_NL_BSOFTWARN ||
        !need_print_warning(warn))
        return;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return;
    tty_write_message(tty, warn->w_sb->s_id);
    if (warntype == QUOTA_NL_ISOFTWARN || warntype == QUOTA_NL_BSOFTWARN)
        tty_write_message(tty, const_cast<char *>(": warning, "));
    else
        tty_write_message(tty, const_cast<char *>(": write failed, "));
    unsigned int type = warn->w_dq_id.type;
    tty_write_message(tty, const_cast<char *>(quotatypes[type < 3 ? type : 2]));
    tty_write_message(tty, const_cast<char *>(texts[warntype]));
    tty_kref_put(tty);
}

// With no spinlock held: terminal writes may sleep.
static void flush_warnings(const struct dquot_warn *warn)
{
    for (int i = 0; i < MAXQUOTAS; i++) {
        if (warn[i].w_type == QUOTA_NL_NOWARN)
            continue;
        print_warning(&warn[i]);
        quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, (char)warn[i].w_type);
    }
}

// ---- Limit checks, under dq_data_lock ---------------------------------------------

static bool ignore_hardlimit(struct dquot *dquot)
{
    const struct mem_dqinfo *info = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];
    return capable(CAP_SYS_RESOURCE) &&
           (info->dqi_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & (1UL << DQF_ROOT_SQUASH_B)));
}

static bool limits_apply(struct dquot *dquot)
{
    return sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) &&
           !test_bit(DQ_FAKE_B, &dquot->dq_flags);
}

// Usage read from the quota file or set through quotactl may lie at the top
// of the range: held there, the sum is over every limit instead of wrapping
// below them.
static qsize_t usage_sum(qsize_t a, qsize_t b)
{
    qsize_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? S64_MIN : S64_MAX;
    return sum;
}

static int check_idq(struct dquot *dquot, qsize_t inodes, struct dquot_warn *warn)
{
    if (!limits_apply(dquot))
        return 0;
    struct mem_dqblk *d = &dquot->dq_dqb;
    qsize_t newinodes = usage_sum(d->dqb_curinodes, inodes);
    if (d->dqb_ihardlimit && newinodes > d->dqb_ihardlimit && !ignore_hardlimit(dquot)) {
        prepare_warning(warn, dquot, QUOTA_NL_IHARDWARN);
        return -EDQUOT;
    }
    if (d->dqb_isoftlimit && newinodes > d->dqb_isoftlimit && d->dqb_itime &&
        (time_t)get_seconds() >= d->dqb_itime && !ignore_hardlimit(dquot)) {
        prepare_warning(warn, dquot, QUOTA_NL_ISOFTLONGWARN);
        return -EDQUOT;
    }
    if (d->dqb_isoftlimit && newinodes > d->dqb_isoftlimit && d->dqb_itime == 0) {
        prepare_warning(warn, dquot, QUOTA_NL_ISOFTWARN);
        d->dqb_itime = expiry_after((time_t)get_seconds(),
                                    sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_igrace);
    }
    return 0;
}

// prealloc: no warnings, and never beyond the soft limit.
static int check_bdq(struct dquot *dquot, qsize_t space, bool prealloc, struct dquot_warn *warn)
{
    if (!limits_apply(dquot))
        return 0;
    struct mem_dqblk *d = &dquot->dq_dqb;
    qsize_t tspace = usage_sum(usage_sum(d->dqb_curspace, d->dqb_rsvspace), space);
    if (d->dqb_bhardlimit && tspace > d->dqb_bhardlimit && !ignore_hardlimit(dquot)) {
        if (!prealloc)
            prepare_warning(warn, dquot, QUOTA_NL_BHARDWARN);
        return -EDQUOT;
    }
    if (d->dqb_bsoftlimit && tspace > d->dqb_bsoftlimit && d->dqb_btime &&
        (time_t)get_seconds() >= d->dqb_btime && !ignore_hardlimit(dquot)) {
        if (!prealloc)
            prepare_warning(warn, dquot, QUOTA_NL_BSOFTLONGWARN);
        return -EDQUOT;
    }
    if (d->dqb_bsoftlimit && tspace > d->dqb_bsoftlimit && d->dqb_btime == 0) {
        if (prealloc)
            return -EDQUOT;
        prepare_warning(warn, dquot, QUOTA_NL_BSOFTWARN);
        d->dqb_btime = expiry_after((time_t)get_seconds(),
                                    sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_bgrace);
    }
    return 0;
}

// The notice of a release that takes usage below a limit. A limit of 0 is
// no limit: falling below it is no news.
static int info_idq_free(struct dquot *dquot, qsize_t inodes)
{
    const struct mem_dqblk *d = &dquot->dq_dqb;
    if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || !limits_apply(dquot) ||
        d->dqb_curinodes <= d->dqb_isoftlimit)
        return QUOTA_NL_NOWARN;
    qsize_t newinodes = d->dqb_curinodes - inodes;
    if (d->dqb_isoftlimit && newinodes <= d->dqb_isoftlimit)
        return QUOTA_NL_ISOFTBELOW;
    if (d->dqb_ihardlimit && d->dqb_curinodes >= d->dqb_ihardlimit &&
        newinodes < d->dqb_ihardlimit)
        return QUOTA_NL_IHARDBELOW;
    return QUOTA_NL_NOWARN;
}

static int info_bdq_free(struct dquot *dquot, qsize_t space)
{
    const struct mem_dqblk *d = &dquot->dq_dqb;
    if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || d->dqb_curspace <= d->dqb_bsoftlimit)
        return QUOTA_NL_NOWARN;
    if (d->dqb_bsoftlimit && d->dqb_curspace - space <= d->dqb_bsoftlimit)
        return QUOTA_NL_BSOFTBELOW;
    if (d->dqb_bhardlimit && d->dqb_curspace >= d->dqb_bhardlimit &&
        d->dqb_curspace - space < d->dqb_bhardlimit)
        return QUOTA_NL_BHARDBELOW;
    return QUOTA_NL_NOWARN;
}

static void mark_all_dquot_dirty(struct dquot *const *dquot)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (dquot[cnt])
            mark_dquot_dirty(dquot[cnt]);
}

// The inode's own counters.
static void inode_incr_space(struct inode *inode, qsize_t number, bool reserve)
{
    if (reserve)
        inode_add_rsv_space(inode, number);
    else
        inode_add_bytes(inode, number);
}

static void inode_decr_space(struct inode *inode, qsize_t number, bool reserve)
{
    if (reserve)
        inode_sub_rsv_space(inode, number);
    else
        inode_sub_bytes(inode, number);
}

static struct kqid owner_qid(const struct inode *inode, int type)
{
    return type == USRQUOTA ? make_kqid_uid(inode->i_uid) : make_kqid_gid(inode->i_gid);
}

} // extern "C"

extern "C" {

// ---- The inode's reserved-space counter -------------------------------------------

void inode_add_rsv_space(struct inode *inode, qsize_t number)
{
    spin_guard g(&inode->i_lock);
    *inode_reserved_space(inode) += number;
}
EXPORT_SYMBOL(inode_add_rsv_space);

void inode_sub_rsv_space(struct inode *inode, qsize_t number)
{
    spin_guard g(&inode->i_lock);
    *inode_reserved_space(inode) -= number;
}
EXPORT_SYMBOL(inode_sub_rsv_space);

void inode_claim_rsv_space(struct inode *inode, qsize_t number)
{
    spin_guard g(&inode->i_lock);
    *inode_reserved_space(inode) -= number;
    __inode_add_bytes(inode, number);
}
EXPORT_SYMBOL(inode_claim_rsv_space);

void inode_reclaim_rsv_space(struct inode *inode, qsize_t number)
{
    spin_guard g(&inode->i_lock);
    *inode_reserved_space(inode) += number;
    __inode_sub_bytes(inode, number);
}
EXPORT_SYMBOL(inode_reclaim_rsv_space);

qsize_t inode_get_rsv_space(struct inode *inode)
{
    if (!has_reserved_space(inode))
        return 0;
    spin_guard g(&inode->i_lock);
    return *inode_reserved_space(inode);
}
EXPORT_SYMBOL(inode_get_rsv_space);

// ---- Attaching records ----------------------------------------------------------

void __dquot_initialize(struct inode *inode, int type)
{
    struct super_block *sb = inode->i_sb;
    struct dquot *got[MAXQUOTAS] = {};
    if (!dquot_active(inode))
        return;
    // Looked up before the semaphore: reading a record may do I/O.
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (type == -1 || cnt == type)
            got[cnt] = dqget(sb, owner_qid(inode, cnt));
    {
        struct rw_semaphore *sem = &sb_dqopt(sb)->dqptr_sem;
        down_write(sem);
        if (!IS_NOQUOTA(inode)) {
            for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
                if (!got[cnt] || !sb_has_quota_active(sb, cnt) || inode->i_dquot[cnt])
                    continue;
                inode->i_dquot[cnt] = got[cnt];
                got[cnt] = nullptr;
                if (qsize_t rsv = inode_get_rsv_space(inode)) {
                    spin_guard g(&dq_data_lock);
                    dquot_resv_space(inode->i_dquot[cnt], rsv);
                }
            }
        }
        up_write(sem);
    }
    dqput_all(got);
}
EXPORT_SYMBOL(__dquot_initialize);

void dquot_initialize(struct inode *inode)
{
    __dquot_initialize(inode, -1);
}
EXPORT_SYMBOL(dquot_initialize);

void __dquot_drop(struct inode *inode)
{
    struct dquot *put[MAXQUOTAS];
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_write(sem);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        put[cnt] = inode->i_dquot[cnt];
        inode->i_dquot[cnt] = nullptr;
    }
    up_write(sem);
    dqput_all(put);
}
EXPORT_SYMBOL(__dquot_drop);

void dquot_drop(struct inode *inode)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (inode->i_dquot[cnt]) {
            __dquot_drop(inode);
            return;
        }
    }
}
EXPORT_SYMBOL(dquot_drop);

int dquot_file_open(struct inode *inode, struct file *file)
{
    int error = generic_file_open(inode, file);
    if (!error && (file->f_mode & FMODE_WRITE))
        dquot_initialize(inode);
    return error;
}
EXPORT_SYMBOL(dquot_file_open);

// ---- Charging and releasing -------------------------------------------------------

int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags)
{
    bool reserve = flags & DQUOT_SPACE_RESERVE;
    if (!dquot_active(inode)) {
        inode_incr_space(inode, number, reserve);
        return 0;
    }
    int ret = 0;
    struct dquot_warn warn[MAXQUOTAS];
    init_warnings(warn);
    struct dquot **dquots = inode->i_dquot;
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (!dquots[cnt])
                continue;
            ret = check_bdq(dquots[cnt], number, !(flags & DQUOT_SPACE_WARN), &warn[cnt]);
            if (ret && !(flags & DQUOT_SPACE_NOFAIL))
                goto out_unlock;
        }
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (!dquots[cnt])
                continue;
            if (reserve)
                dquot_resv_space(dquots[cnt], number);
            else
                dquot_incr_space(dquots[cnt], number);
        }
        inode_incr_space(inode, number, reserve);
    }
    if (!reserve)
        mark_all_dquot_dirty(dquots);
    up_read(sem);
    flush_warnings(warn);
    return ret;

out_unlock:
    // The guard's scope is left by the goto: dq_data_lock is released.
    up_read(sem);
    flush_warnings(warn);
    return ret;
}
EXPORT_SYMBOL(__dquot_alloc_space);

void __dquot_free_space(struct inode *inode, qsize_t number, int flags)
{
    bool reserve = flags & DQUOT_SPACE_RESERVE;
    if (!dquot_active(inode)) {
        inode_decr_space(inode, number, reserve);
        return;
    }
    struct dquot_warn warn[MAXQUOTAS];
    init_warnings(warn);
    struct dquot **dquots = inode->i_dquot;
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (!dquots[cnt])
                continue;
            int wtype = info_bdq_free(dquots[cnt], number);
            if (wtype != QUOTA_NL_NOWARN)
                prepare_warning(&warn[cnt], dquots[cnt], wtype);
            if (reserve)
                dquot_free_reserved_space(dquots[cnt], number);
            else
                dquot_decr_space(dquots[cnt], number);
        }
        inode_decr_space(inode, number, reserve);
    }
    if (!reserve)
        mark_all_dquot_dirty(dquots);
    up_read(sem);
    flush_warnings(warn);
}
EXPORT_SYMBOL(__dquot_free_space);

int dquot_claim_space_nodirty(struct inode *inode, qsize_t number)
{
    if (!dquot_active(inode)) {
        inode_claim_rsv_space(inode, number);
        return 0;
    }
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
            if (inode->i_dquot[cnt])
                dquot_claim_reserved_space(inode->i_dquot[cnt], number);
        inode_claim_rsv_space(inode, number);
    }
    mark_all_dquot_dirty(inode->i_dquot);
    up_read(sem);
    return 0;
}
EXPORT_SYMBOL(dquot_claim_space_nodirty);

void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number)
{
    if (!dquot_active(inode)) {
        inode_reclaim_rsv_space(inode, number);
        return;
    }
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
            if (inode->i_dquot[cnt])
                dquot_reclaim_reserved_space(inode->i_dquot[cnt], number);
        inode_reclaim_rsv_space(inode, number);
    }
    mark_all_dquot_dirty(inode->i_dquot);
    up_read(sem);
}
EXPORT_SYMBOL(dquot_reclaim_space_nodirty);

int dquot_alloc_inode(const struct inode *inode)
{
    if (!dquot_active(inode))
        return 0;
    int ret = 0;
    struct dquot_warn warn[MAXQUOTAS];
    init_warnings(warn);
    struct dquot *const *dquots = inode->i_dquot;
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS && !ret; cnt++)
            if (dquots[cnt])
                ret = check_idq(dquots[cnt], 1, &warn[cnt]);
        if (!ret)
            for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
                if (dquots[cnt])
                    dquot_incr_inodes(dquots[cnt], 1);
    }
    if (!ret)
        mark_all_dquot_dirty(dquots);
    up_read(sem);
    flush_warnings(warn);
    return ret;
}
EXPORT_SYMBOL(dquot_alloc_inode);

void dquot_free_inode(const struct inode *inode)
{
    if (!dquot_active(inode))
        return;
    struct dquot_warn warn[MAXQUOTAS];
    init_warnings(warn);
    struct dquot *const *dquots = inode->i_dquot;
    struct rw_semaphore *sem = &sb_dqopt(inode->i_sb)->dqptr_sem;
    down_read(sem);
    {
        spin_guard g(&dq_data_lock);
        for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
            if (!dquots[cnt])
                continue;
            int wtype = info_idq_free(dquots[cnt], 1);
            if (wtype != QUOTA_NL_NOWARN)
                prepare_warning(&warn[cnt], dquots[cnt], wtype);
            dquot_decr_inodes(dquots[cnt], 1);
        }
    }
    mark_all_dquot_dirty(dquots);
    up_read(sem);
    flush_warnings(warn);
}
EXPORT_SYMBOL(dquot_free_inode);

// ---- Change of owner --------------------------------------------------------------

int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
    struct dquot *transfer_from[MAXQUOTAS] = {};
    bool is_valid[MAXQUOTAS] = {};
    struct dquot_warn warn_to[MAXQUOTAS], warn_from_inodes[MAXQUOTAS],
        warn_from_space[MAXQUOTAS];
    if (IS_NOQUOTA(inode))
        return 0;
    init_warnings(warn_to);
    init_warnings(warn_from_inodes);
    init_warnings(warn_from_space);
    struct super_block *sb = inode->i_sb;
    struct rw_semaphore *sem = &sb_dqopt(sb)->dqptr_sem;
    down_write(sem);
    if (IS_NOQUOTA(inode)) {
        up_write(sem);
        return 0;
    }
    int ret = 0;
    {
        spin_guard g(&dq_data_lock);
        qsize_t cur_space = inode_get_bytes(inode);
        qsize_t rsv_space = inode_get_rsv_space(inode);
        qsize_t space = cur_space + rsv_space;
        // Every target first: a refusal moves nothing.
        for (int cnt = 0; cnt < MAXQUOTAS && !ret; cnt++) {
            if (!transfer_to[cnt] || !sb_has_quota_active(sb, cnt))
                continue;
            is_valid[cnt] = true;
            transfer_from[cnt] = inode->i_dquot[cnt];
            ret = check_idq(transfer_to[cnt], 1, &warn_to[cnt]);
            if (!ret)
                ret = check_bdq(transfer_to[cnt], space, false, &warn_to[cnt]);
        }
        if (!ret) {
            for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
                if (!is_valid[cnt])
                    continue;
                if (struct dquot *from = transfer_from[cnt]) {
                    int wtype = info_idq_free(from, 1);
                    if (wtype != QUOTA_NL_NOWARN)
                        prepare_warning(&warn_from_inodes[cnt], from, wtype);
                    wtype = info_bdq_free(from, space);
                    if (wtype != QUOTA_NL_NOWARN)
                        prepare_warning(&warn_from_space[cnt], from, wtype);
                    dquot_decr_inodes(from, 1);
                    dquot_decr_space(from, cur_space);
                    dquot_free_reserved_space(from, rsv_space);
                }
                dquot_incr_inodes(transfer_to[cnt], 1);
                dquot_incr_space(transfer_to[cnt], cur_space);
                dquot_resv_space(transfer_to[cnt], rsv_space);
                inode->i_dquot[cnt] = transfer_to[cnt];
            }
        }
    }
    // Marked while the semaphore still keeps the inode's pointers: the new
    // records' only reference is now the inode's, which a quota off or an
    // eviction may drop as soon as the semaphore is released.
    if (!ret) {
        mark_all_dquot_dirty(transfer_from);
        mark_all_dquot_dirty(transfer_to);
    }
    up_write(sem);
    if (ret) {
        flush_warnings(warn_to);
        return ret;
    }
    flush_warnings(warn_to);
    flush_warnings(warn_from_inodes);
    flush_warnings(warn_from_space);
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        if (is_valid[cnt])
            transfer_to[cnt] = transfer_from[cnt];
    return 0;
}
EXPORT_SYMBOL(__dquot_transfer);

int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
    struct dquot *transfer_to[MAXQUOTAS] = {};
    struct super_block *sb = inode->i_sb;
    if (!dquot_active(inode))
        return 0;
    if ((iattr->ia_valid & ATTR_UID) && !uid_eq(iattr->ia_uid, inode->i_uid))
        transfer_to[USRQUOTA] = dqget(sb, make_kqid_uid(iattr->ia_uid));
    if ((iattr->ia_valid & ATTR_GID) && !gid_eq(iattr->ia_gid, inode->i_gid))
        transfer_to[GRPQUOTA] = dqget(sb, make_kqid_gid(iattr->ia_gid));
    int ret = __dquot_transfer(inode, transfer_to);
    dqput_all(transfer_to);
    return ret;
}
EXPORT_SYMBOL(dquot_transfer);

} // extern "C"

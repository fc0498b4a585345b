#pragma once
// What file systems with quotas call: the quota state of a super block,
// attaching the owner's and group's records to inodes, and charging and
// releasing space and inodes against them.
#include <tovra/quota.h>
#include <tovra/fs_super.h>
#include <tovra/fs_inode.h>

struct file;
struct iattr;

static inline struct quota_info *sb_dqopt(struct super_block *sb)
{
    return &sb->s_dquot;
}

// The state tests below read the flags without a lock; dqget rechecks
// under dq_state_lock. A type past the two a super block keeps (project
// IDs) is never enabled.
static inline bool sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
    return (unsigned int)type < MAXQUOTAS &&
           (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type));
}

static inline bool sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
    return (unsigned int)type < MAXQUOTAS &&
           (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type));
}

static inline bool sb_has_quota_suspended(struct super_block *sb, int type)
{
    return (unsigned int)type < MAXQUOTAS &&
           (sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type));
}

static inline bool sb_has_quota_loaded(struct super_block *sb, int type)
{
    return sb_has_quota_usage_enabled(sb, type);
}

static inline bool sb_has_quota_active(struct super_block *sb, int type)
{
    return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}

// Types loaded and not suspended, one bit per type.
static inline unsigned int sb_any_quota_active(struct super_block *sb)
{
    unsigned int flags = sb_dqopt(sb)->flags;
    unsigned int mask = 0;
    for (int type = 0; type < MAXQUOTAS; type++)
        if ((flags & dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_SUSPENDED, type)) ==
            dquot_state_flag(DQUOT_USAGE_ENABLED, type))
            mask |= 1U << type;
    return mask;
}

static inline bool sb_any_quota_loaded(struct super_block *sb)
{
    for (int type = 0; type < MAXQUOTAS; type++)
        if (sb_has_quota_loaded(sb, type))
            return true;
    return false;
}

extern "C" {
void __dquot_initialize(struct inode *inode, int type);
void dquot_initialize(struct inode *inode);
void __dquot_drop(struct inode *inode);
void dquot_drop(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);

// 0 or -EDQUOT (with DQUOT_SPACE_NOFAIL the space is charged anyway).
int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags);
void __dquot_free_space(struct inode *inode, qsize_t number, int flags);
int dquot_claim_space_nodirty(struct inode *inode, qsize_t number);
void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number);
int dquot_alloc_inode(const struct inode *inode);
void dquot_free_inode(const struct inode *inode);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
// Moves the inode's charges to transfer_to's records and hands the old
// ones back in transfer_to for the caller to release.
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);

// The inode's reserved-space counter (the file system's get_reserved_space).
void inode_add_rsv_space(struct inode *inode, qsize_t number);
void inode_sub_rsv_space(struct inode *inode, qsize_t number);
void inode_claim_rsv_space(struct inode *inode, qsize_t number);
void inode_reclaim_rsv_space(struct inode *inode, qsize_t number);
qsize_t inode_get_rsv_space(struct inode *inode);

extern int flag_print_warnings;
}

static inline int dquot_alloc_space_nodirty(struct inode *inode, qsize_t nr)
{
    return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN);
}

static inline void dquot_free_space_nodirty(struct inode *inode, qsize_t nr)
{
    __dquot_free_space(inode, nr, 0);
}

static inline int dquot_reserve_space(struct inode *inode, qsize_t nr)
{
    return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN | DQUOT_SPACE_RESERVE);
}

static inline void dquot_release_reservation(struct inode *inode, qsize_t nr)
{
    __dquot_free_space(inode, nr, DQUOT_SPACE_RESERVE);
}

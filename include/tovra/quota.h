#pragma once
// Disk quotas: quota IDs, the in-memory usage and limit record of one user
// or group on one super block (struct dquot), the per-super-block quota
// state, and the tables through which formats, file systems and the
// control call reach the core.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/rwsem.h>
#include <tovra/wait.h>
#include <tovra/uidgid.h>
#include <uapi/tovra/quota.h>

struct super_block;
struct inode;
struct path;
struct module;
struct user_namespace;

enum quota_type {
    USRQUOTA = 0,
    GRPQUOTA = 1,
    PRJQUOTA = 2,
};
// Types a super block keeps records of; project IDs live only in kqids.
#define MAXQUOTAS 2

typedef long long qsize_t;
typedef unsigned int qid_t;

// A user, group or project ID in the initial namespace, with its type.
struct kqid {
    union {
        kuid_t uid;
        kgid_t gid;
        kprojid_t projid;
    };
    enum quota_type type;
};

// dquot.dq_flags bits.
enum {
    DQ_MOD_B = 0,       // dirty
    DQ_BLKS_B = 1,      // block warning already given
    DQ_INODES_B = 2,    // inode warning already given
    DQ_FAKE_B = 3,      // no limits: never enforced
    DQ_READ_B = 4,      // read from the quota file
    DQ_ACTIVE_B = 5,    // read and instantiated
    DQ_LASTSET_B = 6,   // +QIF_*_B: fields the last set call changed
};
// Offsets from DQ_LASTSET_B.
#define QIF_BLIMITS_B 0
#define QIF_SPACE_B   1
#define QIF_ILIMITS_B 2
#define QIF_INODES_B  3
#define QIF_BTIME_B   4
#define QIF_ITIME_B   5

// Usage and limits in bytes and inodes, guarded by dq_data_lock.
struct mem_dqblk {
    qsize_t dqb_bhardlimit;
    qsize_t dqb_bsoftlimit;
    qsize_t dqb_curspace;
    qsize_t dqb_rsvspace;       // reserved for delayed allocation
    qsize_t dqb_ihardlimit;
    qsize_t dqb_isoftlimit;
    qsize_t dqb_curinodes;
    time_t dqb_btime;           // end of the block grace period; 0: not running
    time_t dqb_itime;
};

struct quota_format_type;

// mem_dqinfo.dqi_flags
#define DQF_MASK        0xffff          // settable from user space
#define DQF_GETINFO_MASK 0x1ffff        // reported
#define DQF_SETINFO_MASK 0xffff
#define DQF_SYS_FILE    (1UL << DQF_SYS_FILE_B)
#define DQF_INFO_DIRTY_B 31
#define DQF_INFO_DIRTY  (1UL << DQF_INFO_DIRTY_B)

// One quota type of one super block. Contents under dq_data_lock; the dirty
// list under dq_list_lock.
struct mem_dqinfo {
    struct quota_format_type *dqi_format;
    int dqi_fmt_id;
    struct list_head dqi_dirty_list;
    unsigned long dqi_flags;
    unsigned int dqi_bgrace;
    unsigned int dqi_igrace;
    qsize_t dqi_maxblimit;
    qsize_t dqi_maxilimit;
    void *dqi_priv;
};

struct dquot {
    struct hlist_node dq_hash;          // dquot_hash chain, under dq_list_lock
    struct list_head dq_inuse;          // inuse_list
    struct list_head dq_free;           // free_dquots while unreferenced
    struct list_head dq_dirty;          // its type's dirty list
    struct mutex dq_lock;               // serialises reading and writing this record
    atomic_t dq_count;
    wait_queue_head_t dq_wait_unused;   // quota off waits here for the last user
    struct super_block *dq_sb;
    struct kqid dq_id;
    loff_t dq_off;                      // the format's; non-zero: on disk
    unsigned long dq_flags;             // DQ_*_B
    struct mem_dqblk dq_dqb;
} __attribute__((aligned(16)));

// Operations of a quota file format, in slot order.
struct quota_format_ops {
    int (*check_quota_file)(struct super_block *sb, int type);   // non-zero: ours
    int (*read_file_info)(struct super_block *sb, int type);
    int (*write_file_info)(struct super_block *sb, int type);
    int (*free_file_info)(struct super_block *sb, int type);
    int (*read_dqblk)(struct dquot *dquot);
    int (*commit_dqblk)(struct dquot *dquot);
    int (*release_dqblk)(struct dquot *dquot);
};

// A super block's quota operations (dq_op), in slot order.
struct dquot_operations {
    int (*write_dquot)(struct dquot *dquot);
    struct dquot *(*alloc_dquot)(struct super_block *sb, int type);
    void (*destroy_dquot)(struct dquot *dquot);
    int (*acquire_dquot)(struct dquot *dquot);
    int (*release_dquot)(struct dquot *dquot);
    int (*mark_dirty)(struct dquot *dquot);
    int (*write_info)(struct super_block *sb, int type);
    qsize_t *(*get_reserved_space)(struct inode *inode);
};

// A super block's quota control operations (s_qcop), called by quotactl.
struct quotactl_ops {
    int (*quota_on)(struct super_block *sb, int type, int format_id, struct path *path);
    int (*quota_on_meta)(struct super_block *sb, int type, int format_id);
    int (*quota_off)(struct super_block *sb, int type);
    int (*quota_sync)(struct super_block *sb, int type);
    int (*get_info)(struct super_block *sb, int type, struct if_dqinfo *ii);
    int (*set_info)(struct super_block *sb, int type, struct if_dqinfo *ii);
    int (*get_dqblk)(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
    int (*set_dqblk)(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
    int (*get_xstate)(struct super_block *sb, struct fs_quota_stat *fqs);
    int (*set_xstate)(struct super_block *sb, unsigned int flags, int op);
    int (*get_xstatev)(struct super_block *sb, struct fs_quota_statv *fqs);
};

struct quota_format_type {
    int qf_fmt_id;
    const struct quota_format_ops *qf_ops;
    struct module *qf_owner;
    struct quota_format_type *qf_next;  // under dq_list_lock, newest first
};

// quota_info.flags: three state bits per type, shifted by 3 x type.
enum {
    _DQUOT_USAGE_ENABLED = 0,
    _DQUOT_LIMITS_ENABLED,
    _DQUOT_SUSPENDED,
    _DQUOT_STATE_FLAGS,
};
#define DQUOT_USAGE_ENABLED   (1 << _DQUOT_USAGE_ENABLED)
#define DQUOT_LIMITS_ENABLED  (1 << _DQUOT_LIMITS_ENABLED)
#define DQUOT_SUSPENDED       (1 << _DQUOT_SUSPENDED)
#define DQUOT_STATE_FLAGS     (DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED)
#define DQUOT_STATE_LAST      (_DQUOT_STATE_FLAGS * MAXQUOTAS)
#define DQUOT_QUOTA_SYS_FILE  (1 << DQUOT_STATE_LAST)       // quota files are hidden system files
#define DQUOT_NEGATIVE_USAGE  (1 << (DQUOT_STATE_LAST + 1)) // usage may go negative
static_assert(DQUOT_QUOTA_SYS_FILE == 0x40 && DQUOT_NEGATIVE_USAGE == 0x80);

static inline unsigned int dquot_state_flag(unsigned int flags, int type)
{
    return flags << (_DQUOT_STATE_FLAGS * type);
}

static inline unsigned int dquot_generic_flag(unsigned int flags, int type)
{
    return (flags >> (_DQUOT_STATE_FLAGS * type)) & DQUOT_STATE_FLAGS;
}

// Per super block (s_dquot). Lock order: dqonoff_mutex, dqptr_sem, a
// record's dq_lock, dqio_mutex; the three global spinlocks innermost.
struct quota_info {
    unsigned int flags;                 // DQUOT_*, under dq_state_lock
    struct mutex dqio_mutex;            // quota-file I/O
    struct mutex dqonoff_mutex;         // turning on and off, state changes
    struct rw_semaphore dqptr_sem;      // the inodes' i_dquot pointers
    struct inode *files[MAXQUOTAS];
    struct mem_dqinfo info[MAXQUOTAS];
    const struct quota_format_ops *ops[MAXQUOTAS];
};

// The statistics of /proc/sys/fs/quota.
enum {
    DQST_LOOKUPS,
    DQST_DROPS,
    DQST_READS,
    DQST_WRITES,
    DQST_CACHE_HITS,
    DQST_ALLOC_DQUOTS,
    DQST_FREE_DQUOTS,
    DQST_SYNCS,
    _DQST_DQSTAT_LAST,
};

// Space flags of the allocation calls.
#define DQUOT_SPACE_WARN    0x1     // warnings wanted, soft-limit grace may start
#define DQUOT_SPACE_RESERVE 0x2     // reserve instead of charge
#define DQUOT_SPACE_NOFAIL  0x4     // charge even over the limit

// One warning collected during an accounting call, delivered unlocked.
struct dquot_warn {
    struct super_block *w_sb;
    struct kqid w_dq_id;
    short w_type;
};

extern "C" {
extern spinlock_t dq_data_lock;

// ---- Quota IDs ----
bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
bool qid_valid(struct kqid qid);
// An ID seen in ns, as a kqid (invalid when unmapped).
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid);
struct kqid make_kqid_invalid(enum quota_type type);
struct kqid make_kqid_uid(kuid_t uid);
struct kqid make_kqid_gid(kgid_t gid);
struct kqid make_kqid_projid(kprojid_t projid);
// The ID seen in ns: -1 when unmapped, or the overflow ID (_munged).
qid_t from_kqid(struct user_namespace *to, struct kqid qid);
qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid);

// ---- The format registry ----
int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);

// ---- Records ----
struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_mark_dquot_dirty(struct dquot *dquot);
int dquot_commit_info(struct super_block *sb, int type);
void mark_info_dirty(struct super_block *sb, int type);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
                      unsigned long priv);

// ---- Turning quota on and off ----
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path);
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_resume(struct super_block *sb, int type);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);

// ---- Control ----
int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);

extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_ops;

// Rate-limited, at error level.
__attribute__((format(printf, 3, 4)))
void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...);

// Broadcasts a warning on the quota notice family.
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);
}

#define quota_error(sb, fmt, ...) __quota_error((sb), __func__, fmt, ##__VA_ARGS__)

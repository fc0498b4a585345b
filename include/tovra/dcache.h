#pragma once
// The directory-entry cache: names resolved under their parents, linked to
// inodes or recorded as absent, hashed for lock-free lookup, kept unused on
// an LRU and shrunk under pressure; moves, aliases and path text.
#include <tovra/user_ptr.h>
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/seqlock.h>
#include <tovra/lockref.h>
#include <tovra/list_bl.h>
#include <tovra/rculist.h>

struct inode;
struct super_block;
struct vfsmount;
struct path;
struct kmem_cache;
struct ctl_table;
struct list_lru;

// A name with its hash; hash and len compare as one 64-bit word.
struct qstr {
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};
static_assert(sizeof(struct qstr) == 12);

#define QSTR_INIT(n, l) { { { 0, (u32)(l) } }, (const unsigned char *)(n) }
#define hashlen_hash(hashlen)   ((u32)(hashlen))
#define hashlen_len(hashlen)    ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

#define DNAME_INLINE_LEN 36

struct dentry_operations;

struct dentry {
    unsigned int d_flags;           // under d_lock
    seqcount_t d_seq;               // RCU walkers validate against it
    struct hlist_bl_node d_hash;    // hash bucket or sb->s_anon; pprev NULL: unhashed
    struct dentry *d_parent;        // itself for a root
    struct qstr d_name;
    struct inode *d_inode;          // NULL: negative
    unsigned char d_iname[DNAME_INLINE_LEN];
    struct lockref d_lockref;       // count and d_lock
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    struct list_head d_lru;         // sb LRU or a private shrink list
    union {
        struct list_head d_child;   // in the parent's d_subdirs
        struct callback_head d_rcu; // only while being freed
    } d_u;
    struct list_head d_subdirs;
    struct hlist_node d_alias;      // in inode->i_dentry
};
#define d_lock d_lockref.lock

// Lock classes for nesting a child's d_lock inside its parent's.
enum dentry_d_lock_class {
    DENTRY_D_LOCK_NORMAL,
    DENTRY_D_LOCK_NESTED,
};

// d_compare results of the slow comparison path.
enum slow_d_compare {
    D_COMP_OK,
    D_COMP_NOMATCH,
    D_COMP_SEQRETRY,
};

struct dentry_operations {
    int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
    int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
    int (*d_hash)(const struct dentry *dentry, struct qstr *name);
    int (*d_compare)(const struct dentry *parent, const struct dentry *dentry,
                     unsigned int len, const char *str, const struct qstr *name);
    int (*d_delete)(const struct dentry *dentry);
    void (*d_release)(struct dentry *dentry);
    void (*d_prune)(struct dentry *dentry);
    void (*d_iput)(struct dentry *dentry, struct inode *inode);
    char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
    struct vfsmount *(*d_automount)(struct path *path);
    int (*d_manage)(struct dentry *dentry, bool rcu);
};

// d_flags
#define DCACHE_OP_HASH                  0x1
#define DCACHE_OP_COMPARE               0x2
#define DCACHE_OP_REVALIDATE            0x4
#define DCACHE_OP_DELETE                0x8
#define DCACHE_OP_PRUNE                 0x10
#define DCACHE_DISCONNECTED             0x20
#define DCACHE_REFERENCED               0x40
#define DCACHE_RCUACCESS                0x80
#define DCACHE_CANT_MOUNT               0x100
#define DCACHE_GENOCIDE                 0x200
#define DCACHE_SHRINK_LIST              0x400
#define DCACHE_OP_WEAK_REVALIDATE       0x800
#define DCACHE_NFSFS_RENAMED            0x1000
#define DCACHE_COOKIE                   0x2000
#define DCACHE_PARENT_WATCHED           0x4000
#define DCACHE_DENTRY_KILLED            0x8000
#define DCACHE_MOUNTED                  0x10000
#define DCACHE_NEED_AUTOMOUNT           0x20000
#define DCACHE_MANAGE_TRANSIT           0x40000
#define DCACHE_MANAGED_DENTRY \
    (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST                 0x80000
#define DCACHE_ENTRY_TYPE               0x700000
#define DCACHE_MISS_TYPE                0x000000
#define DCACHE_DIRECTORY_TYPE           0x100000
#define DCACHE_AUTODIR_TYPE             0x200000
#define DCACHE_SYMLINK_TYPE             0x300000
#define DCACHE_FILE_TYPE                0x400000

// The count value of a dead dentry.
#define DCACHE_DEAD_COUNT (-128)

// d_walk callback results.
enum d_walk_ret {
    D_WALK_CONTINUE = 0,
    D_WALK_QUIT = 1,
    D_WALK_NORETRY = 2,
    D_WALK_SKIP = 3,
};

struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit;     // 45, never changed
    long want_pages;
    long dummy[2];
};

extern "C" {
extern struct dentry_stat_t dentry_stat;
extern int sysctl_vfs_cache_pressure;

// A cache's count of objects as the pressure setting scales it (100: as
// counted), for a shrinker's count.
unsigned long vfs_pressure_ratio(unsigned long count);
extern seqlock_t rename_lock;
extern struct kmem_cache *names_cachep;

// Start-up (start_kernel calls the first two).
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
void dcache_init_early(void);
void dcache_init(void);

// Names and hashing.
unsigned int full_name_hash(const unsigned char *name, unsigned int len);

// Allocation and instantiation. All may sleep.
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_instantiate(struct dentry *dentry, struct inode *inode);
struct dentry *d_instantiate_unique(struct dentry *dentry, struct inode *inode);
int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);

// Hash membership. The underscore forms need d_lock held.
void d_rehash(struct dentry *dentry);
void _d_rehash(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);

// Lookup. __d_lookup_rcu: inside rcu_read_lock, no reference; the caller
// validates *seq with read_seqcount_retry(&dentry->d_seq, *seq).
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
                              unsigned *seq);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
// Fills name->hash; NULL, a referenced dentry or an error pointer.
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
int d_set_mounted(struct dentry *dentry);
int d_validate(struct dentry *dentry, struct dentry *parent);
// Refreshes dentry_stat ("dentry-state"); proc_nr_dentry serves the file
// with the figures refreshed.
void dentry_stat_refresh(void);
int proc_nr_dentry(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                   loff_t *ppos);

// Moves and aliases (the callers hold what a rename holds).
void d_move(struct dentry *dentry, struct dentry *target);
void __d_move(struct dentry *dentry, struct dentry *target);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void dentry_update_name_case(struct dentry *dentry, struct qstr *name);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);

// Path text, built backwards at the end of the buffer; the result points into it.
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);

// References, deletion and shrinking.
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);       // may sleep; NULL is ignored
void d_delete(struct dentry *dentry);
int d_invalidate(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
void dentry_unhash(struct dentry *dentry);
long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *dentry);
int check_submounts_and_drop(struct dentry *dentry);
int have_submounts(struct dentry *parent);
void d_genocide(struct dentry *root);
void shrink_dcache_for_umount(struct super_block *sb);
void shrink_dentry_list(struct list_head *list);
}

// Hash the name while looking it up elsewhere (path walk) with the same result.
static inline void d_add(struct dentry *entry, struct inode *inode)
{
    d_instantiate(entry, inode);
    d_rehash(entry);
}

static inline struct dentry *dget_dlock(struct dentry *dentry)
{
    if (dentry)
        dentry->d_lockref.count++;
    return dentry;
}

static inline struct dentry *dget(struct dentry *dentry)
{
    if (dentry)
        lockref_get(&dentry->d_lockref);
    return dentry;
}

static inline unsigned d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }

static inline int d_unhashed(const struct dentry *dentry) { return hlist_bl_unhashed(&dentry->d_hash); }
static inline int d_unlinked(const struct dentry *dentry)
{
    return d_unhashed(dentry) && dentry->d_parent != dentry;
}
static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline int cant_mount(const struct dentry *dentry) { return dentry->d_flags & DCACHE_CANT_MOUNT; }
static inline void dont_mount(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dentry->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&dentry->d_lock);
}
static inline bool d_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MOUNTED; }
static inline bool d_managed(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MANAGED_DENTRY; }

static inline unsigned d_entry_type(const struct dentry *dentry) { return dentry->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_negative(const struct dentry *dentry) { return d_entry_type(dentry) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const struct dentry *dentry) { return !d_is_negative(dentry); }
static inline bool d_can_lookup(const struct dentry *dentry) { return d_entry_type(dentry) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *dentry) { return d_entry_type(dentry) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *dentry) { return d_can_lookup(dentry) || d_is_autodir(dentry); }
static inline bool d_is_symlink(const struct dentry *dentry) { return d_entry_type(dentry) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_file(const struct dentry *dentry) { return d_entry_type(dentry) == DCACHE_FILE_TYPE; }

// Whether the dentry's name still equals what a lookup saw; for RCU walkers.
static inline bool d_seq_retry(const struct dentry *dentry, unsigned seq)
{
    return read_seqcount_retry(&dentry->d_seq, seq);
}

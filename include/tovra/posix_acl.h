#pragma once
// POSIX ACLs: the shared, immutable in-memory ACL, its checks against the
// mode bits and the caller, the per-inode cache, and the helpers of the
// in-memory file systems.
#include <tovra/posix_acl_entry.h>
#include <tovra/atomic.h>
#include <tovra/rcupdate.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/fs_inode.h>

#define ACL_TYPE_ACCESS  0x8000     // the inode's i_acl
#define ACL_TYPE_DEFAULT 0x4000     // i_default_acl, directories only

// Changed only while private: a shared ACL is replaced by a changed clone.
struct posix_acl {
    union {
        atomic_t a_refcount;
        struct callback_head a_rcu;     // once the last reference is gone
    };
    unsigned int a_count;
    struct posix_acl_entry a_entries[];
};

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
    if (acl)
        atomic_inc(&acl->a_refcount);
    return acl;
}

// Lock-free readers of a cache slot may still look at it: freed after a
// grace period.
static inline void posix_acl_release(struct posix_acl *acl)
{
    if (acl && atomic_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

extern "C" {
void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t gfp);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t gfp);
// Three entries from mode's bits, or -ENOMEM.
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t gfp);

int posix_acl_valid(const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode);

// *acl (released) becomes a clone changed for mode, or NULL on error.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_chmod(struct inode *inode, umode_t mode);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
// The ACLs of an inode being made in dir with *mode (which they narrow).
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
                     struct posix_acl **acl);

struct posix_acl **acl_by_type(struct inode *inode, int type);
// NULL, a referenced ACL, or ACL_NOT_CACHED.
struct posix_acl *get_cached_acl(struct inode *inode, int type);
// Under RCU, without a reference.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
// A referenced ACL, NULL, or an error.
struct posix_acl *get_acl(struct inode *inode, int type);

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);
}

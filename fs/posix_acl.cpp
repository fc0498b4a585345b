// POSIX ACLs: objects, the checks against mode bits and callers, creation
// and chmod masking, the per-inode cache, the attribute encoding and its
// handlers, and the helpers of the in-memory file systems.
#include <tovra/posix_acl.h>
#include <tovra/posix_acl_xattr.h>
#include <tovra/fs.h>
#include <tovra/fs_struct.h>
#include <tovra/errno.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/user_namespace.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <uapi/tovra/stat.h>

namespace {

// The flag sits on the superblock, so all inodes of one file system get the same answer.
bool posixacl_sb(const struct inode *inode)
{
    return inode->i_sb->s_flags & MS_POSIXACL;
}

// Callback that acl_entries::grants reaches through its requester. The unused pointer is the
// requester's arg, which posix_acl_permission leaves null because in_group_p looks at the running
// task by itself.
bool caller_in_group(kgid_t gid, void *)
{
    return in_group_p(gid);
}

// Swaps a cache slot's value; the old one's reference goes.
void swap_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
    struct posix_acl **p = acl_by_type(inode, type);
    struct posix_acl *old;
    {
        // Only the exchange runs under i_lock. get_cached_acl takes its reference under the same
        // lock, so it cannot pick up a pointer whose cache reference has already been dropped
        // here. rcu_assign_pointer is for the lockless readers of get_cached_acl_rcu.
        spin_guard g(&inode->i_lock);
        old = *p;
        rcu_assign_pointer(*p, acl);
    }
    // ACL_NOT_CACHED is a marker with no object behind it, so there is no reference to drop.
    if (old != ACL_NOT_CACHED)
        posix_acl_release(old);
}

} // namespace

extern "C" {

// ---- Objects -------------------------------------------------------------------------

void posix_acl_init(struct posix_acl *acl, int count)
{
    // The one reference belongs to the caller, who gives it back with posix_acl_release.
    atomic_set(&acl->a_refcount, 1);
    acl->a_count = (unsigned int)count;
}
EXPORT_SYMBOL(posix_acl_init);

struct posix_acl *posix_acl_alloc(int count, gfp_t gfp)
{
    // A count whose byte size would wrap size_t is refused along with negative ones; a wrapped
    // size would give a block too small for a_count entries.
    if (count < 0 || (size_t)count > (~(size_t)0 - sizeof(struct posix_acl)) /
                                          sizeof(struct posix_acl_entry))
        return nullptr;
    size_t size = sizeof(struct posix_acl) + (size_t)count * sizeof(struct posix_acl_entry);
    auto *acl = (struct posix_acl *)kmalloc(size, gfp);
    // Only the header is set up here. The caller has to fill in the tag and permissions of each
    // entry before the ACL is used.
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}
EXPORT_SYMBOL(posix_acl_alloc);

// Makes a private copy that the masq functions may edit while other holders keep using the source.
// Null comes back for a null source as well as for a failed allocation, and __posix_acl_create and
// __posix_acl_chmod report both as -ENOMEM.
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t gfp)
{
    if (!acl)
        return nullptr;
    size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
    auto *clone = (struct posix_acl *)kmemdup(acl, size, gfp);
    // kmemdup copied the source's reference count too. Without the reset, a copy of an ACL with
    // several holders would never be freed.
    if (clone)
        atomic_set(&clone->a_refcount, 1);
    return clone;
}

// Builds the three-entry ACL that says the same as the mode: 0754 gives owner 7, group 5 and other
// 4, in the order posix_acl_valid asks for. Failure is an ERR_PTR here, not the null of
// posix_acl_alloc.
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t gfp)
{
    struct posix_acl *acl = posix_acl_alloc(3, gfp);
    if (!acl)
        return (struct posix_acl *)ERR_PTR(-ENOMEM);
    acl->a_entries[0].e_tag = ACL_USER_OBJ;
    acl->a_entries[0].e_perm = (unsigned short)((mode & S_IRWXU) >> 6);
    acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
    acl->a_entries[1].e_perm = (unsigned short)((mode & S_IRWXG) >> 3);
    acl->a_entries[2].e_tag = ACL_OTHER;
    acl->a_entries[2].e_perm = (unsigned short)(mode & S_IRWXO);
    return acl;
}
EXPORT_SYMBOL(posix_acl_from_mode);

// ---- Checks --------------------------------------------------------------------------

int posix_acl_valid(const struct posix_acl *acl)
{
    return acl_entries::valid(acl->a_entries, acl->a_count);
}
EXPORT_SYMBOL(posix_acl_valid);

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
    // No ACL at all is what the mode bits say.
    if (!acl)
        return 0;
    return acl_entries::equiv_mode(acl->a_entries, acl->a_count, mode_p);
}
EXPORT_SYMBOL(posix_acl_equiv_mode);

int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
    // Ownership comes from the inode, identity from the caller's fsuid and the group callback;
    // grants sees neither the inode nor the task directly.
    const acl_entries::requester who = {
        current_fsuid(), inode->i_uid, inode->i_gid, caller_in_group, nullptr,
    };
    return acl_entries::grants(acl->a_entries, acl->a_count, who, want);
}

// Edits the entries in place, so it must be given a private clone and not an ACL taken from the
// cache.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
    return acl_entries::create_masq(acl->a_entries, acl->a_count, mode_p);
}

int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
    return acl_entries::chmod_masq(acl->a_entries, acl->a_count, mode);
}

// ---- Mode interplay ------------------------------------------------------------------

int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
    // The edit is made on a copy because *acl may have other holders. Whatever the outcome, the
    // caller's reference to the old ACL is used up and *acl ends as the edited copy or null, so
    // after an error there is nothing left to release.
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        // A positive result is success too: it says the ACL holds more than the mode bits can, and
        // it is passed on to the caller.
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}
EXPORT_SYMBOL(__posix_acl_create);

int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_chmod_masq(clone, mode);
        // Unlike the create variant, chmod_masq has no positive result, so nonzero is an error.
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}
EXPORT_SYMBOL(__posix_acl_chmod);

int posix_acl_chmod(struct inode *inode, umode_t mode)
{
    if (!posixacl_sb(inode))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
    // Null means there is no ACL to adjust, and PTR_ERR of null is 0, so that counts as success.
    // So does -EOPNOTSUPP from the lookup; other errors go to the caller.
    if (IS_ERR_OR_NULL(acl))
        return acl == ERR_PTR(-EOPNOTSUPP) ? 0 : (int)PTR_ERR(acl);
    // This consumes the reference from get_acl and leaves acl null on failure, which is why the
    // early return below releases nothing.
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}
EXPORT_SYMBOL(posix_acl_chmod);

// Works out the ACLs of a new object from its parent directory and trims *mode to match. Both
// outputs are null unless set on success, and the caller must release what it gets.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
                     struct posix_acl **acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !posixacl_sb(dir))
        return 0;
    struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
    // The umask counts only when the directory has no default ACL: 0666 with umask 022 becomes
    // 0644. Where a default ACL exists it takes the umask's place.
    if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
        // The path walk left the umask to us.
        *mode &= (umode_t)~current_umask();
        return 0;
    }
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    // p may also be the directory's cached ACL and may become the new directory's default, so it
    // must stay unedited; the clone is what gets trimmed. GFP_NOFS keeps memory reclaim from
    // calling back into the file system during the create.
    struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return -ENOMEM;
    }
    // At 0 the trimmed mode already says everything, so no access ACL is handed out.
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // Only directories pass the default ACL on. The reference from get_acl then moves to
    // *default_acl; otherwise it is dropped here.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}
EXPORT_SYMBOL_GPL(posix_acl_create);

// ---- The cache -----------------------------------------------------------------------

struct posix_acl **acl_by_type(struct inode *inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    }
    // Any other type is a caller's mistake. BUG does not return, so no value is needed.
    BUG();
}
EXPORT_SYMBOL(acl_by_type);

// Has three kinds of result: null for a cached "no ACL", ACL_NOT_CACHED when the file system has
// to be asked, or an ACL with a reference that the caller must release.
struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
    struct posix_acl **p = acl_by_type(inode, type);
    struct posix_acl *acl = READ_ONCE(*p);
    // Null needs no reference, so that case skips the lock. Any other value is read again under
    // i_lock, because the slot may have been swapped and the old ACL released since the first
    // look.
    if (acl) {
        spin_guard g(&inode->i_lock);
        acl = *p;
        if (acl != ACL_NOT_CACHED)
            acl = posix_acl_dup(acl);
    }
    return acl;
}
EXPORT_SYMBOL(get_cached_acl);

// Takes no reference: the caller must be inside an RCU read section, must not release the result,
// and has to expect ACL_NOT_CACHED.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
    return rcu_dereference(*acl_by_type(inode, type));
}
EXPORT_SYMBOL(get_cached_acl_rcu);

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
    // The cache gets a reference of its own, so the caller still has to release the one it holds.
    swap_cached_acl(inode, type, posix_acl_dup(acl));
}
EXPORT_SYMBOL(set_cached_acl);

// Differs from caching null: null records that there is no ACL, while the marker makes the next
// get_acl ask the file system again.
void forget_cached_acl(struct inode *inode, int type)
{
    swap_cached_acl(inode, type, ACL_NOT_CACHED);
}
EXPORT_SYMBOL(forget_cached_acl);

void forget_all_cached_acls(struct inode *inode)
{
    forget_cached_acl(inode, ACL_TYPE_ACCESS);
    forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}
EXPORT_SYMBOL(forget_all_cached_acls);

struct posix_acl *get_acl(struct inode *inode, int type)
{
    struct posix_acl *acl = get_cached_acl(inode, type);
    // A cached null ends the lookup here as well, so "no ACL" is not looked up twice.
    if (acl != ACL_NOT_CACHED)
        return acl;
    if (!posixacl_sb(inode))
        return nullptr;
    // Without the hook there is nothing to find. Caching null lets later calls stop at the check
    // above.
    if (!inode->i_op->get_acl) {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    // The result is not cached here; that is left to the hook.
    return inode->i_op->get_acl(inode, type);
}
EXPORT_SYMBOL(get_acl);

// ---- Attribute values ----------------------------------------------------------------

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
                                       size_t size)
{
    if (!value)
        return nullptr;
    int count = acl_entries::xattr_count(value, size);
    // A bare header gives a count of 0, and ERR_PTR(0) is null, so an empty list reads as "no ACL"
    // and not as an error.
    if (count <= 0)
        return (struct posix_acl *)ERR_PTR(count);
    struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
    if (!acl)
        return (struct posix_acl *)ERR_PTR(-ENOMEM);
    int err = acl_entries::xattr_decode(value, acl->a_entries, (unsigned)count);
    for (int i = 0; !err && i < count; i++) {
        struct posix_acl_entry *e = &acl->a_entries[i];
        if (e->e_tag == ACL_USER) {
            e->e_uid = make_kuid(user_ns, __kuid_val(e->e_uid));
            if (!uid_valid(e->e_uid))
                err = -EINVAL;
        } else if (e->e_tag == ACL_GROUP) {
            // xattr_decode puts the raw id in e_uid whatever the tag, so the group id is read from
            // there too. An id with no mapping in user_ns is refused.
            e->e_gid = make_kgid(user_ns, __kuid_val(e->e_uid));
            if (!gid_valid(e->e_gid))
                err = -EINVAL;
        }
    }
    if (err) {
        posix_acl_release(acl);
        return (struct posix_acl *)ERR_PTR(err);
    }
    // Tags and ids are checked by now, but the order of the entries is not; that takes a call to
    // posix_acl_valid.
    return acl;
}
EXPORT_SYMBOL(posix_acl_from_xattr);

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
                       size_t size)
{
    size_t real_size = sizeof(struct posix_acl_xattr_header) +
                       acl->a_count * sizeof(struct posix_acl_xattr_entry);
    // A null buffer asks only for the size needed. The size check below comes before the first
    // write, so a short buffer stays untouched.
    if (!buffer)
        return (int)real_size;
    if (real_size > size)
        return -ERANGE;
    auto *header = (struct posix_acl_xattr_header *)buffer;
    header->a_version = POSIX_ACL_XATTR_VERSION;
    for (unsigned i = 0; i < acl->a_count; i++) {
        const struct posix_acl_entry *e = &acl->a_entries[i];
        struct posix_acl_xattr_entry *out = &header->a_entries[i];
        out->e_tag = (__le16)e->e_tag;
        out->e_perm = e->e_perm;
        switch (e->e_tag) {
        case ACL_USER:
            out->e_id = from_kuid(user_ns, e->e_uid);
            break;
        case ACL_GROUP:
            out->e_id = from_kgid(user_ns, e->e_gid);
            break;
        default:
            // These entries name nobody, and posix_acl_from_mode leaves their id unset, so a fixed
            // value is written in its place.
            out->e_id = ACL_UNDEFINED_ID;
            break;
        }
    }
    return (int)real_size;
}
EXPORT_SYMBOL(posix_acl_to_xattr);

// Rewrites the ids in place; the length does not change. A malformed or empty value is left as it
// is, with no error reported from here.
static void posix_acl_fix_xattr_userns(struct user_namespace *to, struct user_namespace *from,
                                void *value, size_t size)
{
    if (!value)
        return;
    int count = acl_entries::xattr_count(value, size);
    if (count <= 0)
        return;
    auto *entry = ((struct posix_acl_xattr_header *)value)->a_entries;
    for (int i = 0; i < count; i++, entry++) {
        switch (entry->e_tag) {
        case ACL_USER:
            // Goes from one namespace's number to the kernel id and on to the other's. If from
            // maps 0 to 100000 and to is the initial namespace, 0 becomes 100000.
            entry->e_id = from_kuid(to, make_kuid(from, entry->e_id));
            break;
        case ACL_GROUP:
            entry->e_id = from_kgid(to, make_kgid(from, entry->e_id));
            break;
        }
    }
}

void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
    struct user_namespace *user_ns = current_user_ns();
    // In the initial namespace both sides use the same numbers, so the walk is skipped.
    if (user_ns != &init_user_ns)
        posix_acl_fix_xattr_userns(&init_user_ns, user_ns, value, size);
}

// The opposite direction: values encoded with init_user_ns, as posix_acl_xattr_get does, are
// turned into the caller's own numbers.
void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
    struct user_namespace *user_ns = current_user_ns();
    if (user_ns != &init_user_ns)
        posix_acl_fix_xattr_userns(user_ns, &init_user_ns, value, size);
}

// ---- Attribute handlers --------------------------------------------------------------

static int posix_acl_xattr_get(struct dentry *dentry, const char *name, void *value, size_t size,
                               int type)
{
    struct inode *inode = dentry->d_inode;
    // The handler's name is the whole name.
    if (*name)
        return -EINVAL;
    if (!posixacl_sb(inode) || S_ISLNK(inode->i_mode))
        return -EOPNOTSUPP;
    struct posix_acl *acl = get_acl(inode, type);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    // A missing ACL is a missing attribute, not an empty value.
    if (!acl)
        return -ENODATA;
    int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
    posix_acl_release(acl);
    return error;
}

static int posix_acl_xattr_set(struct dentry *dentry, const char *name, const void *value,
                               size_t size, int flags, int type)
{
    (void)flags;
    struct inode *inode = dentry->d_inode;
    if (*name)
        return -EINVAL;
    if (!posixacl_sb(inode) || !inode->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories have a default ACL. Removing one elsewhere succeeds as there is nothing to
    // remove, and this is settled before the ownership check.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return value ? -EACCES : 0;
    if (!inode_owner_or_capable(inode))
        return -EPERM;
    struct posix_acl *acl = nullptr;
    // A null value is a removal and reaches set_acl as a null ACL.
    if (value) {
        acl = posix_acl_from_xattr(&init_user_ns, value, size);
        if (IS_ERR(acl))
            return (int)PTR_ERR(acl);
        if (acl) {
            // Later code leans on the order checked here; equiv_mode, for one, needs the mask to
            // follow the owning group.
            int ret = posix_acl_valid(acl);
            if (ret) {
                posix_acl_release(acl);
                return ret;
            }
        }
    }
    // The hook only borrows the ACL, since our reference goes right after. One that keeps it must
    // take its own, as set_cached_acl does.
    int ret = inode->i_op->set_acl(inode, acl, type);
    posix_acl_release(acl);
    return ret;
}

// Nothing where ACLs cannot be: a negative size here would read as a huge
// name list.
static size_t posix_acl_xattr_list(struct dentry *dentry, char *list, size_t list_size,
                                   const char *name, size_t name_len, int type)
{
    (void)name;
    (void)name_len;
    struct inode *inode = dentry->d_inode;
    if (!posixacl_sb(inode) || S_ISLNK(inode->i_mode))
        return 0;
    const char *xname =
        type == ACL_TYPE_ACCESS ? XATTR_NAME_POSIX_ACL_ACCESS : XATTR_NAME_POSIX_ACL_DEFAULT;
    // The terminating zero counts, as it separates the names in the list. The size is returned
    // even if nothing was copied, so a caller can pass a null list to learn the space needed.
    size_t size = strlen(xname) + 1;
    if (list && size <= list_size)
        memcpy(list, xname, size);
    return size;
}

// The two handlers share their callbacks; flags holds the ACL type that tells them apart.
const struct xattr_handler posix_acl_access_xattr_handler = {
    .prefix = XATTR_NAME_POSIX_ACL_ACCESS,
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};
EXPORT_SYMBOL_GPL(posix_acl_access_xattr_handler);

const struct xattr_handler posix_acl_default_xattr_handler = {
    .prefix = XATTR_NAME_POSIX_ACL_DEFAULT,
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};
EXPORT_SYMBOL_GPL(posix_acl_default_xattr_handler);

// ---- In-memory file systems ----------------------------------------------------------

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
    if (type == ACL_TYPE_ACCESS) {
        // Also writes the ACL's permission bits into i_mode. If they say everything, the ACL is
        // dropped: entries 6, 4, 4 leave 0644 and a cached null.
        int error = posix_acl_equiv_mode(acl, &inode->i_mode);
        if (error < 0)
            return error;
        if (error == 0)
            acl = nullptr;
    }
    inode->i_ctime = current_kernel_time();
    set_cached_acl(inode, type, acl);
    return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
    struct posix_acl *default_acl, *acl;
    // i_mode must already hold the requested mode, file type included, as it is trimmed in place.
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    // Both slots are filled even when the ACLs are null, so a later get_acl finds an answer in the
    // cache. The cache holds its own references, hence the two releases.
    set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

} // extern "C"

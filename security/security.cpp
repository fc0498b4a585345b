// The security hook layer: the active table, module registration and the
// wrappers. The table is chosen during single-threaded start-up and never
// changes afterwards, so wrappers read security_ops without a lock.
#include <tovra/security.h>
#include <tovra/orlet.h>
#include <tovra/setovra.h>
#include <tovra/tessik.h>
#include <tovra/marvessa.h>
#include <tovra/flow.h>
#include <tovra/fsnotify.h>
#include <tovra/fs.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <uapi/tovra/mman.h>

namespace {

// Personality bit: a readable mapping is executable too.
constexpr unsigned int PERSONALITY_READ_IMPLIES_EXEC = 0x0400000;

// The kernel's internal inodes (pseudo file systems, file-system metadata)
// are never shown to the module. A missing inode (a negative dentry, or
// none given) is not private.
inline bool inode_is_private(const struct inode *inode)
{
    // With no inode the answer is false, so the call goes on to the module; only an existing inode
    // marked private cuts a hook short.
    return inode && IS_PRIVATE(inode);
}

// Null in, null out: both a missing dentry and a negative one give nullptr, which lets the rename
// wrappers use this as an "is there a target" test.
inline const struct inode *dentry_inode(const struct dentry *dentry)
{
    return dentry ? dentry->d_inode : nullptr;
}

inline bool dentry_is_private(const struct dentry *dentry)
{
    return inode_is_private(dentry_inode(dentry));
}

inline const struct dentry *path_dentry(const struct path *path)
{
    return path ? path->dentry : nullptr;
}

inline bool path_is_private(const struct path *path)
{
    return dentry_is_private(path_dentry(path));
}

// Needs a file with a mount behind it; mmap_prot tests for a null file before it gets here.
inline bool file_on_noexec_mount(const struct file *file)
{
    return file->f_path.mnt->mnt_flags & MNT_NOEXEC;
}

// The protection the module judges: a read-implies-exec personality makes
// a readable mapping executable where the mount allows execution.
unsigned long mmap_prot(const struct file *file, unsigned long prot)
{
    // Only a mapping that is readable and not yet executable can change. PROT_READ | PROT_WRITE
    // passes this test, while PROT_WRITE alone, PROT_NONE and PROT_READ | PROT_EXEC are returned
    // as they came.
    if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
        return prot;
    if (!(current->personality & PERSONALITY_READ_IMPLIES_EXEC))
        return prot;
    // A mapping without a file has no mount that could forbid execution, so PROT_EXEC is added.
    // The null test must stay first, since the mount is read through the file.
    if (!file || !file_on_noexec_mount(file))
        return prot | PROT_EXEC;
    return prot;
}

} // namespace

extern "C" {

// The wrappers call through this pointer without a null check, so it must be set, with its slots
// filled, before the first hook is called. Comparing it with the address of default_security_ops
// is how the code tells that no module is registered.
struct security_operations *security_ops;
// Only the name is given here; security_init has the slots filled before the table goes into use.
struct security_operations default_security_ops = {
    .name = "default",
};
// One byte longer than the longest name. Static storage starts zeroed and choose_tsm leaves the
// last byte alone, so the string is terminated whatever the option's length.
char chosen_tsm[SECURITY_NAME_MAX + 1];

static int __init choose_tsm(char *str)
{
    // Copies at most SECURITY_NAME_MAX characters and pads a shorter name with zeros, so a later
    // option fully replaces an earlier one. With a limit of ten, "abcdefghijk" is stored as
    // "abcdefghij".
    strncpy(chosen_tsm, str, SECURITY_NAME_MAX);
    return 1;
}
__setup("security=", choose_tsm);

// The order matters: the default table is filled, then made active, and only then do the modules
// start. register_security accepts a module only while the default table is active, so it would
// refuse all of them if security_ops were still null.
int __init security_init(void)
{
    pr_info("Security Framework initialized\n");
    security_fixup_ops(&default_security_ops);
    security_ops = &default_security_ops;
    // The type-enforcement module first, then the pathname and profile
    // modules and the ptrace scope, in that order.
    setovra_init();
    // There is one active table, so the order of these calls sets precedence: once one module has
    // registered, a later attempt gets -EAGAIN.
    tessik_init();
    marvessa_init();
    orlet_init();
    return 0;
}

// Returns 1 when the table's whole name equals the boot choice and 0 otherwise. A shared prefix is
// not enough: "abcdefghi" does not match a chosen "abcdefghij".
int security_module_enable(struct security_operations *ops)
{
    return !strcmp(ops->name, chosen_tsm);
}

// Makes ops the active table and returns 0, or refuses with -EINVAL for a null table and -EAGAIN
// when a module is already active. The pointer is kept, not a copy, so the table must live as long
// as it is active.
int register_security(struct security_operations *ops)
{
    if (!ops) {
        pr_debug("%s could not verify security_operations structure.\n", "register_security");
        return -EINVAL;
    }
    // Filling comes before publishing because the wrappers call slots without testing them for
    // null. It also comes before the check below, so a refused table has its empty slots filled as
    // well.
    security_fixup_ops(ops);
    if (security_ops != &default_security_ops)
        return -EAGAIN;
    // The test above and this store are not atomic together; they rely on registration running on
    // one thread.
    security_ops = ops;
    return 0;
}

// The wrappers that only forward.
#define FORWARD_HOOK_F(ret, slot, params, args) \
    ret security_##slot params { return security_ops->slot args; }
// Hooks marked H expand to nothing here, because their wrappers are written by hand below.
// Changing a hook's mark from F to H without adding such a wrapper leaves security_<slot>
// undefined.
#define FORWARD_HOOK_H(ret, slot, params, args)
// The wrap column, F or H, is pasted onto the macro's name and so selects one of the two
// expansions; kind and dflt are not used here.
#define FORWARD_HOOK(kind, wrap, ret, slot, params, args, dflt) FORWARD_HOOK_##wrap(ret, slot, params, args)
// Hooks that return void can share the forwarding body, since C++ allows a void function to return
// a void expression.
SECURITY_HOOKS(FORWARD_HOOK)
#undef FORWARD_HOOK

// The ptrace scope answers first; the active module only narrows further.
int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    // Any nonzero answer of the scope is final and the module is not asked. Zero means no
    // objection, and the module's answer then decides.
    if (int rc = orlet_ptrace_access_check(child, mode))
        return rc;
    return security_ops->ptrace_access_check(child, mode);
}

// Same order as the access check, but here the argument is the parent that would become the
// tracer.
int security_ptrace_traceme(struct task_struct *parent)
{
    if (int rc = orlet_ptrace_traceme(parent))
        return rc;
    return security_ops->ptrace_traceme(parent);
}

// Both sides are told, with no early exit, as each may hold state for the task.
void security_task_free(struct task_struct *task)
{
    orlet_task_free(task);
    security_ops->task_free(task);
}

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5)
{
    // -ENOSYS means "not my option" and is the one answer that passes the call on. Any other
    // result ends it here, 0 and errors alike: PR_SET_PTRACER with an unknown pid returns -EINVAL
    // without reaching the module. Option 1000, which the default table does not know either,
    // comes back as -ENOSYS.
    int rc = orlet_task_prctl(option, arg2, arg3, arg4, arg5);
    if (rc != -ENOSYS)
        return rc;
    return security_ops->task_prctl(option, arg2, arg3, arg4, arg5);
}

// This and the noaudit variant share one slot and differ only in the last argument, which tells
// the module whether the check is to be audited.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return security_ops->capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return security_ops->capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

// The forwarding macro uses one name for both wrapper and slot. Here they differ
// (vm_enough_memory_mm against vm_enough_memory), so the wrapper is written out; the same holds
// for bprm_check, sb_alloc and the other alloc and free pairs below.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
    return security_ops->vm_enough_memory(mm, pages);
}

int security_bprm_check(struct tovra_binprm *bprm)
{
    return security_ops->bprm_check_security(bprm);
}

int security_sb_alloc(struct super_block *sb)
{
    return security_ops->sb_alloc_security(sb);
}

void security_sb_free(struct super_block *sb)
{
    security_ops->sb_free_security(sb);
}

// The path hooks that add or remove an entry judge privacy by the parent directory, not by the
// entry itself.
int security_path_unlink(struct path *dir, struct dentry *dentry)
{
    if (unlikely(path_is_private(dir)))
        return 0;
    return security_ops->path_unlink(dir, dentry);
}

// The entry to be made normally has no inode yet, so testing the dentry would always say "not
// private"; the parent is what can be tested.
int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(path_is_private(dir)))
        return 0;
    return security_ops->path_mkdir(dir, dentry, mode);
}

int security_path_rmdir(struct path *dir, struct dentry *dentry)
{
    if (unlikely(path_is_private(dir)))
        return 0;
    return security_ops->path_rmdir(dir, dentry);
}

int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
    if (unlikely(path_is_private(dir)))
        return 0;
    return security_ops->path_mknod(dir, dentry, mode, dev);
}

// Here the path names the object itself, so its own inode is the one tested, as for chmod and
// chown below.
int security_path_truncate(struct path *path)
{
    if (unlikely(path_is_private(path)))
        return 0;
    return security_ops->path_truncate(path);
}

int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
    if (unlikely(path_is_private(dir)))
        return 0;
    return security_ops->path_symlink(dir, dentry, old_name);
}

// The existing file decides: a new link to a private inode skips the module, and the target
// directory's own mark is not looked at.
int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    if (unlikely(dentry_is_private(old_dentry)))
        return 0;
    return security_ops->path_link(old_dentry, new_dir, new_dentry);
}

int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                         struct dentry *new_dentry)
{
    // One private side is enough to skip the module. When the new name does not exist yet,
    // new_dentry has no inode and only the old entry counts.
    if (unlikely(dentry_is_private(old_dentry) ||
                 (dentry_inode(new_dentry) && dentry_is_private(new_dentry))))
        return 0;
    return security_ops->path_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_path_chmod(struct path *path, umode_t mode)
{
    if (unlikely(path_is_private(path)))
        return 0;
    return security_ops->path_chmod(path, mode);
}

int security_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
    if (unlikely(path_is_private(path)))
        return 0;
    return security_ops->path_chown(path, uid, gid);
}

int security_inode_alloc(struct inode *inode)
{
    // Cleared before the module is asked, so the field holds null, not leftover memory, when the
    // slot does nothing or fails before setting it.
    inode->i_security = nullptr;
    return security_ops->inode_alloc_security(inode);
}

void security_inode_free(struct inode *inode)
{
    security_ops->inode_free_security(inode);
}

// Gets the new inode's attribute from the module and hands it to the callback for storing. Returns
// 0 for a private inode or when the module has no attribute, otherwise the first error of module
// or callback.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 initxattrs initxattrs, void *fs_data)
{
    if (unlikely(inode_is_private(inode)))
        return 0;
    // With no callback there is nobody to store an attribute, so the module gets null output
    // pointers and must cope with them. Its result is returned unchanged, -EOPNOTSUPP included.
    if (!initxattrs)
        return security_ops->inode_init_security(inode, dir, qstr, nullptr, nullptr, nullptr);

    // The module fills the first entry; the zeroed rest ends the array.
    struct xattr new_xattrs[3] = {};
    // Points at entry 0, so the three output pointers below write straight into the array that the
    // callback receives.
    struct xattr *module_xattr = new_xattrs;
    // On success the value must be memory from the kernel allocator, as it is released with kfree
    // below.
    int ret = security_ops->inode_init_security(inode, dir, qstr, &module_xattr->name,
                                                &module_xattr->value, &module_xattr->value_len);
    if (!ret)
        ret = initxattrs(inode, new_xattrs, fs_data);
    // Names are the module's constant strings: only the values are freed.
    for (struct xattr *xattr = new_xattrs; xattr->value; xattr++)
        kfree(xattr->value);
    // Reached after the values are freed, whether or not the callback succeeded, so a callback
    // must copy what it wants to keep. If the slot gives 0 and the callback -EIO, the result is
    // -EIO; if the slot gives -EOPNOTSUPP, the callback is skipped and the result is 0.
    return ret == -EOPNOTSUPP ? 0 : ret;
}

// Hands the attribute to the caller through the three pointers and frees nothing. A private inode
// gives -EOPNOTSUPP instead of 0, since 0 would claim that the outputs were filled.
int security_old_inode_init_security(struct inode *inode, struct inode *dir,
                                     const struct qstr *qstr, const char **name, void **value,
                                     size_t *len)
{
    if (unlikely(inode_is_private(inode)))
        return -EOPNOTSUPP;
    return security_ops->inode_init_security(inode, dir, qstr, name, value, len);
}

// As with the path hooks, creation is judged by the parent directory, because the new dentry has
// no inode to ask about.
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(inode_is_private(dir)))
        return 0;
    return security_ops->inode_create(dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
    if (unlikely(dentry_is_private(old_dentry)))
        return 0;
    return security_ops->inode_link(old_dentry, dir, new_dentry);
}

// Removal looks at the victim's own inode, unlike security_path_unlink, which looks at the
// directory. inode_rmdir follows the same rule.
int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_unlink(dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
    if (unlikely(inode_is_private(dir)))
        return 0;
    return security_ops->inode_symlink(dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(inode_is_private(dir)))
        return 0;
    return security_ops->inode_mkdir(dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_rmdir(dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, u32 dev)
{
    if (unlikely(inode_is_private(dir)))
        return 0;
    return security_ops->inode_mknod(dir, dentry, mode, dev);
}

// Privacy is judged exactly as in security_path_rename: by the old entry, and by the new one if it
// exists. The directories' own marks are not tested.
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry,
                          struct inode *new_dir, struct dentry *new_dentry)
{
    if (unlikely(dentry_is_private(old_dentry) ||
                 (dentry_inode(new_dentry) && dentry_is_private(new_dentry))))
        return 0;
    return security_ops->inode_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_readlink(dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_follow_link(dentry, nd);
}

int security_inode_permission(struct inode *inode, int mask)
{
    if (unlikely(inode_is_private(inode)))
        return 0;
    return security_ops->inode_permission(inode, mask);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_setattr(dentry, attr);
}

int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_getattr(mnt, dentry);
}

int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value,
                            size_t size, int flags)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_setxattr(dentry, name, value, size, flags);
}

// Runs after the attribute was set and returns nothing, so the module can only take note; a
// refusal has to come from inode_setxattr.
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
                                  size_t size, int flags)
{
    if (unlikely(dentry_is_private(dentry)))
        return;
    security_ops->inode_post_setxattr(dentry, name, value, size, flags);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_getxattr(dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_listxattr(dentry);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
    if (unlikely(dentry_is_private(dentry)))
        return 0;
    return security_ops->inode_removexattr(dentry, name);
}

// A private inode answers "not supported" instead of 0, because 0 would look like success while
// *buffer was never set.
int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer,
                               bool alloc)
{
    if (unlikely(inode_is_private(inode)))
        return -EOPNOTSUPP;
    return security_ops->inode_getsecurity(inode, name, buffer, alloc);
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value,
                               size_t size, int flags)
{
    if (unlikely(inode_is_private(inode)))
        return -EOPNOTSUPP;
    return security_ops->inode_setsecurity(inode, name, value, size, flags);
}

// For a private inode the answer is 0 with the buffer untouched: no names to list.
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
    if (unlikely(inode_is_private(inode)))
        return 0;
    return security_ops->inode_listsecurity(inode, buffer, buffer_size);
}

// A successful check raises the permission event (open, or access for
// reads) unless the file is marked not to notify.
int security_file_permission(struct file *file, int mask)
{
    // Every read and write asks: the default answer (allowed) without a
    // call while no module is registered.
    if (security_ops != &default_security_ops) {
        // The module is asked before the event is raised, so a refused access raises none.
        int ret = security_ops->file_permission(file, mask);
        if (ret)
            return ret;
    }
    // This result is returned too, so an access the module allowed can still fail here.
    return fsnotify_perm(file, mask);
}

int security_file_alloc(struct file *file)
{
    return security_ops->file_alloc_security(file);
}

void security_file_free(struct file *file)
{
    security_ops->file_free_security(file);
}

// The module sees both the protection asked for and the one that will apply. With the
// read-implies-exec personality and no file, PROT_READ arrives as PROT_READ and PROT_READ |
// PROT_EXEC.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
    return security_ops->mmap_file(file, prot, mmap_prot(file, prot), flags);
}

int security_file_open(struct file *file, const struct cred *cred)
{
    // Same order as in security_file_permission: a refusal by the module returns before any open
    // event. There is no shortcut for the default table here.
    int ret = security_ops->file_open(file, cred);
    if (ret)
        return ret;
    return fsnotify_perm(file, MAY_OPEN);
}

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    return security_ops->cred_prepare(new_cred, old, gfp);
}

void security_transfer_creds(struct cred *new_cred, const struct cred *old)
{
    security_ops->cred_transfer(new_cred, old);
}

int security_msg_msg_alloc(struct msg_msg *msg)
{
    return security_ops->msg_msg_alloc_security(msg);
}

void security_msg_msg_free(struct msg_msg *msg)
{
    security_ops->msg_msg_free_security(msg);
}

int security_msg_queue_alloc(struct msg_queue *msq)
{
    return security_ops->msg_queue_alloc_security(msq);
}

void security_msg_queue_free(struct msg_queue *msq)
{
    security_ops->msg_queue_free_security(msq);
}

int security_shm_alloc(struct shmid_kernel *shp)
{
    return security_ops->shm_alloc_security(shp);
}

void security_shm_free(struct shmid_kernel *shp)
{
    security_ops->shm_free_security(shp);
}

int security_sem_alloc(struct sem_array *sma)
{
    return security_ops->sem_alloc_security(sma);
}

void security_sem_free(struct sem_array *sma)
{
    security_ops->sem_free_security(sma);
}

void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
    // A null inode is passed on, as the dentry is then negative; only an existing private inode is
    // kept from the module.
    if (unlikely(inode && inode_is_private(inode)))
        return;
    security_ops->d_instantiate(dentry, inode);
}

int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    return security_ops->socket_sock_rcv_skb(sk, skb);
}

int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
    return security_ops->sk_alloc_security(sk, family, priority);
}

void security_sk_free(struct sock *sk)
{
    security_ops->sk_free_security(sk);
}

void security_sk_clone(const struct sock *sk, struct sock *newsk)
{
    security_ops->sk_clone_security(sk, newsk);
}

// Has the module write the socket's security id straight into the flow; the slot returns nothing,
// so this cannot fail.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl)
{
    security_ops->sk_getsecid(sk, &fl->flowi_secid);
}

// Without the check flag the module cannot refuse.
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl)
{
    int rc = security_ops->xfrm_decode_session(skb, &fl->flowi_secid, 0);
    // The caller gets no result, so a nonzero answer has no way out and stops the kernel. A module
    // must return 0 whenever the last argument is 0.
    BUG_ON(rc);
}

int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
    // With the check flag set the module may refuse, and its answer goes back to the caller.
    return security_ops->xfrm_decode_session(skb, secid, 1);
}

int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx,
                               gfp_t gfp)
{
    return security_ops->xfrm_policy_alloc_security(ctxp, sec_ctx, gfp);
}

int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
    return security_ops->xfrm_policy_clone_security(old_ctx, new_ctxp);
}

void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx)
{
    security_ops->xfrm_policy_free_security(ctx);
}

// Deletion can be refused, as the result is returned, whereas the matching free returns nothing
// and cannot fail. The state hooks below are split the same way.
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx)
{
    return security_ops->xfrm_policy_delete_security(ctx);
}

void security_xfrm_state_free(struct xfrm_state *x)
{
    security_ops->xfrm_state_free_security(x);
}

int security_xfrm_state_delete(struct xfrm_state *x)
{
    return security_ops->xfrm_state_delete_security(x);
}

} // extern "C"

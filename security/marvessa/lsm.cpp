// Marvessa's hook table, parameters and start-up: "security=marvessa"
// selects it; the table then confines tasks by their credentials' profiles.
#define MODULE_PARAM_PREFIX "marvessa."
#include <tovra/moduleparam.h>
#include "cxt.h"
#include <tovra/security.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/audit.h>
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/mount.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mman.h>
#include <tovra/mm.h>

extern "C" {

bool marvessa_enabled;
bool mz_g_paranoid_load = true;
bool mz_g_lock_policy;
unsigned int mz_g_path_max = 8192;
enum profile_mode mz_g_profile_mode = MARVESSA_ENFORCE;
enum audit_mode mz_g_audit = AUDIT_NORMAL;
bool marvessa_boot_enabled = true;
bool mz_g_debug;
bool mz_g_logsyscall;

const char *const mz_profile_mode_names[] = { "enforce", "complain", "kill", "unconfined" };
const char *const mz_audit_mode_names[] = { "normal", "quiet_denied", "quiet", "noquiet", "all" };

} // extern "C"

namespace mz_detail {
void (*change_hat_root_hook)(void);
} // namespace mz_detail

namespace {

struct mz_task_cxt *alloc_task_cxt(gfp_t gfp)
{
    return static_cast<struct mz_task_cxt *>(kzalloc(sizeof(struct mz_task_cxt), gfp));
}

void dup_task_cxt(struct mz_task_cxt *to, const struct mz_task_cxt *from)
{
    *to = *from;
    mz_get_profile(to->profile);
    mz_get_profile(to->onexec);
    mz_get_profile(to->previous);
}

void free_task_cxt(struct mz_task_cxt *cxt)
{
    if (!cxt)
        return;
    mz_put_profile(cxt->profile);
    mz_put_profile(cxt->onexec);
    mz_put_profile(cxt->previous);
    memset(cxt, 0, sizeof(*cxt));
    kfree(cxt);
}

int marvessa_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
    struct mz_task_cxt *cxt = alloc_task_cxt(gfp);
    if (!cxt)
        return -ENOMEM;
    cred->security = cxt;
    return 0;
}

void marvessa_cred_free(struct cred *cred)
{
    free_task_cxt(cred_cxt(cred));
    cred->security = nullptr;
}

int marvessa_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    struct mz_task_cxt *cxt = alloc_task_cxt(gfp);
    if (!cxt)
        return -ENOMEM;
    if (cred_cxt(old))
        dup_task_cxt(cxt, cred_cxt(old));
    new_cred->security = cxt;
    return 0;
}

void marvessa_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    struct mz_task_cxt *to = cred_cxt(new_cred);
    if (!to || !cred_cxt(old))
        return;
    struct mz_task_cxt saved = *to;
    dup_task_cxt(to, cred_cxt(old));
    mz_put_profile(saved.profile);
    mz_put_profile(saved.onexec);
    mz_put_profile(saved.previous);
}

bool mediated_fs(const struct dentry *dentry)
{
    return dentry->d_inode && !(dentry->d_inode->i_sb->s_flags & MS_NOUSER);
}

int common_perm(int op, const struct path *path, u32 mask, const struct path_cond *cond)
{
    confined_profile profile;
    if (!profile.get())
        return 0;
    return mz_path_perm(op, profile.get(), path, 0, mask, cond);
}

int common_perm_rm(int op, struct path *dir, struct dentry *dentry, u32 mask)
{
    struct inode *inode = dentry->d_inode;
    if (!inode || !dir->mnt || !mediated_fs(dentry))
        return 0;
    struct path path = { dir->mnt, dentry };
    struct path_cond cond = { inode->i_uid, inode->i_mode };
    return common_perm(op, &path, mask, &cond);
}

int common_perm_create(int op, struct path *dir, struct dentry *dentry, u32 mask, umode_t mode)
{
    if (!dir->mnt || !mediated_fs(dir->dentry))
        return 0;
    struct path path = { dir->mnt, dentry };
    struct path_cond cond = { current_fsuid(), mode };
    return common_perm(op, &path, mask, &cond);
}

int marvessa_path_unlink(struct path *dir, struct dentry *dentry)
{
    return common_perm_rm(OP_UNLINK, dir, dentry, MZ_PERM_DELETE);
}

int marvessa_path_rmdir(struct path *dir, struct dentry *dentry)
{
    return common_perm_rm(OP_RMDIR, dir, dentry, MZ_PERM_DELETE);
}

int marvessa_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    return common_perm_create(OP_MKDIR, dir, dentry, MZ_PERM_CREATE, S_IFDIR);
}

int marvessa_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    confined_profile profile;
    if (!profile.get() || !mediated_fs(old_dentry))
        return 0;
    return mz_path_link(profile.get(), old_dentry, new_dir, new_dentry);
}

int marvessa_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                         struct dentry *new_dentry)
{
    confined_profile guard;
    struct mz_profile *profile = guard.get();
    if (!profile || !mediated_fs(old_dentry))
        return 0;
    struct path old_path = { old_dir->mnt, old_dentry };
    struct path new_path = { new_dir->mnt, new_dentry };
    struct path_cond cond = { old_dentry->d_inode->i_uid, old_dentry->d_inode->i_mode };
    int error = mz_path_perm(OP_RENAME_SRC, profile, &old_path, 0,
                             MZ_MAY_READ | MZ_PERM_META_READ | MZ_MAY_WRITE | MZ_PERM_META_WRITE |
                                 MZ_PERM_DELETE,
                             &cond);
    if (!error)
        error = mz_path_perm(OP_RENAME_DEST, profile, &new_path, 0,
                             MZ_MAY_WRITE | MZ_PERM_META_WRITE | MZ_PERM_CREATE, &cond);
    return error;
}

int marvessa_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
    (void)dev;
    return common_perm_create(OP_MKNOD, dir, dentry, MZ_PERM_CREATE, mode);
}

int marvessa_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
    (void)old_name;
    return common_perm_create(OP_SYMLINK, dir, dentry, MZ_PERM_CREATE, S_IFLNK);
}

// Checks an existing object by its own owner and mode.
int common_perm_path(int op, const struct path *path, u32 mask)
{
    if (!path->mnt || !mediated_fs(path->dentry))
        return 0;
    struct path_cond cond = { path->dentry->d_inode->i_uid, path->dentry->d_inode->i_mode };
    return common_perm(op, path, mask, &cond);
}

int marvessa_path_truncate(struct path *path)
{
    return common_perm_path(OP_TRUNCATE, path, MZ_MAY_WRITE | MZ_PERM_META_WRITE);
}

int marvessa_path_chmod(struct path *path, umode_t mode)
{
    (void)mode;
    return common_perm_path(OP_CHMOD, path, MZ_PERM_CHMOD);
}

int marvessa_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
    (void)uid;
    (void)gid;
    return common_perm_path(OP_CHOWN, path, MZ_PERM_CHOWN);
}

int marvessa_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = { mnt, dentry };
    return common_perm_path(OP_GETATTR, &path, MZ_PERM_META_READ);
}

u32 map_file_to_perms(const struct file *file)
{
    u32 perms = 0;
    if (file->f_mode & FMODE_WRITE)
        perms |= MZ_MAY_WRITE;
    if (file->f_mode & FMODE_READ)
        perms |= MZ_MAY_READ;
    if ((file->f_flags & O_APPEND) && (perms & MZ_MAY_WRITE))
        perms = (perms & ~MZ_MAY_WRITE) | MZ_MAY_APPEND;
    if (file->f_flags & O_TRUNC)
        perms |= MZ_MAY_WRITE;
    if (file->f_flags & O_CREAT)
        perms |= MZ_PERM_CREATE;
    return perms;
}

int marvessa_file_alloc_security(struct file *file)
{
    file->f_security = kzalloc(sizeof(struct mz_file_cxt), GFP_KERNEL);
    return file->f_security ? 0 : -ENOMEM;
}

void marvessa_file_free_security(struct file *file)
{
    kfree(file->f_security);
    file->f_security = nullptr;
}

int marvessa_file_open(struct file *file, const struct cred *cred)
{
    auto *fcxt = static_cast<struct mz_file_cxt *>(file->f_security);
    if (!fcxt || !mediated_fs(file->f_path.dentry))
        return 0;
    // The exec's own open: the exec hook checks the program.
    if (current->in_execve) {
        fcxt->allow = MZ_MAY_EXEC | MZ_MAY_READ | MZ_PERM_EXEC_MMAP;
        return 0;
    }
    confined_profile guard(cred);
    struct mz_profile *profile = guard.get();
    if (!profile)
        return 0;
    struct inode *inode = file->f_path.dentry->d_inode;
    struct path_cond cond = { inode->i_uid, inode->i_mode };
    u32 request = map_file_to_perms(file);
    int error = mz_path_perm(OP_OPEN, profile, &file->f_path, 0, request, &cond);
    fcxt->allow = (u16)request;
    return error;
}

} // namespace

extern "C" {

// An open file is checked again when it is used for more than was granted
// or by another profile than the one that opened it.
static int common_file_perm(int op, struct file *file, u32 request)
{
    auto *fcxt = static_cast<struct mz_file_cxt *>(file->f_security);
    confined_profile guard;
    struct mz_profile *profile = guard.get();
    if (!profile || !fcxt || !mediated_fs(file->f_path.dentry))
        return 0;
    struct mz_profile *opener = mz_cred_profile(file->f_cred);
    // What an unconfined task opened (a descriptor inherited from it, for
    // one) is not looked at again.
    if (!opener || profile_unconfined(opener))
        return 0;
    if (opener == profile && !(request & ~fcxt->allow))
        return 0;
    return mz_file_perm(op, profile, file, request);
}

} // extern "C"

namespace {

int marvessa_file_permission(struct file *file, int mask)
{
    return common_file_perm(OP_FILE_PERM, file,
                            (u32)mask & (MZ_MAY_EXEC | MZ_MAY_WRITE | MZ_MAY_READ | MZ_MAY_APPEND));
}

int marvessa_file_lock(struct file *file, unsigned int cmd)
{
    u32 mask = MZ_PERM_LOCK;
    if (cmd == F_WRLCK)
        mask |= MZ_MAY_WRITE;
    return common_file_perm(OP_FILE_LOCK, file, mask);
}

int common_mmap(int op, struct file *file, unsigned long prot, unsigned long flags)
{
    if (!file || !file->f_security)
        return 0;
    u32 mask = 0;
    if (prot & PROT_READ)
        mask |= MZ_MAY_READ;
    // A private mapping's writes never reach the file.
    if ((prot & PROT_WRITE) && !(flags & MAP_PRIVATE))
        mask |= MZ_MAY_WRITE;
    if (prot & PROT_EXEC)
        mask |= MZ_PERM_EXEC_MMAP;
    return common_file_perm(op, file, mask);
}

int marvessa_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot,
                       unsigned long flags)
{
    (void)reqprot;
    return common_mmap(OP_FILE_MMAP, file, prot, flags);
}

int marvessa_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
    (void)reqprot;
    return common_mmap(OP_FILE_MPROTECT, vma->vm_file, prot,
                       !(vma->vm_flags & VM_SHARED) ? MAP_PRIVATE : 0);
}

} // namespace

extern "C" {

static int marvessa_getprocattr(struct task_struct *task, char *name, char **value)
{
    rcu_read_lock();
    const struct mz_task_cxt *cxt = cred_cxt(__task_cred(task));
    struct mz_profile *p = nullptr;
    if (!strcmp(name, "current"))
        p = mz_get_newest_profile(mz_cred_profile(__task_cred(task)));
    else if (!strcmp(name, "prev") && cxt && cxt->previous)
        p = mz_get_newest_profile(cxt->previous);
    else if (!strcmp(name, "exec") && cxt && cxt->onexec)
        p = mz_get_newest_profile(cxt->onexec);
    rcu_read_unlock();
    if (!p)
        return -EINVAL;
    int len = mz_getprocattr(p, value);
    mz_put_profile(p);
    return len;
}

} // extern "C"

namespace {

constexpr int MZ_HATS_MAX = 16;

struct hat_cb_data {
    const char *target;
};

void hat_audit_cb(struct audit_buffer *ab, struct mz_audit_data *sa)
{
    auto *d = static_cast<struct hat_cb_data *>(sa->cb_data);
    // A file record's request fields: the profile change is asked of an
    // object root owns.
    audit_log_format(ab, " fsuid=%d ouid=0", __kuid_val(current_fsuid()));
    if (d->target) {
        audit_log_format(ab, " target=");
        audit_log_untrustedstring(ab, d->target);
    }
}

// Enters hat, or moves between hats with the same token.
int mz_set_current_hat(struct mz_profile *hat, u64 token)
{
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    struct mz_task_cxt *cxt = cred_cxt(cred);
    if (cxt->previous) {
        if (cxt->token != token) {
            abort_creds(cred);
            return -EACCES;
        }
        mz_put_profile(cxt->profile);
    } else {
        cxt->previous = cxt->profile;
        cxt->token = token;
    }
    cxt->profile = mz_get_newest_profile(hat);
    mz_put_profile(cxt->onexec);
    cxt->onexec = nullptr;
    commit_creds(cred);
    return 0;
}

int mz_restore_previous_profile(u64 token)
{
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    struct mz_task_cxt *cxt = cred_cxt(cred);
    if (cxt->token != token) {
        abort_creds(cred);
        return -EACCES;
    }
    if (!cxt->previous) {
        abort_creds(cred);
        return 0;
    }
    mz_put_profile(cxt->profile);
    cxt->profile = mz_get_newest_profile(cxt->previous);
    mz_put_profile(cxt->previous);
    mz_put_profile(cxt->onexec);
    cxt->previous = cxt->onexec = nullptr;
    cxt->token = 0;
    commit_creds(cred);
    return 0;
}

// The profile whose hats change_hat searches, counted: a hat's parent.
// A replacement of the parent re-parents the hat and drops the parent it
// had, so the pointer is only followed to a count that is not zero (one
// found at zero has been replaced: the hat points to the new one already).
struct mz_profile *hat_root(struct mz_profile *profile)
{
    if (!(profile->flags & PFLAG_HAT))
        return mz_get_profile(profile);
    struct mz_profile *parent;
    rcu_read_lock();
    do {
        parent = rcu_dereference(profile->parent);
    } while (parent && !kref_get_unless_zero(&parent->count));
    rcu_read_unlock();
    return parent;
}

int mz_change_hat(const char *hats[], int count, u64 token, bool permtest)
{
    if (current->no_new_privs)
        return -EPERM;
    confined_profile guard;
    struct mz_profile *profile = guard.get();
    struct file_perms perms = {};
    struct hat_cb_data d = { nullptr };
    struct mz_audit_data sa = {};
    sa.op = OP_CHANGE_HAT;
    sa.cb_data = &d;
    char target[256];
    int error = 0;
    if (!profile) {
        sa.info = "unconfined";
        sa.error = -EPERM;
        return mz_audit(AUDIT_MZ_AUTO, mz_current_profile(), GFP_KERNEL, &sa, hat_audit_cb);
    }
    if (count > 0) {
        struct mz_profile *root = hat_root(profile);
        if (!root)
            return -ENOENT;
        if (auto hook = READ_ONCE(mz_detail::change_hat_root_hook))
            hook();
        struct mz_profile *hat = nullptr;
        for (int i = 0; i < count && !hat; i++)
            hat = mz_find_child(root, hats[i]);
        bool learning = false;
        if (!hat) {
            if (permtest || !mz_complain_mode(root)) {
                error = list_empty(&root->base.profiles) ? -ECHILD : -ENOENT;
                mz_put_profile(root);
                return error;
            }
            // Complain mode learns the hat: a null one stands in for it.
            snprintf(target, sizeof(target), "%s//%s", root->base.hname, hats[0]);
            mz_put_profile(root);
            d.target = target;
            hat = mz_new_null_profile(profile, 1);
            if (!hat) {
                sa.info = "failed null profile create";
                sa.error = -ENOMEM;
                return mz_audit(AUDIT_MZ_AUTO, profile, GFP_KERNEL, &sa, hat_audit_cb);
            }
            learning = true;
        }
        if (!learning) {
            mz_put_profile(root);
            snprintf(target, sizeof(target), "%s", hat->base.hname);
            d.target = target;
        }
        if (!(hat->flags & PFLAG_HAT)) {
            sa.info = "target not hat";
            error = -EPERM;
        } else if (may_change_ptraced_domain(hat)) {
            sa.info = "ptraced";
            error = -EPERM;
        } else if (!permtest) {
            error = mz_set_current_hat(hat, token);
            // The change happened, but the hat asked for does not exist.
            if (!error && learning)
                error = -ENOENT;
        }
        mz_put_profile(hat);
    } else {
        struct mz_task_cxt *cxt = cred_cxt(current_cred());
        if (!cxt->previous)
            return 0;
        if (!permtest)
            error = mz_restore_previous_profile(token);
    }
    if (permtest)
        return error;
    // A wrong token is an attack on the hat: the task is killed.
    if (error == -EACCES)
        perms.kill = MZ_PERM_CHANGE_PROFILE;
    sa.error = error;
    if (!error)
        return 0;
    return mz_audit(perms.kill ? AUDIT_MZ_KILL : AUDIT_MZ_AUTO, profile, GFP_KERNEL, &sa, hat_audit_cb);
}

} // namespace

extern "C" {

static int mz_setprocattr_changehat(char *args, size_t size, bool test)
{
    char *end;
    u64 token = simple_strtoull(args, &end, 16);
    if (end == args || *end != '^') {
        MZ_ERROR("%s: Invalid input '%s'", "change_hat", args);
        return -EINVAL;
    }
    const char *hats[MZ_HATS_MAX];
    int count = 0;
    char *hat = end + 1;
    char *limit = args + size;
    while (hat < limit && *hat && count < MZ_HATS_MAX) {
        hats[count++] = hat;
        hat += strnlen(hat, limit - hat) + 1;
    }
    if (!token && !count) {
        MZ_ERROR("change_hat: Invalid input, NULL hat and NULL magic");
        return -EINVAL;
    }
    return mz_change_hat(hats, count, token, test);
}

static int mz_change_profile(const char *ns_name, const char *hname, bool onexec, bool permtest)
{
    if (!ns_name && !hname)
        return -EINVAL;
    struct mz_profile *profile = mz_get_newest_profile(mz_current_profile());
    struct mz_namespace *ns = profile->ns;
    struct mz_profile *target = nullptr;
    struct hat_cb_data d = { hname };
    struct mz_audit_data sa = {};
    sa.op = onexec ? OP_CHANGE_ONEXEC : OP_CHANGE_PROFILE;
    u32 request = onexec ? MZ_PERM_ONEXEC : MZ_PERM_CHANGE_PROFILE;
    sa.cb_data = &d;
    bool ns_ref = false;
    int error = 0;
    if (current->no_new_privs && !profile_unconfined(profile)) {
        mz_put_profile(profile);
        return -EPERM;
    }
    if (ns_name) {
        ns = mz_find_namespace(profile->ns, ns_name);
        if (!ns) {
            ns = profile->ns;
            sa.info = "namespace not found";
            error = -ENOENT;
            goto audit;
        }
        ns_ref = true;
    }
    if (!hname)
        hname = profile_unconfined(profile) ? "unconfined" : profile->base.hname;
    if (!(change_profile_perms(profile, ns, hname, request, profile->file.start).allow & request)) {
        error = -EACCES;
        goto audit;
    }
    target = mz_lookup_profile(ns, hname);
    if (!target) {
        sa.info = "profile not found";
        error = -ENOENT;
        if (permtest || !mz_complain_mode(profile))
            goto audit;
        // Complain mode learns the target: a null profile stands in for it.
        target = mz_new_null_profile(profile, 0);
        if (!target) {
            sa.info = "failed null profile create";
            error = -ENOMEM;
            goto audit;
        }
    }
    if (may_change_ptraced_domain(target)) {
        sa.info = "ptrace prevents transition";
        error = -EPERM;
        goto audit;
    }
    if (permtest)
        goto out;
    error = onexec ? mz_set_current_onexec(target) : mz_replace_current_profile(target);
audit:
    if (!permtest) {
        sa.error = error;
        error = mz_audit(AUDIT_MZ_AUTO, profile, GFP_KERNEL, &sa, hat_audit_cb);
    }
out:
    mz_put_profile(target);
    if (ns_ref)
        mz_put_profile(ns->unconfined);
    mz_put_profile(profile);
    return error;
}

} // extern "C"

namespace {

int mz_setprocattr_changeprofile(char *fqname, bool onexec, bool test)
{
    char *ns_name;
    char *name = mz_split_fqname(fqname, &ns_name);
    return mz_change_profile(ns_name, name, onexec, test);
}

void audit_bad_setprocattr(const char *name)
{
    struct mz_audit_data sa = {};
    sa.op = OP_SETPROCATTR;
    sa.info = name;
    sa.error = -EINVAL;
    mz_audit(AUDIT_MZ_DENIED, mz_current_profile(), GFP_KERNEL, &sa, nullptr);
}

} // namespace

extern "C" {

static int marvessa_setprocattr(struct task_struct *task, char *name, void *value, size_t size)
{
    if (size == 0 || size > PAGE_SIZE)
        return -EINVAL;
    if (size == PAGE_SIZE && !memchr(value, 0, size))
        return -EINVAL;
    if (task != current)
        return -EACCES;
    // A private copy with its NUL: hat names are NUL-separated in it.
    char *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    memcpy(buf, value, size);
    buf[size] = '\0';
    char *limit = buf + size;
    char *cmd = skip_spaces(buf);
    while (limit > cmd && (limit[-1] == '\n' || limit[-1] == ' ' || limit[-1] == '\0'))
        *--limit = '\0';
    char *args = strpbrk(cmd, " \t");
    int error = -EINVAL;
    if (args) {
        *args++ = '\0';
        args = skip_spaces(args);
    }
    if (!args || !*args || args >= limit) {
        kfree(buf);
        return -EINVAL;
    }
    size_t arg_size = limit - args;
    if (!strcmp(name, "current")) {
        if (!strcmp(cmd, "changehat"))
            error = mz_setprocattr_changehat(args, arg_size, false);
        else if (!strcmp(cmd, "permhat"))
            error = mz_setprocattr_changehat(args, arg_size, true);
        else if (!strcmp(cmd, "changeprofile"))
            error = mz_setprocattr_changeprofile(args, false, false);
        else if (!strcmp(cmd, "permprofile"))
            error = mz_setprocattr_changeprofile(args, false, true);
        else
            audit_bad_setprocattr(name);
    } else if (!strcmp(name, "exec")) {
        if (!strcmp(cmd, "exec"))
            error = mz_setprocattr_changeprofile(args, true, false);
        else
            audit_bad_setprocattr(name);
    }
    kfree(buf);
    return error ? error : (int)size;
}

} // extern "C"

namespace {

// Every parameter but "enabled" is policy administration.
bool param_admin(void)
{
    return capable(CAP_MAC_ADMIN);
}

int param_set_mzbool(const char *val, const struct kernel_param *kp)
{
    return param_admin() ? param_set_bool(val, kp) : -EPERM;
}

int param_get_mzbool(char *buffer, const struct kernel_param *kp)
{
    return param_admin() ? param_get_bool(buffer, kp) : -EPERM;
}

int param_set_mzuint(const char *val, const struct kernel_param *kp)
{
    return param_admin() ? param_set_uint(val, kp) : -EPERM;
}

int param_get_mzuint(char *buffer, const struct kernel_param *kp)
{
    return param_admin() ? param_get_uint(buffer, kp) : -EPERM;
}

// Once set, the policy stays locked until the next boot. The value is
// parsed aside and the flag only ever set: a refused clear stored first and
// restored after would open the lock to a load on another CPU meanwhile.
int param_set_mzlockpolicy(const char *val, const struct kernel_param *kp)
{
    if (!param_admin())
        return -EPERM;
    bool want;
    struct kernel_param aside = *kp;
    aside.arg = &want;
    if (int error = param_set_bool(val, &aside); error)
        return error;
    bool *locked = static_cast<bool *>(kp->arg);
    if (want)
        WRITE_ONCE(*locked, true);
    else if (READ_ONCE(*locked))
        return -EACCES;
    return 0;
}

// The index of val among names (a trailing newline ignored), or -1.
int name_index(const char *val, const char *const names[], int count)
{
    size_t len = strlen(val);
    if (len && val[len - 1] == '\n')
        len--;
    for (int i = 0; i < count; i++)
        if (strlen(names[i]) == len && !strncmp(val, names[i], len))
            return i;
    return -1;
}

int param_set_mode(const char *val, const struct kernel_param *)
{
    if (!param_admin())
        return -EPERM;
    if (!marvessa_enabled)
        return -EINVAL;
    int i = name_index(val, mz_profile_mode_names, MARVESSA_UNCONFINED + 1);
    if (i < 0)
        return -EINVAL;
    mz_g_profile_mode = static_cast<enum profile_mode>(i);
    return 0;
}

int param_get_mode(char *buffer, const struct kernel_param *)
{
    if (!param_admin())
        return -EPERM;
    if (!marvessa_enabled)
        return -EINVAL;
    return sprintf(buffer, "%s", mz_profile_mode_names[mz_g_profile_mode]);
}

int param_set_audit(const char *val, const struct kernel_param *)
{
    if (!param_admin())
        return -EPERM;
    if (!marvessa_enabled)
        return -EINVAL;
    int i = name_index(val, mz_audit_mode_names, AUDIT_ALL + 1);
    if (i < 0)
        return -EINVAL;
    mz_g_audit = static_cast<enum audit_mode>(i);
    return 0;
}

int param_get_audit(char *buffer, const struct kernel_param *)
{
    if (!param_admin())
        return -EPERM;
    if (!marvessa_enabled)
        return -EINVAL;
    return sprintf(buffer, "%s", mz_audit_mode_names[mz_g_audit]);
}

int param_get_enabled(char *buffer, const struct kernel_param *)
{
    return sprintf(buffer, "%c", marvessa_enabled ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_mzbool = { 0, param_set_mzbool, param_get_mzbool, nullptr };
const struct kernel_param_ops param_ops_mzuint = { 0, param_set_mzuint, param_get_mzuint, nullptr };
const struct kernel_param_ops param_ops_mzlockpolicy = { 0, param_set_mzlockpolicy, param_get_mzbool,
                                                         nullptr };
const struct kernel_param_ops param_ops_mode = { 0, param_set_mode, param_get_mode, nullptr };
const struct kernel_param_ops param_ops_audit = { 0, param_set_audit, param_get_audit, nullptr };
const struct kernel_param_ops param_ops_enabled = { 0, param_set_bool, param_get_enabled, nullptr };

} // namespace

extern "C" {

struct security_operations marvessa_ops = {
    .name = "marvessa",
};

} // extern "C"

namespace {

int __init marvessa_boot_option(char *str)
{
    mz_parse_boot_switch(str, &marvessa_boot_enabled);
    return 1;
}

} // namespace

// Decimal: "010" is ten, and "0x0" no number at all.
void mz_parse_boot_switch(const char *str, bool *enabled)
{
    unsigned int v;
    if (!kstrtouint(str, 10, &v))
        *enabled = v != 0;
}

extern "C" {

struct mz_profile *mz_cred_profile(const struct cred *cred)
{
    struct mz_task_cxt *cxt = cred ? cred_cxt(cred) : nullptr;
    if (cxt && cxt->profile)
        return cxt->profile;
    return root_ns ? root_ns->unconfined : nullptr;
}

int mz_getprocattr(struct mz_profile *profile, char **string)
{
    struct mz_namespace *view = mz_current_profile()->ns;
    if (!mz_ns_visible(view, profile->ns))
        return -EACCES;
    const char *ns = mz_ns_name(view, profile->ns);
    size_t size = strlen(ns) + strlen(profile->base.hname) + 32;
    char *s = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    int n = 0;
    if (*ns)
        n = snprintf(s, size, ":%s://", ns);
    if (profile_unconfined(profile))
        n += snprintf(s + n, size - n, "%s\n", profile->base.hname);
    else
        n += snprintf(s + n, size - n, "%s (%s)\n", profile->base.hname,
                      mz_profile_mode_names[profile->mode]);
    *string = s;
    return n;
}

int mz_replace_current_profile(struct mz_profile *profile)
{
    struct mz_task_cxt *cxt = cred_cxt(current_cred());
    if (cxt && cxt->profile == profile)
        return 0;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    cxt = cred_cxt(cred);
    struct mz_profile *old = cxt->profile;
    cxt->profile = mz_get_profile(profile);
    if (profile_unconfined(profile) || (old && old->ns != profile->ns)) {
        mz_put_profile(cxt->previous);
        mz_put_profile(cxt->onexec);
        cxt->previous = cxt->onexec = nullptr;
        cxt->token = 0;
    }
    mz_put_profile(old);
    commit_creds(cred);
    return 0;
}

struct mz_profile *mz_current_profile(void)
{
    if (!marvessa_enabled)
        return root_ns ? root_ns->unconfined : nullptr;
    // Checks take the newest version of a replaced profile themselves.
    return mz_cred_profile(current_cred());
}

// Information messages go to the audit log as status records too.
void mz_info_message(const char *str)
{
    if (audit_enabled) {
        struct mz_audit_data sa = {};
        sa.info = str;
        mz_audit_msg(AUDIT_MZ_STATUS, &sa, nullptr);
    }
    pr_info("Marvessa: %s\n", str);
}

int __init marvessa_init(void)
{
    if (!security_module_enable(&marvessa_ops) || !marvessa_boot_enabled) {
        mz_info_message("Marvessa disabled by boot time parameter");
        marvessa_boot_enabled = false;
        return 0;
    }
    int error = mz_alloc_root_ns();
    if (error) {
        pr_err("Marvessa: Unable to allocate default profile namespace\n");
        return error;
    }
    marvessa_ops.ptrace_access_check = marvessa_ptrace_access_check;
    marvessa_ops.ptrace_traceme = marvessa_ptrace_traceme;
    marvessa_ops.capget = marvessa_capget;
    marvessa_ops.capable = marvessa_capable;
    marvessa_ops.bprm_set_creds = marvessa_bprm_set_creds;
    marvessa_ops.bprm_secureexec = marvessa_bprm_secureexec;
    marvessa_ops.bprm_committing_creds = marvessa_bprm_committing_creds;
    marvessa_ops.bprm_committed_creds = marvessa_bprm_committed_creds;
    marvessa_ops.path_unlink = marvessa_path_unlink;
    marvessa_ops.path_mkdir = marvessa_path_mkdir;
    marvessa_ops.path_rmdir = marvessa_path_rmdir;
    marvessa_ops.path_mknod = marvessa_path_mknod;
    marvessa_ops.path_truncate = marvessa_path_truncate;
    marvessa_ops.path_symlink = marvessa_path_symlink;
    marvessa_ops.path_link = marvessa_path_link;
    marvessa_ops.path_rename = marvessa_path_rename;
    marvessa_ops.path_chmod = marvessa_path_chmod;
    marvessa_ops.path_chown = marvessa_path_chown;
    marvessa_ops.inode_getattr = marvessa_inode_getattr;
    marvessa_ops.file_permission = marvessa_file_permission;
    marvessa_ops.file_alloc_security = marvessa_file_alloc_security;
    marvessa_ops.file_free_security = marvessa_file_free_security;
    marvessa_ops.mmap_addr = cap_mmap_addr;
    marvessa_ops.mmap_file = marvessa_mmap_file;
    marvessa_ops.file_mprotect = marvessa_file_mprotect;
    marvessa_ops.file_lock = marvessa_file_lock;
    marvessa_ops.file_open = marvessa_file_open;
    marvessa_ops.cred_alloc_blank = marvessa_cred_alloc_blank;
    marvessa_ops.cred_free = marvessa_cred_free;
    marvessa_ops.cred_prepare = marvessa_cred_prepare;
    marvessa_ops.cred_transfer = marvessa_cred_transfer;
    marvessa_ops.task_setrlimit = marvessa_task_setrlimit;
    marvessa_ops.getprocattr = marvessa_getprocattr;
    marvessa_ops.setprocattr = marvessa_setprocattr;
    // The initial task runs unconfined.
    struct cred *cred = const_cast<struct cred *>(current->cred);
    struct mz_task_cxt *cxt = alloc_task_cxt(GFP_KERNEL);
    if (!cxt) {
        pr_err("Marvessa: Failed to set context on init task\n");
        mz_free_root_ns();
        marvessa_boot_enabled = false;
        return -ENOMEM;
    }
    cxt->profile = mz_get_profile(root_ns->unconfined);
    cred->security = cxt;
    error = register_security(&marvessa_ops);
    if (error) {
        cred->security = nullptr;
        free_task_cxt(cxt);
        mz_free_root_ns();
        marvessa_boot_enabled = false;
        pr_err("Marvessa: Unable to register Marvessa\n");
        return error;
    }
    marvessa_enabled = true;
    if (mz_g_profile_mode == MARVESSA_COMPLAIN)
        mz_info_message("Marvessa initialized: complain mode enabled");
    else if (mz_g_profile_mode == MARVESSA_KILL)
        mz_info_message("Marvessa initialized: kill mode enabled");
    else
        mz_info_message("Marvessa initialized");
    return 0;
}

} // extern "C"

__setup("marvessa=", marvessa_boot_option);

__module_param_call(MODULE_PARAM_PREFIX, mode, &param_ops_mode, nullptr, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, audit, &param_ops_audit, nullptr, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, audit_header, &param_ops_mzbool, &mz_g_audit_header, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, debug, &param_ops_mzbool, &mz_g_debug, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, lock_policy, &param_ops_mzlockpolicy, &mz_g_lock_policy, 0600,
                    -1);
__module_param_call(MODULE_PARAM_PREFIX, logsyscall, &param_ops_mzbool, &mz_g_logsyscall, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, path_max, &param_ops_mzuint, &mz_g_path_max, 0600, -1);
__module_param_call(MODULE_PARAM_PREFIX, paranoid_load, &param_ops_mzbool, &mz_g_paranoid_load, 0600,
                    -1);
__module_param_call(MODULE_PARAM_PREFIX, enabled, &param_ops_enabled, &marvessa_boot_enabled, 0444, -1);

// Marvessa's hook table, parameters and start-up: "security=marvessa"
// selects it; the table then confines tasks by their credentials' profiles.
#include <tovra/marvessa.h>
#include <tovra/security.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/mount.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

bool marvessa_enabled;
bool mz_g_paranoid_load = true;
bool mz_g_lock_policy;
unsigned int mz_g_path_max = 8192;
enum profile_mode mz_g_profile_mode = MARVESSA_ENFORCE;
enum audit_mode mz_g_audit = AUDIT_NORMAL;
bool marvessa_boot_enabled = true;

const char *const mz_profile_mode_names[] = { "enforce", "complain", "kill", "unconfined" };
const char *const mz_audit_mode_names[] = { "normal", "quiet_denied", "quiet", "noquiet", "all" };

} // extern "C"

namespace {

struct mz_task_cxt *cred_cxt(const struct cred *cred)
{
    return static_cast<struct mz_task_cxt *>(cred->security);
}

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


// The newest version of the task's profile for one check; none when the
// task runs unconfined.
class confined_profile {
public:
    explicit confined_profile(const struct cred *cred)
    {
        struct mz_profile *p = mz_get_newest_profile(mz_cred_profile(cred));
        if (p && profile_unconfined(p)) {
            mz_put_profile(p);
            p = nullptr;
        }
        p_ = p;
    }
    confined_profile() : confined_profile(current_cred()) {}
    ~confined_profile() { mz_put_profile(p_); }
    confined_profile(const confined_profile &) = delete;
    confined_profile &operator=(const confined_profile &) = delete;
    struct mz_profile *get() const { return p_; }

private:
    struct mz_profile *p_;
};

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
    if (file->f_mode & FMODE_EXEC) {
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

// An open file is checked again when it is used for more than was granted.
int marvessa_file_permission(struct file *file, int mask)
{
    auto *fcxt = static_cast<struct mz_file_cxt *>(file->f_security);
    confined_profile guard;
    struct mz_profile *profile = guard.get();
    if (!profile || !fcxt || !mediated_fs(file->f_path.dentry))
        return 0;
    struct mz_profile *opener = mz_cred_profile(file->f_cred);
    u32 request = (u32)mask & (MZ_MAY_EXEC | MZ_MAY_WRITE | MZ_MAY_READ | MZ_MAY_APPEND);
    // A replaced or different profile checks the file again.
    if (opener == profile && !(request & ~fcxt->allow))
        return 0;
    struct inode *inode = file->f_path.dentry->d_inode;
    struct path_cond cond = { inode->i_uid, inode->i_mode };
    return mz_path_perm(OP_FILE_PERM, profile, &file->f_path, PATH_DELEGATE_DELETED, request, &cond);
}

int marvessa_getprocattr(struct task_struct *task, char *name, char **value)
{
    if (strcmp(name, "current"))
        return -EINVAL;
    rcu_read_lock();
    struct mz_profile *p = mz_get_newest_profile(mz_cred_profile(__task_cred(task)));
    rcu_read_unlock();
    if (!p)
        return -EINVAL;
    struct mz_namespace *view = mz_current_profile()->ns;
    int len = -EACCES;
    if (mz_ns_visible(view, p->ns)) {
        const char *ns = mz_ns_name(view, p->ns);
        size_t size = strlen(ns) + strlen(p->base.hname) + 32;
        char *s = static_cast<char *>(kmalloc(size, GFP_KERNEL));
        len = -ENOMEM;
        if (s) {
            int n = 0;
            if (*ns)
                n = snprintf(s, size, ":%s://", ns);
            if (profile_unconfined(p))
                n += snprintf(s + n, size - n, "%s\n", p->base.hname);
            else
                n += snprintf(s + n, size - n, "%s (%s)\n", p->base.hname,
                              mz_profile_mode_names[p->mode]);
            *value = s;
            len = n;
        }
    }
    mz_put_profile(p);
    return len;
}

struct security_operations marvessa_ops = {
    .name = "marvessa",
};

int __init marvessa_boot_option(char *str)
{
    unsigned int v;
    if (!kstrtouint(str, 0, &v))
        marvessa_boot_enabled = v != 0;
    return 1;
}

} // namespace

extern "C" {

struct mz_profile *mz_cred_profile(const struct cred *cred)
{
    struct mz_task_cxt *cxt = cred ? cred_cxt(cred) : nullptr;
    if (cxt && cxt->profile)
        return cxt->profile;
    return root_ns ? root_ns->unconfined : nullptr;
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

int __init marvessa_init(void)
{
    if (!security_module_enable(&marvessa_ops) || !marvessa_boot_enabled)
        return 0;
    int error = mz_alloc_root_ns();
    if (error) {
        pr_err("Marvessa: Unable to allocate default profile namespace\n");
        return error;
    }
    marvessa_ops.cred_alloc_blank = marvessa_cred_alloc_blank;
    marvessa_ops.cred_free = marvessa_cred_free;
    marvessa_ops.cred_prepare = marvessa_cred_prepare;
    marvessa_ops.cred_transfer = marvessa_cred_transfer;
    marvessa_ops.path_unlink = marvessa_path_unlink;
    marvessa_ops.path_mkdir = marvessa_path_mkdir;
    marvessa_ops.path_rmdir = marvessa_path_rmdir;
    marvessa_ops.path_link = marvessa_path_link;
    marvessa_ops.path_rename = marvessa_path_rename;
    marvessa_ops.file_permission = marvessa_file_permission;
    marvessa_ops.file_alloc_security = marvessa_file_alloc_security;
    marvessa_ops.file_free_security = marvessa_file_free_security;
    marvessa_ops.file_open = marvessa_file_open;
    marvessa_ops.getprocattr = marvessa_getprocattr;
    // The initial task runs unconfined.
    struct cred *cred = const_cast<struct cred *>(current->cred);
    struct mz_task_cxt *cxt = alloc_task_cxt(GFP_KERNEL);
    if (!cxt) {
        mz_free_root_ns();
        return -ENOMEM;
    }
    cxt->profile = mz_get_profile(root_ns->unconfined);
    cred->security = cxt;
    error = register_security(&marvessa_ops);
    if (error) {
        cred->security = nullptr;
        free_task_cxt(cxt);
        mz_free_root_ns();
        pr_err("Marvessa: Unable to register with the security hooks\n");
        return error;
    }
    marvessa_enabled = true;
    pr_info("Marvessa initialized\n");
    return 0;
}

} // extern "C"

__setup("marvessa=", marvessa_boot_option);

// The descriptor directories fd/ and fdinfo/, and map_files/: links that
// lead to the very open file or mapped file, not to a copy of its name.
#include "internal.h"
#include <tovra/ptrace.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/file.h>
#include <tovra/fdtable.h>
#include <tovra/path.h>
#include <tovra/readdir.h>
#include <tovra/seq_file.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>

extern "C" {

static bool fd_task_dumpable(struct task_struct *task)
{
    int dumpable = 0;
    task_lock(task);
    if (task->mm)
        dumpable = get_dumpable(task->mm);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

static void fd_set_owner(struct inode *inode, struct task_struct *task)
{
    if (fd_task_dumpable(task)) {
        rcu_read_lock();
        const struct cred *cred = __task_cred(task);
        inode->i_uid = cred->euid;
        inode->i_gid = cred->egid;
        rcu_read_unlock();
    } else {
        inode->i_uid = GLOBAL_ROOT_UID;
        inode->i_gid = GLOBAL_ROOT_GID;
    }
}

// ---- fdinfo records -------------------------------------------------------------

static int seq_show(struct seq_file *m, void *v)
{
    (void)v;
    struct inode *inode = (struct inode *)m->private_;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    int fd = PROC_I(inode)->fd;
    unsigned int f_flags = 0;
    struct file *file = nullptr;
    spin_lock(&files->file_lock);
    file = fcheck_files(files, (unsigned int)fd);
    if (file) {
        struct fdtable *fdt = files_fdtable(files);
        f_flags = file->f_flags;
        if (test_bit(fd, fdt->close_on_exec))
            f_flags |= O_CLOEXEC;
        get_file(file);
    }
    spin_unlock(&files->file_lock);
    put_files_struct(files);
    if (!file)
        return -ENOENT;
    int ret = 0;
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\n", (long long)file->f_pos, f_flags);
    if (file->f_op && file->f_op->show_fdinfo)
        ret = file->f_op->show_fdinfo(m, file);
    fput(file);
    return ret;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file)
{
    return single_open(file, seq_show, inode);
}

extern const struct file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

// ---- Entries ------------------------------------------------------------------

static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    int fd = PROC_I(inode)->fd;
    if (task) {
        struct files_struct *files = get_files_struct(task);
        if (files) {
            rcu_read_lock();
            struct file *file = fcheck_files(files, (unsigned int)fd);
            if (file) {
                fmode_t f_mode = file->f_mode;
                rcu_read_unlock();
                put_files_struct(files);
                fd_set_owner(inode, task);
                if (S_ISLNK(inode->i_mode)) {
                    unsigned int i_mode = S_IFLNK;
                    if (f_mode & FMODE_READ)
                        i_mode |= S_IRUSR | S_IXUSR;
                    if (f_mode & FMODE_WRITE)
                        i_mode |= S_IWUSR | S_IXUSR;
                    inode->i_mode = (umode_t)i_mode;
                }
                security_task_to_inode(task, inode);
                put_task_struct(task);
                return 1;
            }
            rcu_read_unlock();
            put_files_struct(files);
        }
        put_task_struct(task);
    }
    d_drop(dentry);
    return 0;
}

extern const struct dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    int ret = -ENOENT;
    int fd = PROC_I(dentry->d_inode)->fd;
    spin_lock(&files->file_lock);
    struct file *fd_file = fcheck_files(files, (unsigned int)fd);
    if (fd_file) {
        *path = fd_file->f_path;
        path_get(&fd_file->f_path);
        ret = 0;
    }
    spin_unlock(&files->file_lock);
    put_files_struct(files);
    return ret;
}

static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry,
                               struct task_struct *task, const void *ptr)
{
    unsigned int fd = (unsigned int)(unsigned long)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->fd = (int)fd;
    inode->i_mode = S_IFLNK;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    d_add(dentry, inode);
    return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry,
                                   struct task_struct *task, const void *ptr)
{
    unsigned int fd = (unsigned int)(unsigned long)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->fd = (int)fd;
    inode->i_mode = S_IFREG | S_IRUSR;
    inode->i_fop = &proc_fdinfo_file_operations;
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    d_add(dentry, inode);
    return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry,
                                           instantiate_t instantiate)
{
    struct task_struct *task = get_proc_task(dir);
    int result = -ENOENT;
    if (!task)
        return (struct dentry *)ERR_PTR(result);
    unsigned int fd = name_to_int(&dentry->d_name);
    if (fd != ~0U)
        result = instantiate(dir, dentry, task, (const void *)(unsigned long)fd);
    put_task_struct(task);
    return (struct dentry *)ERR_PTR(result);
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx,
                              instantiate_t instantiate)
{
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ENOENT;
    struct files_struct *files = nullptr;
    if (!dir_emit_dots(file, ctx))
        goto out;
    files = get_files_struct(p);
    if (!files)
        goto out;
    rcu_read_lock();
    // The position is 64 bits wide: past the table it stays past it, never
    // a descriptor number again once cut to 32 bits.
    for (loff_t pos = ctx->pos - 2; pos < (loff_t)files_fdtable(files)->max_fds;
         pos++, ctx->pos++) {
        unsigned int fd = (unsigned int)pos;
        if (!fcheck_files(files, fd))
            continue;
        rcu_read_unlock();
        char name[12];
        int len = snprintf(name, sizeof(name), "%u", fd);
        if (!proc_fill_cache(file, ctx, name, len, instantiate, p,
                             (const void *)(unsigned long)fd))
            goto out_files;
        rcu_read_lock();
    }
    rcu_read_unlock();
out_files:
    put_files_struct(files);
out:
    put_task_struct(p);
    return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    (void)flags;
    return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// The mode bits, or the directory of the caller's own process.
int proc_fd_permission(struct inode *inode, int mask)
{
    int rv = generic_permission(inode, mask);
    if (rv == 0)
        return 0;
    if (mask & MAY_NOT_BLOCK)
        return rv == -EACCES ? -ECHILD : rv;
    if (task_tgid(current) == proc_pid(inode))
        rv = 0;
    return rv;
}

const struct file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfd,
};

const struct inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry,
                                        unsigned int flags)
{
    (void)flags;
    return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

const struct file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfdinfo,
};

const struct inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

// ---- map_files/ --------------------------------------------------------------------

struct map_files_info {
    fmode_t mode;
    unsigned long len;
    unsigned char name[4 * sizeof(long) + 2];  // two 8-digit addresses, '-', NUL
};

// "%lx-%lx" exactly: two lower-case hexadecimal numbers and a dash.
static int dname_to_vma_addr(struct dentry *dentry, unsigned long *start, unsigned long *end)
{
    const char *s = (const char *)dentry->d_name.name;
    const char *e = s + dentry->d_name.len;
    unsigned long v[2] = {0, 0};
    for (int part = 0; part < 2; part++) {
        const char *begin = s;
        while (s < e && *s != '-') {
            int c = *s;
            unsigned long d;
            if (c >= '0' && c <= '9')
                d = (unsigned long)(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = (unsigned long)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = (unsigned long)(c - 'A' + 10);
            else
                return -EINVAL;
            if (v[part] >> (sizeof(long) * 8 - 4))
                return -EINVAL;
            v[part] = (v[part] << 4) | d;
            s++;
        }
        if (s == begin)
            return -EINVAL;
        if (part == 0) {
            if (s == e)
                return -EINVAL;
            s++;
        }
    }
    if (s != e)
        return -EINVAL;
    *start = v[0];
    *end = v[1];
    return 0;
}

static struct vm_area_struct *exact_file_vma(struct mm_struct *mm, unsigned long start,
                                             unsigned long end)
{
    struct vm_area_struct *vma = find_vma(mm, start);
    if (vma && vma->vm_start == start && vma->vm_end == end && vma->vm_file)
        return vma;
    return nullptr;
}

static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    if (!capable(CAP_SYS_ADMIN)) {
        d_drop(dentry);
        return -EPERM;
    }
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    bool exact = false;
    if (task) {
        struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
        if (!IS_ERR_OR_NULL(mm)) {
            unsigned long start, end;
            if (!dname_to_vma_addr(dentry, &start, &end)) {
                down_read(&mm->mmap_sem);
                exact = exact_file_vma(mm, start, end) != nullptr;
                up_read(&mm->mmap_sem);
            }
            mmput(mm);
        }
        if (exact) {
            fd_set_owner(inode, task);
            security_task_to_inode(task, inode);
        }
        put_task_struct(task);
    }
    if (!exact) {
        d_drop(dentry);
        return 0;
    }
    return 1;
}

extern const struct dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

static int proc_map_files_get_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    unsigned long vm_start, vm_end;
    int rc = dname_to_vma_addr(dentry, &vm_start, &vm_end);
    if (!rc) {
        rc = -ENOENT;
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = exact_file_vma(mm, vm_start, vm_end);
        if (vma) {
            *path = vma->vm_file->f_path;
            path_get(path);
            rc = 0;
        }
        up_read(&mm->mmap_sem);
    }
    mmput(mm);
    return rc;
}

static int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry,
                                      struct task_struct *task, const void *ptr)
{
    fmode_t mode = (fmode_t)(unsigned long)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->op.proc_get_link = proc_map_files_get_link;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    inode->i_mode = S_IFLNK;
    if (mode & FMODE_READ)
        inode->i_mode |= S_IRUSR;
    if (mode & FMODE_WRITE)
        inode->i_mode |= S_IWUSR;
    d_set_d_op(dentry, &tid_map_files_dentry_operations);
    d_add(dentry, inode);
    return 0;
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry,
                                            unsigned int flags)
{
    (void)flags;
    if (!capable(CAP_SYS_ADMIN))
        return (struct dentry *)ERR_PTR(-EPERM);
    struct task_struct *task = get_proc_task(dir);
    int result = -ENOENT;
    if (!task)
        return (struct dentry *)ERR_PTR(result);
    result = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        result = -ENOENT;
        unsigned long vm_start, vm_end;
        struct mm_struct *mm;
        if (!dname_to_vma_addr(dentry, &vm_start, &vm_end) && (mm = get_task_mm(task))) {
            down_read(&mm->mmap_sem);
            struct vm_area_struct *vma = exact_file_vma(mm, vm_start, vm_end);
            fmode_t mode = vma ? vma->vm_file->f_mode : 0;
            up_read(&mm->mmap_sem);
            mmput(mm);
            if (vma)
                result = proc_map_files_instantiate(dir, dentry, task,
                                                    (const void *)(unsigned long)mode);
        }
    }
    put_task_struct(task);
    return (struct dentry *)ERR_PTR(result);
}

static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    int ret = -EACCES;
    struct mm_struct *mm = nullptr;
    if (!ptrace_may_access(task, PTRACE_MODE_READ))
        goto out_put_task;
    ret = 0;
    if (!dir_emit_dots(file, ctx))
        goto out_put_task;
    mm = get_task_mm(task);
    if (!mm)
        goto out_put_task;
    {
        // Collect under the lock, emit without it: emitting may fault.
        down_read(&mm->mmap_sem);
        unsigned long nr_files = 0;
        // Ordinals compared with the whole 64-bit position.
        loff_t pos = 2;
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (vma->vm_file && ++pos > ctx->pos)
                nr_files++;
        }
        struct map_files_info *info = nullptr;
        if (nr_files) {
            info = (struct map_files_info *)kmalloc_array(nr_files, sizeof(*info), GFP_KERNEL);
            if (!info) {
                ret = -ENOMEM;
                up_read(&mm->mmap_sem);
                goto out_mm;
            }
            unsigned long i = 0;
            pos = 2;
            for (struct vm_area_struct *vma = mm->mmap; vma && i < nr_files; vma = vma->vm_next) {
                if (!vma->vm_file)
                    continue;
                if (++pos <= ctx->pos)
                    continue;
                info[i].mode = vma->vm_file->f_mode;
                info[i].len = (unsigned long)snprintf((char *)info[i].name, sizeof(info[i].name),
                                                      "%lx-%lx", vma->vm_start, vma->vm_end);
                i++;
            }
        }
        up_read(&mm->mmap_sem);
        for (unsigned long i = 0; i < nr_files; i++) {
            if (!proc_fill_cache(file, ctx, (const char *)info[i].name, (int)info[i].len,
                                 proc_map_files_instantiate, task,
                                 (const void *)(unsigned long)info[i].mode))
                break;
            ctx->pos++;
        }
        kfree(info);
    }
out_mm:
    mmput(mm);
out_put_task:
    put_task_struct(task);
    return ret;
}

const struct inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

const struct file_operations proc_map_files_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_map_files_readdir,
};

} // extern "C"

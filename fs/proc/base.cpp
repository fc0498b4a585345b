// The per-process part of /proc: /proc/<tgid>, its task/<tid> directories
// and attr/, made on demand from static tables. Every inode holds the
// process's struct pid, so it goes stale when the process exits; each
// operation takes the task afresh.
#include <tovra/cn_proc.h>
#include <tovra/task_io_accounting_ops.h>
#include "internal.h"
#include <tovra/proc_pid.h>
#include <tovra/ptrace.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/path.h>
#include <tovra/fs_struct.h>
#include <tovra/file.h>
#include <tovra/stat.h>
#include <tovra/fs_attr.h>
#include <tovra/libfs.h>
#include <tovra/readdir.h>
#include <tovra/seq_file.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/errno.h>
#include <tovra/time.h>
#include <tovra/kallsyms.h>
#include <tovra/stacktrace.h>
#include <tovra/posix-timers.h>
#include <tovra/ctype.h>
#include <tovra/bitops.h>
#include <tovra/printk.h>
#include <tovra/cgroup.h>
#include <tovra/mutex.h>
#include <uapi/tovra/resource.h>
#include <x86/process.h>
#include <tovra/oom.h>
#include <tovra/user_namespace.h>
#include <tovra/sched/autogroup.h>
#include <tovra/cpuset.h>
#include <tovra/auditsc.h>
#include <trace/events/oom.h>

// Where the process part of the /proc listing starts: 256 is "self",
// 257 + n the thread group n.
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 1)
// With "self" at 256, thread group 1 stands at position 258. The position alone tells where a
// listing resumes, whatever processes came or went in between.
#define FIRST_PROCESS_ENTRY 256
// An info file hands out at most this much per read.
#define PROC_BLOCK_SIZE (3 * 1024)

extern "C" {

// ---- Tasks behind inodes ---------------------------------------------------

struct task_struct *get_proc_task(struct inode *inode)
{
    // Returns the task with a reference, or null once it has exited. Every caller has to handle
    // null and to call put_task_struct on the other paths, early returns included.
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

// Takes no reference, so the answer describes only the moment of the test: a live process may be
// gone right after it.
static bool proc_inode_is_dead(struct inode *inode)
{
    rcu_read_lock();
    bool dead = !pid_task(proc_pid(inode), PIDTYPE_PID);
    rcu_read_unlock();
    return dead;
}

// The dump mode of the task's space: 1 only for plain user processes.
static bool task_dumpable(struct task_struct *task)
{
    // The task lock keeps the address space attached while it is asked. Kernel threads and exiting
    // tasks have none, keep the 0 and so count as not dumpable.
    int dumpable = 0;
    task_lock(task);
    if (task->mm)
        dumpable = get_dumpable(task->mm);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

// Reads both effective ids from one credential structure, so that user and group match even while
// the task changes them.
static void task_owner(struct task_struct *task, kuid_t *uid, kgid_t *gid)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(task);
    *uid = cred->euid;
    *gid = cred->egid;
    rcu_read_unlock();
}

// ---- Inodes and dentries ---------------------------------------------------

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
    // Makes a bare inode tied to the struct pid instead of the task, so a cached inode does not
    // keep an exited task in memory. The mode and the operations are for the caller to fill in.
    // Unless the task is dumpable the ids stay as new_inode left them.
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
    inode->i_op = &proc_def_inode_operations;
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    // The task can lose its pid between lookup and this point. The half-made inode is then
    // released, and callers report that the name does not exist.
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    if (task_dumpable(task))
        task_owner(task, &inode->i_uid, &inode->i_gid);
    security_task_to_inode(task, inode);
    return inode;
}

// Matches directories that are readable and searchable for everyone, mode 0555. Such a directory
// shows its real owner even when the task is not dumpable, while fd, with mode 0500, falls back to
// root.
static bool is_pid_dir_mode(umode_t mode)
{
    return mode == (S_IFDIR | S_IRUGO | S_IXUGO);
}

// Checks a cached name before it is used again: 1 keeps it, 0 drops it because the task is gone.
// It also refreshes the owner each time, as a task may change its ids or stop being dumpable while
// its inodes stay cached.
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    // This answer asks the caller to come back outside the RCU walk; the work below takes
    // references and writes to the inode.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    if (!task) {
        d_drop(dentry);
        return 0;
    }
    // A process that is not dumpable has its files given to root, so its own user cannot open
    // those with owner-only modes.
    if (is_pid_dir_mode(inode->i_mode) || task_dumpable(task)) {
        task_owner(task, &inode->i_uid, &inode->i_gid);
    } else {
        inode->i_uid = GLOBAL_ROOT_UID;
        inode->i_gid = GLOBAL_ROOT_GID;
    }
    // Set-ID bits must not stand on an inode whose owner has just been reassigned.
    inode->i_mode &= ~(S_ISUID | S_ISGID);
    security_task_to_inode(task, inode);
    put_task_struct(task);
    return 1;
}

int pid_delete_dentry(const struct dentry *dentry)
{
    // Nobody should keep a dentry of a dead process cached.
    return proc_inode_is_dead(dentry->d_inode);
}

const struct dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// Whether the caller may see task at the mount's hidepid level min_level.
static bool has_pid_permissions(struct pid_namespace *ns, struct task_struct *task,
                                int min_level)
{
    // hide_pid 0 hides nothing. At 1, callers asking for level 1 are checked, which is entering
    // the directory, but those asking for level 2, listing and attributes, still pass. At 2 both
    // are checked.
    if (ns->hide_pid < min_level)
        return true;
    // Members of the mount's chosen group see everything. Others need the right to inspect the
    // task.
    if (in_group_p(ns->pid_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ);
}

// Applies the mount's hiding rule before the ordinary mode bits. At level 2 the answer is -ENOENT,
// so that a hidden process looks like one that does not exist; at level 1 its existence is no
// secret and -EPERM is given.
static int proc_pid_permission(struct inode *inode, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    struct pid_namespace *ns = (struct pid_namespace *)inode->i_sb->s_fs_info;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool ok = has_pid_permissions(ns, task, 1);
    put_task_struct(task);
    if (!ok)
        return ns->hide_pid == 2 ? -ENOENT : -EPERM;
    return generic_permission(inode, mask);
}

// Reports the owner from the live task instead of the ids stored in the inode. For a task that has
// exited the call still succeeds, with root as the owner.
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    (void)mnt;
    struct inode *inode = dentry->d_inode;
    struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
    generic_fillattr(inode, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    int err = 0;
    // Level 2 hides the process from stat as well, with the same answer as for a missing name.
    if (!has_pid_permissions(ns, task, 2))
        err = -ENOENT;
    else if (is_pid_dir_mode(inode->i_mode) || task_dumpable(task))
        task_owner(task, &stat->uid, &stat->gid);
    put_task_struct(task);
    return err;
}

// Only the inode changes: the next lookup builds a fresh one.
int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    // Modes are fixed by the tables, and is_pid_dir_mode draws conclusions from them, so they
    // cannot be changed. New ids are accepted but last only until pid_revalidate sets them again.
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int err = inode_change_ok(inode, attr);
    if (err)
        return err;
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

// ---- Listing helpers -------------------------------------------------------


bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    // Emits one name together with its inode number and type, creating the dentry and inode if
    // they are not cached yet. False means only that the reader's buffer is full; when an inode
    // cannot be made the name is still listed, with number 1 and an unknown type.
    struct dentry *dir = file->f_path.dentry;
    struct qstr qname;
    qname.name = (const unsigned char *)name;
    qname.len = (unsigned int)len;
    qname.hash = full_name_hash(qname.name, qname.len);

    struct dentry *child = d_hash_and_lookup(dir, &qname);
    // A failed search is treated like a name that is not cached.
    if (IS_ERR(child))
        child = nullptr;
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return dir_emit(ctx, name, len, 1, DT_UNKNOWN);
        if (instantiate(dir->d_inode, child, task, ptr) < 0) {
            dput(child);
            return dir_emit(ctx, name, len, 1, DT_UNKNOWN);
        }
    }
    struct inode *inode = child->d_inode;
    if (!inode) {
        dput(child);
        return dir_emit(ctx, name, len, 1, DT_UNKNOWN);
    }
    unsigned long ino = inode->i_ino;
    // The top four bits of a mode are the directory entry type: 0040000 >> 12 is 4, a directory,
    // and 0100000 >> 12 is 8, a regular file.
    unsigned int type = inode->i_mode >> 12;
    // Number and type are read before the reference goes, since the inode may disappear with it.
    dput(child);
    return dir_emit(ctx, name, len, ino, type);
}

// A decimal name without a leading zero; ~0U for anything else.
unsigned int name_to_int(const struct qstr *qstr)
{
    const char *name = (const char *)qstr->name;
    unsigned int len = qstr->len;
    unsigned int n = 0;
    // "0" itself is a number, but "007" is refused, so that a process is reachable under one
    // spelling only.
    if (len > 1 && *name == '0')
        return ~0U;
    while (len-- > 0) {
        // The subtraction is unsigned, so a character below '0' wraps to a huge value and the one
        // comparison catches both sides.
        unsigned int c = (unsigned int)(*name++ - '0');
        if (c > 9)
            return ~0U;
        // The limit is (4294967295 - 9) / 10 = 429496728. The largest value let through is
        // 429496727, which with a last digit of 9 gives 4294967279, so the number neither
        // overflows nor collides with the ~0U that marks a failure.
        if (n >= (~0U - 9) / 10)
            return ~0U;
        n = n * 10 + c;
    }
    return n;
}

// ---- Table-driven directories ---------------------------------------------

int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                            const void *ptr)
{
    // Turns one table row into an inode and attaches it to the dentry. It serves both lookup and
    // listing, which is why its signature fits proc_fill_cache, with the row passed as an untyped
    // pointer.
    const struct pid_entry *p = (const struct pid_entry *)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = p->mode;
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    // Rows without inode operations keep the defaults set by proc_pid_make_inode.
    if (p->iop)
        inode->i_op = p->iop;
    if (p->fop)
        inode->i_fop = p->fop;
    ei->op = p->op;
    d_set_d_op(dentry, &pid_dentry_operations);
    // This makes the name visible to others, so mode, operations and handler have to be in place
    // before it.
    d_add(dentry, inode);
    // The first revalidation sets the owner. It also catches a task that exited during the setup,
    // whose name then counts as missing.
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
                                  const struct pid_entry *ents, unsigned int nents)
{
    // Searches the table from the start, comparing the stored length before the bytes. The result
    // is an error pointer in every case: on success the error is 0, which makes it null, and that
    // tells the caller to use the dentry it passed in.
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return (struct dentry *)ERR_PTR(-ENOENT);
    int err = -ENOENT;
    for (unsigned int i = 0; i < nents; i++) {
        const struct pid_entry *p = &ents[i];
        if ((unsigned int)p->len != dentry->d_name.len)
            continue;
        if (memcmp(dentry->d_name.name, p->name, (size_t)p->len))
            continue;
        err = proc_pident_instantiate(dir, dentry, task, p);
        break;
    }
    put_task_struct(task);
    return (struct dentry *)ERR_PTR(err);
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx,
                        const struct pid_entry *ents, unsigned int nents)
{
    // Positions 0 and 1 are the dot entries and row i stands at i + 2, so a listing that stopped
    // at position 5 goes on with row 3. Rows must therefore keep their order while the system
    // runs.
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (dir_emit_dots(file, ctx) && ctx->pos < (loff_t)nents + 2) {
        for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
            // On a full buffer the position still points at the row that did not fit, and the next
            // call starts there.
            if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

static unsigned int pid_entry_count_dirs(const struct pid_entry *ents, unsigned int n)
{
    // Feeds the link count of a process or thread directory, which grows by one for each
    // subdirectory.
    unsigned int count = 0;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(ents[i].mode))
            count++;
    return count;
}

// ---- The two generic kinds of read-only file ------------------------------

static ssize_t proc_info_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    // Runs the handler on each read: it writes the whole text into a fresh page, and the part at
    // the file position is copied out. Two reads of one file may thus see different states. The
    // handler gets a referenced task and must stay within one page.
    struct inode *inode = file_inode(file);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    // Limits a single read, not the text: what lies beyond is fetched by the next read at its
    // later position.
    if (count > PROC_BLOCK_SIZE)
        count = PROC_BLOCK_SIZE;
    ssize_t length = -ENOMEM;
    unsigned long page = __get_free_page(GFP_TEMPORARY);
    if (page) {
        length = PROC_I(inode)->op.proc_read(task, (char *)page);
        // A negative length is the handler's error and is returned as it is.
        if (length >= 0)
            length = simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos,
                                             (const void *)page, (size_t)length);
        free_page(page);
    }
    put_task_struct(task);
    return length;
}

const struct file_operations proc_info_file_operations = {
    .llseek = generic_file_llseek,
    .read = proc_info_read,
};

// The seq_file counterpart of proc_info_read, for texts that may outgrow a page. The task is
// looked up when the text is made and not at open, so a file opened before the process exited then
// reads as -ESRCH.
static int proc_single_show(struct seq_file *m, void *v)
{
    (void)v;
    struct inode *inode = (struct inode *)m->private_;
    struct pid_namespace *ns = (struct pid_namespace *)inode->i_sb->s_fs_info;
    struct pid *pid = proc_pid(inode);
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, proc_single_show, inode);
}

// The task's cgroup of every mounted hierarchy.
static int cgroup_open(struct inode *inode, struct file *file)
{
    // The pid is borrowed from the inode, which the open file holds, so no reference of its own is
    // taken.
    return single_open(file, proc_cgroup_show, proc_pid(inode));
}

extern const struct file_operations proc_cgroup_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cgroup_open,
    .release = single_release,
};

const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ---- Links: cwd, root, exe and the descriptor links -------------------------

static int get_task_root(struct task_struct *task, struct path *root)
{
    // An exiting task drops its fs structure, hence the test under the task lock. On success the
    // path carries references that the caller must release.
    int result = -ENOENT;
    task_lock(task);
    if (task->fs) {
        get_fs_root(task->fs, root);
        result = 0;
    }
    task_unlock(task);
    return result;
}

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
    // The path is returned with references. proc_pid_readlink puts them after printing, and
    // proc_pid_follow_link passes them on to nd_jump_link.
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    int result = -ENOENT;
    task_lock(task);
    if (task->fs) {
        get_fs_pwd(task->fs, path);
        result = 0;
    }
    task_unlock(task);
    put_task_struct(task);
    return result;
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    int result = get_task_root(task, path);
    put_task_struct(task);
    return result;
}

// Goes from task to address space to executable to path, and lets go of each object once the next
// one is held. Kernel threads have no address space and yield -ENOENT.
static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    struct file *exe_file = get_mm_exe_file(mm);
    mmput(mm);
    if (!exe_file)
        return -ENOENT;
    *exe_path = exe_file->f_path;
    // The path borrowed its references from the file, so it needs its own before the file is let
    // go.
    path_get(exe_path);
    fput(exe_file);
    return 0;
}

// The gate before any link is followed or read: the caller must be allowed to inspect the task. A
// task that has exited counts as refused.
bool proc_fd_access_allowed(struct inode *inode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return false;
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ);
    put_task_struct(task);
    return allowed;
}

static void *proc_pid_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    // Moves the walk straight to the target object instead of walking a path text. The link
    // therefore also works when the target was deleted or has no name in the caller's view. Null
    // tells the walk that no text follows.
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return ERR_PTR(-EACCES);
    struct path path;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return ERR_PTR(error);
    nd_jump_link(nd, &path);
    return nullptr;
}

// Copies the path text to the reader and returns its length or an error. The path stays the
// caller's to release.
static int do_proc_readlink(struct path *path, user_ptr<char> buffer, int buflen)
{
    char *tmp = (char *)__get_free_page(GFP_TEMPORARY);
    if (!tmp)
        return -ENOMEM;
    char *pathname = d_path(path, tmp, PAGE_SIZE);
    int len = (int)PTR_ERR(pathname);
    if (!IS_ERR(pathname)) {
        // d_path builds the text at the end of the page and returns its start; the last byte is
        // the terminator. With a page of 4096 bytes "/bin" starts at 4091, and 4095 - 4091 gives
        // 4, the terminator not counted.
        len = (int)(tmp + PAGE_SIZE - 1 - pathname);
        // As usual for readlink, a text that is too long is cut without an error, and no
        // terminator is written.
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (unsigned long)len))
            len = -EFAULT;
    }
    free_page((unsigned long)tmp);
    return len;
}

static int proc_pid_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
    // Makes the same permission check as following the link, since the name of the target is as
    // sensitive as the target.
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    struct path path;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return error;
    error = do_proc_readlink(&path, buffer, buflen);
    path_put(&path);
    return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// ---- Small information files ------------------------------------------------

// The argument area; the environment follows when the program has not
// rewritten its arguments.
static int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
    struct mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    // An end of zero means that the argument area is not set up yet, and the text is then empty.
    if (mm->arg_end) {
        unsigned int len = (unsigned int)(mm->arg_end - mm->arg_start);
        if (len > PAGE_SIZE)
            len = PAGE_SIZE;
        res = access_process_vm(task, mm->arg_start, buffer, (int)len, 0);
        // The area normally ends in a zero byte. If it does not, the program has written over its
        // arguments, and the text has to be found anew. The length test leaves out an area cut at
        // the page size, whose last byte says nothing.
        if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_SIZE) {
            len = (unsigned int)strnlen(buffer, (size_t)res);
            // A zero byte inside the area ends the new text there. Without one the text may run on
            // into the environment, so that is appended as far as the page has room, and
            // everything is cut at the first zero.
            if (len < (unsigned int)res) {
                res = (int)len;
            } else {
                len = (unsigned int)(mm->env_end - mm->env_start);
                if (len > PAGE_SIZE - (unsigned int)res)
                    len = PAGE_SIZE - (unsigned int)res;
                res += access_process_vm(task, mm->env_start, buffer + res, (int)len, 0);
                res = (int)strnlen(buffer, (size_t)res);
            }
        }
    }
    mmput(mm);
    return res;
}

static int proc_pid_auxv(struct task_struct *task, char *buffer)
{
    // mm_access checks the permission and returns the space with a reference, an error pointer, or
    // null for a task without one; the last gives an empty file.
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    if (!mm)
        return 0;
    unsigned int nwords = 0;
    // The vector consists of pairs of type and value, and the pair with type 0 ends it. The end
    // pair is counted as well: two real pairs give 6 words. The bound stops the walk if no end
    // pair is found.
    do {
        nwords += 2;
    } while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
    int res = (int)(nwords * sizeof(mm->saved_auxv[0]));
    if (res > (int)PAGE_SIZE)
        res = PAGE_SIZE;
    memcpy(buffer, mm->saved_auxv, (size_t)res);
    mmput(mm);
    return res;
}

// Indexed by resource number, so the rows must follow the numbering of the limits. The two
// priority limits have no unit, which the printing code tests for.
extern const char *const lnames[RLIM_NLIMITS][2] = {
    {"Max cpu time", "seconds"},   {"Max file size", "bytes"},
    {"Max data size", "bytes"},    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
    {"Max processes", "processes"}, {"Max open files", "files"},
    {"Max locked memory", "bytes"}, {"Max address space", "bytes"},
    {"Max file locks", "locks"},   {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr}, {"Max realtime timeout", "us"},
};

static int proc_pid_limits(struct task_struct *task, char *buffer)
{
    // The limits are copied under the signal lock and formatted later. A task without signal state
    // gives an empty file.
    struct rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    if (!lock_task_sighand(task, &flags))
        return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);

    // 16 rows of at most 80 bytes and the header fit a page.
    int count = snprintf(buffer, PAGE_SIZE, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit",
                         "Hard Limit", "Units");
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        // The room is worked out anew before each piece, as count has moved on. This relies on the
        // whole text fitting: snprintf returns the length it wanted, and a count above the page
        // size would make the subtraction wrap.
        size_t room = PAGE_SIZE - (size_t)count;
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            count += snprintf(buffer + count, room, "%-25s %-20s ", lnames[i][0], "unlimited");
        else
            count += snprintf(buffer + count, room, "%-25s %-20lu ", lnames[i][0],
                              (unsigned long)rlim[i].rlim_cur);
        room = PAGE_SIZE - (size_t)count;
        if (rlim[i].rlim_max == RLIM_INFINITY)
            count += snprintf(buffer + count, room, "%-20s ", "unlimited");
        else
            count += snprintf(buffer + count, room, "%-20lu ", (unsigned long)rlim[i].rlim_max);
        room = PAGE_SIZE - (size_t)count;
        if (lnames[i][1])
            count += snprintf(buffer + count, room, "%-10s\n", lnames[i][1]);
        else
            count += snprintf(buffer + count, room, "\n");
    }
    return count;
}

// The credential-guard mutex held and the attach check passed, or an error.
static int lock_trace(struct task_struct *task)
{
    // A program start takes the same mutex while it changes credentials, so the answer of the
    // check holds until unlock_trace. On an error the mutex is not held and unlock_trace must not
    // be called. The wait can be ended by a fatal signal.
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return err;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
        mutex_unlock(&task->signal->cred_guard_mutex);
        return -EPERM;
    }
    return 0;
}

static void unlock_trace(struct task_struct *task)
{
    mutex_unlock(&task->signal->cred_guard_mutex);
}

static int proc_pid_syscall(struct task_struct *task, char *buffer)
{
    int res = lock_trace(task);
    if (res)
        return res;
    long nr;
    unsigned long args[6], sp, pc;
    // There are three forms. A task that is not blocked prints "running"; one blocked outside a
    // system call prints a negative number, the stack pointer and the program counter; one inside
    // a call prints its number and six arguments before these two.
    if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
        res = snprintf(buffer, 64, "running\n");
    else if (nr < 0)
        res = snprintf(buffer, 64, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
    else
        res = snprintf(buffer, 128, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr,
                       args[0], args[1], args[2], args[3], args[4], args[5], sp, pc);
    unlock_trace(task);
    return res;
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                                struct task_struct *task)
{
    (void)ns;
    (void)pid;
    // Without the permission nothing is printed and the error becomes the result of the read.
    int err = lock_trace(task);
    if (!err) {
        seq_printf(m, "%08x\n", task->personality);
        unlock_trace(task);
    }
    return err;
}

// ---- environ and mem --------------------------------------------------------

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
    // The permission is checked once, at open, and the file keeps the address space it found then.
    // If the process later starts another program, the file goes on referring to the old space and
    // does not slip over to the new one.
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = mm_access(task, mode);
    put_task_struct(task);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    // mm_count keeps the structure and mm_users its contents. The pin is taken before the user
    // reference is dropped, or the structure could vanish in between. A task without a space
    // leaves null in the file, which reads as empty.
    if (mm) {
        // Pin the structure only: the space itself may go with its users.
        atomic_inc(&mm->mm_count);
        mmput(mm);
    }
    file->private_data = mm;
    return 0;
}

static int mem_open(struct inode *inode, struct file *file)
{
    // Opening mem asks for the right to attach even for reading, while environ asks only for the
    // right to read.
    int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
    // Addresses above 2 GiB are positions too.
    file->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

static int mem_release(struct inode *inode, struct file *file)
{
    (void)inode;
    // Drops the structure pin taken at open. Both mem and environ end here, since both are opened
    // through __mem_open.
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (mm)
        mmdrop(mm);
    return 0;
}

// A user reference on a pinned space, unless it has no users left.
static bool mm_get_live(struct mm_struct *mm)
{
    // Raises the user count only if it is not zero. After the last user has left, the mappings are
    // being torn down and must not be revived.
    return atomic_inc_not_zero(&mm->mm_users);
}

static ssize_t mem_rw(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos, int write)
{
    // Reading and writing share this loop. Data passes through one kernel page in pieces, because
    // the caller's memory and the target space are different address spaces. The file position is
    // the address in the target.
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (!mm)
        return 0;
    char *page = (char *)__get_free_page(GFP_TEMPORARY);
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    // A space without users has nothing left to access, and copied is still 0, so this looks like
    // the end of the file.
    if (!mm_get_live(mm))
        goto free;
    {
        unsigned long addr = (unsigned long)*ppos;
        while (count > 0) {
            int this_len = (int)(count < PAGE_SIZE ? count : PAGE_SIZE);
            if (write && copy_from_user(page, buf, (unsigned long)this_len)) {
                copied = -EFAULT;
                break;
            }
            // The access may cover less than asked, so the loop goes on by the length really done.
            // Nothing at all means an unmapped address: an error if it comes first, and otherwise
            // a short count for what was copied before.
            this_len = access_remote_vm(mm, addr, page, this_len, write);
            if (!this_len) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            if (!write && copy_to_user(buf, page, (unsigned long)this_len)) {
                copied = -EFAULT;
                break;
            }
            // A read of 6000 bytes with pages of 4096 takes two rounds, of 4096 and 1904 bytes.
            buf = buf + this_len;
            addr += (unsigned long)this_len;
            copied += this_len;
            count -= (size_t)this_len;
        }
        *ppos = (loff_t)addr;
    }
    mmput(mm);
free:
    free_page((unsigned long)page);
    return copied;
}

static ssize_t mem_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, user_ptr<char>(buf.addr()), count, ppos, 1);
}

// Only an absolute position and one relative to the current are known, as an address space has no
// end to count from.
loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        // The sum is formed unsigned, since high addresses are ordinary positions here and a
        // signed overflow would be undefined.
        file->f_pos = (loff_t)((unsigned long long)file->f_pos + (unsigned long long)offset);
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

extern const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
    return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    // Works like the read side of mem_rw, except that the position counts from the start of the
    // environment and never leads past its end.
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    if (!mm)
        return 0;
    // Judge the whole 64-bit position before it becomes an offset: 4 GiB
    // is past the area, not its start again.
    if ((u64)*ppos >= (u64)(mm->env_end - mm->env_start))
        return 0;
    char *page = (char *)__get_free_page(GFP_TEMPORARY);
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    unsigned long src = (unsigned long)*ppos;
    if (!mm_get_live(mm))
        goto free;
    while (count > 0) {
        size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
        // The position advances with each round, so the end of the area is tested again before
        // each one.
        if (src >= mm->env_end - mm->env_start)
            break;
        // With an area of 5000 bytes and 4096 already read, 904 remain, and a larger request is
        // cut to that.
        size_t max_len = mm->env_end - (mm->env_start + src);
        if (this_len > max_len)
            this_len = max_len;
        int retval = access_remote_vm(mm, mm->env_start + src, page, (int)this_len, 0);
        if (retval <= 0) {
            ret = retval;
            break;
        }
        if (copy_to_user(buf, page, (unsigned long)retval)) {
            ret = -EFAULT;
            break;
        }
        ret += retval;
        src += (unsigned long)retval;
        buf = buf + retval;
        count -= (size_t)retval;
    }
    *ppos = (loff_t)src;
    mmput(mm);
free:
    free_page((unsigned long)page);
    return ret;
}

extern const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

// ---- comm -------------------------------------------------------------------

static ssize_t comm_write(struct file *file, user_ptr<const char> buf, size_t count,
                          loff_t *offset)
{
    (void)offset;
    // Cleared first and filled to at most one byte short of its size, so the name is always
    // terminated. A longer name is cut, while the full count is reported, so that the writer does
    // not send the rest as a second name.
    char buffer[TASK_COMM_LEN];
    memset(buffer, 0, sizeof(buffer));
    size_t n = count > sizeof(buffer) - 1 ? sizeof(buffer) - 1 : count;
    if (copy_from_user(buffer, buf, n))
        return -EFAULT;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // A thread may rename itself and the other threads of its process, nobody else's.
    if (same_thread_group(current, p)) {
        set_task_comm(p, buffer);
        // Listeners are told after the name has changed, so that they see the new one.
        proc_comm_connector(p);
    } else
        count = (size_t)-EINVAL;
    put_task_struct(p);
    return (ssize_t)count;
}

static int comm_show(struct seq_file *m, void *v)
{
    (void)v;
    struct inode *inode = (struct inode *)m->private_;
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    char comm[TASK_COMM_LEN];
    // The name is copied under the lock and printed from the copy, as a writer may change it at
    // the same time.
    task_lock(p);
    memcpy(comm, p->comm, sizeof(comm));
    task_unlock(p);
    comm[TASK_COMM_LEN - 1] = '\0';
    seq_printf(m, "%s\n", comm);
    put_task_struct(p);
    return 0;
}

static int comm_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, comm_show, inode);
}

extern const struct file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// ---- Out-of-memory adjustments ------------------------------------------------

// At most 12 bytes of a small write, blanks stripped, as an int in any base.
static int read_small_int(user_ptr<const char> buf, size_t count, int *val)
{
    // Twelve bytes and a terminator. Base 0 lets the prefix choose, so "0x10" with a newline after
    // it gives 16. Longer input is cut, which is why the callers report at most 12 bytes as taken.
    char buffer[13];
    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    return kstrtoint(strim(buffer), 0, val);
}

static ssize_t oom_adj_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int oom_adj = -16;  // OOM_ADJUST_MIN
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        // The top of the new scale is treated apart, since 1000 * 17 / 1000 would be 17 and the
        // old scale ends at 15. In between the division applies: 500 gives 8500 / 1000 = 8.
        if (task->signal->oom_score_adj == 1000)
            oom_adj = 15;
        else
            oom_adj = task->signal->oom_score_adj * 17 / 1000;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    char buffer[24];
    int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, buffer, (size_t)len);
}

// Stores a new adjustment; lowering it below the floor needs
// CAP_SYS_RESOURCE. adj_floor_of_old: compare with the current value
// (oom_adj) rather than the recorded minimum (oom_score_adj).
static int set_oom_score_adj(struct file *file, int adj, bool legacy, size_t *taken)
{
    (void)taken;
    // Both files for the adjustment end up here. The task lock is taken first and the signal lock
    // inside it, and the labels at the end undo them in reverse; success falls through the same
    // labels with err still 0.
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int err = 0;
    unsigned long flags;
    task_lock(task);
    // A task without an address space has no memory to free, so an adjustment makes no sense for
    // it.
    if (!task->mm) {
        err = -EINVAL;
        goto err_task_lock;
    }
    if (!lock_task_sighand(task, &flags)) {
        err = -ESRCH;
        goto err_task_lock;
    }
    // The old file compares with the current value, so each step down needs the capability. The
    // new one compares with a recorded minimum: with a floor of -500 a task may go up to 0 and
    // back down to -500 unaided, but not to -501.
    if (legacy) {
        if (adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_sighand;
        }
    } else if ((short)adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto err_sighand;
    }
    if (legacy) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use "
                                "/proc/%d/oom_score_adj instead.\n",
                   current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
        }
    }
    task->signal->oom_score_adj = (short)adj;
    // Only a privileged write through the new file moves the floor. An unprivileged one changes
    // the value and leaves the minimum where it was.
    if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
        task->signal->oom_score_adj_min = (short)adj;
    trace_oom_score_adj_update(task);
err_sighand:
    unlock_task_sighand(task, &flags);
err_task_lock:
    task_unlock(task);
    put_task_struct(task);
    return err;
}

static ssize_t oom_adj_write(struct file *file, user_ptr<const char> buf, size_t count,
                             loff_t *ppos)
{
    (void)ppos;
    int oom_adj;
    int err = read_small_int(buf, count, &oom_adj);
    if (err)
        return err;
    // -17 lies outside the ordinary range but is accepted, and the scaling turns it into -17000 /
    // 17 = -1000, the bottom of the new scale.
    if ((oom_adj < -16 || oom_adj > 15) && oom_adj != -17)
        return -EINVAL;
    // The old scale's ends map to the new one's.
    int adj = oom_adj == 15 ? 1000 : oom_adj * 1000 / 17;
    err = set_oom_score_adj(file, adj, true, nullptr);
    // read_small_int looks at 12 bytes at most, so no more than that is reported as taken.
    return err ? err : (ssize_t)(count > 12 ? 12 : count);
}

extern const struct file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(struct file *file, user_ptr<char> buf, size_t count,
                                  loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    // This value is shown when the signal lock cannot be had, that is, for a task which is already
    // going away.
    short adj = -1000;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        adj = task->signal->oom_score_adj;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    char buffer[24];
    int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
    return simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, buffer, (size_t)len);
}

static ssize_t oom_score_adj_write(struct file *file, user_ptr<const char> buf, size_t count,
                                   loff_t *ppos)
{
    (void)ppos;
    int adj;
    int err = read_small_int(buf, count, &adj);
    if (err)
        return err;
    // The range is tested on the int, before set_oom_score_adj narrows it to short; 65536 would
    // otherwise arrive there as 0.
    if (adj < -1000 || adj > 1000)
        return -EINVAL;
    err = set_oom_score_adj(file, adj, false, nullptr);
    return err ? err : (ssize_t)(count > 12 ? 12 : count);
}

extern const struct file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// ---- wchan, stack, oom_score, io, coredump_filter, timers ----------------------------

static int proc_pid_wchan(struct task_struct *task, char *buffer)
{
    // The name of the function the task sleeps in is shown to whoever can read the file. The bare
    // address needs the right to inspect the task, and without it the file is empty. A task that
    // is not waiting has the address 0 and no name.
    unsigned long wchan = get_wchan(task);
    char symname[KSYM_NAME_LEN];
    if (wchan && lookup_symbol_name(wchan, symname) == 0)
        return snprintf(buffer, PAGE_SIZE, "%s", symname);
    if (ptrace_may_access(task, PTRACE_MODE_READ))
        return snprintf(buffer, PAGE_SIZE, "%lu", wchan);
    return 0;
}

// Deeper stacks are cut to this many frames.
#define MAX_STACK_TRACE_DEPTH 64

static int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                          struct task_struct *task)
{
    (void)ns;
    (void)pid;
    // The array comes from the heap, as 64 addresses would take much of a kernel stack. It is
    // allocated before the lock and freed on both outcomes below.
    unsigned long *entries =
        (unsigned long *)kmalloc(MAX_STACK_TRACE_DEPTH * sizeof(*entries), GFP_KERNEL);
    if (!entries)
        return -ENOMEM;
    int err = lock_trace(task);
    if (!err) {
        struct stack_trace trace = {};
        trace.max_entries = MAX_STACK_TRACE_DEPTH;
        trace.entries = entries;
        save_stack_trace_tsk(task, &trace);
        for (unsigned int i = 0; i < trace.nr_entries; i++) {
            // The saved trace may end with a marker instead of an address, and the marker is not
            // printed.
            if (entries[i] == STACK_TRACE_END)
                break;
            seq_printf(m, "[<%pK>] %pS\n", (void *)entries[i], (void *)entries[i]);
        }
        unlock_trace(task);
    }
    kfree(entries);
    return err;
}

// The badness on the scale of 1000 for all of RAM and swap.
static int proc_oom_score(struct task_struct *task, char *buffer)
{
    // The total is read before the lock, and it is the divisor below. The task list lock keeps the
    // task linked while its memory use is judged; a task already unhashed scores 0.
    unsigned long totalpages = oom_detail::total_pages();
    unsigned long points = 0;
    read_lock(&tasklist_lock);
    // The product is formed in 64 bits before the division, as five million pages times 1000 would
    // not fit in 32. A badness of 250000 out of 1000000 pages gives 250.
    if (pid_alive(task))
        points = (unsigned long)((u64)oom_badness(task, nullptr, totalpages) * 1000 / totalpages);
    read_unlock(&tasklist_lock);
    return snprintf(buffer, PAGE_SIZE, "%lu\n", points);
}

static int do_io_accounting(struct task_struct *task, char *buffer, int whole)
{
    // Starts from the task's own counters, which are all that a thread shows. The mutex keeps the
    // credentials still between the permission check and the output.
    struct task_io_accounting acct = task->ioac;
    int result = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (result)
        return result;
    if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
        result = -EACCES;
        goto out_unlock;
    }
    unsigned long flags;
    if (whole && lock_task_sighand(task, &flags)) {
        // Live threads, and what the dead ones left to the group.
        task_io_accounting_add(&acct, &task->signal->ioac);
        struct task_struct *t = task;
        // The loop begins with the thread after this one, because its own counters are already in
        // the copy; visiting it too would count them twice.
        while_each_thread(task, t)
            task_io_accounting_add(&acct, &t->ioac);
        unlock_task_sighand(task, &flags);
    }
    result = snprintf(buffer, PAGE_SIZE,
                      "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
                      "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
                      (unsigned long long)acct.rchar, (unsigned long long)acct.wchar,
                      (unsigned long long)acct.syscr, (unsigned long long)acct.syscw,
                      (unsigned long long)acct.read_bytes, (unsigned long long)acct.write_bytes,
                      (unsigned long long)acct.cancelled_write_bytes);
out_unlock:
    mutex_unlock(&task->signal->cred_guard_mutex);
    return result;
}

static int proc_tid_io_accounting(struct task_struct *task, char *buffer)
{
    return do_io_accounting(task, buffer, 0);
}

static int proc_tgid_io_accounting(struct task_struct *task, char *buffer)
{
    return do_io_accounting(task, buffer, 1);
}

static ssize_t proc_coredump_filter_read(struct file *file, user_ptr<char> buf, size_t count,
                                         loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t ret = 0;
    struct mm_struct *mm = get_task_mm(task);
    // A task without an address space has no filter, and the read then returns 0 bytes.
    if (mm) {
        char buffer[24];
        // The filter is a group of bits inside the flags of the address space. Masking and
        // shifting bring it down to bit 0, in line with the numbering that the write side uses.
        int len = snprintf(buffer, sizeof(buffer), "%08lx\n",
                           (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
        mmput(mm);
        ret = simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, buffer,
                                      (size_t)len);
    }
    put_task_struct(task);
    return ret;
}

static ssize_t proc_coredump_filter_write(struct file *file, user_ptr<const char> buf,
                                          size_t count, loff_t *ppos)
{
    (void)ppos;
    char buffer[13];
    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    // Digits in any base, then one newline.
    const char *p = buffer;
    unsigned long val = 0;
    unsigned int base = 10;
    // "0x" counts as a prefix only if a hexadecimal digit follows. Otherwise the leading 0 is an
    // octal digit and the x ends the number. "0x23" gives 2 * 16 + 3 = 35.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(p[2])) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char *digits = p;
    for (;; p++) {
        unsigned int d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned int)(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = (unsigned int)(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            d = (unsigned int)(*p - 'A' + 10);
        else
            break;
        // A digit too large for the base ends the number just as any other character does: "18" is
        // eighteen, but in "018" the 8 is left over.
        if (d >= base)
            break;
        val = val * base + d;
    }
    if (p == digits && base == 16)
        p = digits - 2;
    if (*p == '\n')
        p++;
    if (p == buffer)
        return -EINVAL;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        // The bits are changed one at a time with atomic operations, since the same word carries
        // flags that have nothing to do with the filter. Bits of the value beyond the filter are
        // ignored.
        for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
            if (val & (1UL << i))
                set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
            else
                clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
        }
        mmput(mm);
    }
    put_task_struct(task);
    // Reports how much was understood, not how much was sent: "0x23" and a newline make 5.
    // Anything after that counts as not written.
    return p - buffer;
}

extern const struct file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

// State of one open timers file. The pid and the namespace are set at open and stay; task, sighand
// and flags are valid only between timers_start and timers_stop.
struct timers_private {
    struct pid *pid;
    struct task_struct *task;
    struct sighand_struct *sighand;
    struct pid_namespace *ns;
    unsigned long flags;
};

static void *timers_start(struct seq_file *m, loff_t *pos)
{
    // Takes the task reference and the signal lock and keeps both while entries are shown, so the
    // list of timers cannot change under the walk. On failure it returns an error, and the fields
    // set so far tell timers_stop what to undo.
    struct timers_private *tp = (struct timers_private *)m->private_;
    tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
    if (!tp->task)
        return ERR_PTR(-ESRCH);
    // The result is stored even when it is null, because timers_stop uses it to tell whether the
    // lock is held.
    tp->sighand = lock_task_sighand(tp->task, &tp->flags);
    if (!tp->sighand)
        return ERR_PTR(-ESRCH);
    return seq_list_start(&tp->task->signal->posix_timers, *pos);
}

static void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct timers_private *tp = (struct timers_private *)m->private_;
    return seq_list_next(v, &tp->task->signal->posix_timers, pos);
}

static void timers_stop(struct seq_file *m, void *v)
{
    (void)v;
    // Also runs after a failed start, hence the two tests. The lock goes before the task
    // reference, since unlocking still uses the task. Both fields are cleared so that a later stop
    // does not release them a second time.
    struct timers_private *tp = (struct timers_private *)m->private_;
    if (tp->sighand) {
        unlock_task_sighand(tp->task, &tp->flags);
        tp->sighand = nullptr;
    }
    if (tp->task) {
        put_task_struct(tp->task);
        tp->task = nullptr;
    }
}

static int show_timer(struct seq_file *m, void *v)
{
    static const char *const nstr[] = {"signal", "none", "thread"};
    struct timers_private *tp = (struct timers_private *)m->private_;
    struct k_itimer *timer = list_entry((struct list_head *)v, struct k_itimer, list);
    int notify = timer->it_sigev_notify;
    // The thread flag is an extra bit on top of the kind of notification. Stripped of it, the
    // value picks the text, and the range check guards the table; the flag itself decides between
    // "tid" and "pid".
    int kind = notify & ~SIGEV_THREAD_ID;
    seq_printf(m, "ID: %d\n", (int)timer->it_id);
    seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo,
               (void *)timer->sigq->info.si_value.sival_ptr.addr());
    seq_printf(m, "notify: %s/%s.%d\n", kind >= 0 && kind < 3 ? nstr[kind] : "?",
               (notify & SIGEV_THREAD_ID) ? "tid" : "pid", pid_nr_ns(timer->it_pid, tp->ns));
    seq_printf(m, "ClockID: %d\n", (int)timer->it_clock);
    return 0;
}

extern const struct seq_operations proc_timers_seq_ops = {
    .start = timers_start,
    .stop = timers_stop,
    .next = timers_next,
    .show = show_timer,
};

static int proc_timers_open(struct inode *inode, struct file *file)
{
    // The private part comes with the open and is freed by seq_release_private. The pid is
    // borrowed from the inode, which the open file holds.
    struct timers_private *tp = (struct timers_private *)__seq_open_private(
        file, &proc_timers_seq_ops, sizeof(struct timers_private));
    if (!tp)
        return -ENOMEM;
    tp->pid = proc_pid(inode);
    tp->ns = (struct pid_namespace *)inode->i_sb->s_fs_info;
    return 0;
}

extern const struct file_operations proc_timers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_timers_open,
    .release = seq_release_private,
};

// ---- loginuid, sessionid ---------------------------------------------------------

static ssize_t proc_loginuid_read(struct file *file, user_ptr<char> buf, size_t count,
                                  loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    // The id is translated for the user namespace of whoever opened the file, not of the one
    // reading it. An id that is not set or not mapped shows as 4294967295.
    uid_t uid = from_kuid(file->f_cred->user_ns, audit_get_loginuid(task));
    put_task_struct(task);
    char tmpbuf[24];
    int len = snprintf(tmpbuf, sizeof(tmpbuf), "%u", uid);
    return simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, tmpbuf, (size_t)len);
}

// Only a task itself sets its login uid, in one write from the start.
static ssize_t proc_loginuid_write(struct file *file, user_ptr<const char> buf, size_t count,
                                   loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    rcu_read_lock();
    // Only the pointers are compared, so the RCU section is enough and no reference is needed.
    bool self = current == pid_task(proc_pid(inode), PIDTYPE_PID);
    rcu_read_unlock();
    if (!self)
        return -EPERM;
    // Leaves one byte of the page for the terminator that the number parser needs.
    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    if (*ppos != 0)
        return -EINVAL;
    // The number may be followed by anything (a newline, padding): only
    // its digits count.
    char *page = (char *)__get_free_page(GFP_TEMPORARY);
    if (!page)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    unsigned long long val;
    char *end;
    if (copy_from_user(page, buf, count))
        goto out;
    page[count] = '\0';
    val = simple_strtoull(page, &end, 10);
    ret = -EINVAL;
    // Past 32 bits it names no user.
    if (end == page || val > UINT_MAX)
        goto out;
    ret = (ssize_t)count;
out:
    free_page((unsigned long)page);
    if (ret < 0)
        return ret;
    // 4294967295 stands for no login user and skips the mapping. Any other number has to exist in
    // the user namespace of the opener.
    unsigned int loginuid = (unsigned int)val;
    kuid_t kloginuid = INVALID_UID;
    if (loginuid != (unsigned int)-1) {
        kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
        if (!uid_valid(kloginuid))
            return -EINVAL;
    }
    // Whether the change is permitted is decided here; the checks above only establish who writes
    // and what.
    if (int err = audit_set_loginuid(kloginuid); err < 0)
        return err;
    return (ssize_t)count;
}

extern const struct file_operations proc_loginuid_operations = {
    .llseek = generic_file_llseek,
    .read = proc_loginuid_read,
    .write = proc_loginuid_write,
};

static ssize_t proc_sessionid_read(struct file *file, user_ptr<char> buf, size_t count,
                                   loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    unsigned int ses = audit_get_sessionid(task);
    put_task_struct(task);
    char tmpbuf[24];
    int len = snprintf(tmpbuf, sizeof(tmpbuf), "%u", ses);
    return simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, tmpbuf, (size_t)len);
}

extern const struct file_operations proc_sessionid_operations = {
    .llseek = generic_file_llseek,
    .read = proc_sessionid_read,
};

// ---- sched -------------------------------------------------------------------------

static int sched_show(struct seq_file *m, void *v)
{
    (void)v;
    struct inode *inode = (struct inode *)m->private_;
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    proc_sched_show_task(p, m);
    put_task_struct(p);
    return 0;
}

// Any write resets the statistics.
static ssize_t sched_write(struct file *file, user_ptr<const char> buf, size_t count,
                           loff_t *offset)
{
    (void)buf;
    (void)offset;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // Neither the text nor the position of the write is looked at, and the whole count is reported
    // as taken.
    proc_sched_set_task(p);
    put_task_struct(p);
    return (ssize_t)count;
}

static int sched_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, sched_show, inode);
}

extern const struct file_operations proc_pid_sched_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sched_write,
    .open = sched_open,
    .release = single_release,
};

// ---- uid_map, gid_map, projid_map ----------------------------------------------

// The file shows the namespace the task was in when it was opened.
static int proc_id_map_open(struct inode *inode, struct file *file,
                            const struct seq_operations *seq_ops)
{
    // Shared by the three map files, which differ only in their sequence operations. The namespace
    // reference lives as long as the open file, so the task may exit or change its credentials
    // without affecting it.
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EINVAL;
    // The task's credentials may be replaced at any time, so the reference to the namespace has to
    // be taken within the RCU section.
    rcu_read_lock();
    struct user_namespace *ns = get_user_ns(task_cred_xxx(task, user_ns));
    rcu_read_unlock();
    put_task_struct(task);
    int ret = seq_open(file, seq_ops);
    // The release function does not run for an open that failed, so the reference is given back
    // here.
    if (ret) {
        put_user_ns(ns);
        return ret;
    }
    ((struct seq_file *)file->private_data)->private_ = ns;
    return 0;
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
    // The namespace pointer lives in the seq_file, which seq_release frees, so it has to be
    // fetched first.
    put_user_ns((struct user_namespace *)((struct seq_file *)file->private_data)->private_);
    return seq_release(inode, file);
}

static int proc_uid_map_open(struct inode *inode, struct file *file)
{
    return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

static int proc_gid_map_open(struct inode *inode, struct file *file)
{
    return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

static int proc_projid_map_open(struct inode *inode, struct file *file)
{
    return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

extern const struct file_operations proc_uid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_uid_map_write,
    .open = proc_uid_map_open,
    .release = proc_id_map_release,
};

extern const struct file_operations proc_gid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_gid_map_write,
    .open = proc_gid_map_open,
    .release = proc_id_map_release,
};

extern const struct file_operations proc_projid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_projid_map_write,
    .open = proc_projid_map_open,
    .release = proc_id_map_release,
};

// ---- autogroup -----------------------------------------------------------------------

static int sched_autogroup_show(struct seq_file *m, void *v)
{
    (void)v;
    struct task_struct *p = get_proc_task((struct inode *)m->private_);
    if (!p)
        return -ESRCH;
    proc_sched_autogroup_show_task(p, m);
    put_task_struct(p);
    return 0;
}

static ssize_t sched_autogroup_write(struct file *file, user_ptr<const char> buf, size_t count,
                                     loff_t *offset)
{
    (void)offset;
    int nice;
    // The number is parsed before the task is looked up, so malformed input fails without taking a
    // reference.
    int err = read_small_int(buf, count, &nice);
    if (err)
        return err;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    err = proc_sched_autogroup_set_nice(p, nice);
    put_task_struct(p);
    return err ? err : (ssize_t)(count > 12 ? 12 : count);
}

static int sched_autogroup_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, sched_autogroup_show, inode);
}

extern const struct file_operations proc_pid_sched_autogroup_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sched_autogroup_write,
    .open = sched_autogroup_open,
    .release = single_release,
};

// ---- cpuset ------------------------------------------------------------------------

static int cpuset_open(struct inode *inode, struct file *file)
{
    return single_open(file, proc_cpuset_show, proc_pid(inode));
}

extern const struct file_operations proc_cpuset_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuset_open,
    .release = single_release,
};

// ---- Tables -----------------------------------------------------------------

#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, MODE, IOP, FOP, OP}
// A directory brings both operation tables; the listing one and the lookup one should be built on
// the same rows.
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
// The handler fills in a path, and the shared link operations check the permission before they
// call it.
#define LNK(NAME, get_link) \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, \
        {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
// For texts that fit a page. The handler goes into the slot proc_read, which is the one
// proc_info_read calls, so operations and slot have to be chosen together.
#define INF(NAME, MODE, read) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_info_file_operations, {.proc_read = read})
// For texts of any length written through seq_file; here the slot is proc_show, called by
// proc_single_show.
#define ONE(NAME, MODE, show) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

// The security module's attribute named by the file.
static ssize_t proc_pid_attr_read(struct file *file, user_ptr<char> buf, size_t count,
                                  loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char *p = nullptr;
    // All files in attr share this function, and the file's own name selects the attribute. The
    // text is allocated by the callee and freed here, whether or not it was copied out.
    ssize_t length = security_getprocattr(task, (char *)file->f_path.dentry->d_name.name, &p);
    put_task_struct(task);
    if (length > 0)
        length = simple_read_from_buffer(user_ptr<void>(buf.addr()), count, ppos, p,
                                         (size_t)length);
    kfree(p);
    return length;
}

static ssize_t proc_pid_attr_write(struct file *file, user_ptr<const char> buf, size_t count,
                                   loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t length = -EINVAL;
    char *page = nullptr;
    // A value has to come in one write from the start, as there is nowhere to collect pieces.
    if (*ppos != 0)
        goto out;
    if (count > PAGE_SIZE)
        count = PAGE_SIZE;
    length = -ENOMEM;
    page = (char *)__get_free_page(GFP_TEMPORARY);
    if (!page)
        goto out;
    length = -EFAULT;
    if (copy_from_user(page, buf, count))
        goto out_free;
    // The caller's memory is copied before this lock is taken, so a slow page fault does not hold
    // it up. The mutex keeps the change apart from a program start, which alters the same
    // credentials.
    length = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
    if (length < 0)
        goto out_free;
    length = security_setprocattr(task, (char *)file->f_path.dentry->d_name.name, page, count);
    mutex_unlock(&task->signal->cred_guard_mutex);
out_free:
    free_page((unsigned long)page);
out:
    put_task_struct(task);
    return length;
}

extern const struct file_operations proc_pid_attr_operations = {
    .llseek = generic_file_llseek,
    .read = proc_pid_attr_read,
    .write = proc_pid_attr_write,
};

// The rows differ in name and mode alone. "prev" has no write bit, as it is there to be read.
extern const struct pid_entry attr_dir_stuff[] = {
    REG("current", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("prev", S_IRUGO, proc_pid_attr_operations),
    REG("exec", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("fscreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("keycreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("sockcreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
};

// Listing and lookup use the same table, so each name that is listed can also be opened.
static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
                                           unsigned int flags)
{
    (void)flags;
    return proc_pident_lookup(dir, dentry, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

const struct file_operations proc_attr_dir_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_attr_dir_readdir,
};

const struct inode_operations proc_attr_dir_inode_operations = {
    .lookup = proc_attr_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// The contents of a process directory, in the order of listing. A row's index is also its position
// for a resumed listing. stat and io use the variants that sum over all threads, whereas the
// thread table below uses those for one thread.
extern const struct pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations,
        proc_map_files_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUGO, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
    REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("syscall", S_IRUGO, proc_pid_syscall),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("pagemap", S_IRUGO, proc_pagemap_operations),
    DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    ONE("stack", S_IRUGO, proc_pid_stack),
    REG("cpuset", S_IRUGO, proc_cpuset_operations),
    REG("cgroup", S_IRUGO, proc_cgroup_operations),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
    REG("sessionid", S_IRUGO, proc_sessionid_operations),
    REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
    INF("io", S_IRUSR, proc_tgid_io_accounting),
    REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
    REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
    REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
    REG("timers", S_IRUGO, proc_timers_operations),
};

// The contents of a thread directory. stat, io, maps and smaps have variants of their own here,
// and children exists only here. Left out are task, map_files, net, autogroup, mountstats,
// coredump_filter and timers. A file meant for both places needs a row in both tables.
extern const struct pid_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUGO, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("syscall", S_IRUGO, proc_pid_syscall),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_tid_maps_operations),
    REG("children", S_IRUGO, proc_tid_children_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    REG("pagemap", S_IRUGO, proc_pagemap_operations),
    DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    ONE("stack", S_IRUGO, proc_pid_stack),
    REG("cpuset", S_IRUGO, proc_cpuset_operations),
    REG("cgroup", S_IRUGO, proc_cgroup_operations),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
    REG("sessionid", S_IRUGO, proc_sessionid_operations),
    INF("io", S_IRUSR, proc_tid_io_accounting),
    REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
    REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
    REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
};

// ---- /proc/<tgid> ---------------------------------------------------------------

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry,
                                            unsigned int flags)
{
    (void)flags;
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

const struct file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};

// The permission hook makes entering the directory subject to the mount's hiding rule.
const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry,
                                           unsigned int flags)
{
    (void)flags;
    return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

const struct file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

// There is no permission hook here; the task directory above has one.
const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static int proc_task_dir_instantiate(struct inode *dir, struct dentry *dentry,
                                     struct task_struct *task,
                                     const struct inode_operations *iop,
                                     const struct file_operations *fop, unsigned int nlink)
{
    // Common to process and thread directories, which differ in operations and link count. The
    // order is that of proc_pident_instantiate: everything is set before d_add, and the
    // revalidation comes last.
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_op = iop;
    inode->i_fop = fop;
    // The contents come from tables, so names can be neither added nor removed by users.
    inode->i_flags |= S_IMMUTABLE;
    set_nlink(inode, nlink);
    d_set_d_op(dentry, &pid_dentry_operations);
    d_add(dentry, inode);
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry,
                                struct task_struct *task, const void *ptr)
{
    (void)ptr;
    // The link count is 2 plus the number of subdirectories in the table. With seven of them, from
    // task to attr, a process directory has 9.
    return proc_task_dir_instantiate(
        dir, dentry, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
        2 + pid_entry_count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));
}

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry)
{
    // The name has to be a plain number that exists in the mount's pid namespace. It is not
    // required to be a thread group leader: the number of any thread works here, although
    // proc_pid_readdir lists leaders only.
    int result = -ENOENT;
    unsigned int tgid = name_to_int(&dentry->d_name);
    if (tgid == ~0U)
        return (struct dentry *)ERR_PTR(result);
    struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
    rcu_read_lock();
    // The task is found under RCU and may be freed afterwards, so it is referenced before the
    // section ends.
    struct task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return (struct dentry *)ERR_PTR(result);
    result = proc_pid_instantiate(dir, dentry, task, nullptr);
    put_task_struct(task);
    return (struct dentry *)ERR_PTR(result);
}

// Cursor of the process listing. task carries a reference, and the cursor is passed by value, so
// only the copy returned by next_tgid is to be used further.
struct tgid_iter {
    unsigned int tgid;
    struct task_struct *task;
};

// The first thread-group leader at or above iter.tgid, referenced.
static struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
    // The reference of the previous step is dropped here, so a loop that runs to the end needs no
    // release of its own.
    if (iter.task)
        put_task_struct(iter.task);
    rcu_read_lock();
    for (;;) {
        iter.task = nullptr;
        // Jumps over gaps in the numbering. Starting at 5 with pid 7 a plain thread and pid 9 a
        // leader, the search finds 7, goes on from 8 and returns 9.
        struct pid *pid = find_ge_pid((int)iter.tgid, ns);
        if (!pid)
            break;
        iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
        iter.task = pid_task(pid, PIDTYPE_PID);
        // A number may be held by a thread that leads no group, or by no task at all when it
        // survives only as a group or session id. Neither is listed.
        if (iter.task && has_group_leader_pid(iter.task)) {
            get_task_struct(iter.task);
            break;
        }
        iter.tgid += 1;
    }
    rcu_read_unlock();
    return iter;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    struct pid_namespace *ns = (struct pid_namespace *)file_inode(file)->i_sb->s_fs_info;
    loff_t pos = ctx->pos;
    // The end position set below lands here, so a finished listing stays finished.
    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    struct tgid_iter iter;
    if (pos == TGID_OFFSET - 1) {
        struct inode *inode = ns->proc_self ? ns->proc_self->d_inode : nullptr;
        // On a full buffer the position is unchanged, and "self" is tried again.
        if (inode && !dir_emit(ctx, "self", 4, inode->i_ino, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    iter.tgid = (unsigned int)(pos - TGID_OFFSET);
    iter.task = nullptr;
    // The number is raised before the next search, which would otherwise find the same process
    // again.
    for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
        // Hidden processes are left out without a trace; next_tgid still drops their reference.
        if (!has_pid_permissions(ns, iter.task, 2))
            continue;
        char name[12];
        int len = snprintf(name, sizeof(name), "%u", iter.tgid);
        // The position is set before the name is emitted. If the name does not fit, the next call
        // begins with this very process.
        ctx->pos = iter.tgid + TGID_OFFSET;
        if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
            // Leaving early bypasses next_tgid, so its release has to be done here.
            put_task_struct(iter.task);
            return 0;
        }
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// ---- task/ ------------------------------------------------------------------------

static int proc_task_instantiate(struct inode *dir, struct dentry *dentry,
                                 struct task_struct *task, const void *ptr)
{
    (void)ptr;
    // Four subdirectories in the thread table make a link count of 6.
    return proc_task_dir_instantiate(
        dir, dentry, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
        2 + pid_entry_count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry,
                                       unsigned int flags)
{
    (void)flags;
    int result = -ENOENT;
    // Holds two references for a while, to the task whose directory this is and to the one looked
    // up. Both are dropped on all paths.
    struct task_struct *leader = get_proc_task(dir);
    if (!leader)
        return (struct dentry *)ERR_PTR(result);
    unsigned int tid = name_to_int(&dentry->d_name);
    if (tid != ~0U) {
        struct pid_namespace *ns = (struct pid_namespace *)dentry->d_sb->s_fs_info;
        rcu_read_lock();
        struct task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            // A number that exists but belongs to another process must not appear under this one.
            if (same_thread_group(leader, task))
                result = proc_task_instantiate(dir, dentry, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return (struct dentry *)ERR_PTR(result);
}

static int get_nr_threads(struct task_struct *tsk)
{
    return tsk->signal->nr_threads;
}

// The thread to list first: the one remembered by ID when the listing
// stopped, else the one f_pos threads after the leader.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos,
                                     struct pid_namespace *ns)
{
    // The position is wider than a long on 32-bit systems. If the round trip changes it, no thread
    // can stand there.
    unsigned long nr = (unsigned long)f_pos;
    if ((loff_t)nr != f_pos)
        return nullptr;
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(pid, PIDTYPE_PID);
    if (!task)
        goto out;
    // The remembered id makes a resumed listing quick and exact. If that thread has exited or its
    // number has gone to another process, the count below takes over.
    if (tid && nr) {
        pos = find_task_by_pid_ns(tid, ns);
        if (pos && same_thread_group(pos, task))
            goto found;
    }
    pos = nullptr;
    // Spares a walk round all threads when the position is already past the last one.
    if (nr >= (unsigned long)get_nr_threads(task))
        goto out;
    pos = task = task->group_leader;
    do {
        // Position 0 is the leader itself; each step round the group takes one off.
        if (!nr--)
            goto found;
    } while_each_thread(task, pos);
    pos = nullptr;
    goto out;
found:
    get_task_struct(pos);
out:
    rcu_read_unlock();
    return pos;
}

// Exchanges the reference on start for one on its successor. The threads form a ring, so meeting
// the leader again means the end. If start has been unhashed meanwhile its link is of no use, and
// the listing ends too.
static struct task_struct *next_tid(struct task_struct *start)
{
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (proc_inode_is_dead(inode))
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        return 0;
    struct pid_namespace *ns = (struct pid_namespace *)inode->i_sb->s_fs_info;
    // The thread id kept at the last stop is used once and cleared, so that it cannot steer a
    // later listing that began elsewhere.
    int tid = (int)file->f_version;
    file->f_version = 0;
    // The first two positions belong to the dot entries, so thread 0 stands at position 2.
    // next_tid releases each thread in passing, and only the early exit has to do so itself.
    for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
         task = next_tid(task), ctx->pos++) {
        tid = task_pid_nr_ns(task, ns);
        char name[12];
        int len = snprintf(name, sizeof(name), "%d", tid);
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            // The thread that did not fit comes first next time.
            file->f_version = (u64)tid;
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    (void)mnt;
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct task_struct *p = get_proc_task(inode);
    if (p) {
        // Each thread is a subdirectory, so the inode's 2 links become 5 for a process of three
        // threads. The number is added to the copy that is returned and never stored, since
        // threads come and go.
        stat->nlink += (unsigned int)get_nr_threads(p);
        put_task_struct(p);
    }
    return 0;
}

const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_readdir,
};

// ---- Flushing after exit -------------------------------------------------------

static void proc_flush_drop(struct dentry *dentry)
{
    // Unused children go first, then the name is unhashed, and last comes the reference that
    // proc_flush_lookup returned.
    shrink_dcache_parent(dentry);
    d_drop(dentry);
    dput(dentry);
}

// Looks only at names that are cached already and creates none. A missing name and a failed search
// both give null; anything else carries a reference.
static struct dentry *proc_flush_lookup(struct dentry *dir, const char *text)
{
    struct qstr name;
    name.name = (const unsigned char *)text;
    name.len = (unsigned int)strlen(text);
    name.hash = full_name_hash(name.name, name.len);
    struct dentry *d = d_hash_and_lookup(dir, &name);
    return IS_ERR(d) ? nullptr : d;
}

static void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
    // A thread may be cached in two places, directly under its number and under the task directory
    // of its process. The leader needs only the first, as its own directory contains the rest.
    char buf[12];
    snprintf(buf, sizeof(buf), "%d", pid);
    struct dentry *dentry = proc_flush_lookup(mnt->mnt_root, buf);
    if (dentry)
        proc_flush_drop(dentry);
    if (pid == tgid)
        return;
    snprintf(buf, sizeof(buf), "%d", tgid);
    struct dentry *leader = proc_flush_lookup(mnt->mnt_root, buf);
    if (!leader)
        return;
    struct dentry *dir = proc_flush_lookup(leader, "task");
    if (dir) {
        snprintf(buf, sizeof(buf), "%d", pid);
        // The directories on the way are merely borrowed: their references are dropped, while the
        // thread's own entry is pruned.
        dentry = proc_flush_lookup(dir, buf);
        if (dentry)
            proc_flush_drop(dentry);
        dput(dir);
    }
    dput(leader);
}

void proc_flush_task(struct task_struct *task)
{
    // Drops the cached names of an exiting task early. Correctness does not hang on it, as
    // pid_revalidate refuses names of dead tasks anyway; it frees memory that would otherwise stay
    // in the cache.
    struct pid *pid = task_pid(task);
    struct pid *tgid = task_tgid(task);
    if (!pid || !tgid)
        return;
    // A task has a number in its own pid namespace and in each one above it, and each may have a
    // /proc mount of its own. The numbers differ from level to level, so thread and group number
    // are taken from the same one.
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = &pid->numbers[i];
        struct vfsmount *mnt = upid->ns->proc_mnt;
        if (!mnt || i > tgid->level)
            continue;
        proc_flush_task_mnt(mnt, upid->nr, tgid->numbers[i].nr);
    }
}

} // extern "C"

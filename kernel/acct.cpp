// Process accounting: one record per ending process in the accounting
// file of its PID namespace and of every namespace above it that has one,
// paused while the file's file system is nearly full.
#include <tovra/syscalls.h>
#include <tovra/acct.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/pid_namespace.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_super.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/dcache.h>
#include <tovra/mount.h>
#include <tovra/stat.h>
#include <tovra/mm.h>
#include <tovra/tty.h>
#include <tovra/kdev_t.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/uidgid.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/math64.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/resource.h>

// One per PID namespace that ever had accounting on; all under acct_lock.
struct bsd_acct_struct {
    int active;                 // 0 while paused for lack of space
    unsigned long needcheck;    // jiffies of the next free-space check
    struct file *file;          // null while off
    struct pid_namespace *ns;
    struct list_head list;      // in acct_list while a file is open
};

extern "C" {

DEFINE_SPINLOCK(acct_lock);
LIST_HEAD(acct_list);

// The sysctl takes any int: a percentage counts as 0 to 100 (a negative
// one must not wrap the 64-bit product), and the interval as 0 up to what
// a jiffies comparison can still tell from the past.
static u64 acct_percent(int i)
{
    return (u64)clamp(READ_ONCE(acct_parm[i]), 0, 100);
}

static unsigned long acct_interval(void)
{
    return (unsigned long)clamp(READ_ONCE(acct_parm[2]), 0, (int)(LONG_MAX / HZ)) * HZ;
}

#define RESUME  acct_percent(0)
#define SUSPEND acct_percent(1)

static void do_acct_process(struct bsd_acct_struct *acct, struct pid_namespace *ns,
                            struct file *file);
static void acct_write_record(struct pid_namespace *ns, struct file *file);

// Whether to write, after a free-space check at most every acct_interval().
static int check_free_space(struct bsd_acct_struct *acct, struct file *file)
{
    struct kstatfs sbuf;
    int res;
    spin_lock(&acct_lock);
    res = acct->active;
    if (!file || time_before(jiffies, acct->needcheck)) {
        spin_unlock(&acct_lock);
        return res;
    }
    spin_unlock(&acct_lock);

    if (vfs_statfs(&file->f_path, &sbuf))
        return res;
    u64 suspend = div_u64(sbuf.f_blocks * SUSPEND, 100);
    u64 resume = div_u64(sbuf.f_blocks * RESUME, 100);
    int act = sbuf.f_bavail <= suspend ? -1 : sbuf.f_bavail >= resume ? 1 : 0;

    spin_guard g(&acct_lock);
    if (file != acct->file)
        return act ? act > 0 : res;
    if (acct->active) {
        if (act < 0) {
            acct->active = 0;
            printk(KERN_INFO "Process accounting paused\n");
        }
    } else if (act > 0) {
        acct->active = 1;
        printk(KERN_INFO "Process accounting resumed\n");
    }
    acct->needcheck = jiffies + acct_interval();
    return acct->active;
}

// Under acct_lock, which it drops and retakes to close the old file.
static void acct_file_reopen(struct bsd_acct_struct *acct, struct file *file,
                             struct pid_namespace *ns)
{
    struct file *old_acct = nullptr;
    struct pid_namespace *old_ns = nullptr;
    int old_active = 0;
    if (acct->file) {
        old_acct = acct->file;
        old_ns = acct->ns;
        old_active = acct->active;
        acct->active = 0;
        acct->file = nullptr;
        acct->ns = nullptr;
        list_del(&acct->list);
    }
    if (file) {
        acct->file = file;
        acct->ns = ns;
        acct->needcheck = jiffies + acct_interval();
        acct->active = 1;
        list_add(&acct->list, &acct_list);
    }
    if (old_acct) {
        mnt_unpin(old_acct->f_path.mnt);
        spin_unlock(&acct_lock);
        // The process that switched or stopped leaves its record in the
        // old file, unless that one was paused for lack of space.
        if (old_active)
            acct_write_record(old_ns, old_acct);
        filp_close(old_acct, nullptr);
        spin_lock(&acct_lock);
    }
}

static int acct_on(struct filename *pathname)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    // Only a regular file is opened: opening a FIFO without a reader would
    // block, and opening a device may act on it.
    struct path path;
    int err = kern_path(pathname->name, LOOKUP_FOLLOW, &path);
    if (err)
        return err;
    bool regular = S_ISREG(path.dentry->d_inode->i_mode);
    path_put(&path);
    if (!regular)
        return -EACCES;
    struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
    if (IS_ERR(file))
        return PTR_ERR(file);
    if (!S_ISREG(file_inode(file)->i_mode)) {
        filp_close(file, nullptr);
        return -EACCES;
    }
    if (!file->f_op->write) {
        filp_close(file, nullptr);
        return -EIO;
    }
    struct bsd_acct_struct *acct = nullptr;
    if (!READ_ONCE(ns->bacct)) {
        acct = (struct bsd_acct_struct *)kzalloc(sizeof(*acct), GFP_KERNEL);
        if (!acct) {
            filp_close(file, nullptr);
            return -ENOMEM;
        }
    }
    struct vfsmount *mnt = file->f_path.mnt;
    spin_lock(&acct_lock);
    if (!ns->bacct) {
        ns->bacct = acct;
        acct = nullptr;
    }
    mnt_pin(mnt);
    acct_file_reopen(ns->bacct, file, ns);
    spin_unlock(&acct_lock);
    // The pin holds the mount from now on.
    mntput(mnt);
    kfree(acct);
    return 0;
}

long sys_acct(user_ptr<const char> name)
{
    if (!capable(CAP_SYS_PACCT))
        return -EPERM;
    if (name) {
        struct filename *tmp = getname(name);
        if (IS_ERR(tmp))
            return PTR_ERR(tmp);
        int error = acct_on(tmp);
        putname(tmp);
        return error;
    }
    struct bsd_acct_struct *acct = task_active_pid_ns(current)->bacct;
    if (acct) {
        spin_lock(&acct_lock);
        acct_file_reopen(acct, nullptr, nullptr);
        spin_unlock(&acct_lock);
    }
    return 0;
}

// Closes every accounting file on m (or, with sb, on any mount of sb).
static void acct_close_matching(struct vfsmount *m, struct super_block *sb)
{
    spin_lock(&acct_lock);
restart:
    struct bsd_acct_struct *acct;
    list_for_each_entry(acct, &acct_list, list) {
        struct vfsmount *fm = acct->file->f_path.mnt;
        if (m ? fm == m : fm->mnt_sb == sb) {
            acct_file_reopen(acct, nullptr, nullptr);
            goto restart;
        }
    }
    spin_unlock(&acct_lock);
}

void acct_auto_close_mnt(struct vfsmount *m)
{
    acct_close_matching(m, nullptr);
}

void acct_auto_close(struct super_block *sb)
{
    acct_close_matching(nullptr, sb);
}

void acct_exit_ns(struct pid_namespace *ns)
{
    struct bsd_acct_struct *acct = ns->bacct;
    if (!acct)
        return;
    spin_lock(&acct_lock);
    if (acct->file)
        acct_file_reopen(acct, nullptr, nullptr);
    spin_unlock(&acct_lock);
    ns->bacct = nullptr;
    kfree(acct);
}

static void fill_ac(struct acct_v3 *ac, struct pid_namespace *ns, const struct cred *task_cred,
                    const struct cred *file_cred)
{
    struct pacct_struct *pacct = &current->signal->pacct;
    memset(ac, 0, sizeof(*ac));
    ac->ac_version = ACCT_VERSION;
    strlcpy(ac->ac_comm, current->comm, sizeof(ac->ac_comm));

    struct timespec now;
    ktime_get_ts(&now);
    const struct timespec &start = current->group_leader->start_time;
    u64 elapsed = (u64)(now.tv_sec - start.tv_sec) * NSEC_PER_SEC + now.tv_nsec - start.tv_nsec;
    elapsed = div_u64(elapsed, NSEC_PER_SEC / 100);
    ac->ac_etime = encode_float(elapsed);
    ac->ac_btime = (u32)(get_seconds() - div_u64(elapsed, 100));

    ac->ac_uid = from_kuid_munged(file_cred->user_ns, task_cred->uid);
    ac->ac_gid = from_kgid_munged(file_cred->user_ns, task_cred->gid);
    ac->ac_pid = task_tgid_nr_ns(current, ns);
    rcu_read_lock();
    ac->ac_ppid = task_tgid_nr_ns(rcu_dereference(current->real_parent), ns);
    rcu_read_unlock();

    spin_lock_irq(&current->sighand->siglock);
    struct tty_struct *tty = current->signal->tty;
    ac->ac_tty = tty ? old_encode_dev(tty_devnum(tty)) : 0;
    ac->ac_utime = encode_comp_t(jiffies_to_clock_t(pacct->ac_utime));
    ac->ac_stime = encode_comp_t(jiffies_to_clock_t(pacct->ac_stime));
    ac->ac_flag = (char)pacct->ac_flag;
    ac->ac_mem = encode_comp_t(pacct->ac_mem);
    ac->ac_minflt = encode_comp_t(pacct->ac_minflt);
    ac->ac_majflt = encode_comp_t(pacct->ac_majflt);
    ac->ac_exitcode = (u32)pacct->ac_exitcode;
    spin_unlock_irq(&current->sighand->siglock);
}

// One record of the current process, written with the rights of whoever
// switched accounting on.
static void acct_write_record(struct pid_namespace *ns, struct file *file)
{
    const struct cred *orig_cred = override_creds(file->f_cred);
    struct acct_v3 ac;
    fill_ac(&ac, ns, orig_cred, file->f_cred);
    struct super_block *sb = file_inode(file)->i_sb;
    bool regular = S_ISREG(file_inode(file)->i_mode);
    if (!regular || __sb_start_write(sb, SB_FREEZE_WRITE, false)) {
        // Not subject to the file-size limit; the buffer is the kernel's.
        struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
        unsigned long flim = fsize->rlim_cur;
        fsize->rlim_cur = RLIM_INFINITY;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        (void)file->f_op->write(file, as_user_ptr((const char *)&ac), sizeof(ac), &file->f_pos);
        set_fs(fs);
        fsize->rlim_cur = flim;
        if (regular)
            __sb_end_write(sb, SB_FREEZE_WRITE);
    }
    revert_creds(orig_cred);
}

static void do_acct_process(struct bsd_acct_struct *acct, struct pid_namespace *ns,
                            struct file *file)
{
    if (check_free_space(acct, file))
        acct_write_record(ns, file);
}

void acct_collect(long exitcode, int group_dead)
{
    struct pacct_struct *pacct = &current->signal->pacct;
    unsigned long vsize = 0;
    if (group_dead && current->mm) {
        down_read(&current->mm->mmap_sem);
        for (struct vm_area_struct *vma = current->mm->mmap; vma; vma = vma->vm_next)
            vsize += vma->vm_end - vma->vm_start;
        up_read(&current->mm->mmap_sem);
    }
    spin_lock_irq(&current->sighand->siglock);
    if (group_dead)
        pacct->ac_mem = vsize / 1024;
    if (thread_group_leader(current)) {
        pacct->ac_exitcode = exitcode;
        if (current->flags & PF_FORKNOEXEC)
            pacct->ac_flag |= AFORK;
    }
    if (current->flags & PF_SUPERPRIV)
        pacct->ac_flag |= ASU;
    if (current->flags & PF_DUMPCORE)
        pacct->ac_flag |= ACORE;
    if (current->flags & PF_SIGNALED)
        pacct->ac_flag |= AXSIG;
    pacct->ac_utime += current->utime;
    pacct->ac_stime += current->stime;
    pacct->ac_minflt += current->min_flt;
    pacct->ac_majflt += current->maj_flt;
    spin_unlock_irq(&current->sighand->siglock);
}

static void slow_acct_process(struct pid_namespace *ns)
{
    for (; ns; ns = ns->parent) {
        struct bsd_acct_struct *acct = READ_ONCE(ns->bacct);
        if (!acct || !READ_ONCE(acct->file))
            continue;
        spin_lock(&acct_lock);
        struct file *file = acct->file;
        if (unlikely(!file)) {
            spin_unlock(&acct_lock);
            continue;
        }
        get_file(file);
        spin_unlock(&acct_lock);
        do_acct_process(acct, ns, file);
        fput(file);
    }
}

void acct_process(void)
{
    slow_acct_process(task_active_pid_ns(current));
}

} // extern "C"

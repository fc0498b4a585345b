// Descriptor control (fcntl) and signal-driven I/O: the signal owner of a
// file and the SIGIO subscriptions that file kinds notify.
#include <tovra/fs.h>
#include <tovra/fsnotify_backend.h>
#include <tovra/cred.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>
#include "file_internal.h"

extern "C" {

// ---- Status flags -----------------------------------------------------------------

// What F_SETFL may change.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME)
// Five names but four bits: 0x40000 + 0x4000 + 0x800 + 0x400 = 0x44c00, because O_NDELAY and
// O_NONBLOCK share a bit.
static_assert(SETFL_MASK == 0x44c00);

// Refusals come first and the flag word is written last, so a rejected call leaves the SETFL_MASK
// bits as they were. FASYNC is outside the mask: the fasync hook is responsible for it, and
// fasync_helper sets or clears it along with the list entry.
static int setfl(int fd, struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int error = 0;

    // An append-only inode keeps its files appending.
    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;
    // Ownership matters only when O_NOATIME is being turned on; keeping or clearing it needs no
    // right.
    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(inode))
            return -EPERM;
    // Tested whenever arg carries O_DIRECT, even if the file already has it.
    if (arg & O_DIRECT) {
        if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op->check_flags)
        error = filp->f_op->check_flags((int)arg);
    if (error)
        return error;

    // The hook runs only when the FASYNC bit would change. It has to run before f_lock is taken
    // below, since fasync_insert_entry and fasync_remove_entry take that lock themselves and would
    // deadlock.
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
        // fasync_helper returns 1 when it added or removed an entry; F_SETFL reports that as plain
        // 0.
        error = 0;
    }
    // The subscription code also rewrites f_flags under f_lock. Without the lock this
    // read-modify-write could lose a FASYNC change made at the same time.
    spin_guard g(&filp->f_lock);
    // With f_flags 0x2402 and arg 0x800 the result is 0x800 | 0x2002 = 0x2802: O_APPEND goes,
    // O_NONBLOCK comes, FASYNC and the access mode stay.
    filp->f_flags = (unsigned int)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
    return error;
}

// ---- Signal owner --------------------------------------------------------------------

static void f_modown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
    // Pid, type and both uids change under one write lock, so a reader holding the lock never
    // pairs one owner's pid with another's uids.
    write_lock(&filp->f_owner.lock);
    // Without force an existing owner is kept, and __f_setown still returns 0.
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        // The file holds its own reference on the pid until the owner is replaced or cleared.
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        // These are the IDs of the task that sets the owner, not of the owner; sigio_perm later
        // checks them against the receiver. Clearing the owner leaves the old IDs in place, but
        // delivery stops at the null pid before using them.
        if (pid) {
            const struct cred *cred = current_cred();
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
    write_unlock(&filp->f_owner.lock);
}

// The security module is asked first, so its refusal leaves the previous owner untouched.
int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
    int err = security_file_set_fowner(filp);
    if (err)
        return err;
    f_modown(filp, pid, type, force);
    return 0;
}
EXPORT_SYMBOL(__f_setown);

int f_setown(struct file *filp, unsigned long arg, int force)
{
    enum pid_type type = PIDTYPE_PID;
    int who = (int)arg;

    // A negative number names a process group.
    if (who < 0) {
        type = PIDTYPE_PGID;
        // Negated as unsigned because -INT_MIN overflows an int. An argument of -500 becomes
        // process group 500.
        who = (int)(0U - (unsigned int)who);
    }
    // RCU keeps the pid found here from being freed until f_modown has taken its own reference.
    rcu_read_lock();
    struct pid *pid = find_vpid(who);
    int result = __f_setown(filp, pid, type, force);
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL(f_setown);

// Forced, so whatever owner is set is dropped together with its pid reference.
void f_delown(struct file *filp)
{
    f_modown(filp, nullptr, PIDTYPE_PID, 1);
}

// The inverse of f_setown's sign rule: group 500 is returned as -500, and a file with no owner
// gives 0. The number is the one seen in the caller's pid namespace. Thread and process owners
// look alike here; f_getown_ex tells them apart.
pid_t f_getown(struct file *filp)
{
    read_lock(&filp->f_owner.lock);
    pid_t pid = pid_vnr(filp->f_owner.pid);
    if (filp->f_owner.pid_type == PIDTYPE_PGID)
        pid = -pid;
    read_unlock(&filp->f_owner.lock);
    return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
    user_ptr<struct f_owner_ex> owner_p(arg);
    struct f_owner_ex owner;
    enum pid_type type;
    int ret;

    // Copied before the RCU section starts, because a user access may fault and sleep.
    if (copy_from_user(&owner, owner_p, sizeof(owner)))
        return -EFAULT;

    switch (owner.type) {
    case F_OWNER_TID:
        // PIDTYPE_MAX is not a real pid type here but the mark for "this one thread". send_sigio
        // and send_sigurg turn it back into PIDTYPE_PID with group delivery off.
        type = PIDTYPE_MAX;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }

    rcu_read_lock();
    struct pid *pid = find_vpid(owner.pid);
    // A nonzero number that finds nothing is an error and keeps the old owner; pid 0 is allowed
    // through and clears it.
    if (owner.pid && !pid)
        ret = -ESRCH;
    else
        ret = __f_setown(filp, pid, type, 1);
    rcu_read_unlock();
    return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
    user_ptr<struct f_owner_ex> owner_p(arg);
    struct f_owner_ex owner;
    int ret = 0;

    // The owner is gathered into a local under the lock and copied out after it is released, since
    // copy_to_user may sleep.
    read_lock(&filp->f_owner.lock);
    owner.pid = pid_vnr(filp->f_owner.pid);
    switch (filp->f_owner.pid_type) {
    case PIDTYPE_MAX:
        owner.type = F_OWNER_TID;
        break;
    case PIDTYPE_PID:
        owner.type = F_OWNER_PID;
        break;
    case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
    default:
        // f_setown, f_setown_ex and f_delown store just the three types above, so another value
        // means the owner was corrupted. Nothing is copied out then.
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    read_unlock(&filp->f_owner.lock);

    if (!ret && copy_to_user(owner_p, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

static int f_getowner_uids(struct file *filp, unsigned long arg)
{
    struct user_namespace *user_ns = current_user_ns();
    user_ptr<uid_t> dst(arg);
    uid_t src[2];

    read_lock(&filp->f_owner.lock);
    // Translated into the caller's user namespace; an ID with no mapping there comes out as
    // (uid_t)-1.
    src[0] = from_kuid(user_ns, filp->f_owner.uid);
    src[1] = from_kuid(user_ns, filp->f_owner.euid);
    read_unlock(&filp->f_owner.lock);

    if (copy_to_user(dst, src, sizeof(src)))
        return -EFAULT;
    return 0;
}

// ---- fcntl ------------------------------------------------------------------------------

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    // The answer for an unknown command and for an F_SETSIG number that is not a valid signal.
    long err = -EINVAL;

    switch (cmd) {
    case F_DUPFD:
        err = f_dupfd((unsigned int)arg, filp, 0);
        break;
    case F_DUPFD_CLOEXEC:
        err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
        break;
    case F_GETFD:
        err = get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
        break;
    case F_SETFD:
        err = 0;
        // Bits of arg other than FD_CLOEXEC are ignored, not refused.
        set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
        break;
    case F_GETFL:
        err = (long)filp->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, filp, arg);
        break;
    case F_GETLK:
        err = fcntl_getlk(filp, user_ptr<struct flock>(arg));
        break;
    case F_SETLK:
    case F_SETLKW:
        err = fcntl_setlk((unsigned int)fd, filp, cmd, user_ptr<struct flock>(arg));
        break;
    case F_GETOWN:
        err = f_getown(filp);
        break;
    case F_SETOWN:
        err = f_setown(filp, arg, 1);
        break;
    case F_GETOWN_EX:
        err = f_getown_ex(filp, arg);
        break;
    case F_SETOWN_EX:
        err = f_setown_ex(filp, arg);
        break;
    case F_GETOWNER_UIDS:
        err = f_getowner_uids(filp, arg);
        break;
    case F_GETSIG:
        // 0 means no signal was chosen, in which case send_sigio_to_task sends a plain SIGIO.
        err = filp->f_owner.signum;
        break;
    case F_SETSIG:
        // 0 means SIGIO again.
        if (!valid_signal(arg))
            break;
        err = 0;
        // Senders read it once without the owner lock.
        WRITE_ONCE(filp->f_owner.signum, (int)arg);
        break;
    case F_GETLEASE:
        err = fcntl_getlease(filp);
        break;
    case F_SETLEASE:
        err = fcntl_setlease((unsigned int)fd, filp, (long)arg);
        break;
    case F_NOTIFY:
        err = fcntl_dirnotify(fd, filp, arg);
        break;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        err = pipe_fcntl(filp, cmd, arg);
        break;
    default:
        break;
    }
    return err;
}

// The commands a path-only descriptor allows.
static bool check_fcntl_cmd(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    // fdget_raw also returns path-only descriptors, which fdget would refuse. The FMODE_PATH test
    // below therefore has to limit their commands, and a refused one ends with the initial -EBADF.
    struct fd f = fdget_raw(fd);
    long err = -EBADF;

    if (!f.file)
        return err;
    if (unlikely(f.file->f_mode & FMODE_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out;
    }
    err = security_file_fcntl(f.file, cmd, arg);
    if (!err)
        err = do_fcntl((int)fd, cmd, arg, f.file);
out:
    fdput(f);
    return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    long err = -EBADF;

    if (!f.file)
        return err;
    if (unlikely(f.file->f_mode & FMODE_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out;
    }
    // Asked once, ahead of the switch, so the 64-bit lock commands are covered as well as those
    // passed to do_fcntl.
    err = security_file_fcntl(f.file, cmd, arg);
    if (err)
        goto out;
    switch (cmd) {
    case F_GETLK64:
        err = fcntl_getlk64(f.file, user_ptr<struct flock64>(arg));
        break;
    case F_SETLK64:
    case F_SETLKW64:
        err = fcntl_setlk64(fd, f.file, cmd, user_ptr<struct flock64>(arg));
        break;
    default:
        err = do_fcntl((int)fd, cmd, arg, f.file);
        break;
    }
out:
    fdput(f);
    return err;
}

// ---- SIGIO delivery ---------------------------------------------------------------------

// si_band of POLL_IN .. POLL_HUP.
static const long band_table[NSIGPOLL] = {
    0x41,   // POLL_IN: POLLIN | POLLRDNORM
    0x304,  // POLL_OUT: POLLOUT | POLLWRNORM | POLLWRBAND
    0x441,  // POLL_MSG: POLLIN | POLLRDNORM | POLLMSG
    0x8,    // POLL_ERR: POLLERR
    0x82,   // POLL_PRI: POLLPRI | POLLRDBAND
    0x18,   // POLL_HUP: POLLERR | POLLHUP
};

// Decides whether whoever set the owner may signal p: their euid is root, or their uid or euid
// equals p's real or saved uid. The security hook can still veto, returning nonzero to refuse. RCU
// keeps p's credentials alive during the comparison.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    bool ret = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
                uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) ||
                uid_eq(fown->uid, cred->uid)) &&
               !security_file_send_sigiotask(p, fown, sig);
    rcu_read_unlock();
    return ret;
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd,
                               int reason, bool group)
{
    // May change without the owner lock: read once.
    int signum = READ_ONCE(fown->signum);

    // The check runs for each receiving task, so within a process group some members may be
    // signalled and others skipped.
    if (!sigio_perm(p, fown, signum))
        return;

    if (signum) {
        siginfo_t si = {};
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        // The reason must be one of the POLL_ codes; a caller passing anything else is a kernel
        // bug.
        BUG_ON((reason & __SI_MASK) != __SI_POLL);
        unsigned int idx = (unsigned int)(reason - POLL_IN);
        // POLL_OUT gives index 1 and band 0x304. A reason below POLL_IN wraps to a huge unsigned
        // index, so the single comparison catches both ends and yields ~0L.
        si.si_band = idx >= NSIGPOLL ? ~0L : band_table[idx];
        si.si_fd = fd;
        // A full queue falls back to the plain SIGIO.
        if (!do_send_sig_info(signum, &si, p, group))
            return;
    }
    // Reached when no signal was chosen or when the chosen one could not be queued. It carries no
    // descriptor or band, so the receiver must find the ready file itself.
    do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
    // Held throughout, so the pid and the uids cannot change during delivery. Lock order is owner
    // lock, then tasklist_lock; kill_fasync adds the entry's fa_lock in front.
    read_lock(&fown->lock);
    enum pid_type type = fown->pid_type;
    bool group = true;
    // A thread owner is signalled alone.
    if (type == PIDTYPE_MAX) {
        group = false;
        type = PIDTYPE_PID;
    }
    struct pid *pid = fown->pid;
    if (pid) {
        struct task_struct *p;
        read_lock(&tasklist_lock);
        if (type == PIDTYPE_PID) {
            // The owner may have exited while the file still holds its pid; pid_task then gives
            // null and nothing is sent.
            if ((p = pid_task(pid, PIDTYPE_PID)))
                send_sigio_to_task(p, fown, fd, band, group);
        } else {
            do_each_pid_task(pid, PIDTYPE_PGID, p) {
                send_sigio_to_task(p, fown, fd, band, group);
            } while_each_pid_task(pid, PIDTYPE_PGID, p);
        }
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
}

static void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, bool group)
{
    if (sigio_perm(p, fown, SIGURG))
        do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

// Returns 1 when an owner is set, even if the task is gone or sigio_perm refused it, and 0 when
// there is none. SIGURG is sent whatever F_SETSIG chose.
int send_sigurg(struct fown_struct *fown)
{
    int ret = 0;

    read_lock(&fown->lock);
    enum pid_type type = fown->pid_type;
    bool group = true;
    if (type == PIDTYPE_MAX) {
        group = false;
        type = PIDTYPE_PID;
    }
    struct pid *pid = fown->pid;
    if (pid) {
        struct task_struct *p;
        ret = 1;
        read_lock(&tasklist_lock);
        if (type == PIDTYPE_PID) {
            if ((p = pid_task(pid, PIDTYPE_PID)))
                send_sigurg_to_task(p, fown, group);
        } else {
            do_each_pid_task(pid, PIDTYPE_PGID, p) {
                send_sigurg_to_task(p, fown, group);
            } while_each_pid_task(pid, PIDTYPE_PGID, p);
        }
        read_unlock(&tasklist_lock);
    }
    read_unlock(&fown->lock);
    return ret;
}

// ---- Subscriptions ----------------------------------------------------------------------

// Serialises list changes of every source; the file's f_lock is taken first.
DEFINE_SPINLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

// Runs after a grace period, when no kill_fasync walk can still be on the entry.
static void fasync_free_rcu(struct callback_head *head)
{
    kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

// Returns 1 if filp had an entry on the list, 0 if not; FASYNC is cleared only in the first case.
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *fa, **fp;
    int result = 0;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // kill_fasync uses fa_file under fa_lock, so taking it waits for a delivery in progress.
        // Once fa_file is null, a walker still on this entry skips it and never touches a file
        // that may be going away.
        spin_lock(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock(&fa->fa_lock);
        // fa_next of the unlinked entry is left alone so that a walker standing on it can still
        // reach the rest of the list.
        rcu_assign_pointer(*fp, fa->fa_next);
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

extern "C++" {
namespace fasync_detail {
struct task_struct *alloc_fails_for;
}
}

// Setting alloc_fails_for to a task makes that task's next call return null, once; other tasks are
// unaffected.
struct fasync_struct *fasync_alloc(void)
{
    if (unlikely(READ_ONCE(fasync_detail::alloc_fails_for) == current)) {
        WRITE_ONCE(fasync_detail::alloc_fails_for, nullptr);
        return nullptr;
    }
    return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

// Frees at once, without a grace period, so it is just for entries that were never linked.
void fasync_free(struct fasync_struct *entry)
{
    kmem_cache_free(fasync_cache, entry);
}

// Returns the existing entry of filp (whose fa_fd is updated), or NULL when
// new_entry was linked.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry)
{
    struct fasync_struct *fa, **fp;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        // kill_fasync reads fa_fd holding fa_lock but not fasync_lock, so the list lock alone
        // would not cover this write.
        spin_lock(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock(&fa->fa_lock);
        goto out;
    }

    spin_lock_init(&new_entry->fa_lock);
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    // Published last: a lockless walker that sees the entry must also see its magic, file and next
    // pointer filled in.
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= FASYNC;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    // Null here when the loop ran off the end and new_entry was linked.
    return fa;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
    // Allocated before any lock is taken because GFP_KERNEL may sleep. If filp turns out to be
    // subscribed already, the spare is freed and 0 is returned; a new entry gives 1.
    struct fasync_struct *new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}
EXPORT_SYMBOL(fasync_helper);

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    // The common case: nobody subscribed, no lock.
    if (!READ_ONCE(*fp))
        return;
    rcu_read_lock();
    for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        // Keeps fa_file from being cleared by fasync_remove_entry until the signal has been sent.
        spin_lock(&fa->fa_lock);
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // An urgent-data source reaches only owners that chose a
            // signal of their own; the others get SIGURG from send_sigurg.
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        spin_unlock(&fa->fa_lock);
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(kill_fasync);

static int __init fcntl_init(void)
{
    // SLAB_PANIC stops the boot on failure, so fasync_alloc and the free paths need no check for a
    // missing cache.
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
                                     SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(fcntl_init);

} // extern "C"

// Signal descriptors: a file that only carries a set of signals. Reads
// dequeue the reading thread's pending signals of that set as delivery
// would and return them as 128-byte records; the queue and its lock are the
// reading thread's (signalfd_wqh, siglock), so the file reports the signals
// of whoever reads it.
#include <tovra/signalfd.h>
#include <tovra/anon_inodes.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/poll.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/seq_file.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>

// The signals NOT wanted, as one 64-bit word: a process that shares the
// file reads it under its own siglock, not the writer's, so reads and
// writes are single atomic accesses and never see half of a change.
struct signalfd_ctx {
    atomic64_t sigmask;
};
static_assert(sizeof(sigset_t) == sizeof(u64));

static sigset_t signalfd_mask(struct signalfd_ctx *ctx)
{
    u64 v = (u64)atomic64_read(&ctx->sigmask);
    sigset_t set;
    set.sig[0] = (unsigned long)(u32)v;
    set.sig[1] = (unsigned long)(u32)(v >> 32);
    return set;
}

static void signalfd_set_mask(struct signalfd_ctx *ctx, const sigset_t *set)
{
    atomic64_set(&ctx->sigmask, (long long)((u64)set->sig[1] << 32 | (u32)set->sig[0]));
}

extern "C" {

void signalfd_cleanup(struct sighand_struct *sighand)
{
    wait_queue_head_t *wqh = &sighand->signalfd_wqh;
    if (likely(!waitqueue_active(wqh)))
        return;
    wake_up_poll(wqh, POLLHUP | POLLFREE);
}

static int signalfd_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = (struct signalfd_ctx *)file->private_data;
    poll_wait(file, &current->sighand->signalfd_wqh, wait);
    sigset_t mask = signalfd_mask(ctx);
    spin_guard guard(&current->sighand->siglock);
    if (next_signal(&current->pending, &mask) ||
        next_signal(&current->signal->shared_pending, &mask))
        return POLLIN;
    return 0;
}

// One record; 128, or -EFAULT.
static int signalfd_copyinfo(user_ptr<struct signalfd_siginfo> uinfo, const siginfo_t *kinfo)
{
    struct signalfd_siginfo n = {};
    n.ssi_signo = (u32)kinfo->si_signo;
    n.ssi_errno = kinfo->si_errno;
    n.ssi_code = (s16)kinfo->si_code;
    switch (kinfo->si_code & __SI_MASK) {
    case __SI_KILL:
        n.ssi_pid = (u32)kinfo->si_pid;
        n.ssi_uid = (u32)kinfo->si_uid;
        break;
    case __SI_TIMER:
        n.ssi_tid = (u32)kinfo->si_tid;
        n.ssi_overrun = (u32)kinfo->si_overrun;
        n.ssi_ptr = (u64)(s64)(long)kinfo->si_ptr.addr();
        n.ssi_int = kinfo->si_int;
        break;
    case __SI_POLL:
        n.ssi_band = (u32)kinfo->si_band;
        n.ssi_fd = kinfo->si_fd;
        break;
    case __SI_FAULT:
        n.ssi_addr = (u64)(s64)(long)kinfo->si_addr.addr();
        // Only the machine-check codes carry the address's precision.
        if (kinfo->si_signo == SIGBUS &&
            (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == (__SI_FAULT | 5)))
            n.ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
        break;
    case __SI_CHLD:
        n.ssi_pid = (u32)kinfo->si_pid;
        n.ssi_uid = (u32)kinfo->si_uid;
        n.ssi_status = kinfo->si_status;
        n.ssi_utime = (u64)(s64)kinfo->si_utime;
        n.ssi_stime = (u64)(s64)kinfo->si_stime;
        break;
    default:
        // Real-time, message queue, and codes queued by user space.
        n.ssi_pid = (u32)kinfo->si_pid;
        n.ssi_uid = (u32)kinfo->si_uid;
        n.ssi_ptr = (u64)(s64)(long)kinfo->si_ptr.addr();
        n.ssi_int = kinfo->si_int;
        break;
    }
    return copy_to_user(uinfo, &n, sizeof(n)) ? -EFAULT : (int)sizeof(n);
}

// A wanted pending signal of the caller: its number, -EAGAIN, or
// -ERESTARTSYS when a signal is to be delivered first.
static ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, int nonblock)
{
    struct sighand_struct *sighand = current->sighand;
    DECLARE_WAITQUEUE(wait, current);

    spin_lock(&sighand->siglock);
    sigset_t mask = signalfd_mask(ctx);
    ssize_t ret = dequeue_signal(current, &mask, info);
    if (ret != 0 || nonblock) {
        spin_unlock(&sighand->siglock);
        return ret ? ret : -EAGAIN;
    }
    add_wait_queue(&sighand->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // A change of the set wakes us: look with the new one.
        mask = signalfd_mask(ctx);
        ret = dequeue_signal(current, &mask, info);
        if (ret != 0)
            break;
        if (signal_pending_flag(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock(&sighand->siglock);
        schedule();
        spin_lock(&sighand->siglock);
    }
    spin_unlock(&sighand->siglock);
    remove_wait_queue(&sighand->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

// After the first record the rest are taken without waiting.
static ssize_t signalfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *ctx = (struct signalfd_ctx *)file->private_data;
    auto siginfo = user_ptr_cast<struct signalfd_siginfo>(buf);
    int nonblock = file->f_flags & O_NONBLOCK;
    ssize_t ret, total = 0;
    siginfo_t info;

    count /= sizeof(struct signalfd_siginfo);
    if (!count)
        return -EINVAL;
    do {
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (unlikely(ret <= 0))
            break;
        ret = signalfd_copyinfo(siginfo, &info);
        if (ret < 0)
            break;
        siginfo++;
        total += ret;
        nonblock = 1;
    } while (--count);
    return total ? total : ret;
}

static int signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ctx = (struct signalfd_ctx *)f->private_data;
    sigset_t sigmask = signalfd_mask(ctx);
    signotset(&sigmask);
    render_sigset_t(m, "sigmask:\t", &sigmask);
    return 0;
}

extern const struct file_operations signalfd_fops;
const struct file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

long sys_signalfd4(int ufd, user_ptr<sigset_t> user_mask, size_t sizemask, int flags)
{
    sigset_t sigmask;
    if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
        return -EINVAL;
    if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof(sigmask)))
        return -EINVAL;
    sigdelsetmask(&sigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&sigmask);

    if (ufd == -1) {
        auto *ctx = (struct signalfd_ctx *)kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL);
        if (!ctx)
            return -ENOMEM;
        signalfd_set_mask(ctx, &sigmask);
        ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                               O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (ufd < 0)
            kfree(ctx);
        return ufd;
    }
    struct fd f = fdget((unsigned int)ufd);
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &signalfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    auto *ctx = (struct signalfd_ctx *)f.file->private_data;
    spin_lock(&current->sighand->siglock);
    signalfd_set_mask(ctx, &sigmask);
    spin_unlock(&current->sighand->siglock);
    // Blocked readers look again with the new set.
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

long sys_signalfd(int ufd, user_ptr<sigset_t> user_mask, size_t sizemask)
{
    return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

} // extern "C"

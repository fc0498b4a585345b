// Timer descriptors: one high-resolution timer (or, on the alarm clocks, an
// alarm timer) behind an anonymous file.
// Expiries only count ticks; the read that collects them re-arms a
// periodic timer, forwarding it over every period missed meanwhile, so a
// short period costs one callback per read, not one per period. Absolute
// real-time timers may ask to be cancelled when the clock is set.
#include <tovra/alarmtimer.h>
#include <tovra/anon_inodes.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/hrtimer.h>
#include <tovra/kernel.h>
#include <tovra/poll.h>
#include <tovra/posix-timers.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/wait_locked.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/timerfd.h>

#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)

struct timerfd_ctx {
    union {
        struct hrtimer tmr;
        struct alarm alarm;     // the alarm clocks
    } t;
    ktime_t tintv;              // 0: one-shot
    ktime_t moffs;              // KTIME_MAX once the real-time clock was set
    wait_queue_head_t wqh;      // its lock guards ticks, expired, moffs, the timer
    u64 ticks;
    int expired;
    int clockid;
    struct callback_head rcu;
    struct list_head clist;     // on cancel_list while might_cancel
    bool might_cancel;
};

extern "C" {

// Timers cancelled by a setting of the clock; read under RCU.
LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

// In the timer's callback context.
static void timerfd_triggered(struct timerfd_ctx *ctx)
{
    spin_guard guard(&ctx->wqh.lock);
    ctx->expired = 1;
    ctx->ticks++;
    wake_up_locked(&ctx->wqh);
}

// Never restarts itself: the read does.
static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
    timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
    return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t now)
{
    timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
    return ALARMTIMER_NORESTART;
}

static bool isalarm(const struct timerfd_ctx *ctx)
{
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static enum alarmtimer_type alarm_type_of(int clockid)
{
    return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// Under the queue lock: forwarded past now by whole periods; the number of
// periods.
static u64 timerfd_forward_now(struct timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
    return hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
}

// 0 stopped or not running, -1 its callback runs.
static int timerfd_try_to_cancel(struct timerfd_ctx *ctx)
{
    if (isalarm(ctx))
        return alarm_try_to_cancel(&ctx->t.alarm);
    return hrtimer_try_to_cancel(&ctx->t.tmr);
}

void timerfd_clock_was_set(void)
{
    ktime_t moffs = ktime_get_monotonic_offset();
    struct timerfd_ctx *ctx;
    rcu_read_lock();
    list_for_each_entry_rcu(ctx, &cancel_list, clist) {
        if (!READ_ONCE(ctx->might_cancel))
            continue;
        spin_guard guard(&ctx->wqh.lock);
        // A setting may have taken it off the list meanwhile.
        if (ctx->might_cancel && ctx->moffs.tv64 != moffs.tv64) {
            ctx->moffs.tv64 = KTIME_MAX;
            ctx->ticks++;
            wake_up_locked(&ctx->wqh);
        }
    }
    rcu_read_unlock();
}

// The flag and the membership change together: two settings at once must
// neither add the timer twice nor remove it twice.
static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
    spin_guard guard(&cancel_lock);
    if (ctx->might_cancel) {
        WRITE_ONCE(ctx->might_cancel, false);
        list_del_rcu(&ctx->clist);
    }
}

// Under the queue lock: a clock setting since the last look, reported once.
static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
    if (!ctx->might_cancel || ctx->moffs.tv64 != KTIME_MAX)
        return false;
    ctx->moffs = ktime_get_monotonic_offset();
    return true;
}

// Under the queue lock too, so that a reader or the clock's walk never sees
// the flag of one setting with the ticks of another.
static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
    lockdep_assert_held(&ctx->wqh.lock);
    if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
        (flags & TFD_TIMER_ABSTIME) &&
        (flags & TFD_TIMER_CANCEL_ON_SET)) {
        spin_guard guard(&cancel_lock);
        if (!ctx->might_cancel) {
            WRITE_ONCE(ctx->might_cancel, true);
            list_add_rcu(&ctx->clist, &cancel_list);
        }
    } else {
        timerfd_remove_cancel(ctx);
    }
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
    ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm)
                                     : hrtimer_expires_remaining(&ctx->t.tmr);
    return remaining.tv64 < 0 ? ktime_t{ 0 } : remaining;
}

// Under the queue lock, the timer stopped.
static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
    enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    ktime_t texp = timespec_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alarm, alarm_type_of(ctx->clockid), timerfd_alarmproc);
        if (texp.tv64 != 0) {
            if (flags & TFD_TIMER_ABSTIME)
                alarm_start(&ctx->t.alarm, texp);
            else
                alarm_start_relative(&ctx->t.alarm, texp);
        }
    } else {
        hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
        hrtimer_set_expires(&ctx->t.tmr, texp);
        ctx->t.tmr.function = timerfd_tmrproc;
        if (texp.tv64 != 0)
            hrtimer_start(&ctx->t.tmr, texp, htmode);
    }
    if (timerfd_canceled(ctx))
        return -ECANCELED;
    return 0;
}

// Under the queue lock: a periodic timer that expired is moved past now by
// whole periods and restarted; the periods skipped beyond the one counted.
static u64 timerfd_rearm(struct timerfd_ctx *ctx)
{
    if (!ctx->expired || ctx->tintv.tv64 == 0)
        return 0;
    // No period at all when the real-time clock was put back behind the
    // expiry since: the expiry counted stays, and the timer runs again
    // from where it was.
    u64 periods = timerfd_forward_now(ctx);
    u64 skipped = periods ? periods - 1 : 0;
    if (isalarm(ctx))
        alarm_restart(&ctx->t.alarm);
    else
        hrtimer_restart(&ctx->t.tmr);
    return skipped;
}

static void timerfd_free(struct callback_head *head)
{
    kfree(container_of(head, struct timerfd_ctx, rcu));
}

static int timerfd_release(struct inode *, struct file *file)
{
    auto *ctx = (struct timerfd_ctx *)file->private_data;
    // The last reference: no setting can race this one.
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx))
        alarm_cancel(&ctx->t.alarm);
    else
        hrtimer_cancel(&ctx->t.tmr);
    call_rcu(&ctx->rcu, timerfd_free);
    return 0;
}

static unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = (struct timerfd_ctx *)file->private_data;
    poll_wait(file, &ctx->wqh, wait);
    spin_guard guard(&ctx->wqh.lock);
    return ctx->ticks ? POLLIN : 0;
}

static ssize_t timerfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *ctx = (struct timerfd_ctx *)file->private_data;
    ssize_t res;
    u64 ticks = 0;

    if (count < sizeof(ticks))
        return -EINVAL;
    spin_lock(&ctx->wqh.lock);
    if (file->f_flags & O_NONBLOCK)
        res = -EAGAIN;
    else
        res = wait_event_interruptible_locked(ctx->wqh, ctx->ticks);

    // A setting of the clock wakes the reader with one tick: reported as
    // such, once.
    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks + timerfd_rearm(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock(&ctx->wqh.lock);
    if (ticks)
        res = put_user(ticks, user_ptr_cast<u64>(buf)) ? -EFAULT : (ssize_t)sizeof(ticks);
    return res;
}

extern const struct file_operations timerfd_fops;
const struct file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
};

static int timerfd_fget(int fd, struct fd *p)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &timerfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    *p = f;
    return 0;
}

long sys_timerfd_create(int clockid, int flags)
{
    if ((flags & ~TFD_CREATE_FLAGS) ||
        (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME &&
         clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM))
        return -EINVAL;
    auto *ctx = (struct timerfd_ctx *)kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = clockid;
    if (isalarm(ctx))
        alarm_init(&ctx->t.alarm, alarm_type_of(clockid), timerfd_alarmproc);
    else
        hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->moffs = ktime_get_monotonic_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
                               O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

long sys_timerfd_settime(int ufd, int flags, user_ptr<const struct itimerspec> utmr,
                         user_ptr<struct itimerspec> otmr)
{
    struct itimerspec ktmr, kotmr;
    if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
        return -EFAULT;
    if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_valid(&ktmr.it_value) ||
        !timespec_valid(&ktmr.it_interval))
        return -EINVAL;
    struct fd f;
    if (int ret = timerfd_fget(ufd, &f))
        return ret;
    auto *ctx = (struct timerfd_ctx *)f.file->private_data;

    // The callback takes the queue lock: wait for a running one outside it.
    for (;;) {
        spin_lock(&ctx->wqh.lock);
        if (timerfd_try_to_cancel(ctx) >= 0)
            break;
        spin_unlock(&ctx->wqh.lock);
        hrtimer_wait_for_timer(isalarm(ctx) ? &ctx->t.alarm.timer : &ctx->t.tmr);
    }
    timerfd_setup_cancel(ctx, flags);
    // The old value's remaining time counts from the next period.
    if (ctx->expired && ctx->tintv.tv64)
        timerfd_forward_now(ctx);
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    int ret = timerfd_setup(ctx, flags, &ktmr);
    spin_unlock(&ctx->wqh.lock);
    fdput(f);
    if (!ret && otmr && copy_to_user(otmr, &kotmr, sizeof(kotmr)))
        return -EFAULT;
    return ret;
}

long sys_timerfd_gettime(int ufd, user_ptr<struct itimerspec> otmr)
{
    struct fd f;
    if (int ret = timerfd_fget(ufd, &f))
        return ret;
    auto *ctx = (struct timerfd_ctx *)f.file->private_data;
    struct itimerspec kotmr;
    spin_lock(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv.tv64) {
        ctx->ticks += timerfd_rearm(ctx);
        ctx->expired = 0;
    }
    kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    spin_unlock(&ctx->wqh.lock);
    fdput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

} // extern "C"

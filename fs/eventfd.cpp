// Event counters: a u64 that writes and kernel producers add to and reads
// take, whole or (semaphore mode) one at a time. The wait queue's lock
// guards the counter; every wake-up carries POLLIN or POLLOUT so that
// pollers of the other direction stay asleep.
#include <tovra/eventfd.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/wait_locked.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>

extern "C" {

// Never waits for room: it adds what fits and returns the amount added, so a caller sees clipping
// as a result smaller than n. With the count at ULLONG_MAX - 10, n = 100 adds 10 and returns 10; a
// further call adds and returns 0.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
    spin_guard guard(&ctx->wqh.lock);
    // Subtracting keeps the test itself from overflowing; count + n could wrap to a small number
    // and pass.
    if (ULLONG_MAX - ctx->count < n)
        n = ULLONG_MAX - ctx->count;
    ctx->count += n;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
    return n;
}
EXPORT_SYMBOL_GPL(eventfd_signal);

// Reached through the last eventfd_ctx_put, or directly from eventfd_file_create when no file came
// to own the context.
static void eventfd_free(struct kref *kref)
{
    kfree(container_of(kref, struct eventfd_ctx, kref));
}

// The caller must already have something that keeps ctx alive, such as a reference or the open
// file. Each call needs its own eventfd_ctx_put.
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
    kref_get(&ctx->kref);
    return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_get);

// May free ctx, so the caller must not touch it afterwards.
void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
    kref_put(&ctx->kref, eventfd_free);
}
EXPORT_SYMBOL_GPL(eventfd_ctx_put);

static int eventfd_release(struct inode *, struct file *file)
{
    auto *ctx = (struct eventfd_ctx *)file->private_data;
    // Must come before the put: the wait queue lives inside the context, which the put may free.
    wake_up_poll(&ctx->wqh, POLLHUP);
    eventfd_ctx_put(ctx);
    return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = (struct eventfd_ctx *)file->private_data;
    // Hooking in comes before looking at the count, so a signal that lands after the snapshot
    // still wakes the poller.
    poll_wait(file, &ctx->wqh, wait);
    spin_lock(&ctx->wqh.lock);
    u64 count = ctx->count;
    spin_unlock(&ctx->wqh.lock);
    unsigned int events = 0;
    if (count > 0)
        events |= POLLIN;
    // Only eventfd_signal can bring the count this high; eventfd_write stops at ULLONG_MAX - 1.
    if (count == ULLONG_MAX)
        events |= POLLERR;
    // Writable means that a write of 1 would go through at once. At exactly ULLONG_MAX - 1 it
    // would not, so neither POLLOUT nor POLLERR is set there.
    if (ULLONG_MAX - 1 > count)
        events |= POLLOUT;
    return events;
}

// Under the queue lock: what one read takes.
static u64 eventfd_ctx_do_read(struct eventfd_ctx *ctx)
{
    // With a count of 5, semaphore mode takes 1 and leaves 4, while the default mode takes 5 and
    // leaves 0. A zero count gives 0 in both.
    u64 taken = (ctx->flags & EFD_SEMAPHORE) ? (ctx->count ? 1 : 0) : ctx->count;
    ctx->count -= taken;
    return taken;
}

// Takes the value and unhooks the entry in one locked step, so no signal can fall between the two.
// The entry is gone even when the result is -EAGAIN, with *cnt then 0.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
    spin_guard guard(&ctx->wqh.lock);
    *cnt = eventfd_ctx_do_read(ctx);
    // Done before the wake-up, so that the caller's own entry is not called for the room it just
    // made.
    __remove_wait_queue(&ctx->wqh, wait);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLOUT);
    return *cnt != 0 ? 0 : -EAGAIN;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_remove_wait_queue);


// Returns 0 on success, not a byte count, and leaves *cnt at 0 on failure. An empty counter gives
// -EAGAIN with no_wait set; otherwise the caller sleeps until a value arrives or a signal
// interrupts it.
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
    ssize_t res = -EAGAIN;
    *cnt = 0;
    spin_lock(&ctx->wqh.lock);
    if (ctx->count > 0)
        res = 0;
    else if (!no_wait)
        res = wait_event_interruptible_locked(ctx->wqh, ctx->count > 0);
    // The wait lets go of the lock while asleep and holds it again on return, so the count seen
    // above zero is still there to take.
    if (res == 0) {
        *cnt = eventfd_ctx_do_read(ctx);
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLOUT);
    }
    spin_unlock(&ctx->wqh.lock);
    return res;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_read);

static ssize_t eventfd_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    auto *ctx = (struct eventfd_ctx *)file->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    u64 cnt;
    ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
    if (res < 0)
        return res;
    return put_user(cnt, user_ptr_cast<u64>(buf)) ? -EFAULT : (ssize_t)sizeof(cnt);
}

static ssize_t eventfd_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *)
{
    auto *ctx = (struct eventfd_ctx *)file->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    // This value could never fit, even on an empty counter, and a blocking writer would sleep for
    // good.
    if (ucnt == ULLONG_MAX)
        return -EINVAL;
    ssize_t res = -EAGAIN;
    spin_lock(&ctx->wqh.lock);
    // The strict comparison keeps the sum below ULLONG_MAX: with a count of 5, the largest write
    // that fits is ULLONG_MAX - 6.
    if (ULLONG_MAX - ctx->count > ucnt)
        res = sizeof(ucnt);
    else if (!(file->f_flags & O_NONBLOCK))
        res = wait_event_interruptible_locked(ctx->wqh, ULLONG_MAX - ctx->count > ucnt)
                  ?: (ssize_t)sizeof(ucnt);
    // Here res is 8 or a negative error: the ?: above turns the wait's 0 into the byte count and
    // passes its errors through.
    if (res > 0) {
        ctx->count += ucnt;
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
    }
    spin_unlock(&ctx->wqh.lock);
    return res;
}

static int eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ctx = (struct eventfd_ctx *)f->private_data;
    spin_lock(&ctx->wqh.lock);
    u64 count = ctx->count;
    spin_unlock(&ctx->wqh.lock);
    return seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
}

// A const object has internal linkage in C++ by default; this earlier declaration makes the table
// visible to other units.
extern const struct file_operations eventfd_fops;
// The table's address also serves as the type check: eventfd_fget and eventfd_ctx_fileget compare
// f_op with it before using private_data.
const struct file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

// On success the caller owns a file reference and must fput it. Failures are error pointers, not
// null.
struct file *eventfd_fget(int fd)
{
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return (struct file *)ERR_PTR(-EBADF);
    if (file->f_op != &eventfd_fops) {
        fput(file);
        return (struct file *)ERR_PTR(-EINVAL);
    }
    return file;
}
EXPORT_SYMBOL_GPL(eventfd_fget);

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
    if (file->f_op != &eventfd_fops)
        return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
    return eventfd_ctx_get((struct eventfd_ctx *)file->private_data);
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fileget);

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return (struct eventfd_ctx *)ERR_PTR(-EBADF);
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
    // The context has its own reference by now, so it stays valid even if the file goes away here.
    fdput(f);
    return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fdget);

struct file *eventfd_file_create(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return (struct file *)ERR_PTR(-EINVAL);
    auto *ctx = (struct eventfd_ctx *)kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL);
    if (!ctx)
        return (struct file *)ERR_PTR(-ENOMEM);
    // This first reference belongs to the file and is dropped in eventfd_release.
    kref_init(&ctx->kref);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = (unsigned int)flags;
    struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
                                           O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
    // Without a file no release will ever run, so the context is freed here.
    if (IS_ERR(file))
        eventfd_free(&ctx->kref);
    return file;
}

long sys_eventfd2(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return -EINVAL;
    int fd = get_unused_fd_flags((unsigned int)(flags & EFD_SHARED_FCNTL_FLAGS));
    if (fd < 0)
        return fd;
    struct file *file = eventfd_file_create(count, flags);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        return PTR_ERR(file);
    }
    // Comes last because the descriptor is usable, and closable, by other threads from here on;
    // every step that can fail is already done.
    fd_install((unsigned int)fd, file);
    return fd;
}

long sys_eventfd(unsigned int count)
{
    return sys_eventfd2(count, 0);
}

} // extern "C"

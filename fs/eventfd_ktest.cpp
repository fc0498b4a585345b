// In-kernel tests of event counters: what only kernel producers reach (a
// signal clipped at the ceiling, the POLLERR it leaves), the context
// references that outlive the file, and the keyed wake-ups that leave
// pollers of the other direction asleep.
#include <tovra/ktest.h>
#include <tovra/eventfd.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/syscalls.h>

namespace {

// The null table means that nothing is hooked into the wait queue; only the current event mask
// comes back.
unsigned int poll_of(struct file *f)
{
    return f->f_op->poll(f, nullptr);
}

// The entry is embedded so that count_key, which is handed just the wait pointer, can get back to
// the counters.
struct key_counter {
    wait_queue_t wait;
    int in, out;
};

int count_key(wait_queue_t *wait, unsigned, int, void *key)
{
    auto *kc = container_of(wait, struct key_counter, wait);
    unsigned long k = (unsigned long)key;
    // The comparison turns the masked bit into 0 or 1, so each wake-up counts once whatever the
    // bit's value.
    kc->in += (k & POLLIN) != 0;
    kc->out += (k & POLLOUT) != 0;
    // The entry does not unhook itself, so it goes on counting over several wake-ups.
    return 0;
}

} // namespace

KTEST(eventfd, signal_clips_at_the_ceiling)
{
    struct file *f = eventfd_file_create(0, 0);
    KASSERT(!IS_ERR(f));
    // Adds a second reference beside the file's, which lets the context be used after the fput
    // below.
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
    KASSERT(!IS_ERR(ctx));
    KEXPECT_EQ(poll_of(f), (unsigned)POLLOUT);
    KEXPECT_EQ(eventfd_signal(ctx, ~0ULL - 10), ~0ULL - 10);
    KEXPECT_EQ(poll_of(f), (unsigned)(POLLIN | POLLOUT), "at 2^64-11 a write of 10 still fits");
    KEXPECT_EQ(eventfd_signal(ctx, 100), 10ULL, "only the room left is added");
    KEXPECT_EQ(ctx->count, ~0ULL);
    KEXPECT_EQ(poll_of(f), (unsigned)(POLLIN | POLLERR));
    KEXPECT_EQ(eventfd_signal(ctx, 1), 0ULL);

    u64 cnt = 0;
    KEXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), 0);
    KEXPECT_EQ(cnt, ~0ULL);
    // The previous read took the whole count. With no_wait at 0 this call would sleep, as nobody
    // is left to signal.
    KEXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);

    // The context outlives the file for its other holder.
    fput(f);
    KEXPECT_EQ(eventfd_signal(ctx, 3), 3ULL);
    eventfd_ctx_put(ctx);
}

// The count runs 2, 3 after the signal, 2 after the read, then 1 and 0 after two removals; the
// third removal finds nothing.
KTEST(eventfd, semaphore_remove_wait_queue_and_keys)
{
    struct file *f = eventfd_file_create(2, EFD_SEMAPHORE);
    KASSERT(!IS_ERR(f));
    // Borrowed from the file without a reference, so it must not be used after the final fput.
    auto *ctx = (struct eventfd_ctx *)f->private_data;
    struct key_counter kc = {};
    init_waitqueue_func_entry(&kc.wait, count_key);
    add_wait_queue(&ctx->wqh, &kc.wait);

    eventfd_signal(ctx, 1);
    KEXPECT_EQ(kc.in, 1);
    KEXPECT_EQ(kc.out, 0, "a signal wakes readers only");
    u64 cnt;
    KEXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), 0);
    KEXPECT_EQ(cnt, 1ULL, "semaphore mode takes one");
    KEXPECT_EQ(kc.out, 1, "a read wakes writers");
    KEXPECT_EQ(kc.in, 1);

    // Takes one more and unhooks; the counter had 2 left.
    KEXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &kc.wait, &cnt), 0);
    KEXPECT_EQ(cnt, 1ULL);
    KEXPECT(list_empty(&ctx->wqh.task_list));
    KEXPECT_EQ(ctx->count, 1ULL);
    add_wait_queue(&ctx->wqh, &kc.wait);
    KEXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &kc.wait, &cnt), 0);
    add_wait_queue(&ctx->wqh, &kc.wait);
    // The failing call unhooks the entry too, which matters because kc is on the stack and must
    // not stay queued after the test returns.
    KEXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &kc.wait, &cnt), -EAGAIN,
               "nothing left to take");
    fput(f);
}

KTEST(eventfd, lookups_by_descriptor)
{
    long fd = sys_eventfd2(0, EFD_CLOEXEC);
    KASSERT(fd >= 0);
    // This reference keeps the file, and so the private_data compared below, independent of the
    // descriptor.
    struct file *f = eventfd_fget((int)fd);
    KASSERT(!IS_ERR(f));
    struct eventfd_ctx *ctx = eventfd_ctx_fdget((int)fd);
    KEXPECT(!IS_ERR(ctx) && ctx == f->private_data);
    if (!IS_ERR(ctx))
        eventfd_ctx_put(ctx);
    fput(f);
    sys_close((unsigned int)fd);
    // The slot is empty after the close, so both lookups fail before they reach the type check.
    KEXPECT_EQ(PTR_ERR(eventfd_fget((int)fd)), -EBADF);
    KEXPECT_EQ(PTR_ERR(eventfd_ctx_fdget((int)fd)), -EBADF);

    // A pipe end is an open file with another operations table, which tells -EINVAL apart from the
    // -EBADF of a closed descriptor.
    int pipefd[2];
    KASSERT(do_pipe_flags(pipefd, 0) == 0);
    KEXPECT_EQ(PTR_ERR(eventfd_fget(pipefd[0])), -EINVAL, "not an eventfd");
    KEXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(pipefd[0])), -EINVAL);
    sys_close((unsigned int)pipefd[0]);
    sys_close((unsigned int)pipefd[1]);
    // The value 2 is outside the accepted flag mask, so creation is refused before anything is
    // allocated.
    KEXPECT_EQ(PTR_ERR(eventfd_file_create(0, 2)), -EINVAL);
}

// select and poll: one pass over the watched files with a queueing poll
// table, sleep until a watched wait queue fires, a signal arrives or the
// deadline passes, then passes that only ask for the mask.
//
// The table's triggered flag closes the window between the last pass and
// the sleep. An interrupted poll restarts through the restart block with
// the first call's absolute deadline, so restarts never extend it.
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/rcupdate.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/busy_poll.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/resource.h>

// One page of overflow registrations.
struct poll_table_page {
    // Older page, already full: new pages go in at the head, so only the head page can have a free
    // slot.
    struct poll_table_page *next;
    struct poll_table_entry *entry;     // next free slot
    struct poll_table_entry entries[];
};

// A chunk of poll's argument array in kernel memory.
struct poll_list {
    struct poll_list *next;
    int len;
    struct pollfd entries[];
};

namespace {

// A 4096-byte page less the 8-byte header leaves 4088 bytes, room for 127 entries of 32 bytes.
constexpr unsigned int ENTRIES_PER_PAGE =
    (PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);
static_assert(ENTRIES_PER_PAGE == 127);

// Both counts leave room for the 8-byte chunk header: 31 pollfds of 8 bytes fit on the stack, and
// 511 fill a 4096-byte allocation exactly.
constexpr unsigned int N_STACK_PPS =
    (POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd);
constexpr unsigned int POLLFD_PER_PAGE =
    (PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd);
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

// Slack limit of a select or poll sleep.
constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;

// True when one more entry would end past the page; an entry ending exactly at the boundary still
// fits.
bool page_full(const struct poll_table_page *p)
{
    return (unsigned long)(p->entry + 1) > (unsigned long)p + PAGE_SIZE;
}

// Leaves the wait queue before dropping the file reference, since that reference may be what keeps
// the queue head alive.
void free_poll_entry(struct poll_table_entry *entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

// Hands out the inline slots first, then slots from pages. On failure it records -ENOMEM in
// p->error, which the polling loops read after the pass, because a poll method has no way to pass
// the error on. Slots are used in order, which lets poll_freewait walk back over them.
struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;
    struct poll_table_page *table = p->table;
    if (!table || page_full(table)) {
        auto *page = (struct poll_table_page *)__get_free_pages(GFP_KERNEL, 0);
        if (!page) {
            p->error = -ENOMEM;
            return nullptr;
        }
        page->entry = page->entries;
        page->next = table;
        p->table = page;
        table = page;
    }
    return table->entry++;
}

int __pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    // private_ holds the poll_wqueues and not a task, so the default wake function is given a
    // temporary wait entry naming the sleeping task.
    auto *pwq = (struct poll_wqueues *)wait->private_;
    DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
    // The sleeper tests triggered after setting its state: the flag must be
    // visible before the wake-up.
    smp_wmb();
    __atomic_store_n(&pwq->triggered, 1, __ATOMIC_RELEASE);
    return default_wake_function(&dummy_wait, mode, sync, key);
}

} // namespace

extern "C" {

static int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    auto *entry = container_of(wait, struct poll_table_entry, wait);
    // A waker that passes a key names its events; without a common bit the sleeper stays asleep. A
    // null key says nothing about events and wakes unconditionally.
    if (key && !((unsigned long)key & entry->key))
        return 0;
    return __pollwake(wait, mode, sync, key);
}

} // extern "C"

namespace {

// Allowed lateness of the wake-up: a thousandth of the remaining time, or a two-hundredth for a
// task with positive nice. With 10 s left that is 10 ms or 50 ms, capped at 100 ms.
long __estimate_accuracy(struct timespec *tv)
{
    if (tv->tv_sec < 0)
        return 0;
    long divfactor = task_nice(current) > 0 ? 200 : 1000;
    // Above 100 s (20 s with positive nice) the cap applies anyway; returning here keeps the
    // multiplication below within a 32-bit long.
    if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
        return MAX_SLACK;
    long slack = tv->tv_nsec / divfactor;
    slack += tv->tv_sec * (NSEC_PER_SEC / divfactor);
    return slack > MAX_SLACK ? MAX_SLACK : slack;
}

struct timespec ts_sub(struct timespec a, struct timespec b)
{
    struct timespec r;
    set_normalized_timespec(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}

bool timespec_is_zero(const struct timespec *ts)
{
    return ts->tv_sec == 0 && ts->tv_nsec == 0;
}

// Bytes of one select bitmap for n descriptors: whole 32-bit words.
size_t fds_bytes(unsigned long n)
{
    // 33 descriptors need two words, so 8 bytes; 0 descriptors need none.
    return DIV_ROUND_UP(n, BITS_PER_LONG) * sizeof(long);
}

// A set that was not passed counts as empty. Whole words are copied, so bits at or above n may be
// set; max_select_fd masks them out and do_select stops before them.
int get_fd_set(unsigned long n, user_ptr<unsigned long> ufdset, unsigned long *fdset)
{
    size_t bytes = fds_bytes(n);
    if (ufdset)
        return copy_from_user(fdset, ufdset, bytes) ? -EFAULT : 0;
    memset(fdset, 0, bytes);
    return 0;
}

int set_fd_set(unsigned long n, user_ptr<unsigned long> ufdset, const unsigned long *fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, fds_bytes(n)) ? -EFAULT : 0;
    return 0;
}

// One past the highest descriptor named in any set, or -EBADF when one of
// them is not open. Under rcu_read_lock.
int max_select_fd(unsigned long n, fd_set_bits *fds)
{
    struct fdtable *fdt = files_fdtable(current->files);
    unsigned long words = DIV_ROUND_UP(n, BITS_PER_LONG);
    int max = 0;
    // From the top word down, so the first nonzero word holds the highest descriptor. The lower
    // words are still visited, because each named descriptor must be open.
    for (unsigned long w = words; w-- > 0;) {
        unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
        // Only the top word can be partial: with n = 40, word 1 has a tail of 8 and keeps its low
        // 8 bits, while word 0 has a tail of 40 and is left whole.
        unsigned long tail = n - w * BITS_PER_LONG;
        if (tail < BITS_PER_LONG)
            set &= (1UL << tail) - 1;
        if (!set)
            continue;
        if (set & ~fdt->open_fds[w])
            return -EBADF;
        // If bit 3 is the highest one set in word 1, clz is 28 and the result is 32 + (32 - 28) =
        // 36, one past descriptor 35.
        if (!max)
            max = (int)(w * BITS_PER_LONG + (BITS_PER_LONG - __builtin_clzl(set)));
    }
    return max;
}

// After a pass that found nothing: whether to pass again at once, a socket
// having said that spinning on its device may pay, until the busy-poll
// time since the first such pass is over.
bool busy_poll_again(bool can_busy_loop, unsigned long *busy_end)
{
    // Spinning gives way as soon as another task should run.
    if (!can_busy_loop || need_resched())
        return false;
    if (!*busy_end) {
        *busy_end = busy_loop_end_time();
        return true;
    }
    return !busy_loop_timeout(*busy_end);
}

// Events worth waking for on this descriptor. The exceptional set is included whether or not it
// was asked for; do_select checks the ex bit when it evaluates the mask.
unsigned long select_key(unsigned long in, unsigned long out, unsigned long bit)
{
    unsigned long key = POLLEX_SET;
    if (in & bit)
        key |= POLLIN_SET;
    if (out & bit)
        key |= POLLOUT_SET;
    return key;
}

// The poll result of one pollfd; stores revents.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll,
                       unsigned int busy_flag)
{
    unsigned int mask = 0;
    int fd = pollfd->fd;
    // A negative fd is skipped and reports revents 0, so a caller can disable an entry in place.
    if (fd >= 0) {
        struct fd f = fdget(fd);
        // Stays for a descriptor that is not open. It is not filtered by events, so such an entry
        // counts as ready.
        mask = POLLNVAL;
        if (f.file) {
            // events is a signed 16-bit value: bit 15 widens to the top bits.
            unsigned long want = (unsigned long)(long)pollfd->events | POLLERR | POLLHUP;
            mask = DEFAULT_POLLMASK;
            if (f.file->f_op->poll) {
                pwait->_key = want | busy_flag;
                mask = f.file->f_op->poll(f.file, pwait);
                // Read before the mask is reduced to the requested events, which would normally
                // drop this bit.
                if (mask & busy_flag)
                    *can_busy_poll = true;
            }
            mask &= want;
            fdput(f);
        }
    }
    pollfd->revents = (short)mask;
    return mask;
}

// Returns the number of entries with nonzero revents, 0 when the deadline passed, or a negative
// errno. The caller sets up the table and frees it.
int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec *end_time)
{
    poll_table *pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0, count = 0;
    unsigned long slack = 0;
    unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
    unsigned long busy_end = 0;

    // A zero deadline asks for no waiting: nothing is queued, and the loop ends after one pass.
    if (end_time && timespec_is_zero(end_time)) {
        pt->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    for (;;) {
        bool can_busy_loop = false;
        for (struct poll_list *walk = list; walk; walk = walk->next) {
            struct pollfd *pfd = walk->entries, *end = pfd + walk->len;
            for (; pfd != end; pfd++) {
                if (do_pollfd(pfd, pt, &can_busy_loop, busy_flag)) {
                    count++;
                    // With one entry ready the call will not sleep, so the remaining files are
                    // polled for their masks without being queued on.
                    pt->_qproc = nullptr;
                    // Something to report: no more spinning.
                    busy_flag = 0;
                    can_busy_loop = false;
                }
            }
        }
        // The first pass has registered what it needs; registering again would add a second wait
        // entry for the same queue.
        pt->_qproc = nullptr;
        if (!count) {
            // A failed registration matters only when nothing is ready, and a pending signal takes
            // precedence over it.
            count = wait->error;
            if (signal_pending_flag(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (busy_poll_again(can_busy_loop, &busy_end))
            continue;
        busy_flag = 0;
        // Converted once, at the first sleep. The expiry is absolute, so later sleeps in this loop
        // use it unchanged.
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        // Zero means the deadline passed. The loop still makes one more pass, so an event that
        // arrived right at the end is reported and not lost.
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    return count;
}

} // namespace

extern "C" {

// A user signal mask for the call: installed, with the old one kept.
int install_sigmask(user_ptr<const sigset_t> sigmask, size_t sigsetsize, sigset_t *saved)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t ksigmask;
    if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
        return -EFAULT;
    // These two signals cannot be blocked, so they are taken out of the user's mask without an
    // error.
    sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    sigprocmask(SIG_SETMASK, &ksigmask, saved);
    return 0;
}

// After the call: on an interrupted call the old mask comes back after the
// handler ran under the temporary one; otherwise at once.
void finish_sigmask(bool interrupted, sigset_t *saved)
{
    if (interrupted) {
        // The temporary mask stays in force for now; the flag asks for the saved one to be put
        // back on the way to user space.
        current->saved_sigmask = *saved;
        current_thread_info()->status |= TS_RESTORE_SIGMASK;
    } else {
        sigprocmask(SIG_SETMASK, saved, nullptr);
    }
}

} // extern "C"

namespace {

long do_pselect(int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp,
                user_ptr<unsigned long> exp, user_ptr<struct timespec> tsp,
                user_ptr<const sigset_t> sigmask, size_t sigsetsize)
{
    struct timespec end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    // Installed after the timeout was read and checked, so those failures return with the task's
    // own mask untouched.
    if (sigmask) {
        if (int err = install_sigmask(sigmask, sigsetsize, &saved); err)
            return err;
    }
    long ret = core_sys_select(n, inp, outp, exp, to);
    ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
    if (sigmask)
        finish_sigmask(ret == -ERESTARTNOHAND, &saved);
    return ret;
}

} // namespace

extern "C" {

void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    auto *pwq = container_of(p, struct poll_wqueues, pt);
    struct poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    // Each registration holds its own file reference until free_poll_entry, so closing the
    // descriptor during the sleep does not free the file.
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->key = p->_key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    entry->wait.private_ = pwq;
    // Comes last: a wake-up can run pollwake as soon as the entry is queued, and that reads key
    // and private_.
    add_wait_queue(wait_address, &entry->wait);
}

// Must be paired with poll_freewait on the same table, which takes the entries off their queues.
// The calling task is recorded as the one to wake, so that same task has to do the sleeping.
void poll_initwait(struct poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_initwait);

void poll_freewait(struct poll_wqueues *pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    struct poll_table_page *p = pwq->table;
    while (p) {
        // entry points at the next free slot, so walking down to entries covers exactly the slots
        // in use.
        struct poll_table_entry *entry = p->entry;
        while (entry > p->entries)
            free_poll_entry(--entry);
        struct poll_table_page *old = p;
        p = p->next;
        free_pages((unsigned long)old, 0);
    }
}
EXPORT_SYMBOL(poll_freewait);

int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires,
                          unsigned long slack)
{
    // Kept when triggered is already set and no sleep takes place. Being nonzero, it tells the
    // callers that the deadline has not passed.
    int rc = -EINTR;
    // The state is set before triggered is tested. A wake-up after the test then makes the task
    // runnable again, and the sleep returns instead of missing it.
    set_current_state(state);
    if (!__atomic_load_n(&pwq->triggered, __ATOMIC_ACQUIRE))
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // Cleared before the next pass polls, so a wake-up after that pass is seen.
    __atomic_exchange_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
    return rc;
}
EXPORT_SYMBOL(poll_schedule_timeout);

// Slack for a sleep until the absolute time tv. Real-time tasks get none; for others the task's
// own timer slack is the lower limit, which also covers a deadline already past.
long select_estimate_accuracy(struct timespec *tv)
{
    if (rt_task(current))
        return 0;
    struct timespec now;
    ktime_get_ts(&now);
    now = ts_sub(*tv, now);
    unsigned long ret = (unsigned long)__estimate_accuracy(&now);
    if (ret < current->timer_slack_ns)
        return (long)current->timer_slack_ns;
    return (long)ret;
}

// Turns a relative timeout into an absolute deadline. Zero stays zero and is the mark for not
// waiting, which the loops and poll_select_copy_remaining test. The addition saturates, so a huge
// timeout does not wrap into the past.
int poll_select_set_timeout(struct timespec *to, long sec, long nsec)
{
    struct timespec ts = { sec, nsec };
    if (!timespec_valid(&ts))
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts(to);
        *to = timespec_add_safe(*to, ts);
    }
    return 0;
}

// Writes the unused time back and passes ret through, changed only when a restart is no longer
// possible. end_time is not read when p is null, so callers without a timeout may leave it unset.
int poll_select_copy_remaining(struct timespec *end_time, user_ptr<void> p, int timeval, int ret)
{
    if (!p)
        return ret;
    // Under this personality the timeout is left as the caller set it.
    if (current->personality & STICKY_TIMEOUTS)
        goto sticky;
    // The caller asked for no waiting: nothing to update.
    if (timespec_is_zero(end_time))
        return ret;
    {
        struct timespec rts;
        ktime_get_ts(&rts);
        rts = ts_sub(*end_time, rts);
        // A deadline already past is reported as zero time left.
        if (rts.tv_sec < 0)
            rts.tv_sec = rts.tv_nsec = 0;
        if (timeval) {
            struct timeval rtv = { rts.tv_sec, rts.tv_nsec / NSEC_PER_USEC };
            if (!copy_to_user(user_ptr_cast<struct timeval>(p), &rtv, sizeof(rtv)))
                return ret;
        } else if (!copy_to_user(user_ptr_cast<struct timespec>(p), &rts, sizeof(rts))) {
            return ret;
        }
    }
    // The time left could not be written back: a restart would wait anew
    // for the whole time, so the call fails with EINTR instead.
sticky:
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// Returns the number of result bits set, 0 on timeout or a pending signal, or a negative errno.
// The result bitmaps must be zero on entry, because words without ready bits are not written.
int do_select(int n, fd_set_bits *fds, struct timespec *end_time)
{
    int retval;
    rcu_read_lock();
    retval = max_select_fd(n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    // The passes stop after the highest descriptor named, however large an n the caller gave.
    n = retval;

    struct poll_wqueues table;
    poll_initwait(&table);
    poll_table *wait = &table.pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0;
    unsigned long slack = 0;
    if (end_time && timespec_is_zero(end_time)) {
        wait->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
    unsigned long busy_end = 0;
    retval = 0;
    for (;;) {
        bool can_busy_loop = false;
        unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        const unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in = *inp++, out = *outp++, ex = *exp++;
            unsigned long all_bits = in | out | ex;
            if (!all_bits) {
                // Skips a whole word: the input pointers have already moved, and the loop header
                // moves the result pointers.
                i += BITS_PER_LONG;
                continue;
            }
            unsigned long res_in = 0, res_out = 0, res_ex = 0, bit = 1;
            for (unsigned int j = 0; j < BITS_PER_LONG && i < n; ++j, ++i, bit <<= 1) {
                if (!(bit & all_bits))
                    continue;
                struct fd f = fdget(i);
                // Closed since the check in max_select_fd: ignored, not reported as an error.
                if (!f.file)
                    continue;
                unsigned int mask = DEFAULT_POLLMASK;
                if (f.file->f_op->poll) {
                    wait->_key = select_key(in, out, bit) | busy_flag;
                    mask = f.file->f_op->poll(f.file, wait);
                }
                fdput(f);
                // Each set counts separately, so a descriptor ready for both reading and writing
                // adds 2.
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                // Something to report: no more spinning; otherwise a busy
                // bit counts only when it was asked for.
                if (retval) {
                    can_busy_loop = false;
                    busy_flag = 0;
                } else if (busy_flag & mask) {
                    can_busy_loop = true;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        wait->_qproc = nullptr;
        if (retval || timed_out || signal_pending_flag(current))
            break;
        // Reached only when nothing is ready, no signal is pending and time remains: sleeping with
        // a registration missing could miss an event.
        if (table.error) {
            retval = table.error;
            break;
        }
        if (busy_poll_again(can_busy_loop, &busy_end))
            continue;
        busy_flag = 0;
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    poll_freewait(&table);
    return retval;
}

int core_sys_select(int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp,
                    user_ptr<unsigned long> exp, struct timespec *end_time)
{
    if (n < 0)
        return -EINVAL;
    rcu_read_lock();
    unsigned int max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    // A larger n is cut down, not refused, which also bounds the bitmap allocation.
    if ((unsigned int)n > max_fds)
        n = (int)max_fds;

    long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
    size_t size = fds_bytes(n);
    void *bits = stack_fds;
    // Six bitmaps share one block, three inputs followed by three results, so each may take a
    // sixth of the stack array.
    if (size > sizeof(stack_fds) / 6) {
        // max_fds bounds n, so 6 * size cannot wrap.
        bits = kmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    size_t words = size / sizeof(long);
    auto *b = (unsigned long *)bits;
    fd_set_bits fds = { b, b + words, b + 2 * words, b + 3 * words, b + 4 * words, b + 5 * words };

    int ret;
    if ((ret = get_fd_set(n, inp, fds.in)) || (ret = get_fd_set(n, outp, fds.out)) ||
        (ret = get_fd_set(n, exp, fds.ex)))
        goto out;
    // The three result bitmaps are adjacent, so one call clears them.
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        // Leaves before the copy out, so the user's sets still hold the request if the call is
        // restarted.
        ret = -ERESTARTNOHAND;
        if (signal_pending_flag(current))
            goto out;
        ret = 0;
    }
    if (set_fd_set(n, inp, fds.res_in) || set_fd_set(n, outp, fds.res_out) ||
        set_fd_set(n, exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kfree(bits);
    return ret;
}

int do_sys_poll(user_ptr<struct pollfd> ufds, unsigned int nfds, struct timespec *end_time)
{
    long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
    auto *const head = (struct poll_list *)stack_pps;
    struct poll_list *walk = head;
    unsigned long todo = nfds;
    int err = -EFAULT;

    // Bounds the kernel memory that one call can take for its copy of the array.
    if (nfds > rlimit(RLIMIT_NOFILE))
        return -EINVAL;

    // The first chunk lives on the stack and later ones are allocated: 600 entries split into 31,
    // 511 and 58.
    unsigned int len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
    for (;;) {
        walk->next = nullptr;
        walk->len = (int)len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + (long)(nfds - todo), sizeof(struct pollfd) * len))
            goto out_fds;
        todo -= len;
        if (!todo)
            break;
        len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
        // The new chunk is linked before the null test, so after a failure the previous chunk's
        // next is null and the cleanup ends there.
        walk = walk->next = (struct poll_list *)kmalloc(
            sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }

    {
        struct poll_wqueues table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        // The queues are left before the results are copied out, so that copy runs with no wait
        // entries registered.
        poll_freewait(&table);

        user_ptr<struct pollfd> u = ufds;
        for (walk = head; walk; walk = walk->next) {
            for (int j = 0; j < walk->len; j++, u++) {
                // Only revents is written back; fd and events in the user's array stay as they
                // were.
                user_ptr<short> rev(u.addr() + offsetof(struct pollfd, revents));
                if (put_user(walk->entries[j].revents, rev))
                    goto out_fds;
            }
        }
        err = fdcount;
    }
out_fds:
    // The head chunk is on the stack, so freeing starts with the one after it.
    walk = head->next;
    while (walk) {
        struct poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// The restart block of an interrupted poll: the array, its count and the
// absolute deadline of the first call.
namespace {
struct poll_restart {
    unsigned long ufds;
    unsigned int nfds;
    int has_timeout;
    long tv_sec;
    long tv_nsec;
};
// The struct is stored as raw bytes in the restart block's args and must fit there.
static_assert(sizeof(struct poll_restart) <= sizeof(((struct restart_block *)nullptr)->args));

// Saves the arguments for do_restart_poll and returns the code that asks for a restart through it.
// The time stored is the absolute deadline, not the caller's timeout.
long arm_poll_restart(user_ptr<struct pollfd> ufds, unsigned int nfds, struct timespec *to)
{
    struct restart_block *rb = &current_thread_info()->restart_block;
    struct poll_restart pr = { ufds.addr(), nfds, to != nullptr, to ? to->tv_sec : 0,
                               to ? to->tv_nsec : 0 };
    rb->fn = do_restart_poll;
    memcpy(rb->args, &pr, sizeof(pr));
    return -ERESTART_RESTARTBLOCK;
}
}

long do_restart_poll(struct restart_block *restart_block)
{
    struct poll_restart pr;
    memcpy(&pr, restart_block->args, sizeof(pr));
    // The saved deadline is used as it is, without adding the current time. A null pointer again
    // stands for waiting without limit.
    struct timespec end_time = { pr.tv_sec, pr.tv_nsec }, *to = pr.has_timeout ? &end_time : nullptr;
    user_ptr<struct pollfd> ufds(pr.ufds);
    long ret = do_sys_poll(ufds, pr.nfds, to);
    // Interrupted again: arms the block anew with the same deadline.
    if (ret == -EINTR)
        ret = arm_poll_restart(ufds, pr.nfds, to);
    return ret;
}

long sys_poll(user_ptr<struct pollfd> ufds, unsigned int nfds, int timeout_msecs)
{
    struct timespec end_time, *to = nullptr;
    // A negative timeout waits without limit. 1500 ms becomes 1 s and 500000000 ns, so both parts
    // are in range and the result needs no check.
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
                                NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }
    long ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR)
        ret = arm_poll_restart(ufds, nfds, to);
    return ret;
}

long sys_ppoll(user_ptr<struct pollfd> ufds, unsigned int nfds, user_ptr<struct timespec> tsp,
               user_ptr<const sigset_t> sigmask, size_t sigsetsize)
{
    struct timespec end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    if (sigmask) {
        if (int err = install_sigmask(sigmask, sigsetsize, &saved); err)
            return err;
    }
    long ret = do_sys_poll(ufds, nfds, to);
    // No restart through the restart block: the mask is the caller's for
    // this call only, so a handler sees EINTR.
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    // Decided before the remaining time is written back, while ret still shows whether a signal
    // ended the call.
    if (sigmask)
        finish_sigmask(ret == -ERESTARTNOHAND, &saved);
    return poll_select_copy_remaining(&end_time, tsp, 0, ret);
}

long sys_select(int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp,
                user_ptr<unsigned long> exp, user_ptr<struct timeval> tvp)
{
    struct timespec end_time, *to = nullptr;
    if (tvp) {
        struct timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        // tv_usec's whole seconds can carry tv_sec past the range of a
        // long: the sum is taken wide, a wait that long saturates like any
        // deadline, and one below it stays negative (invalid).
        s64 sec = (s64)tv.tv_sec + tv.tv_usec / USEC_PER_SEC;
        if (sec < 0 || poll_select_set_timeout(to, sec > LONG_MAX ? LONG_MAX : (long)sec,
                                               (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    long ret = core_sys_select(n, inp, outp, exp, to);
    // The flag 1 selects the timeval layout, so the time left is written back in microseconds,
    // rounded down.
    return poll_select_copy_remaining(&end_time, tvp, 1, ret);
}

long sys_old_select(user_ptr<struct sel_arg_struct> arg)
{
    // The five arguments arrive packed in one user struct; they are copied in once and passed on
    // to sys_select.
    struct sel_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    return sys_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}

long sys_pselect6(int n, user_ptr<unsigned long> inp, user_ptr<unsigned long> outp,
                  user_ptr<unsigned long> exp, user_ptr<struct timespec> tsp, user_ptr<void> sig)
{
    // The sixth argument points to a mask pointer and its size. Without it the pointer stays null,
    // and do_pselect then leaves the signal mask alone.
    struct {
        user_ptr<const sigset_t> up;
        u32 size;
    } pair = { user_ptr<const sigset_t>(nullptr), 0 };
    static_assert(sizeof(pair) == 8);
    if (sig && copy_from_user(&pair, sig, sizeof(pair)))
        return -EFAULT;
    return do_pselect(n, inp, outp, exp, tsp, pair.up, pair.size);
}

} // extern "C"

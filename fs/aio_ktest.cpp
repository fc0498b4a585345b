// In-kernel tests of asynchronous I/O where no file of the tree reaches:
// a file whose reads stay queued with a cancel function until the test (or
// a thread on another CPU) completes them. Cancellation is claimed once,
// destruction and the address space's end cancel what is queued and wait
// for it, completions racing cancellations post every event once, a
// synchronous read of a queued request waits for its completion, a ring
// page moves with its events, and a set-up that fails leaves alone memory
// another thread put where its ring was. The cases run on an address
// space the test thread takes on.
#include <tovra/aio.h>
#include <tovra/anon_inodes.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/workqueue.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_mm.h>
#include <tovra/migrate.h>
#include <tovra/swap.h>
#include <tovra/mm_inline.h>
#include <tovra/vmstat.h>

namespace {

using ktest_mm::test_space;

// One queued request of the parking file. Whoever claims it (the test's
// completer or the cancel function) completes it.
struct parked {
    struct list_head link;
    struct kiocb *req;
    struct work_struct work;
    long res;
    bool claimed;
};

DEFINE_SPINLOCK(park_lock);     // park_list and parked.claimed
LIST_HEAD(park_list);
atomic_t park_cancels;
atomic_t park_queued;

bool park_claim(struct parked *p)
{
    spin_guard g(&park_lock);
    if (p->claimed)
        return false;
    p->claimed = true;
    list_del(&p->link);
    return true;
}

void park_finish(struct parked *p, long res)
{
    aio_complete(p->req, res, 0);
    kfree(p);
}

void park_cancelled(struct work_struct *work)
{
    struct parked *p = container_of(work, struct parked, work);
    park_finish(p, -ECANCELED);
}

// Under the context's ctx_lock: completion goes to a work item.
int park_cancel(struct kiocb *req)
{
    auto *p = (struct parked *)req->private_;
    atomic_inc(&park_cancels);
    if (!park_claim(p))
        return -EAGAIN;
    schedule_work(&p->work);
    return 0;
}

ssize_t park_aio_read(struct kiocb *req, const struct iovec *, unsigned long, loff_t)
{
    auto *p = (struct parked *)kzalloc(sizeof(struct parked), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->req = req;
    INIT_WORK(&p->work, park_cancelled);
    req->private_ = p;
    if (!is_sync_kiocb(req))
        kiocb_set_cancel_fn(req, park_cancel);
    {
        spin_guard g(&park_lock);
        list_add_tail(&p->link, &park_list);
    }
    atomic_inc(&park_queued);
    return -EIOCBQUEUED;
}

const struct file_operations park_fops = {
    .read = do_sync_read,
    .aio_read = park_aio_read,
};

// Completes the oldest queued request with res; false when none is queued.
bool complete_one(long res)
{
    struct parked *p = nullptr;
    {
        spin_guard g(&park_lock);
        if (!list_empty(&park_list)) {
            p = list_first_entry(&park_list, struct parked, link);
            p->claimed = true;
            list_del(&p->link);
        }
    }
    if (p)
        park_finish(p, res);
    return p != nullptr;
}

bool park_empty()
{
    spin_guard g(&park_lock);
    return list_empty(&park_list);
}

// Waits (10 s at most, against a hang) for cond.
template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 10000 && !cond(); i++)
        msleep(1);
    return cond();
}

constexpr unsigned long P = PAGE_SIZE;

// User memory for the case: the context word, blocks, pointers, events.
struct user_area {
    unsigned long base;
    user_ptr<unsigned long> ctxp() const { return user_ptr<unsigned long>(base); }
    user_ptr<struct iocb> cb(int i) const { return user_ptr<struct iocb>(base + P + 64UL * i); }
    user_ptr<user_ptr<struct iocb>> vec(int i) const
    {
        return user_ptr<user_ptr<struct iocb>>(base + 5 * P + 4UL * i);
    }
    user_ptr<struct io_event> ev() const { return user_ptr<struct io_event>(base + 6 * P); }
};

constexpr int MAX_CB = 256;

bool map_area(user_area *a)
{
    a->base = vm_mmap(nullptr, 0, 16 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    return !IS_ERR_VALUE(a->base);
}

// Writes read blocks 0..n-1 of fd (aio_data = i) and the pointer array.
bool write_blocks(const user_area &a, int fd, int n)
{
    for (int i = 0; i < n; i++) {
        struct iocb cb = {};
        cb.aio_lio_opcode = IOCB_CMD_PREAD;
        cb.aio_fildes = (u32)fd;
        cb.aio_buf = a.base + 8 * P;
        cb.aio_nbytes = 1;
        cb.aio_data = (u64)i;
        unsigned long addr = a.cb(i).addr();
        if (copy_to_user(a.cb(i), &cb, sizeof(cb)) ||
            copy_to_user(user_ptr_cast<unsigned long>(a.vec(i)), &addr, sizeof(addr)))
            return false;
    }
    return true;
}

// The events now in the ring (none waited for), copied out.
long take_events(aio_context_t ctx, const user_area &a, struct io_event *out, long max)
{
    long n = sys_io_getevents(ctx, 0, max, a.ev(), nullptr);
    if (n > 0 && copy_from_user(out, a.ev(), sizeof(struct io_event) * (unsigned long)n))
        return -EFAULT;
    return n;
}

struct park_case {
    test_space space;
    user_area area = {};
    int fd = -1;
    aio_context_t ctx = 0;

    park_case()
    {
        atomic_set(&park_cancels, 0);
        atomic_set(&park_queued, 0);
        if (!space || !map_area(&area))
            return;
        fd = anon_inode_getfd("[aio-park]", &park_fops, nullptr, O_RDWR);
        unsigned long zero = 0;
        if (copy_to_user(area.ctxp(), &zero, sizeof(zero)) || sys_io_setup(64, area.ctxp()) ||
            get_user(ctx, area.ctxp()))
            ctx = 0;
    }
    ~park_case()
    {
        while (complete_one(0)) {
        }
        if (fd >= 0)
            sys_close((unsigned)fd);
    }
    bool ok() const { return fd >= 0 && ctx != 0; }
};

} // namespace

KTEST(aio, cancel_is_claimed_once)
{
    park_case c;
    KASSERT(c.ok());
    KASSERT(write_blocks(c.area, c.fd, 3));
    KEXPECT_EQ(sys_io_submit(c.ctx, 3, c.area.vec(0)), 3L);
    KEXPECT_EQ(atomic_read(&park_queued), 3);
    KEXPECT_EQ(sys_io_cancel(c.ctx, c.area.cb(1), c.area.ev()), (long)-EINPROGRESS);
    KEXPECT_EQ(sys_io_cancel(c.ctx, c.area.cb(1), c.area.ev()), (long)-EINVAL, "claimed");
    KEXPECT_EQ(atomic_read(&park_cancels), 1);
    // The cancel function completes it from a work item: wait for it.
    struct io_event ev[4];
    KEXPECT_EQ(sys_io_getevents(c.ctx, 1, 1, c.area.ev(), nullptr), 1L);
    KASSERT(!copy_from_user(ev, c.area.ev(), sizeof(ev[0])));
    KEXPECT_EQ(ev[0].data, 1ULL);
    KEXPECT_EQ(ev[0].res, (s64)-ECANCELED);
    KEXPECT_EQ(ev[0].obj, (u64)c.area.cb(1).addr());

    // The rest complete normally; a negative result keeps its sign.
    KEXPECT(complete_one(42));
    KEXPECT(complete_one(-5));
    KEXPECT_EQ(take_events(c.ctx, c.area, ev, 4), 2L);
    KEXPECT_EQ(ev[0].data, 0ULL);
    KEXPECT_EQ(ev[0].res, (s64)42);
    KEXPECT_EQ(ev[1].data, 2ULL);
    KEXPECT_EQ(ev[1].res, (s64)-5);
    KEXPECT_EQ(sys_io_cancel(c.ctx, c.area.cb(0), c.area.ev()), (long)-EINVAL, "completed");
    KEXPECT_EQ(sys_io_destroy(c.ctx), 0L);
}

KTEST(aio, destroy_cancels_what_is_queued_and_waits)
{
    park_case c;
    KASSERT(c.ok());
    KASSERT(write_blocks(c.area, c.fd, 5));
    unsigned long before = READ_ONCE(aio_nr);
    KEXPECT_EQ(sys_io_submit(c.ctx, 5, c.area.vec(0)), 5L);
    KEXPECT_EQ(sys_io_destroy(c.ctx), 0L);
    KEXPECT_EQ(atomic_read(&park_cancels), 5, "each queued request cancelled");
    KEXPECT(park_empty(), "and completed before destroy returned");
    KEXPECT_EQ(before - READ_ONCE(aio_nr), 128UL, "the context's charge is gone");
}

KTEST(aio, address_space_end_kills_the_contexts)
{
    park_case c;
    KASSERT(c.ok());
    KASSERT(write_blocks(c.area, c.fd, 4));
    unsigned long zero = 0;
    aio_context_t second = 0;
    KASSERT(!copy_to_user(c.area.ctxp(), &zero, sizeof(zero)));
    KASSERT(sys_io_setup(8, c.area.ctxp()) == 0 && !get_user(second, c.area.ctxp()));
    KEXPECT_EQ(sys_io_submit(c.ctx, 2, c.area.vec(0)), 2L);
    KEXPECT_EQ(sys_io_submit(second, 2, c.area.vec(2)), 2L);
    unsigned long before = READ_ONCE(aio_nr);
    sys_close((unsigned)c.fd);
    c.fd = -1;
    c.space.release();
    KEXPECT_EQ(before - READ_ONCE(aio_nr), 128UL + 2UL * max(8U, 4U * num_possible_cpus()),
               "both charges gone");
    KEXPECT(wait_for([] { return park_empty(); }), "queued requests cancelled");
    KEXPECT_EQ(atomic_read(&park_cancels), 4);
}

namespace {

struct completer {
    atomic_t stop;
    atomic_t done;
};

int complete_loop(void *arg)
{
    auto *c = (completer *)arg;
    while (!atomic_read(&c->stop)) {
        if (complete_one(7))
            atomic_inc(&c->done);
        else
            cond_resched();
    }
    return 0;
}

} // namespace

KTEST(aio, completions_race_cancellations)
{
    park_case c;
    KASSERT(c.ok());
    constexpr int N = 120;
    KASSERT(write_blocks(c.area, c.fd, N));
    completer comp = {};
    struct task_struct *t = kthread_create(complete_loop, &comp, "aio-complete");
    KASSERT(!IS_ERR(t));
    if (num_online_cpus() > 1)
        kthread_bind(t, (raw_smp_processor_id() + 1) % num_online_cpus());
    wake_up_process(t);

    static bool seen[N];
    int events = 0, dup = 0, cancelled = 0, bad_res = 0;
    long in_progress = 0;
    struct io_event ev[16];
    for (int i = 0; i < N; i++)
        seen[i] = false;
    // Takes what is in the ring; each request's event must come once.
    auto tally = [&] {
        long n = take_events(c.ctx, c.area, ev, 16);
        for (long j = 0; j < n; j++) {
            unsigned d = (unsigned)ev[j].data;
            if (d >= (unsigned)N || seen[d])
                dup++;
            else
                seen[d] = true;
            cancelled += ev[j].res == -ECANCELED;
            bad_res += ev[j].res != -ECANCELED && ev[j].res != 7;
            events++;
        }
        return n;
    };
    for (int i = 0; i < N; i += 4) {
        KEXPECT_EQ(sys_io_submit(c.ctx, 4, c.area.vec(i)), 4L);
        for (int k = i; k < i + 4; k++) {
            long r = sys_io_cancel(c.ctx, c.area.cb(k), c.area.ev());
            // Already completed, or claimed by the completer just now.
            if (r == -EINPROGRESS)
                in_progress++;
            else if (r != -EINVAL && r != -EAGAIN)
                bad_res++;
        }
        while (tally() > 0) {
        }
    }
    KEXPECT(wait_for([&] {
        tally();
        return events >= N;
    }));
    atomic_set(&comp.stop, 1);
    kthread_stop(t);
    KEXPECT_EQ(events, N, "every request posted once");
    KEXPECT_EQ(dup, 0);
    KEXPECT_EQ(bad_res, 0);
    KEXPECT_EQ((long)cancelled, in_progress, "a started cancellation is the request's end");
    KEXPECT_EQ(cancelled + atomic_read(&comp.done), N);
    KEXPECT_EQ(sys_io_destroy(c.ctx), 0L);
}

namespace {

int complete_when_queued(void *)
{
    while (!kthread_should_stop()) {
        if (complete_one(11))
            break;
        msleep(1);
    }
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

} // namespace

KTEST(aio, synchronous_read_waits_for_a_queued_request)
{
    park_case c;
    KASSERT(c.ok());
    struct task_struct *t = kthread_run(complete_when_queued, nullptr, "aio-sync");
    KASSERT(!IS_ERR(t));
    struct file *f = fget((unsigned)c.fd);
    KASSERT(f);
    loff_t pos = 0;
    KEXPECT_EQ(vfs_read(f, user_ptr<char>(c.area.base + 8 * P), 11, &pos), 11L);
    fput(f);
    kthread_stop(t);
    KEXPECT(park_empty());
}

namespace {

struct page *ring_target(struct page *, unsigned long, int **)
{
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// The page behind a user address of the current space, referenced.
struct page *user_page(unsigned long addr)
{
    struct page *page = nullptr;
    down_read(&current->mm->mmap_sem);
    long n = get_user_pages(current, current->mm, addr, 1, 0, 0, &page, nullptr);
    up_read(&current->mm->mmap_sem);
    return n == 1 ? page : nullptr;
}

} // namespace

// Compaction moves a ring page through the ring file's migratepage: the
// unread event comes along, and later completions land in the new page.
KTEST(aio, ring_page_moves_with_its_events)
{
    park_case c;
    KASSERT(c.ok());
    KASSERT(write_blocks(c.area, c.fd, 2));
    KEXPECT_EQ(sys_io_submit(c.ctx, 2, c.area.vec(0)), 2L);
    KEXPECT(complete_one(21));

    struct page *old = user_page(c.ctx);
    KASSERT(old);
    LIST_HEAD(list);
    lru_add_drain_all();
    KASSERT(isolate_lru_page(old) == 0);
    inc_zone_page_state(old, page_is_file_cache(old) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    list_add(&old->lru, &list);
    put_page(old);
    KEXPECT_EQ(migrate_pages(&list, ring_target, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
    struct page *now = user_page(c.ctx);
    KASSERT(now);
    KEXPECT(now != old, "the ring page moved");
    put_page(now);

    KEXPECT(complete_one(22));
    struct io_event ev[2];
    KEXPECT_EQ(take_events(c.ctx, c.area, ev, 2), 2L);
    KEXPECT_EQ(ev[0].res, (s64)21, "the event written before the move");
    KEXPECT_EQ(ev[1].res, (s64)22, "and one written after it");
    KEXPECT_EQ(sys_io_destroy(c.ctx), 0L);
}

namespace {

unsigned long replaced_at;
constexpr u32 OWN_MARK = 0x5a5a1234;

// Another thread of the process, between the ring's mapping and the rest
// of the set-up: it unmaps the ring and puts memory of its own there. The
// set-up then fails at the system-wide limit.
void replace_ring(unsigned long base, unsigned long size)
{
    vm_munmap(base, size);
    replaced_at = vm_mmap(nullptr, base, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    if (replaced_at == base && put_user(OWN_MARK, user_ptr<u32>(base)))
        replaced_at = (unsigned long)-EFAULT;
    WRITE_ONCE(aio_max_nr, 0UL);
}

} // namespace

KTEST(aio, failed_setup_spares_memory_put_where_the_ring_was)
{
    test_space space;
    user_area area = {};
    KASSERT(space && map_area(&area));
    unsigned long zero = 0, max_nr = READ_ONCE(aio_max_nr), before = READ_ONCE(aio_nr);
    KASSERT(!copy_to_user(area.ctxp(), &zero, sizeof(zero)));
    replaced_at = (unsigned long)-EINVAL;
    WRITE_ONCE(ioctx_alloc_mapped_hook, replace_ring);
    long r = sys_io_setup(8, area.ctxp());
    WRITE_ONCE(ioctx_alloc_mapped_hook, nullptr);
    WRITE_ONCE(aio_max_nr, max_nr);
    KEXPECT_EQ(r, (long)-EAGAIN);
    KEXPECT_EQ(READ_ONCE(aio_nr), before, "nothing charged");
    KASSERT(!IS_ERR_VALUE(replaced_at), "the hook's own mapping");
    u32 v = 0;
    KEXPECT_EQ(get_user(v, user_ptr<u32>(replaced_at)), 0, "the thread's memory is still mapped");
    KEXPECT_EQ(v, OWN_MARK);
}

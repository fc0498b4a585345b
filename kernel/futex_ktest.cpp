// Futexes with real tasks sharing a borrowed address space: priority
// inheritance through a PI futex (futex_pi), and wait, wake, requeue and PI
// hand-over racing on several CPUs (futex).
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/futex.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/mman.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/delay.h>
#include <tovra/shmem_fs.h>
#include <tovra/pagemap.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/writeback.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include "../mm/borrowed_space_ktest.h"
#include "../mm/swap_test_disk.h"
#include "futex_internal.h"

using namespace locking_ktest;

namespace {

constexpr int NORMAL_PRIO = 120;
constexpr int PRIV = FUTEX_PRIVATE_FLAG;

long futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout = nullptr, unsigned long uaddr2 = 0,
           u32 val2 = 0, u32 val3 = 0)
{
    return do_futex(user_ptr<u32>(uaddr), op, val, timeout, user_ptr<u32>(uaddr2), val2, val3);
}

u32 peek(unsigned long uaddr)
{
    u32 v = 0xdeadbeef;
    (void)get_user(v, user_ptr<u32>(uaddr));
    return v;
}

unsigned long map_page(int pages = 1)
{
    return vm_mmap(nullptr, 0, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

ktime_t *in_ms(ktime_t *t, long ms, bool real)
{
    *t = ktime_add_ns(real ? ktime_get_real() : ktime_get(), (u64)ms * 1000000);
    return t;
}

// ---- priority inheritance ----

struct pi_test {
    struct mm_struct *mm;
    unsigned long word;
    long timeout_ms;        // 0: none
    long ret;
    u32 seen;
    struct completion done;
};

int pi_waiter(void *data)
{
    auto *t = (struct pi_test *)data;
    use_mm(t->mm);
    ktime_t to;
    t->ret = futex(t->word, FUTEX_LOCK_PI | PRIV, 0, t->timeout_ms ? in_ms(&to, t->timeout_ms, true) : nullptr);
    t->seen = peek(t->word);
    if (t->ret == 0)
        futex(t->word, FUTEX_UNLOCK_PI | PRIV, 0);
    unuse_mm(t->mm);
    complete(&t->done);
    return wait_for_stop();
}

} // namespace

KTEST(futex_pi, fifo_waiter_boosts_a_normal_owner_until_it_unlocks)
{
    borrowed_space space;
    KASSERT(space.mm);
    unsigned long w = map_page();
    KASSERT(w < TASK_SIZE);
    KASSERT(current->prio == NORMAL_PRIO, "the case runs as a normal task");

    KEXPECT_EQ(futex(w, FUTEX_LOCK_PI | PRIV, 0), 0);
    u32 me = (u32)task_pid_vnr(current);
    KEXPECT_EQ(peek(w), me, "a free futex is taken in the word alone");
    KEXPECT(list_empty(&current->pi_state_list), "and without kernel state");

    static struct pi_test t;
    t = {};
    t.mm = space.mm;
    t.word = w;
    init_completion(&t.done);
    struct task_struct *k = run_fifo(pi_waiter, &t, 10, "futex_pi_waiter");
    KASSERT(!IS_ERR(k));
    wait_until_blocked(k);
    wait_for_prio(current, 10);
    KEXPECT_EQ(current->prio, 10, "the owner runs at the waiter's priority");
    KEXPECT_EQ(peek(w), me | FUTEX_WAITERS);
    KEXPECT(!list_empty(&current->pi_state_list), "the owner holds the futex's state");

    KEXPECT_EQ(futex(w, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    KEXPECT_EQ(current->prio, NORMAL_PRIO, "the unlock ends the boost");
    KEXPECT(list_empty(&current->pi_state_list));
    KEXPECT(wait_for_completion_timeout(&t.done, 5 * HZ));
    KEXPECT_EQ(t.ret, 0);
    KEXPECT_EQ(t.seen, (u32)task_pid_vnr(k) | FUTEX_WAITERS, "handed over with the waiters bit");
    KEXPECT_EQ(peek(w), 0u, "free after the waiter's unlock");
    KEXPECT_EQ(kthread_stop(k), 0);
}

KTEST(futex_pi, waiter_that_times_out_ends_the_boost_and_leaves_the_futex)
{
    borrowed_space space;
    KASSERT(space.mm);
    unsigned long w = map_page();
    KASSERT(w < TASK_SIZE);
    KEXPECT_EQ(futex(w, FUTEX_LOCK_PI | PRIV, 0), 0);

    static struct pi_test t;
    t = {};
    t.mm = space.mm;
    t.word = w;
    t.timeout_ms = 30;
    init_completion(&t.done);
    struct task_struct *k = run_fifo(pi_waiter, &t, 10, "futex_pi_timeout");
    KASSERT(!IS_ERR(k));
    wait_until_blocked(k);
    wait_for_prio(current, 10);
    KEXPECT_EQ(current->prio, 10);
    KEXPECT(wait_for_completion_timeout(&t.done, 5 * HZ));
    KEXPECT_EQ(t.ret, (long)-ETIMEDOUT);
    KEXPECT_EQ(current->prio, NORMAL_PRIO, "the boost ends with the wait");
    KEXPECT_EQ(peek(w) & FUTEX_TID_MASK, (u32)task_pid_vnr(current), "we still own it");
    KEXPECT_EQ(futex(w, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    KEXPECT_EQ(peek(w), 0u);
    KEXPECT(list_empty(&current->pi_state_list));
    KEXPECT_EQ(kthread_stop(k), 0);
}

// ---- races on several CPUs ----

namespace {

struct race {
    struct mm_struct *mm;
    unsigned long base;     // user page(s) with the words
    int iterations;
    atomic_t lost;          // waits that timed out: a wake-up went missing
    atomic_t errors;
    atomic_t done;
    atomic_t steps;         // iterations of all threads: the race moves on
    int counter;            // guarded by the PI futex
    atomic_t owned;         // returns that owned the PI futex
};

struct racer {
    struct race *r;
    int id;
};

// A wait that outlives this was never woken: nothing else keeps a waiter
// asleep that long, however loaded the host.
constexpr long LOST_MS = 20000;

// Pairs take turns on their own word: id even sets 1 and waits for 0, id
// odd waits for 1 and sets 0.
int pingpong_fn(void *data)
{
    auto *a = (struct racer *)data;
    struct race *r = a->r;
    use_mm(r->mm);
    unsigned long w = r->base + (unsigned long)(a->id / 2) * 4;
    u32 mine = (a->id & 1) ? 1 : 0, next = mine ^ 1;
    for (int i = 0; i < r->iterations; i++) {
        for (;;) {
            u32 v = peek(w);
            if (v == mine)
                break;
            ktime_t to;
            long ret = futex(w, FUTEX_WAIT_BITSET | PRIV, v, in_ms(&to, LOST_MS, false), 0, 0,
                             FUTEX_BITSET_MATCH_ANY);
            if (ret == -ETIMEDOUT)
                atomic_inc(&r->lost);
            else if (ret && ret != -EAGAIN)
                atomic_inc(&r->errors);
        }
        (void)put_user(next, user_ptr<u32>(w));
        if (futex(w, FUTEX_WAKE | PRIV, 1) < 0)
            atomic_inc(&r->errors);
        atomic_inc(&r->steps);
    }
    unuse_mm(r->mm);
    atomic_inc(&r->done);
    return wait_for_stop();
}

// Sleeps on the first word until woken iterations times, whether woken
// there or after a requeue to the second.
int requeued_fn(void *data)
{
    auto *a = (struct racer *)data;
    struct race *r = a->r;
    use_mm(r->mm);
    for (int i = 0; i < r->iterations; i++) {
        ktime_t to;
        long ret = futex(r->base, FUTEX_WAIT_BITSET | PRIV, 0, in_ms(&to, LOST_MS, false), 0, 0,
                         FUTEX_BITSET_MATCH_ANY);
        if (ret == -ETIMEDOUT)
            atomic_inc(&r->lost);
        else if (ret)
            atomic_inc(&r->errors);
        atomic_inc(&r->steps);
    }
    unuse_mm(r->mm);
    atomic_inc(&r->done);
    return wait_for_stop();
}

// Every locker sees the counter only under the PI futex.
int pi_locker_fn(void *data)
{
    auto *a = (struct racer *)data;
    struct race *r = a->r;
    use_mm(r->mm);
    for (int i = 0; i < r->iterations; i++) {
        long ret = futex(r->base, FUTEX_LOCK_PI | PRIV, 0);
        if (ret) {
            atomic_inc(&r->errors);
            continue;
        }
        int c = READ_ONCE(r->counter);
        for (int j = 0; j < 50; j++)
            cpu_relax();
        WRITE_ONCE(r->counter, c + 1);
        if (futex(r->base, FUTEX_UNLOCK_PI | PRIV, 0))
            atomic_inc(&r->errors);
        atomic_inc(&r->steps);
    }
    unuse_mm(r->mm);
    atomic_inc(&r->done);
    return wait_for_stop();
}

// Requeue to PI: condition word at base, PI futex at base + 64. A waiter
// returns owning the PI futex (it checks the word names it, counts under it
// and unlocks) or with an error, then without it. Odd waiters give up
// within a millisecond or two, so their time-outs meet the requeues; id 0
// and 1 are lockers of the PI futex alone, whose unlocks meet both.
int requeue_pi_fn(void *data)
{
    auto *a = (struct racer *)data;
    struct race *r = a->r;
    use_mm(r->mm);
    unsigned long cond = r->base, mtx = r->base + 64;
    u32 tid = (u32)task_pid_vnr(current);
    for (int i = 0; i < r->iterations; i++) {
        long ret;
        if (a->id < 2) {
            ret = futex(mtx, FUTEX_LOCK_PI | PRIV, 0);
        } else {
            ktime_t to;
            ret = futex(cond, FUTEX_WAIT_REQUEUE_PI | PRIV, peek(cond),
                        in_ms(&to, (a->id & 1) ? 1 + (i & 1) : LOST_MS, false), mtx);
            if (ret == -ETIMEDOUT && !(a->id & 1))
                atomic_inc(&r->lost);
        }
        bool owner = (peek(mtx) & FUTEX_TID_MASK) == tid;
        if (ret == 0) {
            if (!owner)
                atomic_inc(&r->errors);
            int c = READ_ONCE(r->counter);
            // The lockers hold it long enough for requeued waiters' time-outs
            // to expire while they wait on it by proxy.
            if (a->id < 2)
                udelay(200 + 400 * (i & 3));
            WRITE_ONCE(r->counter, c + 1);
            if (futex(mtx, FUTEX_UNLOCK_PI | PRIV, 0))
                atomic_inc(&r->errors);
            atomic_inc(&r->owned);
        } else if (owner || (ret != -ETIMEDOUT && ret != -EAGAIN && ret != -EWOULDBLOCK)) {
            atomic_inc(&r->errors);
        }
        atomic_inc(&r->steps);
    }
    unuse_mm(r->mm);
    atomic_inc(&r->done);
    return wait_for_stop();
}

int start_on_cpus(int (*fn)(void *), struct racer *args, struct task_struct **tasks, int n,
                  bool fifo_half)
{
    int cpu = cpumask_first(cpu_online_mask);
    for (int i = 0; i < n; i++) {
        tasks[i] = kthread_create(fn, &args[i], "futex_race/%d", i);
        if (IS_ERR(tasks[i]))
            return PTR_ERR(tasks[i]);
        kthread_bind(tasks[i], cpu);
        if (fifo_half && (i & 1))
            make_fifo(tasks[i], 20 + i);
        cpu = cpumask_next(cpu, cpu_online_mask);
        if (cpu >= (int)nr_cpu_ids)
            cpu = cpumask_first(cpu_online_mask);
    }
    for (int i = 0; i < n; i++)
        wake_up_process(tasks[i]);
    return 0;
}

// A fresh race on a page of the borrowed space, its n racers started.
int start_race(struct race *r, struct mm_struct *mm, int iterations, int (*fn)(void *),
               struct racer *args, struct task_struct **tasks, int n, bool fifo_half)
{
    *r = {};
    r->mm = mm;
    r->base = map_page();
    if (r->base >= TASK_SIZE)
        return -ENOMEM;
    r->iterations = iterations;
    for (int i = 0; i < n; i++)
        args[i] = { r, i };
    return start_on_cpus(fn, args, tasks, n, fifo_half);
}

void stop_all(struct task_struct **tasks, int n)
{
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
}

} // namespace

KTEST(futex, pairs_on_every_cpu_never_lose_a_wake_up)
{
    borrowed_space space;
    KASSERT(space.mm);
    static struct race r;
    constexpr int N = 8;
    static struct racer args[N];
    struct task_struct *tasks[N];
    KASSERT(!start_race(&r, space.mm, 2000, pingpong_fn, args, tasks, N, false));
    KEXPECT(sleep_until_done(&r.done, N, &r.steps), "every pair finished");
    KEXPECT_EQ(atomic_read(&r.lost), 0, "no wake-up went missing");
    KEXPECT_EQ(atomic_read(&r.errors), 0);
    stop_all(tasks, N);
}

KTEST(futex, requeue_races_with_waking_waiters)
{
    borrowed_space space;
    KASSERT(space.mm);
    static struct race r;
    constexpr int N = 6;
    static struct racer args[N];
    struct task_struct *tasks[N];
    KASSERT(!start_race(&r, space.mm, 300, requeued_fn, args, tasks, N, false));

    // Move sleepers to the second word and wake them there, one at a time,
    // while others are woken on the first and queue again.
    unsigned long a = r.base, b = r.base + 64;
    ktest_stall_guard guard(&r.steps);
    for (long spins = 0; atomic_read(&r.done) < N && !guard.stuck(); spins++) {
        long moved = futex(a, FUTEX_REQUEUE | PRIV, 0, nullptr, b, N);
        long woken = futex(b, FUTEX_WAKE | PRIV, 1);
        if ((spins & 3) == 0)
            woken += futex(a, FUTEX_WAKE | PRIV, 1);
        if (moved < 0 || woken < 0)
            atomic_inc(&r.errors);
        if (!moved && !woken)
            yield();
    }
    KEXPECT_EQ(atomic_read(&r.done), N, "every waiter was woken its share of times");
    KEXPECT_EQ(atomic_read(&r.lost), 0);
    KEXPECT_EQ(atomic_read(&r.errors), 0);
    KEXPECT_EQ(futex(b, FUTEX_WAKE | PRIV, N), 0, "nobody left behind on the second word");
    stop_all(tasks, N);
}

// Requeues to PI racing with waiters that time out and with lockers that
// unlock the PI futex meanwhile, on every CPU: a waiter that returns 0 owns
// the futex, one that returns an error does not, the futex excludes, no
// long wait times out and the futex is free at the end.
KTEST(futex, requeue_pi_races_with_time_outs_and_unlocks)
{
    borrowed_space space;
    KASSERT(space.mm);
    static struct race r;
    constexpr int N = 7;
    static struct racer args[N];
    struct task_struct *tasks[N];
    // Half of them real-time: boosts through the proxy waiters.
    KASSERT(!start_race(&r, space.mm, 400, requeue_pi_fn, args, tasks, N, true));
    unsigned long cond = r.base, mtx = r.base + 64;
    ktest_stall_guard guard(&r.steps);
    long moved = 0;
    while (atomic_read(&r.done) < N && !guard.stuck()) {
        // A new condition value, then one woken or given the futex and the
        // rest moved onto it.
        u32 v = peek(cond) + 1;
        (void)put_user(v, user_ptr<u32>(cond));
        long ret = futex(cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, nullptr, mtx, N, v);
        if (ret < 0 && ret != -EAGAIN)
            atomic_inc(&r.errors);
        if (ret > 0)
            moved += ret;
        else
            yield();
    }
    // What the race did, for a failure to be read by.
    pr_info("requeue-pi race: %ld woken or moved, %d returns owned the futex\n", moved,
            atomic_read(&r.owned));
    KEXPECT(moved > 0, "no requeue moved anyone");
    KEXPECT_EQ(atomic_read(&r.done), N, "every thread finished");
    KEXPECT_EQ(atomic_read(&r.errors), 0);
    KEXPECT_EQ(atomic_read(&r.lost), 0, "no requeued waiter was left behind");
    KEXPECT_EQ(r.counter, atomic_read(&r.owned), "the futex excluded");
    KEXPECT_EQ(peek(mtx), 0u, "free at the end");
    stop_all(tasks, N);
}

KTEST(futex, pi_lockers_on_every_cpu_exclude_each_other)
{
    borrowed_space space;
    KASSERT(space.mm);
    static struct race r;
    constexpr int N = 6;
    static struct racer args[N];
    struct task_struct *tasks[N];
    // Half of them real-time: hand-overs and boosts mix with steals.
    KASSERT(!start_race(&r, space.mm, 1000, pi_locker_fn, args, tasks, N, true));
    KEXPECT(sleep_until_done(&r.done, N, &r.steps), "every locker finished");
    KEXPECT_EQ(atomic_read(&r.errors), 0);
    KEXPECT_EQ(r.counter, N * r.iterations, "the futex excluded");
    KEXPECT_EQ(peek(r.base), 0u, "free at the end");
    stop_all(tasks, N);
}

namespace {

// One futex call on a shared word from a thread of the space.
struct shared_call {
    struct mm_struct *mm;
    unsigned long word;
    int op;
    long ret;
    atomic_t done;
};

int shared_call_fn(void *data)
{
    auto *c = (struct shared_call *)data;
    use_mm(c->mm);
    ktime_t to;
    c->ret = c->op == FUTEX_WAIT_BITSET
                 ? futex(c->word, FUTEX_WAIT_BITSET, 0, in_ms(&to, LOST_MS, false), 0, 0,
                         FUTEX_BITSET_MATCH_ANY)
                 : futex(c->word, c->op, 1);
    unuse_mm(c->mm);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A tmpfs page that reclaim moves to swap after a waker pinned it, before
// the waker locked it: the waker finds it in the swap cache without its
// file, takes it again once the fault brought it back, and wakes the waiter
// that queued on the file's key before.
KTEST(futex, shared_word_on_a_page_moved_to_swap_keeps_its_key)
{
    swap_test::swap_disk d(16, SWAP_FLAG_PREFER | 30000);
    KASSERT(d.on, "swapon: %d", d.err);
    borrowed_space space;
    KASSERT(space.mm);
    struct file *file = shmem_file_setup("ktest-futex", PAGE_SIZE, 0);
    KASSERT(!IS_ERR(file));
    struct address_space *mapping = file_inode(file)->i_mapping;
    unsigned long addr = vm_mmap(file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KASSERT(addr < TASK_SIZE);
    unsigned long word = addr + 64;
    KASSERT(put_user(0u, user_ptr<u32>(word)) == 0);

    static struct shared_call waiter, waker;
    waiter = { space.mm, word, FUTEX_WAIT_BITSET, 0, ATOMIC_INIT(0) };
    waker = { space.mm, word, FUTEX_WAKE, 0, ATOMIC_INIT(0) };
    struct task_struct *wt = kthread_run(shared_call_fn, &waiter, "ktest-fwait");
    KASSERT(!IS_ERR(wt));
    wait_until_asleep(wt);

    lru_add_drain();
    struct page *page = find_lock_page(mapping, 0);
    KASSERT(page);
    int pins = page_count(page);
    struct task_struct *kt = kthread_run(shared_call_fn, &waker, "ktest-fwake");
    KASSERT(!IS_ERR(kt));
    // Asleep with its pin taken: on the page lock, before the key.
    KEXPECT(yield_until([&] { return page_count(page) > pins || atomic_read(&waker.done); }, 60));
    wait_until_asleep(kt);
    KEXPECT(!atomic_read(&waker.done));

    // What reclaim does: unmapped, then out of the file into the swap cache;
    // the page is unlocked once its write is under way.
    KEXPECT_EQ(try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)),
               (int)UNMAP_SUCCESS);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.for_reclaim = 1;
    clear_page_dirty_for_io(page);
    int r = mapping->a_ops->writepage(page, &wbc);
    KEXPECT_EQ(r, 0, "tmpfs kept the page");
    if (r == AOP_WRITEPAGE_ACTIVATE)
        unlock_page(page);

    KEXPECT(yield_until([&] { return atomic_read(&waker.done) != 0; }, 60));
    KEXPECT_EQ(waker.ret, 1L, "the waker did not find the waiter");
    if (!atomic_read(&waiter.done))
        (void)futex(word, FUTEX_WAKE, 1);
    KEXPECT(yield_until([&] { return atomic_read(&waiter.done) != 0; }, 60));
    KEXPECT_EQ(waiter.ret, 0L);
    kthread_stop(kt);
    kthread_stop(wt);
    wait_on_page_writeback(page);
    put_page(page);

    vm_munmap(addr, PAGE_SIZE);
    fput(file);
    flush_delayed_fput();
}

namespace {

// The new owner of a PI futex, woken by the requeue that gave it the futex,
// exits while that requeue drops the last reference to the futex's state.
struct drop_case {
    struct mm_struct *mm;
    unsigned long cond, mtx;
    struct task_struct *owner;
    long ret;
    struct completion cue;
    atomic_t hooked;
    atomic_t exited;            // the owner's clean-up is over
    atomic_t exited_inside;     // ... while the last reference was going
};
struct drop_case dc;

// Waits for the requeue to PI, then, on the cue, runs what its exit runs
// first for the PI futexes it owns.
int drop_owner_fn(void *)
{
    use_mm(dc.mm);
    ktime_t to;
    dc.ret = futex(dc.cond, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, in_ms(&to, LOST_MS, false), dc.mtx);
    wait_for_completion(&dc.cue);
    exit_pi_state_list(current);
    atomic_set(&dc.exited, 1);
    unuse_mm(dc.mm);
    return wait_for_stop();
}

// t sleeps on an rt_mutex that holder owns.
bool waits_for(struct task_struct *t, struct task_struct *holder)
{
    struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
    // The waiter lives on t's stack, which stays while t does.
    return rt_mutex_real_waiter(w) && rt_mutex_owner(READ_ONCE(w->lock)) == holder;
}

// Holds the drop of the owner's state, its owner read, while the owner
// exits: until the exit is over, or waits for us.
void drop_with_owner_exiting(struct futex_pi_state *ps)
{
    if (ps->owner != dc.owner)
        return;
    WRITE_ONCE(futex_detail::pi_state_last_ref_hook, nullptr);
    atomic_set(&dc.hooked, 1);
    complete(&dc.cue);
    while (!waits_for(dc.owner, current) && !atomic_read(&dc.exited))
        yield();
    if (atomic_read(&dc.exited))
        atomic_set(&dc.exited_inside, 1);
}

} // namespace

// A requeue to PI hands the free futex to its waiter, which gets a state
// the requeue alone refers to, and drops it at the end; the new owner exits
// meanwhile. The exit takes the state from the owner's list only under the
// bucket's lock, so it waits until the drop, which read the owner, is over.
KTEST(futex, owner_exit_waits_for_the_drop_of_the_last_pi_state_reference)
{
    borrowed_space space;
    KASSERT(space.mm);
    unsigned long base = map_page();
    KASSERT(base < TASK_SIZE);
    dc = {};
    dc.mm = space.mm;
    dc.cond = base;
    dc.mtx = base + 64;
    init_completion(&dc.cue);
    KASSERT(put_user(0u, user_ptr<u32>(dc.cond)) == 0);

    struct task_struct *o = kthread_create(drop_owner_fn, nullptr, "ktest-fpi-owner");
    KASSERT(!IS_ERR(o));
    dc.owner = o;
    wake_up_process(o);
    wait_until_asleep(o);

    WRITE_ONCE(futex_detail::pi_state_last_ref_hook, drop_with_owner_exiting);
    long ret = futex(dc.cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, nullptr, dc.mtx, 0, 0);
    WRITE_ONCE(futex_detail::pi_state_last_ref_hook, nullptr);
    KEXPECT_EQ(ret, 1L, "the waiter got the futex");
    KEXPECT(atomic_read(&dc.hooked), "the requeue made and dropped the new owner's state");
    KEXPECT(!atomic_read(&dc.exited_inside), "the exit took the state apart under the drop");
    if (!atomic_read(&dc.hooked))
        complete(&dc.cue);
    KEXPECT(yield_until(&dc.exited, 1));
    KEXPECT_EQ(dc.ret, 0L);
    KEXPECT_EQ(peek(dc.mtx), (u32)task_pid_vnr(o), "the word names the new owner");
    KEXPECT(list_empty(&o->pi_state_list));
    kthread_stop(o);
}

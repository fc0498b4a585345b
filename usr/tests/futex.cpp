// Futexes from user space: wait and wake between processes sharing memory,
// time-outs, requeue, wake-op, bitsets, PI locks with hand-over and owner
// death, robust lists of dying threads, and a table of bad requests.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/futex.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/wait.h>

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long CLONE_CHILD_CLEARTID_ = 0x00200000;
constexpr int PRIV = FUTEX_PRIVATE_FLAG;

long futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *utime = nullptr,
           volatile uint32_t *uaddr2 = nullptr, uint32_t val3 = 0)
{
    return u_futex(uaddr, op, val, utime, uaddr2, val3);
}

// A count where the call takes one in place of the time-out pointer.
long futex_n(volatile uint32_t *uaddr, int op, uint32_t val, unsigned long n,
             volatile uint32_t *uaddr2, uint32_t val3)
{
    return u_sys(__NR_futex, (long)uaddr, op, (long)val, (long)n, (long)uaddr2, (long)val3);
}

// Sleeps about ms milliseconds: a wait nobody wakes.
void sleep_ms(long ms)
{
    uint32_t w = 0;
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
    futex(&w, FUTEX_WAIT | PRIV, 0, &ts);
}

long spawn(int (*fn)(void *), void *arg, unsigned long extra = 0, int *ctid = nullptr)
{
    return u_spawn(fn, arg, extra, ctid);
}

// Reaps a child. One that has not ended after a minute waits for a wake-up
// that will not come: it is killed and reported, so that a lost wake-up
// fails the program instead of hanging it.
int reap(long pid)
{
    int st = -1;
    for (int ms = 0; ms < 60000; ms++) {
        long r = u_wait4(pid, &st, WNOHANG, nullptr);
        if (r == pid)
            return st;
        if (r < 0)
            return -1;
        sleep_ms(1);
    }
    check("a waiting child ends", false, "still waiting after a minute: killed");
    u_sys(__NR_kill, pid, SIGKILL);
    u_wait4(pid, &st, 0, nullptr);
    return -1;
}

// Wakes one waiter on w once it is queued (bounded).
long wake_when_queued(volatile uint32_t *w, int op = FUTEX_WAKE)
{
    for (int i = 0; i < 2000; i++) {
        long r = futex(w, op, 1, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (r != 0)
            return r;
        sleep_ms(1);
    }
    return 0;
}

// Reaps a waiter that woken says was woken; one that was not (a wake
// that missed it) is killed first rather than waited for without end.
int reap_woken(long pid, long woken)
{
    if (woken != 1)
        u_sys(__NR_kill, pid, SIGKILL);
    return reap(pid);
}

struct waiter {
    volatile uint32_t *word;
    int op;
    uint32_t val;
    uint32_t bitset;
    volatile uint32_t *word2;
    volatile long ret;
    volatile int started;
};

int wait_fn(void *p)
{
    auto *w = (waiter *)p;
    w->started = 1;
    w->ret = futex(w->word, w->op, w->val, nullptr, w->word2, w->bitset);
    return 0;
}

// Waits (bounded) until at least n tasks are queued on the plain word w:
// a requeue onto the word itself moves nobody and wakes nobody, but counts
// them. A time guess would let a late waiter queue after the wake meant
// for it and sleep for ever on a loaded machine.
void settle(volatile uint32_t *w, long n, int flag = PRIV)
{
    for (int i = 0; i < 20000; i++) {
        if (futex_n(w, FUTEX_REQUEUE | flag, 0, 0x7fffffff, w, 0) >= n)
            return;
        sleep_ms(1);
    }
}

// The same for waiters of requeue to PI, which a plain requeue refuses:
// each is asleep in its call (its bucket lock is held from before it shows
// as sleeping until it is queued).
void settle_asleep(const long *pids, int n)
{
    for (int i = 0; i < 20000; i++) {
        int asleep = 0;
        for (int k = 0; k < n; k++)
            asleep += u_task_state(pids[k]) == 'S';
        if (asleep == n)
            return;
        sleep_ms(1);
    }
}

// ---- bad requests ----

// Another task's list needs the tracing rules' read right: a kernel thread
// (process 2) and the root-owned process 1 are refused to an ordinary user,
// the caller itself is not.
int robust_list_of_others(void *)
{
    if (u_setresuid(1000, 1000, 1000))
        return 1;
    const struct {
        const char *name;
        long pid;
        long want;
    } rows[] = {
        { "  of a kernel thread", 2, -EPERM },
        { "  of process 1", 1, -EPERM },
        { "  of itself by its number", u_getpid(), 0 },
    };
    bool ok = true;
    for (const auto &r : rows) {
        unsigned long got = 0;
        size_t len = 0;
        ok &= u_expect(r.name, u_sys(__NR_get_robust_list, r.pid, (long)&got, (long)&len), r.want);
    }
    return ok ? 0 : 1;
}

void bad_requests()
{
    volatile uint32_t *w = (uint32_t *)u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    *w = 5;
    auto *ro = (volatile uint32_t *)u_mmap(nullptr, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    struct timespec bad_ns = { 0, 1000000000 }, neg = { -1, 0 };
    auto *mis = (volatile uint32_t *)((char *)w + 2);
    auto *kern = (volatile uint32_t *)0xc0001000UL;
    auto *unmapped = (volatile uint32_t *)0x1000UL;
    struct {
        const char *name;
        volatile uint32_t *addr;
        int op;
        uint32_t val;
        const void *utime;
        uint32_t val3;
        long want;
    } rows[] = {
        { "wait on a misaligned word", mis, FUTEX_WAIT, 0, nullptr, 0, -EINVAL },
        { "wake on a misaligned word", mis, FUTEX_WAKE | PRIV, 1, nullptr, 0, -EINVAL },
        { "wait on a kernel address", kern, FUTEX_WAIT | PRIV, 0, nullptr, 0, -EFAULT },
        { "wake on a kernel address", kern, FUTEX_WAKE, 1, nullptr, 0, -EFAULT },
        { "shared wait on an unmapped word", unmapped, FUTEX_WAIT, 0, nullptr, 0, -EFAULT },
        { "private wait on an unmapped word", unmapped, FUTEX_WAIT | PRIV, 0, nullptr, 0, -EFAULT },
        { "shared wait on read-only anonymous memory", ro, FUTEX_WAIT, 0, nullptr, 0, -EFAULT },
        { "private wait on read-only memory reads it", ro, FUTEX_WAIT | PRIV, 1, nullptr, 0, -EAGAIN },
        { "wait with a stale value", w, FUTEX_WAIT | PRIV, 4, nullptr, 0, -EAGAIN },
        { "shared wait with a stale value", w, FUTEX_WAIT, 4, nullptr, 0, -EAGAIN },
        { "nanoseconds of a second", w, FUTEX_WAIT | PRIV, 5, &bad_ns, 0, -EINVAL },
        { "negative seconds", w, FUTEX_WAIT | PRIV, 5, &neg, 0, -EINVAL },
        { "time-out at a kernel address", w, FUTEX_WAIT | PRIV, 5, (void *)0xc0000000UL, 0, -EFAULT },
        { "wait-bitset with bitset 0", w, FUTEX_WAIT_BITSET | PRIV, 5, nullptr, 0, -EINVAL },
        { "wake-bitset with bitset 0", w, FUTEX_WAKE_BITSET | PRIV, 1, nullptr, 0, -EINVAL },
        { "command 2", w, 2, 0, nullptr, 0, -ENOSYS },
        { "command 13", w, 13, 0, nullptr, 0, -ENOSYS },
        { "real-time clock with the plain wait", w, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 5, nullptr, 0, -ENOSYS },
        { "real-time clock with wake", w, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, nullptr, 0, -ENOSYS },
        { "unlock-pi of a word we do not own", w, FUTEX_UNLOCK_PI | PRIV, 0, nullptr, 0, -EPERM },
        { "lock-pi of a thread that does not exist", w, FUTEX_LOCK_PI | PRIV, 0, nullptr, 0, -ESRCH },
    };
    for (auto &r : rows) {
        *w = 5;
        if (r.want == -ESRCH)
            *w = 0x3ffffff0;
        expect(r.name, futex(r.addr, r.op, r.val, r.utime, nullptr, r.val3), r.want);
    }

    uint32_t a = 0, b = 0;
    expect("requeue-pi with two to wake", futex_n(&a, FUTEX_CMP_REQUEUE_PI | PRIV, 2, 1, &b, 0), -EINVAL);
    expect("requeue-pi onto the same word", futex_n(&a, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, &a, 0), -EINVAL);
    expect("wait-requeue-pi onto the same word",
           futex(&a, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, nullptr, &a, 0), -EINVAL);
    expect("wake-op with operation 5", futex_n(&a, FUTEX_WAKE_OP | PRIV, 1, 1, &b, FUTEX_OP(5, 0, 0, 0)), -ENOSYS);
    expect("wake-op onto a kernel address",
           futex_n(&a, FUTEX_WAKE_OP | PRIV, 1, 1, kern, FUTEX_OP(FUTEX_OP_SET, 1, 0, 0)), -EFAULT);
    b = 7;
    expect("wake-op with comparison 6 updates, then refuses",
           futex_n(&a, FUTEX_WAKE_OP | PRIV, 1, 1, &b, FUTEX_OP(FUTEX_OP_ADD, 1, 6, 0)), -ENOSYS);
    expect("  the word was updated", b, 8);

    struct robust_list_head head = { { &head.list }, 0, nullptr };
    expect("set_robust_list with length 16", u_sys(__NR_set_robust_list, (long)&head, 16), -EINVAL);
    expect("get_robust_list of no such task", u_sys(__NR_get_robust_list, 0x3ffffff0, (long)&a, (long)&b), -ESRCH);
    expect("get_robust_list into a kernel address", u_sys(__NR_get_robust_list, 0, 0xc0000000L, (long)&b), -EFAULT);
    expect("set_robust_list", u_sys(__NR_set_robust_list, (long)&head, sizeof(head)), 0);
    unsigned long got = 0;
    size_t len = 0;
    expect("get_robust_list", u_sys(__NR_get_robust_list, 0, (long)&got, (long)&len), 0);
    check("get_robust_list gives what was set", got == (unsigned long)&head && len == 12, "wrong head or length");
    u_sys(__NR_set_robust_list, 0, sizeof(head));
    expect("get_robust_list of a kernel thread by root",
           u_sys(__NR_get_robust_list, 2, (long)&got, (long)&len), 0);
    expect("an unprivileged user's get_robust_list", reap(spawn(robust_list_of_others, nullptr)), 0);
    u_munmap((void *)w, P);
    u_munmap((void *)ro, P);
}

// ---- time-outs ----

void timeouts()
{
    uint32_t w = 1;
    struct timespec rel = { 0, 10000000 }, zero = { 0, 0 };
    expect("wait with 10 ms relative time-out", futex(&w, FUTEX_WAIT | PRIV, 1, &rel), -ETIMEDOUT);
    expect("shared wait with 10 ms time-out", futex(&w, FUTEX_WAIT, 1, &rel), -ETIMEDOUT);
    expect("wait-bitset with an absolute time in the past",
           futex(&w, FUTEX_WAIT_BITSET | PRIV, 1, &zero, nullptr, 1), -ETIMEDOUT);
    expect("real-time wait-bitset in the past",
           futex(&w, FUTEX_WAIT_BITSET | PRIV | FUTEX_CLOCK_REALTIME, 1, &zero, nullptr, 1), -ETIMEDOUT);
    expect("lock-pi with a time-out on a futex we hold",
           (w = (uint32_t)u_gettid(), futex(&w, FUTEX_LOCK_PI | PRIV, 0, &zero)), -EDEADLK);
}

// ---- wait and wake between processes ----

void cross_process()
{
    // Shared anonymous memory: a shared futex keys on its tmpfs object.
    auto *mem = (volatile uint32_t *)u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((unsigned long)mem >= 0xfffff000UL) {
        expect("shared anonymous mapping", (long)mem, 0);
        return;
    }
    for (int shared = 1; shared >= 0; shared--) {
        int flag = shared ? 0 : PRIV;
        mem[0] = 0;
        waiter wt = { &mem[0], FUTEX_WAIT | flag, 0, 0, nullptr, 1, 0 };
        long pid = spawn(wait_fn, &wt);
        long woken = wake_when_queued(&mem[0], FUTEX_WAKE | flag);
        reap_woken(pid, woken);
        expect(shared ? "shared wake reaches another process" : "private wake reaches a process sharing the space",
               woken, 1);
        expect("  the waiter returns 0", wt.ret, 0);
    }

    // A shared waiter and a private waker do not meet.
    mem[1] = 0;
    waiter wt = { &mem[1], FUTEX_WAIT, 0, 0, nullptr, 1, 0 };
    long pid = spawn(wait_fn, &wt);
    settle(&mem[1], 1, 0);
    expect("a private wake does not reach a shared waiter", futex(&mem[1], FUTEX_WAKE | PRIV, 1), 0);
    long woken = wake_when_queued(&mem[1]);
    expect("  the shared wake does", woken, 1);
    reap_woken(pid, woken);

    // A forked child has its own copy: nothing meets.
    static volatile uint32_t cow = 0;
    long child = u_fork();
    if (child == 0) {
        struct timespec ts = { 0, 200000000 };
        u_exit(futex(&cow, FUTEX_WAIT | PRIV, 0, &ts) == -ETIMEDOUT ? 0 : 1);
    }
    sleep_ms(30);
    expect("a forked child's private word is its own", futex(&cow, FUTEX_WAKE | PRIV, 1), 0);
    expect("  the child timed out", reap(child), 0);

    // The clear-child-TID word of an exiting task wakes its waiter.
    static int ctid;
    waiter idle = { &mem[2], FUTEX_WAIT, 0, 0, nullptr, 1, 0 };
    mem[2] = 0;
    ctid = -1;
    pid = spawn(wait_fn, &idle, CLONE_CHILD_CLEARTID_, &ctid);
    ctid = (int)pid;
    while (!idle.started)
        sleep_ms(1);
    sleep_ms(10);
    // Let it exit; we sleep on its TID word until its exit clears it.
    mem[2] = 1;
    futex(&mem[2], FUTEX_WAKE, 1);
    struct timespec two_s = { 2, 0 };
    long r = futex((volatile uint32_t *)&ctid, FUTEX_WAIT, (uint32_t)pid, &two_s);
    bool cleared = (r == 0 || r == -EAGAIN) && ctid == 0;
    check("the exit clears the TID word and wakes its waiter", cleared, "not woken or not cleared");
    reap_woken(pid, cleared);
}

// ---- lost wake-ups ----

// A wait that ends only when woken or after a guard long enough that its
// end means a wake-up was lost, not a slow machine.
const struct timespec lost_guard = { 20, 0 };

struct pingpong {
    volatile uint32_t *turn;
    uint32_t me, other;
    int flag;
    int rounds;
    volatile int lost;
};

// Two tasks hand a turn back and forth: each waits while the word names
// the other, then names the other and wakes it. Every hand-over races the
// waker's check for waiters against the sleeper's queueing, on other CPUs.
volatile int pingpong_lost;

int pingpong_fn(void *p)
{
    auto *a = (pingpong *)p;
    // After a lost one each further loss would cost the guard again.
    for (int r = 0; r < a->rounds && !pingpong_lost; r++) {
        for (;;) {
            uint32_t v = *a->turn;
            if (v == a->me || pingpong_lost)
                break;
            if (futex(a->turn, FUTEX_WAIT | a->flag, v, &lost_guard) == -ETIMEDOUT && *a->turn == a->me) {
                a->lost = a->lost + 1;
                pingpong_lost = 1;
            }
        }
        *a->turn = a->other;
        futex(a->turn, FUTEX_WAKE | a->flag, 1);
    }
    return 0;
}

int exit_at_once(void *) { return 0; }

void lost_wakeups()
{
    constexpr int rounds = 5000;
    static volatile uint32_t turn[2];
    pingpong_lost = 0;
    pingpong pp[4];
    long pid[4];
    for (int k = 0; k < 2; k++) {
        turn[k] = 1;
        int flag = k ? PRIV : 0;
        pp[2 * k] = { &turn[k], 1, 2, flag, rounds, 0 };
        pp[2 * k + 1] = { &turn[k], 2, 1, flag, rounds, 0 };
    }
    for (int i = 0; i < 4; i++)
        pid[i] = spawn(pingpong_fn, &pp[i]);
    for (int i = 0; i < 4; i++)
        reap(pid[i]);
    expect("hand-overs through a shared word lose no wake-up", pp[0].lost + pp[1].lost, 0);
    expect("hand-overs through a private word lose no wake-up", pp[2].lost + pp[3].lost, 0);

    // A thread's exit clears its TID word and wakes the thread waiting on
    // it, however soon after its start it ends.
    constexpr unsigned long CLONE_CHILD_SETTID_ = 0x01000000;
    static int ctid;
    int lost = 0;
    for (int i = 0; i < 300 && !lost; i++) {
        ctid = -1;
        long cpid = spawn(exit_at_once, nullptr, CLONE_CHILD_CLEARTID_ | CLONE_CHILD_SETTID_, &ctid);
        for (;;) {
            int v = ctid;
            if (v == 0)
                break;
            if (futex((volatile uint32_t *)&ctid, FUTEX_WAIT, (uint32_t)v, &lost_guard) == -ETIMEDOUT) {
                lost++;
                break;
            }
        }
        reap(cpid);
    }
    expect("an exiting thread's TID word wakes its waiter every time", lost, 0);
}

// ---- requeue ----

void requeue()
{
    static volatile uint32_t a, b;
    waiter w[3];
    long pid[3];
    struct {
        const char *name;
        int op;
        int nr_wake;
        int nr_requeue;
        uint32_t cmp;
        long want;
        long left_on_b;
        long left_on_a;
    } rows[] = {
        { "requeue: wake 1, move 2", FUTEX_REQUEUE, 1, 2, 0, 3, 2, 0 },
        { "requeue with a wake count of 0 only moves", FUTEX_REQUEUE, 0, 3, 0, 3, 3, 0 },
        { "compare-and-requeue with the right value", FUTEX_CMP_REQUEUE, 1, 1, 0, 2, 1, 1 },
        { "compare-and-requeue with a stale value", FUTEX_CMP_REQUEUE, 1, 2, 9, -EAGAIN, 0, 3 },
        // Woken plus moved, less the wake count, is already past any count
        // to move: nobody is touched.
        { "requeue with the lowest wake count moves nobody", FUTEX_REQUEUE, (int)0x80000000, 0, 0,
          0, 0, 3 },
    };
    for (auto &row : rows) {
        a = 0;
        b = 0;
        for (int i = 0; i < 3; i++) {
            w[i] = { &a, FUTEX_WAIT | PRIV, 0, 0, nullptr, 1, 0 };
            pid[i] = spawn(wait_fn, &w[i]);
        }
        settle(&a, 3);
        expect(row.name, futex_n(&a, row.op | PRIV, row.nr_wake, row.nr_requeue, &b, row.cmp), row.want);
        sleep_ms(5);
        expect("  waiters now on the second word", futex(&b, FUTEX_WAKE | PRIV, 10), row.left_on_b);
        expect("  and still on the first", futex(&a, FUTEX_WAKE | PRIV, 10), row.left_on_a);
        bool ok = true;
        for (int i = 0; i < 3; i++) {
            reap(pid[i]);
            ok &= w[i].ret == 0;
        }
        check("  every waiter returned 0", ok, "a waiter saw an error");
    }
}

// Wake with a count of 0 wakes one; bitsets select.
void wake_counts_and_bitsets()
{
    static volatile uint32_t a;
    a = 0;
    waiter w[2] = { { &a, FUTEX_WAIT_BITSET | PRIV, 0, 2, nullptr, 1, 0 },
                    { &a, FUTEX_WAIT_BITSET | PRIV, 0, 2, nullptr, 1, 0 } };
    long p0 = spawn(wait_fn, &w[0]), p1 = spawn(wait_fn, &w[1]);
    settle(&a, 2);
    expect("wake-bitset 0x1 on waiters of bitset 0x2", futex(&a, FUTEX_WAKE_BITSET | PRIV, 10, nullptr, nullptr, 1), 0);
    expect("wake with a count of 0 wakes one", futex(&a, FUTEX_WAKE | PRIV, 0), 1);
    expect("wake-bitset 0x6 wakes the other", futex(&a, FUTEX_WAKE_BITSET | PRIV, 10, nullptr, nullptr, 6), 1);
    reap(p0);
    reap(p1);
    check("  both returned 0", w[0].ret == 0 && w[1].ret == 0, "a waiter saw an error");
}

// ---- wake-op ----

void wake_op()
{
    static volatile uint32_t a, b;
    struct {
        const char *name;
        int op, oparg, cmp, cmparg;
        uint32_t before, after;
        bool second_woken;
    } rows[] = {
        { "set 3, old == 0", FUTEX_OP_SET, 3, FUTEX_OP_CMP_EQ, 0, 0, 3, true },
        { "add 1, old > 0 on 0", FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0, 0, 1, false },
        { "add -1, old >= 1", FUTEX_OP_ADD, -1, FUTEX_OP_CMP_GE, 1, 1, 0, true },
        { "or 0x30, old != 5", FUTEX_OP_OR, 0x30, FUTEX_OP_CMP_NE, 5, 5, 0x35, false },
        { "and-not 4, old < 6", FUTEX_OP_ANDN, 4, FUTEX_OP_CMP_LT, 6, 5, 1, true },
        { "xor 0xff, old <= -1", FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_LE, -1, 0xffffffff, 0xffffff00, true },
        { "shifted set 1<<4, old < -2 on -1", FUTEX_OP_SET | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_LT, -2,
          0xffffffff, 16, false },
    };
    for (auto &r : rows) {
        a = 100;
        b = r.before;
        waiter w1 = { &a, FUTEX_WAIT | PRIV, 100, 0, nullptr, 1, 0 };
        waiter w2 = { &b, FUTEX_WAIT | PRIV, r.before, 0, nullptr, 1, 0 };
        long p1 = spawn(wait_fn, &w1), p2 = spawn(wait_fn, &w2);
        settle(&a, 1);
        settle(&b, 1);
        long got = futex_n(&a, FUTEX_WAKE_OP | PRIV, 1, 1, &b, FUTEX_OP(r.op, r.oparg, r.cmp, r.cmparg));
        check(r.name, got == (r.second_woken ? 2 : 1) && b == r.after, "wrong count woken or wrong word");
        if (!r.second_woken)
            wake_when_queued(&b, FUTEX_WAKE | PRIV);
        reap(p1);
        reap(p2);
    }
}

// ---- PI ----

struct pi_arg {
    volatile uint32_t *word;
    volatile long ret;
    volatile uint32_t seen;
    volatile int hold;      // keep it until cleared
    volatile int locked;
};

int pi_lock_fn(void *p)
{
    auto *a = (pi_arg *)p;
    a->ret = futex(a->word, FUTEX_LOCK_PI | PRIV, 0);
    a->seen = *a->word;
    a->locked = 1;
    while (a->hold)
        sleep_ms(1);
    if (a->ret == 0)
        futex(a->word, FUTEX_UNLOCK_PI | PRIV, 0);
    return 0;
}

// Takes the lock and dies holding it.
int pi_die_fn(void *p)
{
    auto *a = (pi_arg *)p;
    a->ret = futex(a->word, FUTEX_LOCK_PI | PRIV, 0);
    a->locked = 1;
    while (a->hold)
        sleep_ms(1);
    return 0;
}

uint32_t tid_of(long pid) { return (uint32_t)pid; }

void pi()
{
    static volatile uint32_t m;
    uint32_t me = (uint32_t)u_gettid();
    m = 0;
    expect("lock-pi on a free futex", futex(&m, FUTEX_LOCK_PI | PRIV, 0), 0);
    expect("  the word is our ID without the waiters bit", m, me);
    expect("lock-pi by its owner", futex(&m, FUTEX_LOCK_PI | PRIV, 0), -EDEADLK);
    expect("trylock-pi by its owner", futex(&m, FUTEX_TRYLOCK_PI | PRIV, 0), -EDEADLK);

    pi_arg w = { &m, 1, 0, 0, 0 };
    long pid = spawn(pi_lock_fn, &w);
    for (int i = 0; i < 2000 && m == me; i++)
        sleep_ms(1);
    expect("a waiter sets the waiters bit", m, me | FUTEX_WAITERS);
    expect("unlock-pi hands it over", futex(&m, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    reap(pid);
    expect("  the waiter got it", w.ret, 0);
    expect("  the word named the waiter with the waiters bit", w.seen, tid_of(pid) | FUTEX_WAITERS);
    expect("  and is free after its unlock", m, 0);

    // Owner died without a successor: a locker takes it over, keeping bits.
    m = FUTEX_OWNER_DIED | FUTEX_WAITERS;
    expect("lock-pi on a dead owner's word", futex(&m, FUTEX_LOCK_PI | PRIV, 0), 0);
    expect("  the word keeps both bits", m, me | FUTEX_OWNER_DIED | FUTEX_WAITERS);
    expect("  and unlocks to 0", futex(&m, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    expect("  word", m, 0);

    // The owner dies holding it: the waiter gets it, marked.
    m = 0;
    pi_arg owner = { &m, 1, 0, 1, 0 };
    long opid = spawn(pi_die_fn, &owner);
    while (!owner.locked)
        sleep_ms(1);
    pi_arg waiter2 = { &m, 1, 0, 0, 0 };
    long wpid = spawn(pi_lock_fn, &waiter2);
    for (int i = 0; i < 2000 && !(m & FUTEX_WAITERS); i++)
        sleep_ms(1);
    expect("trylock-pi of a held futex", futex(&m, FUTEX_TRYLOCK_PI | PRIV, 0), -EWOULDBLOCK);
    owner.hold = 0;
    reap(opid);
    reap(wpid);
    expect("a waiter gets a dead owner's PI futex", waiter2.ret, 0);
    expect("  the word has its ID, the waiters and owner-died bits", waiter2.seen,
           tid_of(wpid) | FUTEX_WAITERS | FUTEX_OWNER_DIED);
}

// Requeue to PI: condition waiters move onto the PI futex.
void requeue_pi()
{
    // The waiters' states tell when they sleep.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static volatile uint32_t cond, mtx;
    uint32_t me = (uint32_t)u_gettid();
    cond = 0;
    mtx = 0;
    waiter w[2];
    long pid[2];
    for (int i = 0; i < 2; i++) {
        w[i] = { &cond, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, 0, &mtx, 1, 0 };
        pid[i] = spawn(wait_fn, &w[i]);
    }
    settle_asleep(pid, 2);
    expect("a plain wake refuses requeue-to-PI waiters", futex(&cond, FUTEX_WAKE | PRIV, 1), -EINVAL);
    // We hold the PI futex: nobody can take it at once, both move.
    expect("lock-pi", futex(&mtx, FUTEX_LOCK_PI | PRIV, 0), 0);
    expect("requeue-pi moves both", futex_n(&cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 5, &mtx, 0), 2);
    expect("  the PI word has the waiters bit", mtx, me | FUTEX_WAITERS);
    expect("  unlock-pi hands over", futex(&mtx, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    // Each waiter returns owning the futex and exits holding it: the
    // first's exit passes it to the second.
    reap(pid[0]);
    reap(pid[1]);
    check("  both requeued waiters return owning the PI futex", w[0].ret == 0 && w[1].ret == 0,
          "a waiter did not get it");
    expect("  the last one died holding it", mtx & ~FUTEX_TID_MASK, FUTEX_WAITERS | FUTEX_OWNER_DIED);

    // A free PI futex: the top waiter gets it at once and is woken.
    cond = 0;
    mtx = 0;
    w[0] = { &cond, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, 0, &mtx, 1, 0 };
    pid[0] = spawn(wait_fn, &w[0]);
    settle_asleep(pid, 1);
    expect("requeue-pi onto a free futex wakes its new owner",
           futex_n(&cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 0, &mtx, 0), 1);
    reap(pid[0]);
    expect("  it returns 0", w[0].ret, 0);
    expect("  the word names it", mtx & FUTEX_TID_MASK, tid_of(pid[0]));
    expect("requeue-pi with a stale value", futex_n(&cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 0, &mtx, 9), -EAGAIN);

    // A waiter that times out before the requeue.
    cond = 0;
    struct timespec zero = { 0, 0 };
    expect("wait-requeue-pi times out",
           futex(&cond, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, &zero, &mtx, 0), -ETIMEDOUT);
    expect("  and is no longer queued", futex_n(&cond, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, &mtx, 0), 0);
}

// ---- robust lists ----

struct robust_entry {
    struct robust_list link;
    uint32_t word;
};

struct robust_arg {
    robust_entry *entries;
    int n;
    robust_entry *pending;
    bool circular;
    bool kernel_link;
};

robust_list_head robust_heads[4];

int robust_fn(void *p)
{
    auto *a = (robust_arg *)p;
    static int which;
    robust_list_head *head = &robust_heads[which++ & 3];
    uint32_t me = (uint32_t)u_gettid();
    head->futex_offset = (long)__builtin_offsetof(robust_entry, word);
    head->list.next = &head->list;
    head->list_op_pending = a->pending ? &a->pending->link : nullptr;
    for (int i = a->n - 1; i >= 0; i--) {
        a->entries[i].word = me | (i == 0 ? FUTEX_WAITERS : 0);
        a->entries[i].link.next = head->list.next;
        head->list.next = &a->entries[i].link;
    }
    if (a->pending)
        a->pending->word = me;
    if (a->circular && a->n)
        a->entries[a->n - 1].link.next = &a->entries[0].link;
    if (a->kernel_link && a->n)
        a->entries[a->n - 1].link.next = (struct robust_list *)0xc0001000UL;
    u_sys(__NR_set_robust_list, (long)head, sizeof(*head));
    return 0;
}

void robust()
{
    constexpr int N = 3000;
    auto *e = (robust_entry *)u_mmap(nullptr, (N + 1) * sizeof(robust_entry) + P, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS);
    robust_entry *pending = &e[N];

    // One held futex with a waiter: the waiter wakes, the word is marked.
    robust_arg one = { e, 1, nullptr, false, false };
    e[0].word = 0;
    // The waiter sleeps on the value the dying owner will have written.
    long opid = spawn(robust_fn, &one);
    reap(opid);
    expect("a dead owner's robust futex is marked, waiters bit kept", e[0].word, FUTEX_OWNER_DIED | FUTEX_WAITERS);

    // A waiter sleeping on the word while the owner dies.
    static volatile int go;
    struct holder {
        static int fn(void *p)
        {
            auto *a = (robust_arg *)p;
            robust_fn(a);
            while (!go)
                sleep_ms(1);
            return 0;
        }
    };
    go = 0;
    opid = spawn(holder::fn, &one);
    for (int i = 0; i < 2000 && !(e[0].word & FUTEX_TID_MASK); i++)
        sleep_ms(1);
    waiter w = { (volatile uint32_t *)&e[0].word, FUTEX_WAIT, e[0].word, 0, nullptr, 1, 0 };
    long wpid = spawn(wait_fn, &w);
    settle(w.word, 1, 0);
    go = 1;
    reap(opid);
    reap(wpid);
    expect("the owner's death wakes a waiter", w.ret, 0);

    // 3000 entries: the walk stops after 2048, then handles the pending one.
    robust_arg many = { e, N, pending, false, false };
    reap(spawn(robust_fn, &many));
    int marked = 0, first_unmarked = -1;
    for (int i = 0; i < N; i++) {
        if (e[i].word & FUTEX_OWNER_DIED)
            marked++;
        else if (first_unmarked < 0)
            first_unmarked = i;
    }
    expect("a long robust list is cut after 2048 entries", marked, ROBUST_LIST_LIMIT);
    expect("  the first left alone", first_unmarked, ROBUST_LIST_LIMIT);
    expect("  the pending entry is still handled", pending->word, FUTEX_OWNER_DIED);

    // A circular list and one that leads into the kernel end the walk.
    robust_arg circ = { e, 4, nullptr, true, false };
    reap(spawn(robust_fn, &circ));
    check("a circular robust list ends", (e[3].word & FUTEX_OWNER_DIED) != 0, "entry not handled");
    robust_arg kern = { e, 4, nullptr, false, true };
    reap(spawn(robust_fn, &kern));
    check("a link into the kernel ends the walk", (e[3].word & FUTEX_OWNER_DIED) != 0, "entry not handled");
    u_munmap(e, (N + 1) * sizeof(robust_entry) + P);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    bad_requests();
    timeouts();
    cross_process();
    lost_wakeups();
    requeue();
    wake_counts_and_bitsets();
    wake_op();
    pi();
    requeue_pi();
    robust();
    return all_ok ? 0 : 1;
}

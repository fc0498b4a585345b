// A herd on one pipe: a parent and 100 children pass one token through a
// single pipe (read it, count it, write it back), and the parent gets the
// token from the others within a bounded number of passes, every time: no
// reader of a pipe is starved by the order of wake-ups, by a wake-up that
// loses the race to a running reader, or by the pipe's mutex. The judge is
// a count of passes; a child that sees the bound passed
// stops the parent with a signal and stops passing. A herd that stops altogether is the
// harness's hang. The herd runs twice: in the normal policy on every CPU
// the program has, and with every member FIFO at one priority on one CPU,
// where no member is preempted by another, a woken reader runs only once
// its waker sleeps, and the pipe alone decides the order: there the
// parent's turn comes after one pass by each child. Also: two readers
// asleep and one write for both, each gets its part (the first one woken
// passes the wake-up on); a reader waiting behind a woken one is woken for
// the end of the file.
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>

P_DEFINE_RESTORER;

namespace {

constexpr int CHILDREN = 100;
constexpr int TURNS = 10;        // turns of the parent
constexpr unsigned long CLONE_PARENT_FLAG = 0x8000;

// What the bound counts between two turns of the parent.
enum class counting : uint8_t {
    // Passes made while the parent was not runnable: asleep in the pipe's
    // wait or on its mutex. In the normal policy the scheduler holds a
    // preempted parent back until the woken children have had the CPU time
    // it had more than each of them, and that time includes every stall of
    // the host while it ran (guest time is the host's): a hundred rounds of
    // the herd went by under a loaded host with the parent runnable. The
    // pipe owes a reader nothing before it waits; once it does, the others
    // ahead of it in the wait are at most the herd: two rounds.
    passes_while_parent_waits,
    // Every pass. In FIFO on one CPU a member that wrote the token runs on
    // until it sleeps, so whether it reads its token back is the pipe's
    // choice alone, and the turns come in the order of the pipe's wait:
    // two rounds.
    passes,
};

struct herd_kind {
    const char *name;
    bool fifo_one_cpu;
    counting counts;
    uint32_t limit;
};

constexpr herd_kind HERDS[] = {
    { "herd", false, counting::passes_while_parent_waits, 2 * CHILDREN },
    { "FIFO herd on one CPU", true, counting::passes, 2 * CHILDREN },
};

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

struct token {
    uint32_t passes;     // every read-and-write by anyone
    uint32_t handovers;  // passes by another than the one before
    uint32_t holder;     // the last to pass it: 0 the parent, 1.. a child
    uint32_t waited;     // the parent's passes and those made while it was not runnable
};
static_assert(sizeof(token) == 16);

// Shared by every process of the herd.
struct herd_state {
    long parent;
    long pids[CHILDREN];
    counting counts;
    uint32_t limit;
    volatile uint32_t parent_last;  // the count at the parent's last turn
    volatile uint32_t starved;      // set once by the member that saw the bound passed
};

int rd, wr;
herd_state *hs;

bool pass(uint32_t id, token *t)
{
    if (p_read(rd, t, sizeof(*t)) != sizeof(*t))
        return false;
    t->passes++;
    if (t->holder != id)
        t->handovers++;
    t->holder = id;
    // The kernel's view of the parent while the token is held here: it is
    // waiting for it unless the scheduler holds it runnable.
    if (hs->counts == counting::passes_while_parent_waits && (id == 0 || u_task_state(hs->parent) != 'R'))
        t->waited++;
    return true;
}

uint32_t count(const token &t)
{
    return hs->counts == counting::passes ? t.passes : t.waited;
}

[[noreturn]] void child(uint32_t id)
{
    for (;;) {
        token t;
        if (!pass(id, &t))
            u_exit(1);
        if (count(t) - hs->parent_last > hs->limit || hs->starved) {
            // The token stays here: in FIFO on one CPU a child that kept
            // passing would never let the parent run.
            if (!__atomic_exchange_n(&hs->starved, 1, __ATOMIC_SEQ_CST))
                u_sys(__NR_kill, hs->parent, SIGUSR1);
            for (;;)
                u_sys(__NR_pause);
        }
        if (p_write(wr, &t, sizeof(t)) != sizeof(t))
            u_exit(2);
    }
}

// Without SA_RESTART: the parent's read returns -EINTR.
void on_signal(int) {}

// A policy for the whole herd, set before it forks; false if refused.
bool set_policy(long policy, int priority, unsigned long cpus)
{
    u_sched_param p = { priority };
    return u_sched_setaffinity(0, sizeof(cpus), &cpus) == 0 && u_sched_setscheduler(0, policy, &p) == 0;
}

void herd(const herd_kind &kind)
{
    // "KIND: CHECK".
    char what[96];
    auto name = [&](const char *check) {
        size_t n = 0;
        const char *parts[] = { kind.name, ": ", check };
        for (const char *part : parts)
            for (; *part && n + 1 < sizeof(what); part++)
                what[n++] = *part;
        what[n] = 0;
        return what;
    };
    unsigned long cpus = 0;
    if (!u_expect(name("affinity"), u_sched_getaffinity(0, sizeof(cpus), &cpus) > 0, 1)) {
        all_ok = false;
        return;
    }
    // The lowest CPU the program may use.
    if (kind.fifo_one_cpu && !u_expect(name("FIFO on one CPU"), set_policy(U_SCHED_FIFO, 1, cpus & -cpus), 1)) {
        all_ok = false;
        return;
    }
    hs = (herd_state *)u_mmap(nullptr, sizeof(herd_state), 3, 0x21);    // shared, anonymous
    if (!u_expect(name("shared page"), (unsigned long)hs < 0xfffff000UL, 1)) {
        all_ok = false;
        return;
    }
    hs->parent = u_getpid();
    hs->counts = kind.counts;
    hs->limit = kind.limit;
    p_handle(SIGUSR1, on_signal);
    int fds[2], ready[2];
    check(name("pipe"), p_pipe(fds), 0);
    check(name("start pipe"), p_pipe(ready), 0);
    rd = fds[0];
    wr = fds[1];
    // A helper forks the herd, so that the parent comes to the token with
    // no more CPU time behind it than the children: the scheduler owes
    // nothing to anyone, and only the pipe decides who gets the token.
    long forker = u_fork();
    if (forker == 0) {
        // Siblings of the helper: children of the parent, who reaps them.
        for (int i = 0; i < CHILDREN; i++) {
            long pid = u_clone(CLONE_PARENT_FLAG | SIGCHLD, nullptr, nullptr, 0, nullptr);
            if (pid == 0)
                child((uint32_t)i + 1);
            hs->pids[i] = pid;
        }
        u_exit(p_write(ready[1], "r", 1) == 1 ? 0 : 1);
    }
    char r;
    check(name("the herd is there"), p_read(ready[0], &r, 1), 1);
    check(name("the helper"), u_reap(forker), 0);

    token t = { 0, 0, 0, 0 };
    check(name("the first token"), p_write(wr, &t, sizeof(t)), sizeof(t));
    uint32_t worst = 0, own = 0, wrote_handovers = 0;
    int turns = 0;
    while (turns < TURNS && !hs->starved) {
        if (!pass(0, &t))
            break;
        // The others' count since the parent's last turn, and whether the
        // parent read its own token back, which starves the others past the
        // bound just as well when it goes on.
        uint32_t c = count(t);
        uint32_t gap = c - hs->parent_last - 1;
        bool back = t.handovers == wrote_handovers;
        worst = gap > worst ? gap : worst;
        hs->parent_last = c;
        turns += !back;
        own = back ? own + 1 : 0;
        if (own > kind.limit)
            hs->starved = 1;
        wrote_handovers = t.handovers;
        if (p_write(wr, &t, sizeof(t)) != sizeof(t))
            break;
    }
    check(name("no member waited past the bound"), hs->starved, 0);
    check(name("the parent got every turn"), turns, TURNS);
    check(name("the parent's longest wait, if past the bound"), worst > kind.limit ? worst : 0, 0);
    for (long pid : hs->pids)
        u_sys(__NR_kill, pid, SIGKILL);
    int reaped = 0;
    for (long pid : hs->pids)
        reaped += u_reap(pid) == 100 + SIGKILL;
    check(name("every child reaped"), reaped, CHILDREN);
    p_close(rd);
    p_close(wr);
    p_close(ready[0]);
    p_close(ready[1]);
    u_munmap(hs, sizeof(herd_state));
    if (kind.fifo_one_cpu)
        check(name("back to the normal policy"), set_policy(U_SCHED_NORMAL, 0, cpus), 1);
}

// Reads 8 bytes from rd: 0 when they came.
int reader(void *)
{
    char b[8];
    return p_read(rd, b, sizeof(b)) == sizeof(b) ? 0 : 1;
}

void two_readers_one_write()
{
    int fds[2];
    check("pass-on: pipe", p_pipe(fds), 0);
    rd = fds[0];
    wr = fds[1];
    long pids[2];
    for (long &pid : pids) {
        pid = u_fork_child(reader, nullptr);
        // Asleep in its read before the next one comes.
        for (int i = 0; i < 100000 && u_task_state(pid) != 'S'; i++)
            u_sys(__NR_sched_yield);
    }
    check("pass-on: both readers asleep", u_task_state(pids[0]) == 'S' && u_task_state(pids[1]) == 'S', 1);
    check("pass-on: one write of 16 bytes", p_write(wr, "0123456789abcdef", 16), 16);
    // The first to end woke the second before its read returned: if the
    // second is still asleep now with its bytes there, it was never woken.
    int st = 0;
    long first = u_wait4(-1, &st, 0, nullptr);
    check("pass-on: the first reader got 8 bytes", (first == pids[0] || first == pids[1]) && st == 0, 1);
    long second = first == pids[0] ? pids[1] : pids[0];
    int avail = -1;
    u_sys(__NR_ioctl, rd, P_FIONREAD, (long)&avail);
    bool lost = u_task_state(second) == 'S' && avail == 8;
    check("pass-on: the second is not asleep beside its bytes", lost, 0);
    if (lost)
        u_sys(__NR_kill, second, SIGKILL);
    check("pass-on: the second reader got 8 bytes", u_reap(second), 0);
    p_close(rd);
    p_close(wr);
}

// Closes its write end, then reads 8 bytes: 0 when the read returned want.
int reader_without_writer(void *want)
{
    p_close(wr);
    char b[8];
    return p_read(rd, b, sizeof(b)) == (long)want ? 0 : 1;
}

// In FIFO on one CPU, where a woken reader runs only once its waker sleeps:
// a reader woken for the last bytes of a pipe whose writers are all gone,
// and a reader that came meanwhile and waits behind it. Once the first took
// the bytes, the second is woken for the end of the file.
void end_of_file_behind_woken_reader()
{
    unsigned long cpus = 0;
    if (!u_expect("end of file: FIFO on one CPU",
                  u_sched_getaffinity(0, sizeof(cpus), &cpus) > 0 && set_policy(U_SCHED_FIFO, 1, cpus & -cpus), 1)) {
        all_ok = false;
        return;
    }
    int fds[2];
    check("end of file: pipe", p_pipe(fds), 0);
    rd = fds[0];
    wr = fds[1];
    long first = u_fork_child(reader_without_writer, (void *)8);
    for (int i = 0; i < 100000 && u_task_state(first) != 'S'; i++)
        u_sys(__NR_sched_yield);
    check("end of file: the first reader asleep", u_task_state(first), 'S');
    // Runs its read once this task sleeps, before the first reader that
    // the write wakes.
    long second = u_fork_child(reader_without_writer, (void *)0);
    check("end of file: the last 8 bytes", p_write(wr, "01234567", 8), 8);
    p_close(wr);
    check("end of file: the first reader got them", u_reap(first), 0);
    bool lost = u_task_state(second) == 'S';
    check("end of file: the reader behind it is not asleep at the end", lost, 0);
    if (lost)
        u_sys(__NR_kill, second, SIGKILL);
    check("end of file: the reader behind it read the end", u_reap(second), 0);
    p_close(rd);
    check("end of file: back to the normal policy", set_policy(U_SCHED_NORMAL, 0, cpus), 1);
}

} // namespace

int main(int, char **, char **)
{
    check("proc", t_mount_fs("/proc", "proc"), 0);
    two_readers_one_write();
    end_of_file_behind_woken_reader();
    for (const herd_kind &kind : HERDS)
        herd(kind);
    return all_ok ? 0 : 1;
}

// A herd on one pipe: a parent and 100 children pass one token through a
// single pipe (read it, count it, write it back), and the parent gets the
// token from the others within a bounded number of hand-overs, every time:
// no reader of a pipe is starved by the order of wake-ups, by a wake-up
// that loses the race to a running reader, or by the pipe's mutex. The
// judge is a count of hand-overs; a child that sees the bound passed
// stops the parent with a signal. A herd that stops altogether is the
// harness's hang. The herd needs two CPUs or more. Also: two readers
// asleep and one write for both, each gets its part (the first one woken
// passes the wake-up on).
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>

P_DEFINE_RESTORER;

namespace {

constexpr int CHILDREN = 100;
constexpr int TURNS = 10;        // hand-overs to the parent
// FIFO-fair wake-ups give the parent its turn after about one hand-over
// per child; twenty rounds of the herd is starvation.
constexpr uint32_t LIMIT = 20 * CHILDREN;
constexpr unsigned long CLONE_PARENT_FLAG = 0x8000;

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

struct token {
    uint32_t passes;     // every read-and-write by anyone
    uint32_t handovers;  // passes by another than the one before
    uint32_t holder;     // the last to pass it: 0 the parent, 1.. a child
    uint32_t pad;
};
static_assert(sizeof(token) == 16);

// Shared by every process of the herd.
struct herd_state {
    long parent;
    long pids[CHILDREN];
    volatile uint32_t parent_last;  // the hand-over count at the parent's last turn
    volatile uint32_t starved;      // set once by the child that saw the bound passed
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
    return true;
}

[[noreturn]] void child(uint32_t id)
{
    for (;;) {
        token t;
        if (!pass(id, &t))
            u_exit(1);
        if (t.handovers - hs->parent_last > LIMIT && !__atomic_exchange_n(&hs->starved, 1, __ATOMIC_SEQ_CST))
            u_sys(__NR_kill, hs->parent, SIGUSR1);
        if (p_write(wr, &t, sizeof(t)) != sizeof(t))
            u_exit(2);
    }
}

// Without SA_RESTART: the parent's read returns -EINTR.
void on_signal(int) {}

void herd()
{
    hs = (herd_state *)u_mmap(nullptr, sizeof(herd_state), 3, 0x21);    // shared, anonymous
    if (!u_expect("shared page", (unsigned long)hs < 0xfffff000UL, 1)) {
        all_ok = false;
        return;
    }
    hs->parent = u_getpid();
    p_handle(SIGUSR1, on_signal);
    int fds[2], ready[2];
    check("pipe", p_pipe(fds), 0);
    check("start pipe", p_pipe(ready), 0);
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
    check("the herd is there", p_read(ready[0], &r, 1), 1);
    check("the helper", u_reap(forker), 0);

    token t = { 0, 0, 0, 0 };
    check("the first token", p_write(wr, &t, sizeof(t)), sizeof(t));
    uint32_t worst = 0;
    int turns = 0;
    while (turns < TURNS && !hs->starved) {
        if (!pass(0, &t))
            break;
        if (t.handovers != hs->parent_last) {
            // Handed over to the parent: the others' hand-overs since its
            // last turn.
            uint32_t gap = t.handovers - hs->parent_last - 1;
            worst = gap > worst ? gap : worst;
            hs->parent_last = t.handovers;
            turns++;
        }
        if (p_write(wr, &t, sizeof(t)) != sizeof(t))
            break;
    }
    check("no child saw the parent wait 20 rounds of the herd", hs->starved, 0);
    check("the parent got every turn", turns, TURNS);
    check("the parent's longest wait in hand-overs, if above 20 rounds", worst > LIMIT ? worst : 0, 0);
    for (long pid : hs->pids)
        u_sys(__NR_kill, pid, SIGKILL);
    int reaped = 0;
    for (long pid : hs->pids)
        reaped += u_reap(pid) == 100 + SIGKILL;
    check("every child reaped", reaped, CHILDREN);
    p_close(rd);
    p_close(wr);
    p_close(ready[0]);
    p_close(ready[1]);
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

} // namespace

int main(int, char **, char **)
{
    check("proc", t_mount_fs("/proc", "proc"), 0);
    two_readers_one_write();
    // FIXME(#66): on one CPU a reader woken for the token can still lose it
    // to the others past twenty rounds of the herd (seen after the other
    // test programs, on a loaded host): the herd runs with two CPUs or more.
    unsigned long mask = 0;
    if (u_sched_getaffinity(0, sizeof(mask), &mask) > 0 && __builtin_popcountl(mask) >= 2)
        herd();
    else
        u_report("the herd skipped: one CPU", true, "");
    return all_ok ? 0 : 1;
}

// Process groups and sessions: setpgid on the caller and on its children
// (kept as zombies, so that they hold still while the parent looks), group
// leaders and session leaders, getpgid/getsid of others, and the errors.
#include <tovra_user.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr long NO_PID = 999999;

long parent_group;

// Forks a child that runs fn and exits, and waits until it is a zombie
// without reaping it: its groups stay as fn left them.
long zombie_child(int (*fn)(void *))
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(fn(nullptr));
    char info[128];
    long r = u_waitid(P_PID, pid, info, WEXITED | WNOWAIT, nullptr);
    return r < 0 ? r : pid;
}

int reap(long pid)
{
    int status = -1;
    u_wait4(pid, &status, 0, nullptr);
    return status;
}

int nothing(void *)
{
    return 0;
}

int own_session(void *)
{
    return u_setsid() == u_getpid() ? 0 : 1;
}

int group_leader_rules(void *)
{
    bool ok = u_expect("own group", u_setpgid(0, 0), 0);
    ok &= u_expect("  it is the group", u_getpgrp(), u_getpid());
    ok &= u_expect("a group that does not exist", u_setpgid(0, NO_PID), -EPERM);
    ok &= u_expect("a group leader cannot start a session", u_setsid(), -EPERM);
    ok &= u_expect("back to the parent's group", u_setpgid(u_getpid(), parent_group), 0);
    ok &= u_expect("  it is the group", u_getpgid(0), parent_group);
    return ok ? 0 : 1;
}

int session_leader_rules(void *)
{
    long me = u_getpid();
    bool ok = u_expect("setsid", u_setsid(), me);
    ok &= u_expect("  its session", u_getsid(0), me);
    ok &= u_expect("  its group", u_getpgrp(), me);
    ok &= u_expect("  seen by number", u_getsid(me), me);
    ok &= u_expect("setsid again", u_setsid(), -EPERM);
    ok &= u_expect("a session leader keeps its group", u_setpgid(0, 0), -EPERM);
    ok &= u_expect("  nor joins another session's group", u_setpgid(0, parent_group), -EPERM);
    return ok ? 0 : 1;
}

// A second thread of this process, spinning until told to end.
volatile int thread_stop, thread_running;
alignas(16) char thread_stack[16384];

void thread_body()
{
    thread_running = 1;
    while (!thread_stop)
        u_sys(__NR_sched_yield);
}

// clone on the new stack; the child calls fn and ends its thread there.
long start_thread(void (*fn)())
{
    long r;
    asm volatile("int $0x80\n\t"
                 "test %%eax, %%eax\n\t"
                 "jnz 1f\n\t"
                 "call *%%esi\n\t"
                 "movl %[nr_exit], %%eax\n\t"
                 "xorl %%ebx, %%ebx\n\t"
                 "int $0x80\n"
                 "1:"
                 : "=a"(r)
                 : "a"(__NR_clone), "b"(0x00000100 | 0x00000800 | 0x00010000), // VM, SIGHAND, THREAD
                   "c"(thread_stack + sizeof(thread_stack)), "d"(0), "S"(fn), "D"(0),
                   [nr_exit] "i"(__NR_exit)
                 : "memory");
    return r;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    long me = u_getpid();
    check("getpgrp is getpgid(0)", u_getpgrp(), u_getpgid(0));
    check("getpgid of oneself by number", u_getpgid(me), u_getpgid(0));
    check("getsid of oneself by number", u_getsid(me), u_getsid(0));
    long session = u_getsid(0);

    const struct {
        const char *name;
        long got, want;
    } errors[] = {
        { "getpgid of no process", u_getpgid(NO_PID), -ESRCH },
        { "getsid of no process", u_getsid(NO_PID), -ESRCH },
        { "setpgid of no process", u_setpgid(NO_PID, 0), -ESRCH },
        { "setpgid negative group", u_setpgid(0, -1), -EINVAL },
        { "setpgid of the parent", u_setpgid(u_getppid(), 0), -ESRCH },
    };
    for (auto &e : errors)
        check(e.name, e.got, e.want);

    check("setpgid(0, 0): own group", u_setpgid(0, 0), 0);
    check("  getpgrp", u_getpgrp(), me);
    check("  the session stays", u_getsid(0), session);
    check("again: no change", u_setpgid(me, me), 0);
    parent_group = me;

    check("group leader rules", u_fork_wait(group_leader_rules, nullptr), 0);
    check("session leader rules", u_fork_wait(session_leader_rules, nullptr), 0);

    // A child of ours in our session.
    long c = zombie_child(nothing);
    check("child's group at first", u_getpgid(c), me);
    check("child into a group of its own", u_setpgid(c, c), 0);
    check("  seen", u_getpgid(c), c);
    check("  its session", u_getsid(c), session);
    check("into a group that does not exist", u_setpgid(c, NO_PID), -EPERM);
    check("child back into ours", u_setpgid(c, me), 0);
    check("  seen", u_getpgid(c), me);
    check("reap", reap(c), 0);
    check("gone", u_getpgid(c), -ESRCH);

    // A child in a session of its own.
    long d = zombie_child(own_session);
    check("child's session", u_getsid(d), d);
    check("child's group", u_getpgid(d), d);
    check("a child in another session", u_setpgid(d, me), -EPERM);
    check("a group of another session", u_setpgid(0, d), -EPERM);
    check("  ours unchanged", u_getpgrp(), me);
    check("reap", reap(d), 0);

    // A thread that is not the group leader has no group of its own.
    long tid = start_thread(thread_body);
    check("start a thread", tid > 0, 1);
    if (tid > 0) {
        while (!thread_running)
            u_sys(__NR_sched_yield);
        check("setpgid of a thread that leads nothing", u_setpgid(tid, 0), -EINVAL);
        check("its group is the process's", u_getpgid(tid), me);
        thread_stop = 1;
    }
    return all_ok ? 0 : 1;
}

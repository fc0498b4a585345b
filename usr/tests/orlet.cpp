// The ptrace scope from user space: under the relational scope a parent
// attaches to its child, a sibling only through the child's set-ptracer
// exception (one process, replaced by the next, or any, or withdrawn);
// under the capability scope nobody without CAP_SYS_PTRACE attaches. The
// processes run as uid 1000; the root program above them changes the scope
// when asked. The scope is 0 again at the end.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/prctl.h>

namespace {

constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long WALL = 0x40000000;
constexpr long QUIT = -9999;
const char scope_file[] = "/proc/sys/kernel/orlet/ptrace_scope";

bool all_ok = true;

void expect(const char *name, long got, long want)
{
    bool ok = got == want;
    char detail[48] = "got -";
    u_put_decimal(detail + (got < 0 ? 5 : 4), got < 0 ? -got : got);
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

long write_scope(const char *value)
{
    long fd = u_sys(__NR_open, (long)scope_file, 1 /* O_WRONLY */);
    if (fd < 0)
        return fd;
    long r = u_write((int)fd, value, 1);
    u_sys(__NR_close, fd);
    return r < 0 ? r : 0;
}

long get_cmd(int fd)
{
    long v = 0;
    return u_sys(__NR_read, fd, (long)&v, sizeof(v)) == sizeof(v) ? v : QUIT;
}

void put(int fd, long v) { u_write(fd, &v, sizeof(v)); }

// Attaches to pid, waits for its stop and detaches; the attach's result.
long attach(long pid)
{
    long r = u_sys(__NR_ptrace, PTRACE_ATTACH, pid, 0, 0);
    if (r == 0) {
        int status = 0;
        u_wait4(pid, &status, (int)WALL, nullptr);
        u_sys(__NR_ptrace, PTRACE_DETACH, pid, 0, 0);
    }
    return r;
}

int to_tracee[2], from_tracee[2], to_sibling[2], from_sibling[2], to_root[2], from_root[2];

// The tracee: runs each set-ptracer request it is sent, answers its result.
[[noreturn]] void tracee()
{
    put(from_tracee[1], 0);
    for (;;) {
        long cmd = get_cmd(to_tracee[0]);
        if (cmd == QUIT)
            u_sys(__NR_exit, 0);
        put(from_tracee[1], u_sys(__NR_prctl, PR_SET_PTRACER, cmd));
    }
}

// The sibling: attaches to the pid it is sent, answers the result.
[[noreturn]] void sibling()
{
    for (;;) {
        long pid = get_cmd(to_sibling[0]);
        if (pid == QUIT)
            u_sys(__NR_exit, 0);
        put(from_sibling[1], attach(pid));
    }
}

long set_ptracer(long who)
{
    put(to_tracee[1], who);
    return get_cmd(from_tracee[0]);
}

long sibling_attach(long pid)
{
    put(to_sibling[1], pid);
    return get_cmd(from_sibling[0]);
}

// Asks the root program to set the scope; its result.
long root_sets_scope(long scope)
{
    put(to_root[1], scope);
    return get_cmd(from_root[0]);
}

int run()
{
    expect("uid 1000", u_setresuid(1000, 1000, 1000), 0);
    // The uid change made the memory undumpable; the children inherit it.
    u_sys(__NR_prctl, PR_SET_DUMPABLE, 1);
    long b = u_fork();
    if (b == 0)
        tracee();
    expect("tracee ready", get_cmd(from_tracee[0]), 0);
    long c = u_fork();
    if (c == 0)
        sibling();

    expect("relational: a sibling is refused", sibling_attach(b), -EPERM);
    expect("relational: the parent attaches", attach(b), 0);
    expect("set-ptracer to the sibling", set_ptracer(c), 0);
    expect("relational: the named sibling attaches", sibling_attach(b), 0);
    // The tracee itself: no ancestor of the sibling (as the parent is).
    expect("set-ptracer to another process instead", set_ptracer(b), 0);
    expect("the second exception replaced the first", sibling_attach(b), -EPERM);
    expect("set-ptracer to any process", set_ptracer(-1), 0);
    expect("relational: any process attaches", sibling_attach(b), 0);
    expect("set-ptracer withdrawn", set_ptracer(0), 0);
    expect("relational: the sibling is refused again", sibling_attach(b), -EPERM);
    expect("set-ptracer to no such process", set_ptracer(0x7ffffff0), -EINVAL);

    expect("scope 2", root_sets_scope('2'), 0);
    expect("capability: even the parent is refused", attach(b), -EPERM);
    expect("capability: a non-root writer is refused", write_scope("0"), -EACCES);
    expect("scope 0", root_sets_scope('0'), 0);
    expect("scope 0: a sibling attaches", sibling_attach(b), 0);
    put(to_tracee[1], QUIT);
    put(to_sibling[1], QUIT);
    expect("tracee ends", u_reap(b), 0);
    expect("sibling ends", u_reap(c), 0);
    put(to_root[1], QUIT);
    return all_ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("scope starts at 0", write_scope("0"), 0);
    expect("scope 5 is out of range", write_scope("5"), -EINVAL);
    expect("scope 1", write_scope("1"), 0);
    int *pipes[] = { to_tracee, from_tracee, to_sibling, from_sibling, to_root, from_root };
    for (int *p : pipes)
        u_sys(__NR_pipe, (long)p);
    long a = u_fork();
    if (a == 0)
        u_sys(__NR_exit, run());
    u_sys(__NR_close, to_root[1]);
    for (long cmd; (cmd = get_cmd(to_root[0])) != QUIT;) {
        char value = (char)cmd;
        long fd = u_sys(__NR_open, (long)scope_file, 1 /* O_WRONLY */);
        long r = fd < 0 ? fd : u_write((int)fd, &value, 1);
        if (fd >= 0)
            u_sys(__NR_close, fd);
        put(from_root[1], r < 0 ? r : 0);
    }
    expect("the uid-1000 part ran through", u_reap(a), 0);
    write_scope("0");
    return all_ok ? 0 : 1;
}

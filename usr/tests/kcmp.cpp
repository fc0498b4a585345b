// kcmp: shared resources compare equal, distinct ones get a stable order
// that flips with the arguments, and the caller must be allowed to inspect
// both processes.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/kcmp.h>

namespace {

constexpr long NO_SUCH_PID = 999999;
constexpr long OTHER_UID = 1000;
constexpr unsigned long SHARE_ALL_BUT_VM = 0x200 | 0x400 | 0x800;  // fs, files, handlers

// "what type: check", for the report lines.
const char *label(const char *what, const char *type, const char *check)
{
    static char buf[80];
    char *o = buf;
    for (const char *parts[] = { what, " ", type, ": ", check }; const char *p : parts)
        while (*p && o < buf + sizeof buf - 1)
            *o++ = *p++;
    *o = 0;
    return buf;
}

long kcmp(long p1, long p2, int type, long i1 = 0, long i2 = 0)
{
    return u_sys(__NR_kcmp, p1, p2, type, i1, i2);
}

// Every shared-or-not type between this process and pid: 0 when shared,
// else 1 or 2, the reverse order flipped, and a second call agrees.
void compare_all(const char *what, long pid, bool shared)
{
    static const struct { const char *name; int type; } types[] = {
        { "vm", KCMP_VM }, { "files", KCMP_FILES }, { "fs", KCMP_FS },
        { "sighand", KCMP_SIGHAND },
    };
    long self = u_getpid();
    for (auto &t : types) {
        long ab = kcmp(self, pid, t.type), ba = kcmp(pid, self, t.type);
        if (shared) {
            expect(label(what, t.name, "equal"), ab, 0);
            expect(label(what, t.name, "equal reversed"), ba, 0);
        } else {
            check(label(what, t.name, "ordered"), ab == 1 || ab == 2, "not 1 or 2");
            expect(label(what, t.name, "reversed order"), ba, 3 - ab);
            expect(label(what, t.name, "stable order"), kcmp(self, pid, t.type), ab);
        }
    }
}

volatile int thread_stop;

int thread_fn(void *)
{
    while (!thread_stop)
        u_sched_yield();
    return 0;
}

// A child that waits in pause until killed, sharing nothing.
int sleeper(void *)
{
    for (;;)
        u_sys(__NR_pause);
    return 0;
}

void threads_and_processes()
{
    int ctid = 0;
    long tid = u_spawn(thread_fn, nullptr, SHARE_ALL_BUT_VM, &ctid);
    check("spawn sharing thread", tid > 0, "spawn failed");
    if (tid > 0) {
        compare_all("sharing", tid, true);
        thread_stop = 1;
        u_reap(tid);
    }
    long child = u_fork_child(sleeper, nullptr);
    check("fork", child > 0, "fork failed");
    if (child > 0) {
        compare_all("forked", child, false);
        p_kill(child, 9);
        u_reap(child);
    }
}

int file_child(void *arg)
{
    long parent = (long)arg;
    // The inherited descriptor is the parent's open file.
    return u_expect("inherited descriptor", kcmp(parent, u_getpid(), KCMP_FILE, 3, 3), 0) ? 0 : 1;
}

void files()
{
    long self = u_getpid();
    long a = p_open("/proc/self/stat", P_O_RDONLY);
    long b = p_open("/proc/self/stat", P_O_RDONLY);
    long c = u_sys(__NR_dup, a);
    check("descriptors", a == 3 && b == 4 && c == 5, "unexpected numbers");
    expect("dup'ed descriptor", kcmp(self, self, KCMP_FILE, a, c), 0);
    long ab = kcmp(self, self, KCMP_FILE, a, b);
    check("two opens differ", ab == 1 || ab == 2, "not ordered");
    expect("two opens reversed", kcmp(self, self, KCMP_FILE, b, a), 3 - ab);
    expect("inherited (child)", u_fork_wait(file_child, (void *)self), 0);

    expect("closed descriptor", kcmp(self, self, KCMP_FILE, a, 9), -EBADF);
    expect("closed first descriptor", kcmp(self, self, KCMP_FILE, 9, a), -EBADF);
    expect("huge descriptor", kcmp(self, self, KCMP_FILE, a, 0x7fffffff), -EBADF);
    expect("type 7", kcmp(self, self, KCMP_TYPES), -EINVAL);
    expect("type -1", kcmp(self, self, -1), -EINVAL);
    expect("missing first pid", kcmp(NO_SUCH_PID, self, KCMP_VM), -ESRCH);
    expect("missing second pid", kcmp(self, NO_SUCH_PID, KCMP_VM), -ESRCH);
    p_close((int)a);
    p_close((int)b);
    p_close((int)c);
}

// Another user may not inspect root's processes, whichever side they are.
int other_user(void *arg)
{
    long parent = (long)arg;
    if (u_setresuid(OTHER_UID, OTHER_UID, OTHER_UID))
        return 10;
    long self = u_getpid();
    bool ok = u_expect("root's process second", kcmp(self, parent, KCMP_VM), -EPERM);
    ok &= u_expect("root's process first", kcmp(parent, self, KCMP_FILES), -EPERM);
    ok &= u_expect("own process", kcmp(self, self, KCMP_VM), 0);
    return ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    threads_and_processes();
    files();
    expect("other user (child)", u_fork_wait(other_user, (void *)u_getpid()), 0);
    return all_ok ? 0 : 1;
}

// Namespaces through unshare, setns and clone: host names apart per UTS
// namespace, the first process of a new PID namespace as its PID 1, user
// namespaces with their ID maps (the write rules, the refusals, what each
// reader is shown, the nesting limit) and the refusals of unprivileged
// callers. Every case runs in children: namespaces are left only by exit.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/utsname.h>

namespace {

constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_SIGHAND = 0x800,
                        CLONE_THREAD = 0x10000, CLONE_NEWNS = 0x20000, CLONE_SYSVSEM = 0x40000,
                        CLONE_NEWUTS = 0x4000000, CLONE_NEWIPC = 0x8000000,
                        CLONE_NEWUSER = 0x10000000, CLONE_NEWPID = 0x20000000;
constexpr long SIGCHLD_ = 17;
constexpr long EUSERS_ = 87;

long unshare(unsigned long flags) { return u_sys(__NR_unshare, (long)flags); }
long setns(long fd, unsigned long type) { return u_sys(__NR_setns, fd, (long)type); }
long sethostname(const char *name) { return u_sys(__NR_sethostname, (long)name, (long)u_strlen(name)); }

bool same(const char *a, const char *b)
{
    size_t n = u_strlen(a);
    return n == u_strlen(b) && u_memcmp(a, b, n) == 0;
}

void hostname(char *out)
{
    struct new_utsname u;
    u_sys(__NR_uname, (long)&u);
    for (int i = 0; i < 65; i++)
        out[i] = u.nodename[i];
}

char *fmt(char *out, const char *a, long n, const char *b)
{
    char *p = out;
    while (*a)
        *p++ = *a++;
    p = u_put_decimal(p, (unsigned long)n);
    while (*b)
        *p++ = *b++;
    *p = 0;
    return out;
}

// A child process running fn; its exit code (100 + signal when killed).
int in_child(int (*fn)(void *), void *arg = nullptr)
{
    long pid = u_fork_child(fn, arg);
    return pid < 0 ? -1 : u_reap(pid);
}

// Drops root for good: uid and gid 1000, no capability.
bool become_user()
{
    // Changing IDs makes the process undumpable, which gives its /proc
    // files to root: it writes its own maps below.
    return u_setresgid(1000, 1000, 1000) == 0 && u_setresuid(1000, 1000, 1000) == 0 &&
           u_sys(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1) == 0;
}

// ---- UTS ----

int uts_child(void *)
{
    bool ok = unshare(CLONE_NEWUTS) == 0 && sethostname("inner") == 0;
    char name[65];
    hostname(name);
    ok &= same(name, "inner");
    char text[80];
    p_read_text("/proc/sys/kernel/hostname", text, sizeof text);
    ok &= same(text, "inner\n");
    // The namespace file names a namespace other than the initial one.
    long n = u_sys(__NR_readlink, (long)"/proc/self/ns/uts", (long)text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    ok &= n > 0 && !same(text, "uts:[4026531838]");
    return ok ? 0 : 1;
}

void uts_isolation()
{
    char before[65], after[65];
    hostname(before);
    expect("hostname set in a new UTS namespace", in_child(uts_child), 0);
    hostname(after);
    check("the parent's hostname is unchanged", same(before, after), after);
    char text[80];
    long n = u_sys(__NR_readlink, (long)"/proc/self/ns/uts", (long)text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    check("ns/uts of the initial namespace", same(text, "uts:[4026531838]"), text);
    n = u_sys(__NR_readlink, (long)"/proc/self/ns/user", (long)text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    check("ns/user of the initial namespace", same(text, "user:[4026531837]"), text);
}

// ---- setns ----

struct holder {
    long pid;
    int release[2];     // closed by the test: the holder exits
};

int hold_uts(void *arg)
{
    auto *h = (holder *)arg;
    p_close(h->release[1]);
    if (unshare(CLONE_NEWUTS) || sethostname("joined"))
        return 1;
    char c;
    p_read(h->release[0], &c, 1);
    return 0;
}

void start_holder(holder *h, int (*fn)(void *))
{
    p_pipe(h->release);
    h->pid = u_fork_child(fn, h);
    p_close(h->release[0]);
}

int stop_holder(holder *h)
{
    p_close(h->release[1]);
    return u_reap(h->pid);
}

long open_ns(long pid, const char *kind)
{
    char path[64];
    char *p = fmt(path, "/proc/", pid, "/ns/");
    while (*p)
        p++;
    while (*kind)
        *p++ = *kind++;
    *p = 0;
    return p_open(path, P_O_RDONLY);
}

struct join_arg {
    long fd;
};

int join_uts(void *arg)
{
    long fd = ((join_arg *)arg)->fd;
    char before[65], name[65];
    hostname(before);
    // A wrong type changes nothing.
    if (setns(fd, CLONE_NEWPID) != -EINVAL)
        return 1;
    hostname(name);
    if (!same(name, before))
        return 2;
    if (setns(fd, CLONE_NEWUTS) != 0)
        return 3;
    hostname(name);
    return same(name, "joined") ? 0 : 4;
}

int join_uts_unprivileged(void *arg)
{
    long fd = ((join_arg *)arg)->fd;
    if (!become_user())
        return 1;
    return setns(fd, 0) == -EPERM ? 0 : 2;
}

void setns_cases()
{
    holder h;
    start_holder(&h, hold_uts);
    // The holder has unshared once it sleeps on the pipe.
    check("holder asleep", u_wait_asleep(h.pid), "never slept");
    join_arg a = { open_ns(h.pid, "uts") };
    check("open the holder's ns/uts", a.fd >= 0, "open failed");
    expect("setns into its UTS namespace", in_child(join_uts, &a), 0);
    expect("unprivileged setns: -EPERM", in_child(join_uts_unprivileged, &a), 0);
    p_close((int)a.fd);
    expect("holder ends", stop_holder(&h), 0);

    expect("setns on a closed descriptor", setns(999, 0), -EBADF);
    long fd = p_open("/proc/self/status", P_O_RDONLY);
    expect("setns on a file that is no namespace", setns(fd, 0), -EINVAL);
    p_close((int)fd);
    fd = p_open("/proc/self/ns/user", P_O_RDONLY);
    expect("setns into the caller's own user namespace", setns(fd, CLONE_NEWUSER), -EINVAL);
    p_close((int)fd);
}

// ---- PID namespaces ----

int report_pid(void *)
{
    // PID 1 with no parent in its namespace.
    return u_getpid() == 1 && u_getppid() == 0 ? 0 : 1;
}

int thread_body(void *) { return 0; }

int pid_child(void *)
{
    long own = u_getpid();
    if (unshare(CLONE_NEWPID))
        return 1;
    if (u_getpid() != own)
        return 2;       // the caller itself stays where it was
    // No threads once children go elsewhere.
    if (u_spawn(thread_body, nullptr, CLONE_THREAD | CLONE_SIGHAND, nullptr) != -EINVAL)
        return 3;
    long pid = u_fork_child(report_pid, nullptr);
    if (pid <= 1)
        return 4;       // seen from here: a number of the outer namespace
    return u_reap(pid) == 0 ? 0 : 5;
}

// The init of a new namespace: open the initial namespace's PID file and
// try to move its children up there.
int pid_init_holder(void *arg)
{
    auto *h = (holder *)arg;
    p_close(h->release[1]);
    if (u_getpid() != 1)
        return 1;
    long fd = p_open("/proc/1/ns/pid", P_O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWPID) != -EINVAL)
        return 2;
    char c;
    p_read(h->release[0], &c, 1);
    return 0;
}

int second_in_ns(void *) { return u_getpid() == 2 ? 0 : 1; }

int join_pid(void *arg)
{
    long fd = ((join_arg *)arg)->fd;
    long own = u_getpid();
    if (setns(fd, CLONE_NEWPID))
        return 1;
    if (u_getpid() != own)
        return 2;
    long pid = u_fork_child(second_in_ns, nullptr);
    return u_reap(pid) == 0 ? 0 : 3;
}

void pid_namespaces()
{
    expect("a new PID namespace's first process is PID 1", in_child(pid_child), 0);

    // An init that lives while the test joins its namespace.
    holder h;
    p_pipe(h.release);
    int back[2];
    p_pipe(back);
    long middle = u_fork();
    if (middle == 0) {
        p_close(back[0]);
        if (unshare(CLONE_NEWPID))
            u_exit(1);
        long pid = u_fork_child(pid_init_holder, &h);
        p_close(h.release[0]);
        p_close(h.release[1]);
        p_write(back[1], &pid, sizeof pid);
        u_exit(u_reap(pid));
    }
    p_close(back[1]);
    p_close(h.release[0]);
    long init_pid = 0;
    check("the init's number", p_read(back[0], &init_pid, sizeof init_pid) == sizeof init_pid,
          "not told");
    p_close(back[0]);
    check("the init sleeps", u_wait_asleep(init_pid), "never slept");
    join_arg a = { open_ns(init_pid, "pid") };
    check("open the init's ns/pid", a.fd >= 0, "open failed");
    expect("setns into the PID namespace: the next child is PID 2", in_child(join_pid, &a), 0);
    p_close((int)a.fd);
    p_close(h.release[1]);
    expect("the init could not join an ancestor", u_reap(middle), 0);
}

// ---- User namespaces ----

long write_at(const char *path, const char *text, unsigned long off = 0)
{
    long fd = p_open(path, P_O_WRONLY);
    if (fd < 0)
        return fd;
    // The map files are sequential files: no pwrite.
    long n = off ? p_lseek((int)fd, (long)off, 0) : 0;
    if (n >= 0)
        n = p_write((int)fd, text, u_strlen(text));
    p_close((int)fd);
    return n;
}

// A holder's first steps: a user namespace of its own, then a wait until
// the test releases it. False when the namespace could not be made.
bool unshare_userns_and_wait(holder *h)
{
    p_close(h->release[1]);
    if (unshare(CLONE_NEWUSER))
        return false;
    char c;
    p_read(h->release[0], &c, 1);
    return true;
}

// A child that made a user namespace and waits; the test writes its maps.
int hold_userns(void *arg)
{
    if (!unshare_userns_and_wait((holder *)arg))
        return 1;
    // Maps "0 0 1": the child is root inside now.
    if (u_getuid() != 0)
        return 2;
    // Its gid map came from root outside: it may set its groups.
    return u_setgroups(0, nullptr) == 0 ? 0 : 3;
}

struct map_case {
    const char *name;
    const char *text;
    unsigned long offset;
    long want;
};

const map_case bad_maps[] = {
    { "six lines", "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n5 5 1\n", 0, -EINVAL },
    { "overlapping inside", "0 0 10\n5 100 10\n", 0, -EINVAL },
    { "overlapping outside", "0 100 10\n20 105 10\n", 0, -EINVAL },
    { "count 0", "0 0 0\n", 0, -EINVAL },
    { "reaching ID -1", "0 4294967286 10\n", 0, -EINVAL },
    { "first ID -1", "4294967295 0 1\n", 0, -EINVAL },
    { "number too big", "0 4294967296 1\n", 0, -EINVAL },
    { "two numbers", "0 0\n", 0, -EINVAL },
    { "garbage after", "0 0 1 x\n", 0, -EINVAL },
    { "empty line between", "0 0 1\n\n1 1 1\n", 0, -EINVAL },
    { "nothing", "\n", 0, -EINVAL },
    { "at an offset", "0 0 1\n", 1, -EINVAL },
};

void user_namespace_maps()
{
    holder h;
    start_holder(&h, hold_userns);
    check("user namespace holder asleep", u_wait_asleep(h.pid), "never slept");
    char path[64], text[256];
    fmt(path, "/proc/", h.pid, "/uid_map");
    expect("a new namespace's map is empty", p_read_text(path, text, sizeof text), 0);
    for (const auto &c : bad_maps) {
        long got = write_at(path, c.text, c.offset);
        if (!u_expect(c.name, got, c.want))
            all_ok = false;
    }
    const char *map = "0 0 1\n1000 101000 10";
    expect("a valid map", write_at(path, map), (long)u_strlen(map));
    p_read_text(path, text, sizeof text);
    check("the map read back", same(text, "         0          0          1\n"
                                          "      1000     101000         10\n"), text);
    expect("a second write: -EPERM", write_at(path, "5 5 1\n"), -EPERM);
    fmt(path, "/proc/", h.pid, "/gid_map");
    expect("its gid map", write_at(path, "0 0 1\n"), 6);
    fmt(path, "/proc/", h.pid, "/projid_map");
    expect("its project-ID map", write_at(path, "0 0 100\n"), 8);
    expect("the holder is root inside", stop_holder(&h), 0);

    fmt(path, "/proc/", u_getpid(), "/uid_map");
    p_read_text(path, text, sizeof text);
    check("the initial map", same(text, "         0          0 4294967295\n"), text);
    expect("the initial map cannot be written", write_at(path, "0 0 1\n"), -EPERM);
}

// Inside a namespace without maps every ID is the overflow ID.
int unmapped_ids(void *)
{
    if (unshare(CLONE_NEWUSER))
        return 1;
    return u_getuid() == 65534 && u_getgid() == 65534 ? 0 : 2;
}

// An unprivileged user maps only its own IDs, one each.
int unprivileged_maps(void *)
{
    if (!become_user())
        return 1;
    if (unshare(CLONE_NEWUSER | CLONE_NEWUTS))
        return 2;
    if (write_at("/proc/self/uid_map", "0 2000 1\n") != -EPERM)
        return 3;       // another user's ID
    if (write_at("/proc/self/uid_map", "0 1000 2\n") != -EPERM)
        return 4;       // more than its own
    if (write_at("/proc/self/uid_map", "0 1000 1\n") != 9)
        return 5;
    if (write_at("/proc/self/gid_map", "0 1000 1\n") != 9)
        return 6;
    if (write_at("/proc/self/projid_map", "0 1000 1000\n") != 12)
        return 7;
    if (u_getuid() != 0 || u_getgid() != 0)
        return 8;
    // Groups from outside stay: one of them might deny it access.
    if (u_setgroups(0, nullptr) != -EPERM)
        return 10;
    // Its own UTS namespace is its to rename.
    if (sethostname("mine"))
        return 9;
    return 0;
}

int unprivileged_refused(void *)
{
    if (!become_user())
        return 1;
    if (unshare(CLONE_NEWUTS) != -EPERM)
        return 2;
    if (unshare(CLONE_NEWUSER) != -EPERM)
        return 3;       // the sysctl is 0
    return 0;
}

// Shares the address space until its pipe gives it leave: a thread that
// had already exited would have left its caller alone in it.
int thread_until_told(void *arg)
{
    char c;
    return p_read(*(int *)arg, &c, 1) == 1 ? 0 : 1;
}

int threaded_unshare(void *)
{
    int go[2];
    if (p_pipe(go) != 0)
        return 1;
    int ctid = 1;
    long t = u_spawn(thread_until_told, &go[0], 0, &ctid);
    if (t < 0)
        return 1;
    long r = unshare(CLONE_NEWUSER);
    p_write(go[1], "x", 1);
    if (u_reap(t) != 0)
        return 3;
    return r == -EINVAL ? 0 : 2;
}

// Alone in its address space while another process reads its /proc files
// (each read holds the space for a moment): unshare still succeeds.
int unshare_when_told(void *arg)
{
    auto *go = (int *)arg;
    p_close(go[1]);
    char c;
    if (p_read(go[0], &c, 1) != 1)
        return 2;
    return unshare(CLONE_NEWUSER) == 0 ? 0 : 1;
}

int unshare_beside_readers()
{
    int failed = 0;
    char path[64], text[4096];
    for (int i = 0; i < 100; i++) {
        int go[2];
        p_pipe(go);
        long pid = u_fork_child(unshare_when_told, go);
        p_close(go[0]);
        fmt(path, "/proc/", pid, "/smaps");
        char c = 'x';
        p_write(go[1], &c, 1);
        p_close(go[1]);
        while (u_task_state(pid) != 'Z')
            p_read_text(path, text, sizeof text);
        failed += u_reap(pid) != 0;
    }
    return failed;
}

// Levels 1 to 33 can be made, each mapping its creator's IDs; not 34.
int nest_deep(void *)
{
    for (int level = 1; level <= 34; level++) {
        long r = unshare(CLONE_NEWUSER);
        if (level == 34)
            return r == -EUSERS_ ? 0 : 100 + level;
        if (r)
            return level;
        if (write_at("/proc/self/uid_map", "0 0 1\n") != 6 ||
            write_at("/proc/self/gid_map", "0 0 1\n") != 6)
            return 50 + level;
    }
    return 99;
}

// A namespace below a namespace: each reader sees the lower IDs in its own
// namespace, a reader inside the target in the target's parent.
int hold_inner(void *arg)
{
    if (!unshare_userns_and_wait((holder *)arg))
        return 1;
    char text[128];
    p_read_text("/proc/self/uid_map", text, sizeof text);
    return same(text, "         5       1000          1\n") ? 0 : 2;
}

struct two_level_pipes {
    int go[2];          // test -> outer: maps written (a byte), then the end (closed)
    int back[2];        // outer -> test: unshared (a byte), then the inner's PID
};

int outer_userns(void *arg)
{
    auto *t = (two_level_pipes *)arg;
    p_close(t->go[1]);
    p_close(t->back[0]);
    char c = 'x';
    if (unshare(CLONE_NEWUSER))
        return 1;
    p_write(t->back[1], &c, 1);
    if (p_read(t->go[0], &c, 1) != 1 || u_getuid() != 0)
        return 2;
    holder h;
    start_holder(&h, hold_inner);
    // 3: the holder never slept; 7: it had already ended (its unshare
    // failed).
    if (!u_wait_asleep(h.pid))
        return u_task_state(h.pid) == 'Z' ? 7 : 3;
    char path[64], text[128];
    fmt(path, "/proc/", h.pid, "/uid_map");
    // With every capability here this namespace maps a range of its own.
    if (write_at(path, "5 1000 1\n") != 9)
        return 4;
    p_read_text(path, text, sizeof text);
    if (!same(text, "         5       1000          1\n"))
        return 5;
    p_write(t->back[1], &h.pid, sizeof h.pid);
    p_read(t->go[0], &c, 1);
    return stop_holder(&h) == 0 ? 0 : 6;
}

void two_levels()
{
    two_level_pipes t;
    p_pipe(t.go);
    p_pipe(t.back);
    long outer = u_fork_child(outer_userns, &t);
    p_close(t.go[0]);
    p_close(t.back[1]);
    char c;
    check("outer namespace made", p_read(t.back[0], &c, 1) == 1, "not told");
    char path[64], text[128];
    fmt(path, "/proc/", outer, "/uid_map");
    expect("outer uid map by root outside", write_at(path, "0 0 1\n1000 101000 10\n"), 21);
    fmt(path, "/proc/", outer, "/gid_map");
    expect("outer gid map", write_at(path, "0 0 1\n"), 6);
    p_write(t.go[1], &c, 1);
    long inner = 0;
    check("inner namespace mapped", p_read(t.back[0], &inner, sizeof inner) == sizeof inner,
          "the outer process failed");
    fmt(path, "/proc/", inner, "/uid_map");
    p_read_text(path, text, sizeof text);
    check("the inner map in kernel IDs", same(text, "         5     101000          1\n"), text);
    p_close(t.go[1]);
    p_close(t.back[0]);
    expect("outer and inner readers", u_reap(outer), 0);
}

// The parent's death signal names the parent with the user ID the child's
// namespace sees: a parent that moved to a namespace mapping its user 0 as
// 5 still sends as 0.
int pdeath_child(void *ready)
{
    constexpr int SIGUSR1_ = 10;
    uint32_t set[2] = { 1u << (SIGUSR1_ - 1), 0 };
    u_sys(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)set, 0, 8);
    if (u_sys(__NR_prctl, 1 /* PR_SET_PDEATHSIG */, SIGUSR1_))
        return 2;
    char c = 'x';
    p_write(*(int *)ready, &c, 1);
    struct {
        int signo, err, code, pid, uid, pad[27];
    } info = {};
    static_assert(sizeof(info) == 128);
    long ts[2] = { 20, 0 };
    if (u_sys(__NR_rt_sigtimedwait, (long)set, (long)&info, (long)ts, 8) != SIGUSR1_)
        return 3;
    if (info.code != 0 /* SI_USER */)
        return 4;
    return info.uid == 0 ? 0 : info.uid == 5 ? 5 : 6;
}

int pdeath_parent(void *)
{
    int ready[2];
    if (p_pipe(ready))
        return 1;
    long child = u_fork_child(pdeath_child, &ready[1]);
    char c;
    if (child < 0 || p_read(ready[0], &c, 1) != 1)
        return 2;
    if (unshare(CLONE_NEWUSER) || write_at("/proc/self/uid_map", "5 0 1\n") != 6)
        return 3;
    return u_getuid() == 5 ? 0 : 4;
}

int pdeath_reaper(void *)
{
    // The orphaned child comes to us.
    if (u_sys(__NR_prctl, 36 /* PR_SET_CHILD_SUBREAPER */, 1))
        return 1;
    long parent = u_fork_child(pdeath_parent, nullptr);
    if (parent < 0)
        return 2;
    int r = u_reap(parent);
    if (r)
        return 10 + r;
    int st = 0;
    if (u_wait4(-1, &st, 0, nullptr) <= 0)
        return 3;
    return (st & 0x7f) ? 100 + (st & 0x7f) : 20 + ((st >> 8) & 0xff);
}

void user_namespaces()
{
    user_namespace_maps();
    expect("unmapped IDs read as the overflow ID", in_child(unmapped_ids), 0);
    expect("unprivileged unshare of UTS or user: -EPERM", in_child(unprivileged_refused), 0);
    expect("unshare(CLONE_NEWUSER) with a second thread: -EINVAL", in_child(threaded_unshare), 0);
    expect("unshare(CLONE_NEWUSER) while /proc/PID is read: failures", unshare_beside_readers(), 0);
    expect("a parent in a user namespace of its own: the death signal's user ID (20: 0)",
           in_child(pdeath_reaper), 20);

    // Inside a user namespace nobody holds CAP_SYS_ADMIN in the initial
    // one: namespaces below it need the sysctl.
    char old[16];
    p_read_text("/proc/sys/kernel/unprivileged_userns_clone", old, sizeof old);
    expect("allow unprivileged user namespaces",
           p_write_text("/proc/sys/kernel/unprivileged_userns_clone", "1\n"), 2);
    expect("an unprivileged user maps its own IDs", in_child(unprivileged_maps), 0);
    expect("33 nested user namespaces, the 34th -EUSERS", in_child(nest_deep), 0);
    two_levels();
    p_write_text("/proc/sys/kernel/unprivileged_userns_clone", old);
}

// ---- clone ----

void clone_cases()
{
    long r = u_clone(CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD_, nullptr, nullptr, 0, nullptr);
    if (r == 0)
        u_exit(0);
    expect("clone(CLONE_NEWIPC | CLONE_SYSVSEM)", r, -EINVAL);
    r = u_clone(CLONE_NEWUSER | CLONE_FS | SIGCHLD_, nullptr, nullptr, 0, nullptr);
    if (r == 0)
        u_exit(0);
    expect("clone(CLONE_NEWUSER | CLONE_FS)", r, -EINVAL);
    r = u_clone(CLONE_NEWUTS | CLONE_NEWUSER | SIGCHLD_, nullptr, nullptr, 0, nullptr);
    if (r == 0)
        u_exit(u_getuid() == 65534 && sethostname("cloned") == 0 ? 0 : 1);
    check("clone into new UTS and user namespaces", r > 0 && u_reap(r) == 0, "failed");
}

} // namespace

int main(int, char **, char **)
{
    uts_isolation();
    setns_cases();
    pid_namespaces();
    user_namespaces();
    clone_cases();
    (void)CLONE_VM;
    (void)CLONE_FS;
    (void)CLONE_NEWNS;
    return all_ok ? 0 : 1;
}

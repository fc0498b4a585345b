// The control-group file system from a process, on hierarchies without
// controllers ("none,name=..."): mount options and their refusals, joining
// a hierarchy by name, the base files, moving tasks and threads by writing
// their ids (and the refusals: unknown, garbage, another user's task),
// rmdir of a busy group, rename, remount, extended attributes, the order of
// a sane-behavior hierarchy's lists, the release agent (this program, run
// with a cgroup's path), and children moving themselves while the lists
// are read.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/dirent.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/statfs.h>

namespace {

constexpr long CGROUP_SUPER_MAGIC = 0x27e0eb;
constexpr const char *AGENT_OUT = "/tmp/cgroupfs-agent";

long sys_open(const char *p, int flags, int mode = 0) { return u_sys(__NR_open, (long)p, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_write(long fd, const void *b, unsigned long n) { return u_sys(__NR_write, fd, (long)b, (long)n); }
long sys_mkdir(const char *p, int mode) { return u_sys(__NR_mkdir, (long)p, mode); }
long sys_rmdir(const char *p) { return u_sys(__NR_rmdir, (long)p); }
long sys_rename(const char *a, const char *b) { return u_sys(__NR_rename, (long)a, (long)b); }
long sys_unlink(const char *p) { return u_sys(__NR_unlink, (long)p); }
long sys_chmod(const char *p, int mode) { return u_sys(__NR_chmod, (long)p, mode); }
long mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}
long umount(const char *dir) { return u_sys(__NR_umount2, (long)dir, 0); }

bool same_str(const char *a, const char *b)
{
    size_t n = u_strlen(a);
    return n == u_strlen(b) && u_memcmp(a, b, n) == 0;
}

const char *find(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (; *hay; hay++) {
        if (u_memcmp(hay, needle, n) == 0)
            return hay;
    }
    return nullptr;
}

char *cat(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}

long put_num(const char *p, long v)
{
    char t[16];
    *u_put_decimal(t, (unsigned long)v) = 0;
    return cg_write(p, t);
}

// The ids of a task file, in file order; their count or a negative errno.
int read_ids(const char *p, long *ids, int max)
{
    static char buf[16384];
    long n = cg_read(p, buf, sizeof buf);
    if (n < 0)
        return (int)n;
    int k = 0;
    long v = -1;
    for (const char *s = buf; *s; s++) {
        if (*s >= '0' && *s <= '9') {
            v = (v < 0 ? 0 : v * 10) + (*s - '0');
        } else if (*s == '\n' && v >= 0) {
            if (k < max)
                ids[k] = v;
            k++;
            v = -1;
        } else {
            return -1000;   // not one id per line
        }
    }
    return k;
}

bool lists(const char *p, long id)
{
    static long ids[1024];
    int n = read_ids(p, ids, 1024);
    for (int i = 0; i < n && i < 1024; i++) {
        if (ids[i] == id)
            return true;
    }
    return false;
}

// A hierarchy lives on after its unmount until its last cgroup is freed,
// which comes after an RCU grace period: wait until /proc/self/cgroup no
// longer lists it (bounded only against a hang).
bool wait_gone(const char *name)
{
    char want[64], buf[1024];
    cat(cat(cat(want, "name="), name), ":");
    for (int i = 0; i < 2000; i++) {
        if (cg_read("/proc/self/cgroup", buf, sizeof buf) >= 0 && !find(buf, want))
            return true;
        u_sys(__NR_nanosleep, (long)(const long[]){ 0, 10000000 }, 0);
    }
    return false;
}

bool exists(const char *p)
{
    struct stat64 st;
    return u_sys(__NR_stat64, (long)p, (long)&st) == 0;
}

void mount_options()
{
    expect("mkdir /cg1", sys_mkdir("/cg1", 0755), 0);
    expect("mkdir /cg2", sys_mkdir("/cg2", 0755), 0);
    struct {
        const char *opts;
        long want;
    } refused[] = {
        { "none", -EINVAL },                        // no controller, no name
        { "none,name=", -EINVAL },
        { "none,name=a/b", -EINVAL },
        { "none,name=a b", -EINVAL },
        { "none,name=a,name=b", -EINVAL },
        { "none,name=a,,", -EINVAL },               // an empty item
        { ",none,name=a", -EINVAL },
        { "none,name=a,release_agent=/x,release_agent=/y", -EINVAL },
        { "none,name=a,nosuchcontroller", -ENOENT },
        { "name=nosuchhierarchy", -EINVAL },        // joins only a mounted one
        { "none,name=a,__DEVEL__sane_behavior,noprefix", -EINVAL },
        { "none,name=a,__DEVEL__sane_behavior,clone_children", -EINVAL },
    };
    for (auto &c : refused) {
        char what[96];
        cat(cat(what, "refused: "), c.opts);
        expect(what, cg_mount("/cg1", c.opts), c.want);
    }

    expect("mount none,name=cgt", cg_mount("/cg1", "none,name=cgt"), 0);
    struct statfs64 sf;
    expect("statfs", u_sys(__NR_statfs64, (long)"/cg1", sizeof sf, (long)&sf), 0);
    expect("the magic number", (long)sf.f_type, CGROUP_SUPER_MAGIC);
    const char *root_files[] = { "tasks", "cgroup.procs", "notify_on_release", "release_agent",
                                 "cgroup.clone_children", "cgroup.sane_behavior" };
    for (const char *f : root_files) {
        char p[64];
        cat(cat(p, "/cg1/"), f);
        check(p, exists(p), "missing in the top cgroup");
    }
    static char buf[4096];
    cg_read("/proc/mounts", buf, sizeof buf);
    check("/proc/mounts shows the options", find(buf, " /cg1 cgroup rw,") && find(buf, ",name=cgt 0 0\n"),
          buf);

    // A mount naming only the hierarchy joins it: one tree, two places.
    expect("mount name=cgt joins", cg_mount("/cg2", "name=cgt"), 0);
    expect("mkdir in the first", sys_mkdir("/cg1/x", 0755), 0);
    check("seen through the second", exists("/cg2/x/tasks"), "not the same hierarchy");
    // Same name, other flags: joined with a warning.
    expect("umount the second", umount("/cg2"), 0);
    expect("join with xattr ignored", cg_mount("/cg2", "none,name=cgt,xattr"), 0);
    expect("umount it again", umount("/cg2"), 0);
    expect("a sane-behavior join of an insane hierarchy",
           cg_mount("/cg2", "none,name=cgt,__DEVEL__sane_behavior"), -EINVAL);

    // A hierarchy with a cgroup outlives its mount and is found again.
    expect("umount with a cgroup left", umount("/cg1"), 0);
    expect("mount it again by name", cg_mount("/cg1", "name=cgt"), 0);
    check("the cgroup is still there", exists("/cg1/x/tasks"), "hierarchy was lost");
    check("no root-only files below the top", !exists("/cg1/x/release_agent") &&
                                                   !exists("/cg1/x/cgroup.sane_behavior"),
          "root-only file in a child");
    expect("rmdir x", sys_rmdir("/cg1/x"), 0);
    expect("umount", umount("/cg1"), 0);
    check("the hierarchy ends with its last cgroup", wait_gone("cgt"), "still listed");
    expect("so a name alone finds nothing", cg_mount("/cg1", "name=cgt"), -EINVAL);
}

void remount_rename_xattr()
{
    expect("mount for remount", cg_mount("/cg1", "none,name=cgr"), 0);
    expect("remount with an agent", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                          "none,name=cgr,release_agent=/sbin/agent"), 0);
    char buf[128];
    cg_read("/cg1/release_agent", buf, sizeof buf);
    check("release_agent after remount", same_str(buf, "/sbin/agent\n"), buf);
    expect("remount with another name", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                              "none,name=other"), -EINVAL);
    expect("remount with other flags", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                             "none,name=cgr,xattr"), -EINVAL);
    expect("mkdir a", sys_mkdir("/cg1/a", 0755), 0);
    expect("remount of a populated hierarchy", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                                     "none,name=cgr"), -EBUSY);

    expect("mkdir b", sys_mkdir("/cg1/b", 0755), 0);
    expect("rename in place", sys_rename("/cg1/a", "/cg1/c"), 0);
    check("renamed", exists("/cg1/c/tasks") && !exists("/cg1/a"), "name unchanged");
    expect("rename into another directory", sys_rename("/cg1/c", "/cg1/b/c"), -EIO);
    expect("rename of a control file", sys_rename("/cg1/c/tasks", "/cg1/c/t2"), -ENOTDIR);
    expect("unlink of a control file", sys_unlink("/cg1/c/tasks"), -EPERM);

    expect("xattr without the option",
           u_sys(__NR_setxattr, (long)"/cg1/c", (long)"trusted.k", (long)"v", 1, 0), -EOPNOTSUPP);
    expect("rmdir b", sys_rmdir("/cg1/b"), 0);
    expect("rmdir c", sys_rmdir("/cg1/c"), 0);
    expect("umount", umount("/cg1"), 0);

    expect("mount with xattr", cg_mount("/cg1", "none,name=cgx,xattr"), 0);
    expect("mkdir d", sys_mkdir("/cg1/d", 0755), 0);
    expect("set trusted on a directory",
           u_sys(__NR_setxattr, (long)"/cg1/d", (long)"trusted.k", (long)"val", 3, 0), 0);
    expect("set security on a file",
           u_sys(__NR_setxattr, (long)"/cg1/d/tasks", (long)"security.k", (long)"xy", 2, 0), 0);
    expect("get it back",
           u_sys(__NR_getxattr, (long)"/cg1/d", (long)"trusted.k", (long)buf, sizeof buf), 3);
    check("the value", u_memcmp(buf, "val", 3) == 0, "value differs");
    expect("a user attribute is refused",
           u_sys(__NR_setxattr, (long)"/cg1/d", (long)"user.k", (long)"v", 1, 0), -EINVAL);
    expect("rmdir d", sys_rmdir("/cg1/d"), 0);
    expect("umount", umount("/cg1"), 0);
}

volatile uint32_t thread_go;

int parked_thread(void *)
{
    while (!thread_go)
        u_futex(&thread_go, 0 /* FUTEX_WAIT */, 0);
    return 0;
}

int as_other_user(void *arg)
{
    long root_pid = (long)arg;
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 10;
    // The file lets everyone write; the rule about tasks is the core's.
    if (put_num("/cg1/u/tasks", root_pid) != -EACCES)
        return 11;
    if (put_num("/cg1/u/cgroup.procs", root_pid) != -EACCES)
        return 12;
    if (cg_write("/cg1/u/tasks", "0") != 1)
        return 13;
    return lists("/cg1/u/tasks", u_getpid()) ? 0 : 14;
}

void moving_tasks()
{
    expect("mount for tasks", cg_mount("/cg1", "none,name=cgm"), 0);
    expect("mkdir a", sys_mkdir("/cg1/a", 0755), 0);
    expect("mkdir a/b", sys_mkdir("/cg1/a/b", 0755), 0);
    long me = u_getpid();
    check("the top cgroup lists every task", lists("/cg1/tasks", me) && lists("/cg1/tasks", 1),
          "missing");
    expect("write own id to a/tasks", put_num("/cg1/a/tasks", me) > 0, 1);
    check("a lists it", lists("/cg1/a/tasks", me), "not moved");
    check("the top no longer", !lists("/cg1/tasks", me), "still in the top");
    char buf[256];
    cg_read("/proc/self/cgroup", buf, sizeof buf);
    check("/proc/self/cgroup names the path", find(buf, "name=cgm:/a\n") != nullptr, buf);

    expect("rmdir of an empty child", sys_rmdir("/cg1/a/b"), 0);
    expect("rmdir of a cgroup with a task", sys_rmdir("/cg1/a"), -EBUSY);
    expect("mkdir a/b again", sys_mkdir("/cg1/a/b", 0755), 0);
    expect("\"0\" moves the writer", cg_write("/cg1/a/b/tasks", "0"), 1);
    check("b lists it", lists("/cg1/a/b/tasks", me), "not moved");
    expect("rmdir of a cgroup with a child", sys_rmdir("/cg1/a"), -EBUSY);

    struct {
        const char *text;
        long want;
    } bad[] = {
        { "abc", -EINVAL },
        { "-1", -EINVAL },
        { "12x", -EINVAL },
        { "", -EINVAL },
        { "99999999999999999999999", -ERANGE },
        { "4294967297", -ESRCH },       // not the id of 1 cut to 32 bits
        { "2147483647", -ESRCH },
        { "0x7fffffff", -ESRCH },
    };
    for (auto &c : bad) {
        char what[64];
        cat(cat(what, "write to tasks: "), c.text);
        expect(what, cg_write("/cg1/a/tasks", c.text), c.want);
    }
    check("nothing moved", lists("/cg1/a/b/tasks", me) && !lists("/cg1/a/tasks", 1),
          "a refused write moved a task");
    char big[64];
    for (int i = 0; i < 63; i++)
        big[i] = '1';
    big[63] = 0;
    expect("63 bytes to a file without a limit", cg_write("/cg1/a/notify_on_release", big), -E2BIG);
    big[62] = 0;
    expect("62 digits overflow", cg_write("/cg1/a/notify_on_release", big), -ERANGE);
    expect("notify_on_release 1", cg_write("/cg1/a/notify_on_release", "1\n"), 2);
    cg_read("/cg1/a/notify_on_release", buf, sizeof buf);
    check("reads 1", same_str(buf, "1\n"), buf);
    expect("kernel thread 2 refused", cg_write("/cg1/a/tasks", "2"), -EINVAL);

    // A thread group: cgroup.procs moves it whole and lists it once; tasks
    // moves one thread.
    thread_go = 0;
    int ctid = 1;
    long tid = u_spawn(parked_thread, nullptr,
                       0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                           0x200000 /* CLONE_CHILD_CLEARTID */,
                       &ctid);
    check("spawn a thread", tid > 0, "spawn failed");
    if (tid > 0) {
        expect("the group to a via cgroup.procs", put_num("/cg1/a/cgroup.procs", me) > 0, 1);
        long ids[8];
        expect("a/tasks lists both threads", read_ids("/cg1/a/tasks", ids, 8), 2);
        expect("a/cgroup.procs lists the process once", read_ids("/cg1/a/cgroup.procs", ids, 8),
               1);
        expect("the id", ids[0], me);
        expect("one thread to b via tasks", put_num("/cg1/a/b/tasks", tid) > 0, 1);
        check("b has the thread only", lists("/cg1/a/b/tasks", tid) &&
                                           !lists("/cg1/a/b/tasks", me), "wrong thread moved");
        check("b's cgroup.procs names its process", lists("/cg1/a/b/cgroup.procs", me),
              "process id missing");
        expect("a thread's id to cgroup.procs moves its group", put_num("/cg1/cgroup.procs", tid) > 0,
               1);
        check("both back in the top", lists("/cg1/tasks", me) && lists("/cg1/tasks", tid),
              "group split");
        thread_go = 1;
        u_futex(&thread_go, 1 /* FUTEX_WAKE */, 1);
        while (ctid != 0)
            u_futex((volatile uint32_t *)&ctid, 0, (uint32_t)ctid);
    }

    // Another user's task cannot be moved, even through a file open to all.
    expect("mkdir u", sys_mkdir("/cg1/u", 0755), 0);
    expect("chmod tasks", sys_chmod("/cg1/u/tasks", 0666), 0);
    expect("chmod cgroup.procs", sys_chmod("/cg1/u/cgroup.procs", 0666), 0);
    int st = u_reap(u_fork_child(as_other_user, (void *)me));
    expect("an unprivileged writer moves itself, not root's task", st, 0);
    check("root's task stayed", lists("/cg1/tasks", me), "moved by another user");

    expect("rmdir u (its task exited)", sys_rmdir("/cg1/u"), 0);
    expect("rmdir a/b", sys_rmdir("/cg1/a/b"), 0);
    expect("rmdir a", sys_rmdir("/cg1/a"), 0);
    expect("umount", umount("/cg1"), 0);
}

// The lists of a sane-behavior hierarchy are in the order of the ids with
// each pair of bits swapped.
void sane_behavior_order()
{
    expect("mount sane", cg_mount("/cg1", "__DEVEL__sane_behavior,none,name=cgs"), 0);
    check("no tasks file", !exists("/cg1/tasks") && !exists("/cg1/notify_on_release"),
          "insane file present");
    char buf[16];
    cg_read("/cg1/cgroup.sane_behavior", buf, sizeof buf);
    check("sane_behavior reads 1", same_str(buf, "1\n"), buf);
    static long ids[1024];
    int n = read_ids("/cg1/cgroup.procs", ids, 1024);
    check("cgroup.procs lists processes", n > 1 && n <= 1024, "too few or many");
    bool ordered = true;
    for (int i = 1; i < n && i < 1024; i++) {
        auto fry = [](long p) { return ((p & 0x55555555L) << 1) | ((p >> 1) & 0x55555555L); };
        ordered &= fry(ids[i - 1]) < fry(ids[i]);
    }
    check("fried order", ordered, "not in fried order");
    check("our process listed", lists("/cg1/cgroup.procs", u_getpid()), "missing");
    expect("mkdir s", sys_mkdir("/cg1/s", 0755), 0);
    expect("rename refused", sys_rename("/cg1/s", "/cg1/t"), -EPERM);
    expect("remount refused", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                    "__DEVEL__sane_behavior,none,name=cgs"), -EINVAL);
    expect("rmdir s", sys_rmdir("/cg1/s"), 0);
    expect("umount", umount("/cg1"), 0);
}

int short_lived(void *)
{
    return cg_write("/cg1/r/tasks", "0") == 1 ? 0 : 1;
}

// The path the agent was started with, once it ran ("" if it never did).
void agent_path(char *buf, long size)
{
    buf[0] = 0;
    // Bounded only against a hang: ends on the agent's file.
    for (int i = 0; i < 2000 && cg_read(AGENT_OUT, buf, size) <= 0; i++)
        u_sys(__NR_nanosleep, (long)(const long[]){ 0, 10000000 }, 0);
    sys_unlink(AGENT_OUT);
}

// This program as the agent: a group with notify_on_release set that its
// last task leaves, by exiting or by moving to another group, starts it
// with the group's path.
void release_agent()
{
    sys_unlink(AGENT_OUT);
    expect("mount with an agent", cg_mount("/cg1", "none,name=cga,release_agent=/bin/cgroupfs"),
           0);
    expect("mkdir r", sys_mkdir("/cg1/r", 0755), 0);
    expect("notify_on_release", cg_write("/cg1/r/notify_on_release", "1"), 1);
    expect("a child joins r and exits", u_reap(u_fork_child(short_lived, nullptr)), 0);
    char buf[128];
    agent_path(buf, sizeof buf);
    check("the agent ran for the exit with the path", same_str(buf, "/r"), buf);

    // The mover stays alive: only the move can make the group releasable.
    expect("mkdir m", sys_mkdir("/cg1/m", 0755), 0);
    expect("notify_on_release on m", cg_write("/cg1/m/notify_on_release", "1"), 1);
    expect("this process joins m", cg_write("/cg1/m/tasks", "0"), 1);
    expect("and moves back to the top", cg_write("/cg1/tasks", "0"), 1);
    agent_path(buf, sizeof buf);
    check("the agent ran for the move with the path", same_str(buf, "/m"), buf);
    expect("rmdir r", sys_rmdir("/cg1/r"), 0);
    expect("rmdir m", sys_rmdir("/cg1/m"), 0);
    expect("umount", umount("/cg1"), 0);
}

// Children move themselves between two groups while the parent reads both
// lists: every read is well formed, and the groups empty at the end.
int mover(void *)
{
    for (int i = 0; i < 100; i++) {
        if (cg_write("/cg1/p/tasks", "0") != 1 || cg_write("/cg1/q/cgroup.procs", "0") != 1)
            return 1;
    }
    return 0;
}

void concurrent_moves()
{
    expect("mount for movers", cg_mount("/cg1", "none,name=cgc"), 0);
    expect("mkdir p", sys_mkdir("/cg1/p", 0755), 0);
    expect("mkdir q", sys_mkdir("/cg1/q", 0755), 0);
    long pids[4];
    for (long &p : pids)
        p = u_fork_child(mover, nullptr);
    bool well_formed = true;
    long ids[64];
    for (int i = 0; i < 100; i++) {
        well_formed &= read_ids("/cg1/p/tasks", ids, 64) >= 0;
        well_formed &= read_ids("/cg1/q/cgroup.procs", ids, 64) >= 0;
    }
    check("lists stay well formed", well_formed, "a read failed or was garbled");
    bool all_ok_children = true;
    for (long p : pids)
        all_ok_children &= u_reap(p) == 0;
    check("every move succeeded", all_ok_children, "a mover failed");
    expect("p empty", read_ids("/cg1/p/tasks", ids, 64), 0);
    expect("q empty", read_ids("/cg1/q/tasks", ids, 64), 0);
    expect("rmdir p", sys_rmdir("/cg1/p"), 0);
    expect("rmdir q", sys_rmdir("/cg1/q"), 0);
    expect("umount", umount("/cg1"), 0);
}

// Entries of a directory whose names start with the prefix, and the mode
// bits of the last one; -1 when the directory cannot be read.
int count_prefixed(const char *dir, const char *prefix, long *mode)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    static char buf[4096];
    int count = 0;
    size_t plen = u_strlen(prefix);
    long n;
    while ((n = u_sys(__NR_getdents64, fd, (long)buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = (struct tovra_dirent64 *)(buf + off);
            if (u_strlen(d->d_name) > plen && u_memcmp(d->d_name, prefix, plen) == 0) {
                count++;
                char p[160];
                cat(cat(cat(p, dir), "/"), d->d_name);
                struct stat64 st;
                if (u_sys(__NR_stat64, (long)p, (long)&st) == 0)
                    *mode = st.st_mode;
            }
            off += d->d_reclen;
        }
    }
    sys_close(fd);
    return count;
}

// An enabled controller bound to no hierarchy (the one named want, when
// given), from /proc/cgroups; false when there is none.
bool free_controller(char *name, int size, const char *want = nullptr)
{
    static char buf[1024];
    if (cg_read("/proc/cgroups", buf, sizeof buf) <= 0)
        return false;
    const char *line = buf;
    while (*line) {
        const char *end = line;
        while (*end && *end != '\n')
            end++;
        // name \t hierarchy \t cgroups \t enabled
        const char *f[4] = { line, nullptr, nullptr, nullptr };
        int k = 1;
        for (const char *c = line; c < end && k < 4; c++) {
            if (*c == '\t')
                f[k++] = c + 1;
        }
        if (line[0] != '#' && k == 4 && f[1][0] == '0' && f[1][1] == '\t' && f[3][0] == '1' &&
            f[1] - 1 - line < size &&
            (!want || ((size_t)(f[1] - 1 - line) == u_strlen(want) &&
                       u_memcmp(line, want, u_strlen(want)) == 0))) {
            int n = (int)(f[1] - 1 - line);
            for (int i = 0; i < n; i++)
                name[i] = line[i];
            name[n] = 0;
            return true;
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

// With a real controller: its files carry its name, a second mount of the
// same set is the same hierarchy, and the rules that concern controllers.
void with_a_controller()
{
    char ctl[40];
    if (!free_controller(ctl, sizeof ctl)) {
        // Every line is a result: say so as one.
        check("controller cases skipped: no unbound controller in this build", true, "");
        return;
    }
    char opts[96], other[96];
    expect("mount the controller alone", cg_mount("/cg1", ctl), 0);
    expect("a second mount of the same set", cg_mount("/cg2", ctl), 0);
    expect("mkdir through the first", sys_mkdir("/cg1/k", 0755), 0);
    check("seen through the second", exists("/cg2/k/tasks"), "two hierarchies");
    char prefix[48];
    cat(cat(prefix, ctl), ".");
    long mode = 0;
    check("the top has the controller's files, named with its prefix",
          count_prefixed("/cg1", prefix, &mode) > 0, prefix);
    check("so has the new group", count_prefixed("/cg1/k", prefix, &mode) > 0, prefix);
    check("a regular file with a mode from its handlers",
          (mode & S_IFMT) == S_IFREG && (mode & 0777) != 0 && (mode & 0111) == 0, "bad mode");
    expect("umount the second", umount("/cg2"), 0);
    cat(cat(opts, ctl), ",name=otherctl");
    expect("the controller in another hierarchy", cg_mount("/cg2", opts), -EBUSY);
    cat(cat(other, "all,"), ctl);
    expect("all with a controller", cg_mount("/cg2", other), -EINVAL);
    cat(cat(other, "none,"), ctl);
    expect("none with a controller", cg_mount("/cg2", other), -EINVAL);
    if (!same_str(ctl, "cpuset")) {
        cat(cat(other, "noprefix,"), ctl);
        expect("noprefix with a controller other than cpuset", cg_mount("/cg2", other), -EINVAL);
    }
    expect("rmdir k", sys_rmdir("/cg1/k"), 0);
    expect("umount", umount("/cg1"), 0);
    // The hierarchy ends, and frees its controller for the programs that
    // follow, with its last cgroup's free after a grace period.
    char name[40];
    bool freed = false;
    for (int i = 0; i < 2000 && !freed; i++) {
        freed = free_controller(name, sizeof name, ctl);
        if (!freed)
            u_sys(__NR_nanosleep, (long)(const long[]){ 0, 10000000 }, 0);
    }
    check("the controller is free again", freed, ctl);
    expect("mount it again", cg_mount("/cg1", ctl), 0);
    expect("remount: the controller out", mount("cgroup", "/cg1", "cgroup", MS_REMOUNT,
                                                "none,name=wasctl"), -EINVAL);
    expect("umount", umount("/cg1"), 0);

    // A name already mounted, with another controller set: -EBUSY, and the
    // half-made hierarchy leaves nothing behind.
    expect("mount a named empty hierarchy", cg_mount("/cg1", "none,name=clash"), 0);
    cat(cat(opts, ctl), ",name=clash");
    expect("the same name with a controller", cg_mount("/cg2", opts), -EBUSY);
    expect("the controller is still free", cg_mount("/cg2", ctl), 0);
    expect("umount it", umount("/cg2"), 0);
    expect("umount the named one", umount("/cg1"), 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && argv[1][0] == '/') {
        // Started as the release agent: record the path.
        long fd = sys_open(AGENT_OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sys_write(fd, argv[1], u_strlen(argv[1]));
        sys_close(fd);
        return 0;
    }
    mount_options();
    remount_rename_xattr();
    moving_tasks();
    sane_behavior_order();
    release_agent();
    concurrent_moves();
    with_a_controller();
    sys_rmdir("/cg1");
    sys_rmdir("/cg2");
    return all_ok ? 0 : 1;
}

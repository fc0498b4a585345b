// The work whose kernel objects must all be given back: suite slab_leak
// (mm/slab_leak_ktest.cpp) runs it N and 2N times and compares the slab
// caches' object counts. One round: fork, exec and exit (also the exec
// failures), a thread, pipes (also a write with no reader), a
// pseudo-terminal pair, /proc reads of itself and of a child, mounts of
// ramfs, proc and devpts, files, directories and links, and signals queued
// to a stopped child that is then killed. With /bin/bash in the archive a
// round also runs /tests/slabwork.sh: the C library's programs and busybox
// doing the same through a shell.
//
//   slabwork ROUNDS        prints "slabwork: PASS" when every step worked
//   slabwork child         exits 0 at once (the exec target)
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/wait.h>

namespace {

constexpr const char *WORK = "/tmp/slabwork";
constexpr const char *MNT = "/tmp/slabwork/mnt";
char buf[4096];
bool ok = true;
const char *failed = "";

void step(const char *what, bool good)
{
    if (!good && ok) {
        ok = false;
        failed = what;
    }
}

long wait_child(long pid)
{
    int status = 0;
    long r = u_wait4(pid, &status, 0, nullptr);
    return r == pid ? status : -1;
}

// fork + execve(argv) + wait: the child's wait status.
long run(const char *path, const char *const *argv)
{
    static const char *const envp[] = { "PATH=/bin:/usr/bin", "HOME=/", nullptr };
    long pid = u_fork();
    if (pid == 0) {
        long r = u_sys(__NR_execve, (long)path, (long)argv, (long)envp);
        u_exit(r == -ENOENT ? 100 : r == -ENOEXEC ? 101 : 102);
    }
    return pid < 0 ? -1 : wait_child(pid);
}

void read_all(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    step(path, fd >= 0);
    if (fd < 0)
        return;
    while (p_read((int)fd, buf, sizeof buf) > 0) {
    }
    p_close((int)fd);
}

volatile uint32_t thread_ran;
int thread_fn(void *)
{
    thread_ran = 1;
    read_all("/proc/self/stat");
    return 0;
}

void processes()
{
    step("fork", u_fork_wait([](void *) { return 7; }, nullptr) == (7 << 8));
    const char *const self[] = { "slabwork", "child", nullptr };
    step("exec", run("/bin/slabwork", self) == 0);
    const char *const none[] = { "none", nullptr };
    step("exec ENOENT", run("/tmp/slabwork/none", none) == (100 << 8));
    step("exec ENOEXEC", run("/tmp/slabwork/junk", none) == (101 << 8));

    int ctid = 1;
    thread_ran = 0;
    long tid = u_spawn(thread_fn, nullptr, 0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                                                0x200000 /* CLONE_CHILD_CLEARTID */,
                       &ctid);
    step("thread", tid > 0);
    while (tid > 0 && ctid != 0)
        u_futex((volatile uint32_t *)&ctid, 0 /* FUTEX_WAIT */, (uint32_t)ctid);
    step("thread ran", thread_ran == 1);
}

void pipes_and_terminals()
{
    int fds[2];
    step("pipe", p_pipe(fds) == 0);
    step("pipe write", p_write(fds[1], "abc", 3) == 3);
    step("pipe read", p_read(fds[0], buf, sizeof buf) == 3);
    p_close(fds[0]);
    // No reader: EPIPE (SIGPIPE is ignored).
    step("pipe EPIPE", p_write(fds[1], "x", 1) == -EPIPE);
    p_close(fds[1]);

    t_pty pty;
    step("pty", t_open_pty(&pty) == 0);
    step("pty write", p_write(pty.master, "hi\n", 3) == 3);
    step("pty read", t_read_timeout(pty.slave, buf, sizeof buf, 5000) == 3);
    t_close_pty(&pty);
}

void proc_reads()
{
    read_all("/proc/self/status");
    read_all("/proc/self/maps");
    read_all("/proc/self/stat");
    read_all("/proc/meminfo");
    read_all("/proc/mounts");
    // A child's directory, read while it lives and left after it is gone.
    int go[2];
    p_pipe(go);
    long pid = u_fork();
    if (pid == 0) {
        p_read(go[0], buf, 1);
        u_exit(0);
    }
    char path[40] = "/proc/";
    char *e = path + 6;
    char digits[12];
    int n = 0;
    for (long v = pid; v; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    while (n)
        *e++ = digits[--n];
    const char *leaf = "/status";
    while (*leaf)
        *e++ = *leaf++;
    *e = 0;
    read_all(path);
    p_write(go[1], "x", 1);
    p_close(go[0]);
    p_close(go[1]);
    step("proc child", wait_child(pid) == 0);
    long fd = p_open("/proc", P_O_RDONLY | P_O_DIRECTORY);
    while (fd >= 0 && u_sys(__NR_getdents64, fd, (long)buf, sizeof buf) > 0) {
    }
    p_close((int)fd);
}

void mounts_and_files()
{
    static const char *const types[] = { "ramfs", "proc", "devpts" };
    for (const char *type : types) {
        step(type, u_sys(__NR_mount, (long)type, (long)MNT, (long)type, 0, 0) == 0);
        long fd = p_open("/tmp/slabwork/mnt/f", P_O_RDWR | P_O_CREAT, 0644);
        if (fd >= 0)
            p_close((int)fd);
        step("umount", t_umount(MNT) == 0);
    }
    long fd = p_open("/tmp/slabwork/f", P_O_RDWR | P_O_CREAT, 0644);
    step("create", fd >= 0);
    step("write", p_write((int)fd, buf, sizeof buf) == (long)sizeof buf);
    p_close((int)fd);
    step("rename", u_sys(__NR_rename, (long)"/tmp/slabwork/f", (long)"/tmp/slabwork/g") == 0);
    step("link", u_sys(__NR_link, (long)"/tmp/slabwork/g", (long)"/tmp/slabwork/h") == 0);
    step("symlink", u_sys(__NR_symlink, (long)"g", (long)"/tmp/slabwork/s") == 0);
    step("unlink", p_unlink("/tmp/slabwork/g") == 0 && p_unlink("/tmp/slabwork/h") == 0 &&
                       p_unlink("/tmp/slabwork/s") == 0);
    step("mkdir", p_mkdir("/tmp/slabwork/d", 0755) == 0 && p_mkdir("/tmp/slabwork/d/e", 0755) == 0);
    step("rmdir", p_rmdir("/tmp/slabwork/d") == -ENOTEMPTY && p_rmdir("/tmp/slabwork/d/e") == 0 &&
                      p_rmdir("/tmp/slabwork/d") == 0);
}

void signals()
{
    long pid = u_fork();
    if (pid == 0) {
        for (;;)
            u_sys(__NR_pause);
    }
    step("SIGSTOP", p_kill(pid, SIGSTOP) == 0);
    // A child not yet stopped (running on another CPU) would be ended by
    // the first of the signals below, whose default action is to end it.
    int status = 0;
    step("stopped", u_wait4(pid, &status, WUNTRACED, nullptr) == pid &&
                        status == ((SIGSTOP << 8) | 0x7f));
    for (int sig = 34; sig < 40; sig++)
        u_sys(__NR_kill, pid, sig);
    p_kill(pid, SIGUSR1);
    p_kill(pid, SIGKILL);
    step("SIGKILL", wait_child(pid) == SIGKILL);
}

void shell_round()
{
    const char *const argv[] = { "bash", "/tests/slabwork.sh", nullptr };
    step("slabwork.sh", run("/bin/bash", argv) == 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && argv[1][0] == 'c')
        return 0;
    long rounds = 0;
    for (const char *p = argc > 1 ? argv[1] : "1"; *p >= '0' && *p <= '9'; p++)
        rounds = rounds * 10 + (*p - '0');
    u_sys(__NR_signal, SIGPIPE, 1 /* SIG_IGN */);
    p_mkdir(WORK, 0755);
    p_mkdir(MNT, 0755);
    t_mount_fs("/proc", "proc");
    t_mount_dev();
    long fd = p_open("/tmp/slabwork/junk", P_O_RDWR | P_O_CREAT, 0755);
    p_write((int)fd, "junk", 4);
    p_close((int)fd);
    bool shell = u_sys(__NR_access, (long)"/bin/bash", 1) == 0;
    for (long i = 0; i < rounds && ok; i++) {
        processes();
        pipes_and_terminals();
        proc_reads();
        mounts_and_files();
        signals();
        if (shell)
            shell_round();
    }
    u_report("slabwork", ok, failed);
    return ok ? 0 : 1;
}

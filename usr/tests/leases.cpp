// Leases from processes: a read lease broken by a writer's open (the holder
// gets SIGIO, a non-blocking opener EWOULDBLOCK, a blocking one waits for
// the release or the break time), a write lease downgraded for a reader
// (and taken again, with no old deadline left behind), a truncation that breaks, the holder's own open, the break-time and enable
// settings, the refusals, and the lease's end with its file.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>

namespace {

const char *const PATH = "/tmp/lease_test";

long setlease(int fd, long arg) { return u_sys(__NR_fcntl64, fd, F_SETLEASE, arg); }
long getlease(int fd) { return u_sys(__NR_fcntl64, fd, F_GETLEASE); }

// SIGIO stays blocked in the holder; it is taken with sigtimedwait. The
// limit only guards a hang.
bool got_sigio()
{
    uint32_t set[2] = { 1u << (SIGIO - 1), 0 };
    p_timespec ts = { 20, 0 };
    unsigned char info[128];
    return u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)&ts, 8) == SIGIO;
}

bool sigio_pending()
{
    uint32_t set[2] = { 1u << (SIGIO - 1), 0 };
    p_timespec ts = { 0, 0 };
    unsigned char info[128];
    return u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)&ts, 8) == SIGIO;
}

char text[4096];

// Whether /proc/locks has a line holding both words.
bool locks_line_has(const char *a, const char *b)
{
    p_read_text("/proc/locks", text, sizeof(text));
    const char *line = text;
    while (*line) {
        const char *end = line;
        while (*end && *end != '\n')
            end++;
        bool ha = false, hb = false;
        for (const char *s = line; s < end; s++) {
            if (!u_memcmp(s, a, u_strlen(a)))
                ha = true;
            if (!u_memcmp(s, b, u_strlen(b)))
                hb = true;
        }
        if (ha && hb)
            return true;
        line = *end ? end + 1 : end;
    }
    return false;
}

void set_sysctl(const char *name, const char *value)
{
    char path[64] = "/proc/sys/fs/";
    size_t n = u_strlen(path);
    for (size_t i = 0; name[i]; i++)
        path[n++] = name[i];
    path[n] = 0;
    p_write_text(path, value);
}

int open_for(void *arg)
{
    int flags = *(int *)arg;
    long fd = p_open(PATH, flags);
    if (fd >= 0) {
        p_close((int)fd);
        return 0;
    }
    return fd == -EAGAIN ? 11 : 1;
}

int truncate_it(void *)
{
    return u_sys(__NR_truncate, (long)PATH, 3) == 0 ? 0 : 1;
}

int open_holder()
{
    long w = p_open(PATH, P_O_WRONLY | P_O_CREAT, 0644);
    p_write((int)w, "lease", 5);
    p_close((int)w);
    return (int)p_open(PATH, P_O_RDONLY);
}

void read_lease_broken_by_writer()
{
    int fd = open_holder();
    expect("read lease", setlease(fd, F_RDLCK), 0);
    expect("F_GETLEASE shows it", getlease(fd), F_RDLCK);
    check("/proc/locks lists it as active", locks_line_has("LEASE  ACTIVE", "READ"), text);
    int rd = P_O_RDONLY, wr_nb = P_O_WRONLY | P_O_NONBLOCK, wr = P_O_WRONLY;
    expect("a reader opens at once", u_reap(u_fork_child(open_for, &rd)), 0);
    check("and no signal came", !sigio_pending(), "SIGIO");

    expect("a non-blocking writer gets EWOULDBLOCK", u_reap(u_fork_child(open_for, &wr_nb)), 11);
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("F_GETLEASE shows where the lease is heading", getlease(fd), F_UNLCK);
    check("/proc/locks shows it breaking", locks_line_has("LEASE  BREAKING", "READ"), text);
    expect("the holder's own open for writing", p_open(PATH, P_O_RDWR), -EAGAIN);

    long pid = u_fork_child(open_for, &wr);
    check("a blocking writer waits", u_wait_asleep(pid), "did not block");
    check("its request is listed below the lease", locks_line_has("->", "LEASE  BREAKER"), text);
    expect("the holder gives the lease up", setlease(fd, F_UNLCK), 0);
    expect("the writer's open completes", u_reap(pid), 0);
    expect("no lease any more", getlease(fd), F_UNLCK);
    expect("a second removal finds none", setlease(fd, F_UNLCK), -EAGAIN);
    p_close(fd);
}

void break_time()
{
    int fd = open_holder();
    int wr = P_O_WRONLY;

    // With no deadline the opener waits for the holder, however long.
    set_sysctl("lease-break-time", "0");
    expect("read lease", setlease(fd, F_RDLCK), 0);
    long pid = u_fork_child(open_for, &wr);
    check("the writer waits", u_wait_asleep(pid), "did not block");
    check("the holder got SIGIO", got_sigio(), "no signal");
    p_sleep_ms(300);
    check("without a break time it still waits", u_task_state(pid) == 'S' &&
          locks_line_has("LEASE  BREAKING", "READ"), text);
    setlease(fd, F_UNLCK);
    expect("the release lets it in", u_reap(pid), 0);

    // A holder that does not answer loses the lease when the time is up.
    set_sysctl("lease-break-time", "1");
    expect("read lease again", setlease(fd, F_RDLCK), 0);
    pid = u_fork_child(open_for, &wr);
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("the writer gets in after the break time", u_reap(pid), 0);
    expect("the lease is gone", getlease(fd), F_UNLCK);
    check("and not listed", !locks_line_has("LEASE", "READ"), text);

    // A break time longer than the tick counter can reach (about 115 days
    // here) is the longest one it can, not one already over.
    set_sysctl("lease-break-time", "10000000");
    expect("read lease with a long break time", setlease(fd, F_RDLCK), 0);
    int wr_nb = P_O_WRONLY | P_O_NONBLOCK;
    expect("a non-blocking writer gets EWOULDBLOCK", u_reap(u_fork_child(open_for, &wr_nb)), 11);
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("F_GETLEASE shows where the lease is heading", getlease(fd), F_UNLCK);
    check("the lease is still there, breaking", locks_line_has("LEASE  BREAKING", "READ"), text);
    expect("the holder gives it up", setlease(fd, F_UNLCK), 0);
    set_sysctl("lease-break-time", "45");
    p_close(fd);
}

void write_lease_downgraded()
{
    int fd = open_holder();
    int rd = P_O_RDONLY;
    expect("write lease on the only open", setlease(fd, F_WRLCK), 0);
    expect("F_GETLEASE", getlease(fd), F_WRLCK);
    long pid = u_fork_child(open_for, &rd);
    check("a reader waits", u_wait_asleep(pid), "did not block");
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("heading for a read lease", getlease(fd), F_RDLCK);
    expect("the holder downgrades", setlease(fd, F_RDLCK), 0);
    expect("the reader's open completes", u_reap(pid), 0);
    expect("a read lease stays", getlease(fd), F_RDLCK);

    // A truncation breaks it too.
    pid = u_fork_child(truncate_it, nullptr);
    check("a truncation waits", u_wait_asleep(pid), "did not block");
    check("the holder got SIGIO", got_sigio(), "no signal");
    setlease(fd, F_UNLCK);
    expect("the truncation completes after the release", u_reap(pid), 0);

    // The lease ends with the holder's file.
    expect("read lease", setlease(fd, F_RDLCK), 0);
    p_close(fd);
    check("closing the file ends it", !locks_line_has("LEASE", "ACTIVE"), text);
    int wr_nb = P_O_WRONLY | P_O_NONBLOCK;
    expect("a writer opens at once", u_reap(u_fork_child(open_for, &wr_nb)), 0);
}

// The deadline of a downgrade the holder made in time is over once it takes
// a write lease again: a later break for a writer leaves it a write lease
// until its own deadline, so readers still wait.
void upgrade_after_downgrade()
{
    int fd = open_holder();
    int rd = P_O_RDONLY, rd_nb = P_O_RDONLY | P_O_NONBLOCK, wr_nb = P_O_WRONLY | P_O_NONBLOCK;
    set_sysctl("lease-break-time", "1");
    expect("write lease", setlease(fd, F_WRLCK), 0);
    long pid = u_fork_child(open_for, &rd);
    check("a reader waits", u_wait_asleep(pid), "did not block");
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("the holder downgrades in time", setlease(fd, F_RDLCK), 0);
    expect("the reader's open completes", u_reap(pid), 0);
    expect("a write lease again", setlease(fd, F_WRLCK), 0);
    // Guest time: well past the deadline of the downgrade that was made.
    p_sleep_ms(1500);
    set_sysctl("lease-break-time", "45");
    expect("a non-blocking writer gets EWOULDBLOCK", u_reap(u_fork_child(open_for, &wr_nb)), 11);
    check("the holder got SIGIO", got_sigio(), "no signal");
    expect("a non-blocking reader still gets EWOULDBLOCK", u_reap(u_fork_child(open_for, &rd_nb)), 11);
    expect("the holder gives it up", setlease(fd, F_UNLCK), 0);
    p_close(fd);
}

int lease_as_other_user(void *)
{
    if (u_setresuid(1000, 1000, 1000))
        return 2;
    int fd = (int)p_open(PATH, P_O_RDONLY);
    return setlease(fd, F_RDLCK) == -EACCES ? 0 : 1;
}

void refusals()
{
    int fd = open_holder();
    int again = (int)p_open(PATH, P_O_RDONLY);
    expect("write lease on a file open twice", setlease(fd, F_WRLCK), -EAGAIN);
    p_close(again);
    int w = (int)p_open(PATH, P_O_WRONLY);
    expect("read lease while a writer has it open", setlease(fd, F_RDLCK), -EAGAIN);
    p_close(w);
    expect("lease type 3", setlease(fd, 3), -EINVAL);
    expect("lease type -1", setlease(fd, -1), -EINVAL);
    int dir = (int)p_open("/tmp", P_O_RDONLY | P_O_DIRECTORY);
    expect("lease on a directory", setlease(dir, F_RDLCK), -EINVAL);
    p_close(dir);
    int pipe[2];
    p_pipe(pipe);
    expect("lease on a pipe", setlease(pipe[0], F_RDLCK), -EINVAL);
    p_close(pipe[0]);
    p_close(pipe[1]);
    expect("lease on a bad descriptor", setlease(999, F_RDLCK), -EBADF);
    expect("another user's file", u_reap(u_fork_child(lease_as_other_user, nullptr)), 0);

    set_sysctl("leases-enable", "0");
    expect("leases disabled", setlease(fd, F_RDLCK), -EINVAL);
    set_sysctl("leases-enable", "1");
    expect("enabled again", setlease(fd, F_RDLCK), 0);
    set_sysctl("leases-enable", "0");
    expect("an existing lease may still change", setlease(fd, F_UNLCK), 0);
    set_sysctl("leases-enable", "1");
    p_close(fd);
}

} // namespace

int main(int, char **, char **)
{
    uint32_t set[2] = { 1u << (SIGIO - 1), 0 };
    p_sigmask(SIG_BLOCK, set, nullptr);
    read_lease_broken_by_writer();
    break_time();
    write_lease_downgraded();
    upgrade_after_downgrade();
    refusals();
    p_unlink(PATH);
    return all_ok ? 0 : 1;
}

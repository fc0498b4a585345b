// The memory controller's event registrations and charge moves, run by the
// controller's script with the hierarchy mounted at /cgm: registrations
// refused with their errors, a usage threshold signalled when a task of the
// group crosses it upwards and again when its memory goes, the group's
// out-of-memory event, pressure levels signalled in the reclaiming group or
// passed up to its parent, and anonymous charges that move with a task into
// a group that asks for them and stay behind otherwise.
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/blkdev_ioctl.h>

namespace {

// Cleared by a failed check and not set again, so one failure decides the exit status while later
// cases still run.
bool all_ok = true;

// Prints one line per check. The detail, mostly a return value or a usage figure, is shown on
// failure alone.
void check(const char *what, bool ok, long detail)
{
    u_puts(ok ? "memcg_events: ok " : "memcg_events: FAIL ");
    u_puts(what);
    if (!ok) {
        u_puts(": ");
        u_putnum(detail);
        all_ok = false;
    }
    u_puts("\n");
}

// Writes v in decimal and returns the position after it, without a terminating zero, so that calls
// can be chained. Digits come out lowest first and are then reversed: 120 is stored as 0, 2, 1.
// The magnitude may have at most 12 digits.
char *put_num(char *p, long v)
{
    char digits[12];
    int n = 0;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    // The body runs once before the test, so zero still yields "0".
    do
        digits[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        *p++ = digits[--n];
    return p;
}

// Like put_num(), leaves the end unterminated: the caller stores the zero and provides enough
// room.
char *put_str(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

// Returns the byte count or a negative error from the open or the write. The text goes out in one
// write, so a control file sees the request whole.
long write_str(const char *path, const char *text)
{
    long fd = u_sys(__NR_open, (long)path, 1 /* O_WRONLY */);
    if (fd < 0)
        return fd;
    long len = 0;
    while (text[len])
        len++;
    long r = u_sys(__NR_write, fd, (long)text, len);
    u_sys(__NR_close, fd);
    return r;
}

long write_num(const char *path, long v)
{
    char text[16];
    *put_num(text, v) = 0;
    return write_str(path, text);
}

// Reads up to the first character that is no digit, so "4194304\n" gives 4194304. A failed or
// empty read gives -1, which no usage figure can be.
long read_num(const char *path)
{
    char text[32];
    if (p_read_text(path, text, sizeof text) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// "<event fd> <control fd> <args>" to the group's cgroup.event_control.
long register_event(const char *group, long efd, long cfd, const char *args)
{
    // With event descriptor 3, control descriptor 4 and "4M" the text becomes "3 4 4M".
    char text[64], path[64];
    char *p = put_num(text, efd);
    *p++ = ' ';
    p = put_num(p, cfd);
    // Without args the text ends after the second number, the form used for the out-of-memory
    // event.
    if (args) {
        *p++ = ' ';
        p = put_str(p, args);
    }
    *p = 0;
    *put_str(put_str(path, group), "/cgroup.event_control") = 0;
    return write_str(path, text);
}

// Opens for reading. The caller owns the descriptor and closes it.
long open_file(const char *group, const char *name)
{
    char path[64];
    *put_str(put_str(put_str(path, group), "/"), name) = 0;
    return u_sys(__NR_open, (long)path, 0);
}

// The count starts at 0. Without the semaphore flag, one read takes the whole count and resets it.
long new_eventfd() { return u_sys(__NR_eventfd2, 0, 0); }

// The count an event file gathered within the time limit, 0 if none.
long long wait_event(long efd, int timeout_ms)
{
    // Polling first keeps the read from blocking on a count of 0. A timeout of 0 just looks at the
    // present state.
    struct pollfd pfd = { (int)efd, POLLIN, 0 };
    if (p_poll(&pfd, 1, timeout_ms) != 1)
        return 0;
    long long count = 0;
    // Reading also clears the count, so a second wait on the same file reports only later signals.
    return u_sys(__NR_read, efd, (long)&count, 8) == 8 ? count : 0;
}

// A child that joins a group, touches MiB of anonymous memory, reports on
// the pipe and waits for its end to close.
struct toucher {
    long pid;
    // The child writes to report when its memory is touched. The parent holds the write end of
    // release to keep the child, and with it the charges, alive.
    int report[2], release[2];
};

// Returns without waiting for the child: toucher_ready() waits for the memory, and end_toucher()
// must follow to let the child go and reap it.
void start_toucher(toucher *t, const char *group, long mib)
{
    p_pipe(t->report);
    p_pipe(t->release);
    t->pid = u_fork();
    if (t->pid == 0) {
        p_close(t->report[0]);
        // If the child kept this write end, its read of release would never see the end of the
        // pipe.
        p_close(t->release[1]);
        char path[64];
        *put_str(put_str(path, group), "/tasks") = 0;
        // Joins before mapping anything, so that the pages touched below are charged to the group.
        if (write_num(path, u_getpid()) < 0)
            u_exit(2);
        auto *mem = (volatile char *)u_mmap(nullptr, (size_t)mib << 20, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS);
        // Failed calls return an error as one of the last 4095 addresses.
        if ((unsigned long)mem > -4096ul)
            u_exit(3);
        // One byte written per 4096-byte page is enough to charge it: 8 MiB takes 2048 writes.
        for (long i = 0; i < mib << 20; i += 4096)
            mem[i] = 1;
        char c = 'x';
        p_write(t->report[1], &c, 1);
        // Blocks until the parent closes its end; the mapping stays charged meanwhile.
        p_read(t->release[0], &c, 1);
        u_exit(0);
    }
    // With the parent's copy closed, the child holds the last write end, so its death ends a
    // pending toucher_ready() instead of leaving it blocked.
    p_close(t->report[1]);
    p_close(t->release[0]);
}

// Blocks until the child has touched everything, or returns false if it died first.
bool toucher_ready(toucher *t)
{
    char c;
    return p_read(t->report[0], &c, 1) == 1;
}

// Closing release wakes the child, which exits 0. A killed child is reaped here too, and the
// result tells the two apart.
int end_toucher(toucher *t)
{
    p_close(t->release[1]);
    p_close(t->report[0]);
    return u_reap(t->pid);
}

// Creates /cgm/ev and leaves it in place for threshold(), which removes it.
void refused_registrations()
{
    p_mkdir("/cgm/ev", 0755);
    p_mkdir("/cgm/other", 0755);
    long efd = new_eventfd();
    long usage = open_file("/cgm/ev", "memory.usage_in_bytes");
    long stat = open_file("/cgm/ev", "memory.stat");
    long foreign = open_file("/cgm/other", "memory.usage_in_bytes");
    check("event files open", efd >= 0 && usage >= 0 && stat >= 0 && foreign >= 0, efd);
    // Each row changes one part of a registration that would otherwise be accepted. The result
    // must be the exact error, not just a failure.
    struct {
        const char *what;
        long efd, cfd;
        const char *args;
        long want;
    } cases[] = {
        { "no control file", efd, -1, nullptr, -EINVAL },
        { "a file without events", efd, stat, "1M", -EINVAL },
        { "another group's file", efd, foreign, "1M", -EINVAL },
        { "not an event file", usage, usage, "1M", -EINVAL },
        { "a closed descriptor", 99, usage, "1M", -EBADF },
        { "a threshold that is no size", efd, usage, "abc", -EINVAL },
    };
    for (const auto &c : cases) {
        long r;
        // A negative control descriptor marks the row whose text is a single number, which
        // register_event() cannot produce.
        if (c.cfd < 0) {
            char text[16];
            *put_num(text, c.efd) = 0;
            r = write_str("/cgm/ev/cgroup.event_control", text);
        } else {
            r = register_event("/cgm/ev", c.efd, c.cfd, c.args);
        }
        check(c.what, r == c.want, r);
    }
    long fds[] = { efd, usage, stat, foreign };
    for (long fd : fds)
        u_sys(__NR_close, fd);
    p_rmdir("/cgm/other");
}

void threshold()
{
    long efd = new_eventfd();
    long usage = open_file("/cgm/ev", "memory.usage_in_bytes");
    check("a 4 MiB threshold registered", register_event("/cgm/ev", efd, usage, "4M") > 0, efd);
    check("nothing signalled below it", wait_event(efd, 0) == 0, 0);
    toucher t;
    // 8 MiB takes the group well past the 4 MiB threshold.
    start_toucher(&t, "/cgm/ev", 8);
    check("the toucher ran", toucher_ready(&t), 0);
    check("crossed upwards: signalled", wait_event(efd, 20000) >= 1,
          read_num("/cgm/ev/memory.usage_in_bytes"));
    // The child's exit frees its memory and takes usage back below the threshold. The count from
    // the upward crossing has already been read, so the next wait needs a new signal.
    check("the toucher ended", end_toucher(&t) == 0, 0);
    check("crossed downwards: signalled", wait_event(efd, 20000) >= 1,
          read_num("/cgm/ev/memory.usage_in_bytes"));
    u_sys(__NR_close, usage);
    u_sys(__NR_close, efd);
    // Drops charges left behind by the exited task, which could otherwise keep the group from
    // being removed.
    write_num("/cgm/ev/memory.force_empty", 0);
    // The registration goes with the group.
    check("the group goes", p_rmdir("/cgm/ev") == 0, 0);
}

void out_of_memory_event()
{
    p_mkdir("/cgm/oom", 0755);
    write_str("/cgm/oom/memory.limit_in_bytes", "4M");
    long efd = new_eventfd();
    long ctl = open_file("/cgm/oom", "memory.oom_control");
    check("an out-of-memory registration", register_event("/cgm/oom", efd, ctl, nullptr) >= 0,
          efd);
    toucher t;
    start_toucher(&t, "/cgm/oom", 16);
    // The child is killed before it can write, so the read sees the end of the pipe. This also
    // waits until the kill has happened.
    check("the toucher beyond the limit never reports", !toucher_ready(&t), 0);
    int status = end_toucher(&t);
    // u_reap() gives 100 plus the signal number for a killed child, here 109 for SIGKILL.
    check("and is killed", status == 100 + 9, status);
    check("the group's out-of-memory event", wait_event(efd, 20000) >= 1, 0);
    u_sys(__NR_close, ctl);
    u_sys(__NR_close, efd);
    write_num("/cgm/oom/memory.force_empty", 0);
    p_rmdir("/cgm/oom");
}

// A child that joins a group and reads the whole second test disk through
// the page cache, dropped first so that every page is charged anew.
int read_disk_in(const char *group)
{
    long pid = u_fork();
    if (pid == 0) {
        char path[64];
        *put_str(put_str(path, group), "/tasks") = 0;
        // Joins first, so that the pages read are charged to this group.
        if (write_num(path, u_getpid()) < 0)
            u_exit(2);
        long fd = p_open("/dev/testblk1", P_O_RDONLY);
        // Without the flush, the reader in b could find pages cached by the reader in a, charge
        // little and cause no reclaim.
        if (fd < 0 || p_ioctl((int)fd, BLKFLSBUF, 0) < 0)
            u_exit(3);
        static char buf[65536];
        long n;
        while ((n = p_read((int)fd, buf, sizeof buf)) > 0) {
        }
        // The end of the disk gives 0 and a failed read gives 4, so a truncated run does not pass
        // for a full one.
        u_exit(n < 0 ? 4 : 0);
    }
    return u_reap(pid);
}

void pressure_levels()
{
    p_mkdir("/cgm/pr", 0755);
    // Set before the children exist, since the setting cannot be changed once a group has some.
    check("hierarchy under pr", write_str("/cgm/pr/memory.use_hierarchy", "1") > 0, 0);
    const char *groups[] = { "/cgm/pr/a", "/cgm/pr/b", "/cgm/pr/c", "/cgm/quiet" };
    for (const char *g : groups) {
        p_mkdir(g, 0755);
        char path[64];
        *put_str(put_str(path, g), "/memory.limit_in_bytes") = 0;
        // A small limit makes reading the disk reclaim from the group's own cache.
        write_str(path, "2M");
    }
    long ctl_a = open_file("/cgm/pr/a", "memory.pressure_level");
    long efd = new_eventfd();
    struct {
        const char *what, *args;
    } refused[] = {
        { "level \"Low\" refused", "Low" },
        { "no level refused", nullptr },
        { "two levels refused", "low medium" },
    };
    for (const auto &c : refused) {
        long r = register_event("/cgm/pr/a", efd, ctl_a, c.args);
        check(c.what, r == -EINVAL, r);
    }
    u_sys(__NR_close, efd);

    // Listeners for "low", which every level signals: in a (which reclaims
    // first), in pr (a's and b's parent), in c (their sibling, never
    // reclaimed) and in a group apart.
    const char *listened[] = { "/cgm/pr/a", "/cgm/pr", "/cgm/pr/c", "/cgm/quiet" };
    long efds[4], ctls[4];
    for (int i = 0; i < 4; i++) {
        efds[i] = new_eventfd();
        ctls[i] = open_file(listened[i], "memory.pressure_level");
        check("a low listener registered",
              register_event(listened[i], efds[i], ctls[i], "low") >= 0, i);
    }
    // Names for the entries in the order of listened[].
    long &in_a = efds[0], &in_pr = efds[1], &in_c = efds[2], &apart = efds[3];
    // a goes before b: pr's count must still be 0 after a's reclaim, and b's reader would raise
    // it.
    check("a reader in a", read_disk_in("/cgm/pr/a") == 0, 0);
    check("the reclaiming group's listener signalled", wait_event(in_a, 20000) >= 1,
          read_num("/cgm/pr/a/memory.failcnt"));
    // Looks without waiting, after a's own signal has arrived. The count stays 0, so the later
    // signal in pr comes from b.
    check("its parent's not: a listener below took the event", wait_event(in_pr, 0) == 0, 0);
    check("a reader in b", read_disk_in("/cgm/pr/b") == 0, 0);
    check("b has no listener: its parent's signalled", wait_event(in_pr, 20000) >= 1,
          read_num("/cgm/pr/b/memory.failcnt"));
    check("the sibling never reclaimed hears nothing", wait_event(in_c, 0) == 0, 0);
    check("nor does a group apart", wait_event(apart, 0) == 0, 0);
    for (int i = 0; i < 4; i++) {
        u_sys(__NR_close, ctls[i]);
        u_sys(__NR_close, efds[i]);
    }
    u_sys(__NR_close, ctl_a);
    // The groups inside pr are emptied and removed first, as pr cannot be removed while it has
    // children.
    for (const char *g : groups) {
        char path[64];
        *put_str(put_str(path, g), "/memory.force_empty") = 0;
        write_num(path, 0);
        p_rmdir(g);
    }
    p_rmdir("/cgm/pr");
}

void charge_moves()
{
    p_mkdir("/cgm/m1", 0755);
    p_mkdir("/cgm/m2", 0755);
    // The mask has bits 1 for anonymous and 2 for file charges, so 4 is outside it.
    check("move mask 4 refused", write_str("/cgm/m2/memory.move_charge_at_immigrate", "4") ==
          -EINVAL, 0);
    // The mask of the group being entered decides, so m1 keeps its default of 0.
    check("move anonymous charges into m2",
          write_str("/cgm/m2/memory.move_charge_at_immigrate", "1") > 0, 0);
    toucher t;
    start_toucher(&t, "/cgm/m1", 4);
    check("the toucher ran", toucher_ready(&t), 0);
    const long four = 4l << 20;
    // Usage is taken before the move and compared as differences, because either group may hold
    // other charges.
    long m1 = read_num("/cgm/m1/memory.usage_in_bytes");
    long m2 = read_num("/cgm/m2/memory.usage_in_bytes");
    check("m1 holds the toucher's 4 MiB", m1 >= four, m1);
    // The toucher is moved from outside while it sits blocked in its read, so its memory use does
    // not change during the move.
    check("moved into m2", write_num("/cgm/m2/tasks", t.pid) > 0, 0);
    long m1_after = read_num("/cgm/m1/memory.usage_in_bytes");
    long m2_after = read_num("/cgm/m2/memory.usage_in_bytes");
    check("m1 lost the charges", m1 - m1_after >= four, m1_after);
    check("m2 gained them", m2_after - m2 >= four, m2_after);
    // Back into m1, whose mask is 0: the charges stay in m2.
    check("moved back into m1", write_num("/cgm/m1/tasks", t.pid) > 0, 0);
    check("m2 keeps them", read_num("/cgm/m2/memory.usage_in_bytes") >= m2_after,
          read_num("/cgm/m2/memory.usage_in_bytes"));
    check("m1 does not regain them", read_num("/cgm/m1/memory.usage_in_bytes") < four,
          read_num("/cgm/m1/memory.usage_in_bytes"));
    // The pages are still charged to m2 although the task is now in m1. Its exit must release them
    // there, which the check for an empty m2 confirms.
    check("the toucher ended", end_toucher(&t) == 0, 0);
    write_num("/cgm/m1/memory.force_empty", 0);
    write_num("/cgm/m2/memory.force_empty", 0);
    check("m2 empty again", read_num("/cgm/m2/memory.usage_in_bytes") == 0,
          read_num("/cgm/m2/memory.usage_in_bytes"));
    p_rmdir("/cgm/m1");
    p_rmdir("/cgm/m2");
}

} // namespace

// refused_registrations() must come before threshold(), which uses the group it creates. The other
// cases make and remove groups of their own.
int main(int, char **, char **)
{
    refused_registrations();
    threshold();
    out_of_memory_event();
    pressure_levels();
    charge_moves();
    u_puts(all_ok ? "memcg_events: all passed\n" : "memcg_events: some FAILED\n");
    return all_ok ? 0 : 1;
}

// Event counters: counting and semaphore reads, the counter's ceiling
// (EAGAIN, and a writer that blocks until a read makes room), poll bits at
// each level, fdinfo, and bad input.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/eventfd.h>

namespace {

// A write of this value is refused with EINVAL, so the highest count the counter can hold is MAX -
// 1.
constexpr uint64_t MAX = ~0ULL;

long efd(unsigned count, int flags) { return u_sys(__NR_eventfd2, count, flags); }

long put(int fd, uint64_t v) { return p_write(fd, &v, sizeof(v)); }

// The value read, or (uint64_t)(errno) with err set.
uint64_t take(int fd, long *err)
{
    // A failed read returns the 0 set here, so callers judge by *err, which is 8 after success and
    // -errno after failure.
    uint64_t v = 0;
    *err = p_read(fd, &v, sizeof(v));
    return v;
}

short revents(int fd)
{
    struct pollfd p = { fd, POLLIN | POLLOUT, 0 };
    // The timeout of 0 makes this a snapshot of the current level; it never waits.
    p_poll(&p, 1, 0);
    return p.revents;
}

void counting_and_semaphore()
{
    long err;
    int fd = (int)efd(5, EFD_SEMAPHORE | EFD_NONBLOCK);
    check("semaphore eventfd created", fd >= 0, "eventfd2 failed");
    for (int i = 0; i < 5; i++) {
        uint64_t v = take(fd, &err);
        // A plain & instead of && runs both checks even if the first one fails.
        all_ok &= u_expect("semaphore read takes one", (long)v, 1) & u_expect("read size", err, 8);
    }
    take(fd, &err);
    expect("sixth semaphore read: EAGAIN", err, -EAGAIN);
    p_close(fd);

    fd = (int)efd(0, EFD_NONBLOCK);
    // The comma makes take() fill err before err is passed on as the value to compare.
    expect("empty counter: read EAGAIN", (take(fd, &err), err), -EAGAIN);
    expect("write 3", put(fd, 3), 8);
    expect("write 4", put(fd, 4), 8);
    // The second element is a marker: 3 + 4 = 7 lands in buf[0], and 0x1234 must survive the
    // oversized read.
    uint64_t buf[2] = { 0, 0x1234 };
    expect("16-byte read returns 8", p_read(fd, buf, sizeof(buf)), 8);
    expect("counting read takes the whole count", (long)buf[0], 7);
    expect("bytes past the first 8 untouched", (long)buf[1], 0x1234);
    expect("and leaves 0", (take(fd, &err), err), -EAGAIN);
    uint32_t small = 0;
    expect("4-byte read: EINVAL", p_read(fd, &small, 4), -EINVAL);
    expect("4-byte write: EINVAL", p_write(fd, &small, 4), -EINVAL);
    expect("write of a bad address: EFAULT", p_write(fd, (void *)P_KADDR, 8), -EFAULT);
    // The count must be non-zero here, or the next read could answer EAGAIN instead of EFAULT.
    put(fd, 1);
    expect("read into a bad address: EFAULT", p_read(fd, (void *)P_KADDR, 8), -EFAULT);
    p_close(fd);

    expect("flag 0x2: EINVAL", efd(0, 2), -EINVAL);
    expect("flag O_DIRECT: EINVAL", efd(0, P_O_DIRECT), -EINVAL);
    fd = (int)u_sys(__NR_eventfd, 9);
    check("eventfd (old call) works", fd >= 0, "eventfd failed");
    expect("old call: blocking", p_fcntl(fd, P_F_GETFL) & P_O_NONBLOCK, 0);
    expect("old call: initial count", (long)take(fd, &err), 9);
    p_close(fd);
    fd = (int)efd(0, EFD_CLOEXEC);
    expect("EFD_CLOEXEC sets close-on-exec", p_fcntl(fd, P_F_GETFD), 1);
    p_close(fd);
}

void ceiling_and_poll()
{
    long err;
    int fd = (int)efd(0, EFD_NONBLOCK);
    expect("empty: POLLOUT only", revents(fd), POLLOUT);
    expect("writing 2^64-1: EINVAL", put(fd, MAX), -EINVAL);
    expect("writing 2^64-2 to 0 fits", put(fd, MAX - 1), 8);
    expect("at 2^64-2: POLLIN only", revents(fd), POLLIN);
    expect("any further non-zero write: EAGAIN", put(fd, 1), -EAGAIN);
    expect("a zero write still fits", put(fd, 0), 8);
    // Compared as 64-bit values before the cast; a 32-bit long would drop the upper half of the
    // count.
    expect("read takes 2^64-2", (long)(take(fd, &err) == MAX - 1), 1);
    put(fd, 1);
    expect("in between: POLLIN and POLLOUT", revents(fd), POLLIN | POLLOUT);

    char info[160];
    char path[40] = "/proc/self/fdinfo/";
    // 18 is the length of "/proc/self/fdinfo/", so the digits overwrite its terminating NUL and a
    // new one has to follow them.
    char *e = u_put_decimal(path + 18, (unsigned long)fd);
    *e = 0;
    long n = p_read_text(path, info, sizeof(info));
    const char want[] = "eventfd-count:                1\n";
    bool found = false;
    // A failed or empty read (n <= 0) skips the search, and the bound keeps each comparison within
    // the n bytes read.
    for (long i = 0; n > 0 && i + (long)sizeof(want) - 1 <= n; i++)
        found |= u_memcmp(info + i, want, sizeof(want) - 1) == 0;
    check("fdinfo shows the count", found, info);
    p_close(fd);
}

struct blocked_writer {
    int fd;
    // Written by the spawned writer while the parent reads it, hence volatile.
    volatile long result;
};

int write_one(void *arg)
{
    auto *w = (blocked_writer *)arg;
    w->result = put(w->fd, 5);
    return 0;
}

// A full counter blocks a writer until a read makes room; the read's
// POLLOUT wake-up is what lets it in.
void blocking_at_the_ceiling()
{
    long err;
    int fd = (int)efd(0, 0);
    // The count is now 2^64-4, which leaves room for 2 more, so the writer's 5 cannot fit.
    put(fd, MAX - 3);
    // The result starts at 1, which is neither 8 nor a negative errno, so an unchanged 1 means the
    // write has not returned.
    blocked_writer w = { fd, 1 };
    long pid = u_spawn(write_one, &w, 0, nullptr);
    check("writer started", pid > 0, "spawn failed");
    // Has to come before the next check, which would also pass if the writer had not run yet.
    check("writer sleeps at the ceiling", u_wait_asleep(pid), "never slept");
    expect("still blocked", w.result, 1);
    expect("read frees the room", (long)(take(fd, &err) == MAX - 3), 1);
    int status;
    // Waiting for the exit ensures that the result is stored and the 5 added before both are
    // checked.
    u_waitpid(pid, &status, 0);
    expect("blocked write completes", w.result, 8);
    expect("its value arrives", (long)take(fd, &err), 5);
    p_close(fd);
}

} // namespace

int main(int, char **, char **)
{
    // The programs run in any order: /proc may not be mounted yet.
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    counting_and_semaphore();
    ceiling_and_poll();
    blocking_at_the_ceiling();
    return all_ok ? 0 : 1;
}

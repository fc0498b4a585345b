// Pipes and FIFOs from a process: merging and packet mode, a full ring that
// blocks or says EAGAIN, writes up to one page that are never split with
// many writers and readers at once, SIGPIPE and EPIPE, end of file, the
// FIFO open protocol, ring sizes, the file times, and bad pointers.
#include <tovra_user_pipes.h>
#include <uapi/tovra/stat.h>

P_DEFINE_RESTORER;

namespace {

// A page is also the largest write that a pipe keeps in one piece; the default ring of 16 pages
// holds 65536 bytes, and most expected counts below are derived from these two.
constexpr size_t PAGE = 4096, RING = 16 * PAGE;

// Cleared by the first failed check and never set again, so a failure lets the remaining tests run
// and still decides the exit status. A forked child changes only its own copy, so such children
// report through their exit status instead.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

// Source and target for the large transfers. The longest is RING + PAGE, 69632 bytes, which fits
// in the 73728 here. Reads overwrite sink from its start, so its contents must be compared before
// the next read.
char big[RING + 2 * PAGE];
char sink[RING + 2 * PAGE];

void merge_and_packets()
{
    int fd[2];
    check("pipe", p_pipe(fd), 0);
    // Descriptors are handed out lowest first, so the two are neighbours only while there is no
    // gap in the table just above the first free number.
    check("pipe gives the two lowest descriptors", fd[1], fd[0] + 1);
    check("write 10", p_write(fd[1], "0123456789", 10), 10);
    check("write 20", p_write(fd[1], "abcdefghijabcdefghij", 20), 20);
    // Starts at -1 so that a call that returns 0 without storing a count is noticed.
    int n = -1;
    check("FIONREAD after 10 + 20", p_ioctl(fd[0], P_FIONREAD, (long)&n), 0);
    check("FIONREAD counts 30 bytes", n, 30);
    check("one read takes both writes (merged)", p_read(fd[0], sink, 100), 30);
    // The 20 bytes compared span the seam at offset 10: all of the first write and the first half
    // of the second.
    check_true("merged bytes in order", !u_memcmp(sink, "0123456789abcdefghij", 20), "data");
    check("default ring size", p_fcntl(fd[0], P_F_GETPIPE_SZ), (long)RING);
    check("lseek on a pipe", u_sys(__NR_lseek, fd[0], 0, 0), -ESPIPE);
    check("pread on a pipe", u_sys(__NR_pread64, fd[0], (long)sink, 1, 0, 0), -ESPIPE);
    p_close(fd[0]);
    p_close(fd[1]);

    check("pipe2 packet mode", p_pipe2(fd, P_O_DIRECT), 0);
    p_write(fd[1], "0123456789", 10);
    p_write(fd[1], "abcdefghijabcdefghij", 20);
    check("packet: first read is the first write", p_read(fd[0], sink, 100), 10);
    check("packet: second read is the second write", p_read(fd[0], sink, 100), 20);
    p_write(fd[1], "0123456789", 10);
    // With packets of 10 and 2 bytes queued, a read of 5 drops the other 5 of its packet. The next
    // read must therefore return 2, where a plain pipe would return 7.
    p_write(fd[1], "XY", 2);
    check("packet: a short read takes 5", p_read(fd[0], sink, 5), 5);
    check("packet: the rest of that packet is gone", p_read(fd[0], sink, 100), 2);
    check_true("packet: next packet intact", sink[0] == 'X' && sink[1] == 'Y', "data");
    check("packet: O_DIRECT shows on the write end", p_fcntl(fd[1], P_F_GETFL) & P_O_DIRECT, P_O_DIRECT);
    check("packet: not on the read end", p_fcntl(fd[0], P_F_GETFL) & P_O_DIRECT, 0);
    p_close(fd[0]);
    p_close(fd[1]);

    // A whole page after a partly filled one goes into a new page.
    check("pipe2 plain", p_pipe2(fd, 0), 0);
    p_write(fd[1], "abc", 3);
    check("page write after 3 bytes", p_write(fd[1], big, PAGE), (long)PAGE);
    check("FIONREAD after 3 + 4096", p_ioctl(fd[0], P_FIONREAD, (long)&n), 0);
    check("FIONREAD sees both buffers", n, (long)PAGE + 3);
    p_close(fd[0]);
    p_close(fd[1]);

    check("pipe2 with an unknown flag", p_pipe2(fd, 0x1), -EINVAL);
    check("pipe2 with O_CLOEXEC", p_pipe2(fd, P_O_CLOEXEC), 0);
    // Close-on-exec belongs to the descriptor and is read with F_GETFD, where it is bit 1; F_GETFL
    // reports the status flags of the open file.
    check("O_CLOEXEC sets close-on-exec", p_fcntl(fd[0], P_F_GETFD), 1);
    check("O_CLOEXEC is not a status flag", p_fcntl(fd[0], P_F_GETFL) & P_O_CLOEXEC, 0);
    p_close(fd[0]);
    p_close(fd[1]);
}

void full_ring_nonblocking()
{
    int fd[2];
    p_pipe2(fd, P_O_NONBLOCK);
    int pages = 0;
    long r;
    // The write comes before the test of the count, so r keeps the result that ended the loop:
    // after 16 full pages the 17th write leaves -EAGAIN in r and pages at 16. The limit of 64 ends
    // the loop if the ring never fills.
    while ((r = p_write(fd[1], big, PAGE)) == (long)PAGE && pages < 64)
        pages++;
    check("non-blocking: 16 pages fit", pages, 16);
    check("non-blocking: a full ring says EAGAIN", r, -EAGAIN);
    check("non-blocking: one byte on a full ring", p_write(fd[1], big, 1), -EAGAIN);
    // Taking exactly one page empties a whole buffer, which is what the next full-page write
    // needs.
    check("non-blocking: read one page", p_read(fd[0], sink, PAGE), (long)PAGE);
    check("non-blocking: a page fits again", p_write(fd[1], big, PAGE), (long)PAGE);
    long total = 0;
    // One page out and one in leaves 16 pages, 65536 bytes. The write end is still open, so the
    // loop ends with -EAGAIN in r rather than 0; only closing that end turns the empty pipe into
    // end of file.
    while ((r = p_read(fd[0], sink, sizeof(sink))) > 0)
        total += r;
    check("non-blocking: everything read back", total, (long)RING);
    check("non-blocking: empty pipe with a writer", r, -EAGAIN);
    p_close(fd[1]);
    check("end of file once the writers are gone", p_read(fd[0], sink, 1), 0);
    p_close(fd[0]);
}

// Shared between the test and the writer it spawns. The result stays -1 while the write is in
// progress, and is volatile because another task stores it.
struct blocking_writer {
    int fd;
    volatile long result;
};

int write_ring_and_more(void *arg)
{
    auto *w = (blocking_writer *)arg;
    // One page more than the ring holds, so the write cannot finish until somebody reads.
    w->result = p_write(w->fd, big, RING + PAGE);
    return 0;
}

void full_ring_blocks()
{
    int fd[2];
    p_pipe(fd);
    static blocking_writer w;
    w = { fd[1], -1 };
    long pid = u_spawn(write_ring_and_more, &w, 0, nullptr);
    // Gives the writer time to fill the ring and fall asleep; the next two checks look at it in
    // that state.
    p_sleep_ms(50);
    int n = 0;
    p_ioctl(fd[0], P_FIONREAD, (long)&n);
    check("a blocking writer fills the ring and waits", n, (long)RING);
    check_true("the blocked write has not returned", w.result == -1, "returned early");
    long total = 0;
    // The loop stops by count, 65536 + 4096 = 69632 bytes. This function still holds the write
    // end, so one read more would sleep instead of returning end of file.
    while (total < (long)(RING + PAGE)) {
        long r = p_read(fd[0], sink, sizeof(sink));
        if (r <= 0)
            break;
        total += r;
    }
    int st;
    // The result is read only after the writer has been reaped, when it must have been stored.
    u_wait4(pid, &st, 0, nullptr);
    check("reading frees the writer; all bytes arrive", total, (long)(RING + PAGE));
    check("the blocked write completes whole", w.result, (long)(RING + PAGE));
    p_close(fd[0]);
    p_close(fd[1]);
}

// Many writers and readers: every write of at most one page arrives whole.
constexpr int WRITERS = 4, READERS = 3, RECORDS = 200;

// Counters that several tasks raise at once, hence the atomic additions. The test reads them after
// every child has been reaped.
struct stress {
    int fd[2];
    volatile uint32_t seen[WRITERS];     // records read per writer
    volatile uint32_t bad;
    volatile uint32_t readers_done;
};

stress st_;

// A record: 4096 bytes of one writer's byte, with the writer and sequence
// number in the first eight bytes.
int stress_writer(void *arg)
{
    int id = (int)(long)arg;
    // One row for each writer, since the spawned tasks share memory and would otherwise overwrite
    // each other's record during a write.
    static char bufs[WRITERS][PAGE];
    char *b = bufs[id];
    for (int i = 0; i < RECORDS; i++) {
        for (size_t k = 0; k < PAGE; k++)
            b[k] = (char)('A' + id);
        // The header replaces part of the fill: byte 0 is the writer, bytes 4 to 7 the sequence
        // number. That is why the reader compares the fill only from byte 8.
        b[0] = (char)id;
        *(uint32_t *)(b + 4) = (uint32_t)i;
        if (p_write(st_.fd[1], b, PAGE) != (long)PAGE)
            __atomic_fetch_add(&st_.bad, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

int stress_reader(void *arg)
{
    int id = (int)(long)arg;
    // This process's copy of the write end would keep end of file away.
    p_close(st_.fd[1]);
    static char bufs[READERS][PAGE];
    char *b = bufs[id];
    for (;;) {
        // Every write is exactly one page, so a read of one page must return one complete record.
        // The loop ends at 0, which comes only once all writers have exited and the other readers
        // and the parent have closed their write ends.
        long r = p_read(st_.fd[0], b, PAGE);
        if (r == 0)
            break;
        if (r != (long)PAGE) {
            __atomic_fetch_add(&st_.bad, 1, __ATOMIC_RELAXED);
            break;
        }
        // The range is tested before w is used as an index into seen, and a bad value also skips
        // the comparison. For w = 2 each byte from 8 on must be 'C'; one byte from another writer
        // marks the record as torn.
        int w = b[0];
        bool whole = w >= 0 && w < WRITERS;
        for (size_t k = 8; whole && k < PAGE; k++)
            whole = b[k] == (char)('A' + w);
        if (!whole)
            __atomic_fetch_add(&st_.bad, 1, __ATOMIC_RELAXED);
        else
            __atomic_fetch_add(&st_.seen[w], 1, __ATOMIC_RELAXED);
    }
    __atomic_fetch_add(&st_.readers_done, 1, __ATOMIC_RELAXED);
    return 0;
}

void many_writers_and_readers()
{
    // Counters are cleared before any child starts. The writers' pids take slots 0 to 3 and the
    // readers' slots 4 to 6, so one loop can reap them all.
    st_ = {};
    p_pipe(st_.fd);
    long pids[WRITERS + READERS];
    for (int i = 0; i < READERS; i++)
        pids[WRITERS + i] = u_spawn(stress_reader, (void *)(long)i, 0, nullptr);
    for (int i = 0; i < WRITERS; i++)
        pids[i] = u_spawn(stress_writer, (void *)(long)i, 0, nullptr);
    // The children hold their own copies of both ends; ours go.
    p_close(st_.fd[1]);
    int status;
    for (int i = 0; i < WRITERS + READERS; i++)
        u_wait4(pids[i], &status, 0, nullptr);
    p_close(st_.fd[0]);
    long total = 0;
    bool each = true;
    for (int i = 0; i < WRITERS; i++) {
        total += st_.seen[i];
        // The sum of 800 alone could hide a record lost by one writer and counted for another, so
        // each writer must also reach 200.
        each &= st_.seen[i] == RECORDS;
    }
    check("stress: every record read whole", total, (long)WRITERS * RECORDS);
    check_true("stress: each writer's records all arrived", each, "a writer lost records");
    check("stress: no torn or short record", st_.bad, 0);
    check("stress: readers all saw end of file", st_.readers_done, READERS);
}

// Changed in the signal handler and read in the main flow, so it must be volatile.
volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

struct doomed_writer {
    int fd;
    volatile long result;
};

int write_until_readers_leave(void *arg)
{
    auto *w = (doomed_writer *)arg;
    w->result = p_write(w->fd, big, RING + PAGE);
    return 0;
}

void no_readers()
{
    // The handler has to be in place before the first write without readers, because the default
    // action of SIGPIPE ends the process.
    p_handle(SIGPIPE, on_sigpipe);
    int fd[2];
    p_pipe(fd);
    p_close(fd[0]);
    sigpipes = 0;
    check("write without readers", p_write(fd[1], "x", 1), -EPIPE);
    check("and SIGPIPE arrives", sigpipes, 1);
    p_close(fd[1]);

    // The last reader leaves while a writer sleeps on a full ring: the bytes
    // already written are reported.
    p_pipe(fd);
    static doomed_writer w;
    w = { fd[1], -1 };
    // The writer shares the descriptor table: it must not keep a read end
    // of its own.
    long pid = u_spawn(write_until_readers_leave, &w, 0x400 /* CLONE_FILES */, nullptr);
    p_sleep_ms(50);
    // The descriptor table is shared, so this closes the only read end and wakes the writer. It
    // has already put 65536 bytes in the ring, so its write returns that count and not -EPIPE.
    p_close(fd[0]);
    int st;
    u_wait4(pid, &st, 0, nullptr);
    check("a sleeping writer loses its readers: the bytes written", w.result, (long)RING);
    p_close(fd[1]);
}

// Named FIFOs on the root file system.
const char FIFO[] = "/pipes_fifo";

int open_reader_later(void *)
{
    // The delay makes the parent reach its write-only open first and wait there. The parent asks
    // for only 30 of these 50 ms, because the sleep may begin before it takes its start time.
    p_sleep_ms(50);
    long fd = p_open(FIFO, P_O_RDONLY);
    if (fd < 0)
        return 1;
    char c;
    long r = p_read((int)fd, &c, 1);
    p_close((int)fd);
    return r == 1 && c == 'f' ? 0 : 2;
}

void fifos()
{
    check("mknod a FIFO", p_mknod(FIFO, P_S_IFIFO | 0600), 0);
    // This must come before any reader is opened: -ENXIO is the answer only while the FIFO has
    // none.
    check("non-blocking write-only open without readers", p_open(FIFO, P_O_WRONLY | P_O_NONBLOCK), -ENXIO);
    long rd = p_open(FIFO, P_O_RDONLY | P_O_NONBLOCK);
    check_true("non-blocking read-only open without writers", rd >= 0, "open failed");
    struct pollfd pfd = { (int)rd, POLLIN, 0 };
    check("no hang-up before any writer came", p_poll(&pfd, 1, 0), 0);
    // This end counts as reader and writer at once, so its open has nobody to wait for. It is also
    // the writer whose departure produces the hang-up below.
    long rw = p_open(FIFO, P_O_RDWR);
    check_true("O_RDWR never waits", rw >= 0, "open failed");
    check("write through the O_RDWR end", p_write((int)rw, "xy", 2), 2);
    // The bytes are drained before the writer closes; data left behind would add POLLIN, and
    // revents would no longer equal POLLHUP alone.
    check("read it on the reader", p_read((int)rd, sink, 10), 2);
    p_close((int)rw);
    pfd.revents = 0;
    check("a writer came and went: hang-up", p_poll(&pfd, 1, 0), 1);
    check("revents is POLLHUP", pfd.revents, POLLHUP);
    p_close((int)rd);

    // A blocking write-only open waits for a reader to come.
    long pid = u_fork();
    if (pid == 0)
        u_exit(open_reader_later(nullptr));
    long long t0 = p_now_ns();
    long wr = p_open(FIFO, P_O_WRONLY);
    long long waited = p_now_ns() - t0;
    check_true("blocking write-only open succeeds", wr >= 0, "open failed");
    check_true("it waited for the reader", waited >= 30000000LL, "returned at once");
    p_write((int)wr, "f", 1);
    int st = -1;
    u_wait4(pid, &st, 0, nullptr);
    check("the reader got the byte", st, 0);
    p_close((int)wr);
    // The name must be gone afterwards, since mknod fails on a name that exists.
    check("unlink the FIFO", p_unlink(FIFO), 0);
}

// Runs in a forked child because dropping the user ids cannot be undone and would affect the later
// tests. The return value tells which step failed.
int resize_unprivileged(void *)
{
    int fd[2];
    if (p_pipe(fd))
        return 1;
    if (u_setresuid(1000, 1000, 1000))
        return 2;
    // The limit for an unprivileged user is tested from both sides: 2097152 bytes are refused,
    // exactly 1048576 are granted.
    if (p_fcntl(fd[0], P_F_SETPIPE_SZ, 1048576 * 2) != -EPERM)
        return 3;
    if (p_fcntl(fd[0], P_F_SETPIPE_SZ, 1048576) != 1048576)
        return 4;
    return 0;
}

void ring_sizes()
{
    int fd[2];
    p_pipe(fd);
    // 5000 bytes need two pages, hence 8192. The size belongs to the pipe, so the next check reads
    // it through the other end.
    check("set size 5000 gives 8192", p_fcntl(fd[0], P_F_SETPIPE_SZ, 5000), 8192);
    check("get size", p_fcntl(fd[1], P_F_GETPIPE_SZ), 8192);
    check("set size 0 gives one page", p_fcntl(fd[0], P_F_SETPIPE_SZ, 0), 4096);
    check("one page of data", p_write(fd[1], big, PAGE), (long)PAGE);
    check("grow to 4 pages with data inside", p_fcntl(fd[0], P_F_SETPIPE_SZ, 4 * PAGE), 4 * 4096);
    // Three pages join the one already held, so all four are in use and a ring of one page could
    // not take them. The refused shrink must leave the 16384 bytes untouched.
    p_write(fd[1], big, 3 * PAGE);
    check("shrink below the data held", p_fcntl(fd[0], P_F_SETPIPE_SZ, PAGE), -EBUSY);
    check("a size that does not fit 32 bits", p_fcntl(fd[0], P_F_SETPIPE_SZ, 0xfffff001L), -EINVAL);
    long got = 0, r;
    // The count is tested before the read, so the loop stops at 16384 without reading an empty
    // pipe whose write end is open, which would block.
    while (got < (long)(4 * PAGE) && (r = p_read(fd[0], sink, sizeof(sink))) > 0)
        got += r;
    check("data survives the resize", got, (long)(4 * PAGE));
    check("pipe sizes on a non-pipe", p_fcntl(0, P_F_GETPIPE_SZ), -EBADF);
    p_close(fd[0]);
    p_close(fd[1]);
    check("unprivileged resize (status)", u_fork_wait(resize_unprivileged, nullptr), 0);
}

// The coarse wall clock, which file times come from.
long long coarse_now_ns()
{
    p_timespec ts;
    u_sys(__NR_clock_gettime, 5 /* realtime, coarse */, (long)&ts);
    return (long long)ts.sec * 1000000000LL + ts.nsec;
}

long long stamp_ns(u32 sec, u32 nsec)
{
    // Widened before the multiplication: 5 seconds are already 5000000000 ns, more than 32 bits
    // hold.
    return (long long)sec * 1000000000LL + nsec;
}

// Until the coarse clock is past t, so that a time set now differs from t.
bool wait_clock_past(long long t)
{
    // At most 2000 sleeps of 1 ms, so a clock that stands still gives a failed check after some
    // seconds and not a hang.
    for (int i = 0; i < 2000; i++) {
        if (coarse_now_ns() > t)
            return true;
        p_sleep_ms(1);
    }
    return false;
}

// A write moves the modification and change times, a read the access
// time, each once the clock has moved past the old value.
void file_times()
{
    int fd[2];
    check("pipe for the times", p_pipe(fd), 0);
    struct stat64 st0 = {}, st1 = {}, st2 = {};
    // Both ends name the same inode, so the times may be taken through either descriptor.
    check("fstat64 of a new pipe", u_sys(__NR_fstat64, fd[1], (long)&st0), 0);
    long long m0 = stamp_ns(st0.st_mtime, st0.st_mtime_nsec);
    // Without this wait the write could fall in the same clock tick as the creation and get an
    // equal time, and the strict comparison below would fail.
    check_true("clock moves past the creation time", wait_clock_past(m0), "coarse clock stands still");
    p_write(fd[1], "t", 1);
    u_sys(__NR_fstat64, fd[0], (long)&st1);
    long long m1 = stamp_ns(st1.st_mtime, st1.st_mtime_nsec);
    check_true("a write moves the modification time", m1 > m0, "mtime unchanged");
    check_true("and the change time to the same", stamp_ns(st1.st_ctime, st1.st_ctime_nsec) == m1, "ctime");
    check_true("but not the access time", stamp_ns(st1.st_atime, st1.st_atime_nsec) ==
               stamp_ns(st0.st_atime, st0.st_atime_nsec), "atime moved");
    check_true("clock moves past the write", wait_clock_past(m1), "coarse clock stands still");
    check("read the byte", p_read(fd[0], sink, 1), 1);
    u_sys(__NR_fstat64, fd[0], (long)&st2);
    // The clock was seen past m1 before the read, so a fresh access time must be greater than m1.
    check_true("a read moves the access time", stamp_ns(st2.st_atime, st2.st_atime_nsec) > m1, "atime");
    check_true("but not the modification time", stamp_ns(st2.st_mtime, st2.st_mtime_nsec) == m1, "mtime");
    p_close(fd[0]);
    p_close(fd[1]);
}

void bad_pointers()
{
    int fd[2];
    check("pipe into a null pointer", p_pipe(nullptr), -EFAULT);
    check("pipe into kernel memory", p_pipe((int *)P_KADDR), -EFAULT);
    // The failed calls left no descriptors behind.
    int a[2], b[2];
    p_pipe(a);
    p_close(a[0]);
    p_close(a[1]);
    check("pipe2 into a null pointer", p_pipe2(nullptr, P_O_NONBLOCK), -EFAULT);
    p_pipe(b);
    // The failing pipe2 lies between the two successful calls. If a got 3 and 4 and the failure
    // had kept two descriptors, b would get 5 and 6.
    check_true("no descriptors leaked", a[0] == b[0] && a[1] == b[1], "descriptor numbers moved");
    fd[0] = b[0];
    fd[1] = b[1];
    check("write from kernel memory", p_write(fd[1], (void *)P_KADDR, 10), -EFAULT);
    check("write from an unmapped page", p_write(fd[1], (void *)0x1000, 10), -EFAULT);
    p_write(fd[1], "hello", 5);
    check("read into kernel memory", p_read(fd[0], (void *)P_KADDR, 5), -EFAULT);
    check("read into an unmapped page", p_read(fd[0], (void *)0x1000, 5), -EFAULT);
    // All 5 bytes must come back: the two failed reads took nothing, and the failed writes before
    // them added nothing.
    check("the data is still there", p_read(fd[0], sink, 10), 5);
    // A single byte takes a path of its own, with its own range check.
    static const struct {
        const char *what;
        unsigned long addr;
    } bad_bytes[] = {
        { "one byte and kernel memory", P_KADDR },
        { "one byte and the kernel's first byte", 0xC0000000UL },
        { "one byte and an unmapped page", 0x1000 },
        { "one byte and the null page", 0 },
    };
    for (const auto &b : bad_bytes) {
        check(b.what, p_write(fd[1], (void *)b.addr, 1), -EFAULT);
        // A good byte goes in after the failed write, so the count below covers both failures: 2
        // would mean that the bad write stored something, 0 that the bad read took the byte.
        p_write(fd[1], "x", 1);
        check(b.what, p_read(fd[0], (void *)b.addr, 1), -EFAULT);
        // The byte stays; a read that took it anyway must not block here.
        int left = 0;
        p_ioctl(fd[0], P_FIONREAD, (long)&left);
        check(b.what, left, 1);
        // Draining leaves the pipe empty for the next address and for the page-sized write after
        // the loop.
        if (left > 0)
            p_read(fd[0], sink, (size_t)left);
    }
    check("FIONREAD into kernel memory", p_ioctl(fd[0], P_FIONREAD, (long)P_KADDR), -EFAULT);
    // A write whose second page is unmapped: the first page's bytes count.
    char *m = (char *)u_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    // Leaves 4096 readable bytes with a hole right behind them, so the copy fails exactly at the
    // page boundary and the write returns 4096 rather than -EFAULT.
    u_munmap(m + PAGE, PAGE);
    check("write running into an unmapped page", p_write(fd[1], m, 2 * PAGE), (long)PAGE);
    u_munmap(m, PAGE);
    p_close(fd[0]);
    p_close(fd[1]);
}

} // namespace

// The tests run one after another in this process, and each closes its descriptors before the next
// starts, which the checks on descriptor numbers depend on. The SIGPIPE handler set in no_readers
// stays installed for those after it.
int main(int, char **, char **)
{
    for (size_t i = 0; i < sizeof(big); i++)
        big[i] = (char)(i * 7);
    merge_and_packets();
    full_ring_nonblocking();
    full_ring_blocks();
    many_writers_and_readers();
    no_readers();
    fifos();
    ring_sizes();
    file_times();
    bad_pointers();
    return all_ok ? 0 : 1;
}

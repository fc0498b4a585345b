// Asynchronous I/O contexts: set-up and its limits (aio-nr, aio-max-nr,
// the table growing past four contexts), the ring header and events read
// straight from the mapped ring, completion order and eventfd notices on
// tmpfs, direct I/O on the second test disk with requests really in
// flight (the disk's completion delay) that io_destroy and process exit
// wait for, cancellation, a table of bad request blocks that must leave
// no request, slot or file reference behind, a ring that is never
// overrun when events are not read, readers woken by completions and by
// destruction, a timeout below zero that is over at once, and four
// threads submitting on four CPUs into one context.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/aio_abi.h>
#include <uapi/tovra/eventfd.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr unsigned long P = 4096;
constexpr const char *AIO_NR = "/proc/sys/fs/aio-nr";
constexpr const char *AIO_MAX_NR = "/proc/sys/fs/aio-max-nr";
constexpr const char *DISK = "/dev/testblk1";
constexpr const char *LATENCY = "/sys/block/testblk1/testblk/latency_ms";
constexpr const char *DIR = "/tmp/aio";
constexpr const char *FILE = "/tmp/aio/data";

// The i386 iovec.
struct uvec {
    void *base;
    unsigned long len;
};

bool is_err(long v) { return (unsigned long)v >= -4095UL; }

long io_setup(unsigned nr, aio_context_t *ctx) { return u_sys(__NR_io_setup, (long)nr, (long)ctx); }
long io_destroy(aio_context_t ctx) { return u_sys(__NR_io_destroy, (long)ctx); }
long io_submit(aio_context_t ctx, long nr, struct iocb **v)
{
    return u_sys(__NR_io_submit, (long)ctx, nr, (long)v);
}
long io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *ev,
                  const p_timespec *ts)
{
    return u_sys(__NR_io_getevents, (long)ctx, min_nr, nr, (long)ev, (long)ts);
}
long io_cancel(aio_context_t ctx, struct iocb *cb, struct io_event *ev)
{
    return u_sys(__NR_io_cancel, (long)ctx, (long)cb, (long)ev);
}

// A guard against hangs only: every wait below ends on an event first.
const p_timespec GUARD = { 20, 0 };
const p_timespec NOW = { 0, 0 };

long read_number(const char *path)
{
    char buf[32];
    if (p_read_text(path, buf, sizeof(buf)) <= 0)
        return -1;
    long v = 0;
    for (const char *s = buf; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

long write_number(const char *path, unsigned long v)
{
    char buf[16];
    char *e = u_put_decimal(buf, v);
    *e++ = '\n';
    *e = 0;
    return p_write_text(path, buf);
}

void prep(struct iocb *cb, unsigned op, int fd, const void *buf, unsigned long n, long long off,
          unsigned long long data)
{
    unsigned char *b = (unsigned char *)cb;
    for (unsigned i = 0; i < sizeof(*cb); i++)
        b[i] = 0;
    cb->aio_lio_opcode = (unsigned short)op;
    cb->aio_fildes = (unsigned)fd;
    cb->aio_buf = (unsigned long)buf;
    cb->aio_nbytes = n;
    cb->aio_offset = off;
    cb->aio_data = data;
}

long submit1(aio_context_t ctx, struct iocb *cb)
{
    struct iocb *v[1] = { cb };
    return io_submit(ctx, 1, v);
}

volatile struct aio_ring *ring_of(aio_context_t ctx) { return (volatile struct aio_ring *)ctx; }

unsigned char pat(unsigned long off, int round)
{
    return (unsigned char)((off * 7 + (off >> 12) * 3 + (unsigned long)round * 29) & 0xff);
}

// Possible CPUs, from "0" or "0-N".
unsigned long ncpus()
{
    char buf[16];
    if (p_read_text("/sys/devices/system/cpu/possible", buf, sizeof(buf)) <= 0)
        return 0;
    const char *s = buf;
    while (*s && *s != '-')
        s++;
    if (!*s)
        return 1;
    unsigned long last = 0;
    for (s++; *s >= '0' && *s <= '9'; s++)
        last = last * 10 + (unsigned long)(*s - '0');
    return last + 1;
}

unsigned char mc_vec[16];

void pin(unsigned cpu)
{
    uint32_t mask[8] = {};
    mask[cpu / 32] = 1u << (cpu % 32);
    u_sched_setaffinity(0, sizeof(mask), mask);
}

// ---- Set-up, limits and the ring header -----------------------------------------------

void setup_and_limits()
{
    long base = read_number(AIO_NR);
    check("aio-nr readable", base >= 0, "no file");
    check("possible CPUs", ncpus() > 0, "unreadable");
    expect("aio-max-nr defaults to 65536", read_number(AIO_MAX_NR), 65536);

    aio_context_t ctx = 0;
    expect("io_setup(1)", io_setup(1, &ctx), 0);
    check("the identifier is stored", ctx != 0, "still 0");
    // Reserved: twice the larger of 1 and four per CPU; the ring holds the
    // rest of its whole pages.
    long want = 2 * (long)(4 * ncpus());
    expect("aio-nr grows by the doubled size", read_number(AIO_NR) - base, want);
    unsigned long pages = (32 + 32 * ((unsigned long)want + 2) + P - 1) / P;
    volatile struct aio_ring *r = ring_of(ctx);
    expect("ring: nr", r->nr, (long)((pages * P - 32) / 32));
    expect("ring: magic", r->magic, (long)AIO_RING_MAGIC);
    expect("ring: compat features", r->compat_features, 1);
    expect("ring: incompat features", r->incompat_features, 0);
    expect("ring: header length", r->header_length, 32);
    expect("ring: first context is slot 0", r->id, 0);
    expect("ring: empty", (long)(r->head == 0 && r->tail == 0), 1);
    expect("the ring's pages are mapped at the identifier", u_mincore((void *)ctx, pages * P, mc_vec),
           0);

    aio_context_t other = 5;
    expect("non-zero identifier word: EINVAL", io_setup(1, &other), -EINVAL);
    other = 0;
    expect("0 events: EINVAL", io_setup(0, &other), -EINVAL);
    expect("bad identifier pointer: EFAULT", io_setup(1, (aio_context_t *)P_KADDR), -EFAULT);
    // Doubling 2^31 must not wrap to a small context.
    expect("2^31 events: EINVAL", io_setup(0x80000000u, &other), -EINVAL);
    expect("over the largest size: EINVAL", io_setup(2600000, &other), -EINVAL);
    expect("failed set-ups charge nothing", read_number(AIO_NR) - base, want);

    // The limit: the doubled size against twice aio-max-nr, the running
    // sum included.
    expect("aio-max-nr: a small limit", write_number(AIO_MAX_NR, (unsigned long)want / 2) > 0, 1);
    expect("over twice aio-max-nr: EAGAIN", io_setup(4 * (unsigned)ncpus() + 1, &other), -EAGAIN);
    expect("sum over twice aio-max-nr: EAGAIN", io_setup(1, &other), -EAGAIN);
    check("nothing stored on failure", other == 0, "identifier written");
    expect("aio-max-nr restored", write_number(AIO_MAX_NR, 65536) > 0, 1);
    expect("aio-nr unchanged by refusals", read_number(AIO_NR) - base, want);

    // min_nr and nr, and a zero timeout on an empty ring.
    struct io_event ev[4];
    expect("min_nr > nr: EINVAL", io_getevents(ctx, 2, 1, ev, nullptr), -EINVAL);
    expect("min_nr < 0: EINVAL", io_getevents(ctx, -1, 1, ev, nullptr), -EINVAL);
    expect("zero timeout, empty: 0", io_getevents(ctx, 1, 4, ev, &NOW), 0);
    expect("min_nr 0, empty: 0", io_getevents(ctx, 0, 4, ev, nullptr), 0);
    expect("bad timeout pointer: EFAULT", io_getevents(ctx, 1, 4, ev, (p_timespec *)P_KADDR),
           -EFAULT);
    expect("unknown context: EINVAL", io_getevents(ctx + P * 64, 0, 4, ev, nullptr), -EINVAL);
    expect("context 0: EINVAL", io_getevents(0, 0, 4, ev, nullptr), -EINVAL);

    // Five contexts: the table grows past its first four slots.
    aio_context_t more[5] = {};
    bool ok = true;
    for (int i = 0; i < 5; i++) {
        ok &= io_setup(1, &more[i]) == 0;
        ok &= ring_of(more[i])->id == (unsigned)i + 1;
    }
    check("contexts 2-6 take slots 1-5", ok, "setup or slot");
    for (int i = 0; i < 5; i++)
        ok &= io_getevents(more[i], 0, 1, ev, nullptr) == 0;
    check("each is found through its slot", ok, "lookup failed");
    expect("destroy the third", io_destroy(more[2]), 0);
    expect("its slot is empty: EINVAL", io_getevents(more[2], 0, 1, ev, nullptr), -EINVAL);
    expect("a second destroy: EINVAL", io_destroy(more[2]), -EINVAL);
    expect("destroy unmaps the ring", u_mincore((void *)more[2], P, mc_vec), -ENOMEM);
    aio_context_t again = 0;
    expect("a new context", io_setup(1, &again), 0);
    expect("reuses the freed slot", ring_of(again)->id, 3);
    expect("destroy it", io_destroy(again), 0);

    // A ring the process unmapped and filled with memory of its own (its
    // header word kept, so the context is still found): the destroy takes
    // the context and leaves that memory alone.
    aio_context_t moved = 0;
    expect("a context to unmap", io_setup(1, &moved), 0);
    unsigned slot = ring_of(moved)->id;
    expect("its ring unmapped", u_munmap((void *)moved, pages * P), 0);
    void *own = u_mmap((void *)moved, pages * P, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
    check("memory of its own in its place", own == (void *)moved, "mmap failed");
    ring_of(moved)->id = slot;
    ((volatile unsigned char *)own)[pages * P - 1] = 0x5a;
    expect("destroy", io_destroy(moved), 0);
    expect("the process's memory stays mapped", u_mincore(own, pages * P, mc_vec), 0);
    expect("and keeps its contents", ((volatile unsigned char *)own)[pages * P - 1], 0x5a);
    u_munmap(own, pages * P);
    for (int i = 0; i < 5; i++)
        if (i != 2)
            ok &= io_destroy(more[i]) == 0;
    expect("destroy", io_destroy(ctx), 0);
    check("all destroyed", ok, "destroy failed");
    expect("aio-nr back to its start", read_number(AIO_NR), base);
}

// ---- tmpfs: order, the mapped ring, eventfd ------------------------------------------

void tmpfs_requests()
{
    long fd = p_open(FILE, P_O_RDWR | P_O_CREAT, 0600);
    check("tmpfs file", fd >= 0, "open failed");
    aio_context_t ctx = 0;
    expect("io_setup(16)", io_setup(16, &ctx), 0);

    static unsigned char buf[8][1024];
    static struct iocb cbs[8];
    struct iocb *v[8];
    for (int i = 0; i < 8; i++) {
        for (unsigned j = 0; j < sizeof(buf[i]); j++)
            buf[i][j] = pat((unsigned long)i * 1024 + j, 1);
        prep(&cbs[i], IOCB_CMD_PWRITE, (int)fd, buf[i], sizeof(buf[i]), i * 1024, 100 + i);
        cbs[i].aio_key = 0x1234;
        v[i] = &cbs[i];
    }
    // One write through a two-element vector, the rest plain.
    uvec iov[2] = { { buf[7], 512 }, { buf[7] + 512, 512 } };
    prep(&cbs[7], IOCB_CMD_PWRITEV, (int)fd, iov, 2, 7 * 1024, 107);
    expect("8 writes submitted at once", io_submit(ctx, 8, v), 8);
    bool keys = true;
    for (int i = 0; i < 7; i++)
        keys &= cbs[i].aio_key == 0;
    check("submission clears aio_key", keys, "key left");

    struct io_event ev[8];
    expect("8 events", io_getevents(ctx, 8, 8, ev, &GUARD), 8);
    bool order = true;
    for (int i = 0; i < 8; i++) {
        order &= ev[i].data == (unsigned long long)(100 + i) && ev[i].res == 1024 && ev[i].res2 == 0 &&
                 ev[i].obj == (unsigned long)&cbs[i];
    }
    check("events in submission order with data, obj and res", order, "mismatch");

    // Read back: plain and vectored, and one past the end.
    static unsigned char back[8 * 1024];
    prep(&cbs[0], IOCB_CMD_PREAD, (int)fd, back, 4096, 0, 1);
    uvec riov[2] = { { back + 4096, 3000 }, { back + 7096, 1096 } };
    prep(&cbs[1], IOCB_CMD_PREADV, (int)fd, riov, 2, 4096, 2);
    prep(&cbs[2], IOCB_CMD_PREAD, (int)fd, buf[0], 100, 8192, 3);
    expect("3 reads", io_submit(ctx, 3, v), 3);
    expect("3 read events", io_getevents(ctx, 3, 3, ev, &GUARD), 3);
    expect("plain read", ev[0].res, 4096);
    expect("vectored read", ev[1].res, 4096);
    expect("read at the end: 0", ev[2].res, 0);
    bool same = true;
    for (unsigned long i = 0; i < sizeof(back); i++)
        same &= back[i] == pat(i, 1);
    check("the data came back", same, "bytes differ");

    // The ring read from user space: events at 32 + 32 * k, the process
    // moving head itself; io_getevents then skips them.
    volatile struct aio_ring *r = ring_of(ctx);
    unsigned head = r->head;
    for (int i = 0; i < 3; i++)
        prep(&cbs[i], IOCB_CMD_PREAD, (int)fd, buf[i], 10, 0, 200 + i);
    expect("3 more", io_submit(ctx, 3, v), 3);
    expect("the tail moved by 3", (long)((r->tail + r->nr - head) % r->nr), 3);
    bool seen = true;
    for (unsigned k = 0; k < 3; k++) {
        volatile struct io_event *e = &r->io_events[(head + k) % r->nr];
        seen &= e->data == 200 + k && e->res == 10 && e->obj == (unsigned long)&cbs[k];
    }
    check("events read from the mapped ring", seen, "wrong event");
    r->head = r->tail;
    expect("io_getevents skips what the process took", io_getevents(ctx, 0, 8, ev, &NOW), 0);
    // A head beyond the ring is taken modulo its size.
    prep(&cbs[0], IOCB_CMD_PREAD, (int)fd, buf[0], 10, 0, 300);
    expect("one more", submit1(ctx, &cbs[0]), 1);
    r->head = r->head + r->nr * 4;
    expect("a wrapped head still finds it", io_getevents(ctx, 1, 8, ev, &GUARD), 1);
    expect("its data", (long)ev[0].data, 300);

    // Completion notices through an eventfd: one per request.
    long efd = u_sys(__NR_eventfd2, 0, EFD_NONBLOCK);
    for (int i = 0; i < 5; i++) {
        prep(&cbs[i], IOCB_CMD_PREAD, (int)fd, buf[i], 10, 0, 400 + i);
        cbs[i].aio_flags = IOCB_FLAG_RESFD;
        cbs[i].aio_resfd = (unsigned)efd;
    }
    expect("5 with an eventfd", io_submit(ctx, 5, v), 5);
    uint64_t count = 0;
    expect("eventfd read", p_read((int)efd, &count, 8), 8);
    expect("eventfd counted 5", (long)count, 5);
    expect("5 events", io_getevents(ctx, 5, 5, ev, &GUARD), 5);
    p_close((int)efd);

    // A negative position is refused before anything is read; fsync has no
    // asynchronous operation on tmpfs.
    prep(&cbs[0], IOCB_CMD_PREAD, (int)fd, buf[0], 10, -4096, 0);
    expect("negative offset: EINVAL", submit1(ctx, &cbs[0]), -EINVAL);
    prep(&cbs[0], IOCB_CMD_FSYNC, (int)fd, nullptr, 0, 0, 0);
    expect("fsync without aio_fsync: EINVAL", submit1(ctx, &cbs[0]), -EINVAL);

    expect("destroy", io_destroy(ctx), 0);
    p_close((int)fd);
}

// Without reading events the ring fills; submissions are then refused
// rather than overwriting unread events, and reading them frees the slots.
// Returns how many went in (pinned to one CPU: the same figure every time
// for the same free slots).
long fill_and_drain(aio_context_t ctx, int fd, const char *label, bool report)
{
    static struct iocb cb[512];
    static unsigned char b[16];
    volatile struct aio_ring *r = ring_of(ctx);
    long in = 0, ret = 0;
    while (in < 512) {
        prep(&cb[in], IOCB_CMD_PREAD, fd, b, 1, 0, (unsigned long long)in);
        ret = submit1(ctx, &cb[in]);
        if (ret != 1)
            break;
        in++;
    }
    if (report) {
        expect(label, ret, -EAGAIN);
        check("a full ring keeps one free slot", in > 0 && in <= (long)r->nr - 1, "overrun");
    }
    static struct io_event ev[512];
    long got = io_getevents(ctx, in, 512, ev, &GUARD);
    bool ok = got == in;
    for (long i = 0; ok && i < got; i++)
        ok &= ev[i].data == (unsigned long long)i;
    if (report)
        check("every event of the full ring arrives once, in order", ok, "lost or overwritten");
    return in;
}

// ---- Bad request blocks ----------------------------------------------------------------

struct bad_case {
    const char *name;
    long want;
    void (*make)(struct iocb *cb, int fd, int wfd);
};

unsigned char scratch[64];

const bad_case BAD[] = {
    { "opcode NOOP (6)", -EINVAL, [](iocb *cb, int fd, int) { prep(cb, 6, fd, scratch, 1, 0, 0); } },
    { "opcode 4", -EINVAL, [](iocb *cb, int fd, int) { prep(cb, 4, fd, scratch, 1, 0, 0); } },
    { "opcode 9", -EINVAL, [](iocb *cb, int fd, int) { prep(cb, 9, fd, scratch, 1, 0, 0); } },
    { "opcode 0xffff", -EINVAL, [](iocb *cb, int fd, int) { prep(cb, 0xffff, fd, scratch, 1, 0, 0); } },
    { "descriptor -1", -EBADF, [](iocb *cb, int, int) { prep(cb, IOCB_CMD_PREAD, -1, scratch, 1, 0, 0); } },
    { "descriptor 900", -EBADF, [](iocb *cb, int, int) { prep(cb, IOCB_CMD_PREAD, 900, scratch, 1, 0, 0); } },
    { "aio_reserved1", -EINVAL,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0); cb->aio_reserved1 = 1; } },
    { "aio_reserved2", -EINVAL,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0); cb->aio_reserved2 = 1; } },
    { "buffer above 4 GiB", -EINVAL,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0); cb->aio_buf |= 1ULL << 32; } },
    { "count above 4 GiB", -EINVAL,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0); cb->aio_nbytes = 1ULL << 32; } },
    { "count 2^31", -EINVAL,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, scratch, 0x80000000UL, 0, 0); } },
    { "read of a write-only descriptor", -EBADF,
      [](iocb *cb, int, int wfd) { prep(cb, IOCB_CMD_PREAD, wfd, scratch, 1, 0, 0); } },
    { "kernel buffer", -EFAULT,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREAD, fd, (void *)P_KADDR, 16, 0, 0); } },
    { "kernel iovec array", -EFAULT,
      [](iocb *cb, int fd, int) { prep(cb, IOCB_CMD_PREADV, fd, (void *)P_KADDR, 2, 0, 0); } },
    { "eventfd that is not one", -EINVAL,
      [](iocb *cb, int fd, int) {
          prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0);
          cb->aio_flags = IOCB_FLAG_RESFD;
          cb->aio_resfd = (unsigned)fd;
      } },
    { "closed eventfd", -EBADF,
      [](iocb *cb, int fd, int) {
          prep(cb, IOCB_CMD_PREAD, fd, scratch, 1, 0, 0);
          cb->aio_flags = IOCB_FLAG_RESFD;
          cb->aio_resfd = 901;
      } },
};

void bad_blocks()
{
    long fd = p_open(FILE, P_O_RDWR);
    long wfd = p_open(FILE, P_O_WRONLY);
    aio_context_t ctx = 0;
    expect("io_setup(32)", io_setup(32, &ctx), 0);
    pin(0);
    long base_nr = read_number(AIO_NR);
    long before = fill_and_drain(ctx, (int)fd, "full ring: EAGAIN", true);

    // Each case many times over: a request, slot or reference left behind
    // by any of them would use up the ring's slots long before the end.
    static struct iocb cb;
    bool ok = true;
    for (int round = 0; round < 20; round++) {
        for (const bad_case &c : BAD) {
            c.make(&cb, (int)fd, (int)wfd);
            long got = submit1(ctx, &cb);
            if (round == 0)
                expect(c.name, got, c.want);
            ok &= got == c.want;
        }
    }
    check("every round gives the same errors", ok, "changed");

    // The array itself.
    struct iocb good[5];
    struct iocb *v[5];
    static unsigned char b[5];
    for (int i = 0; i < 5; i++) {
        prep(&good[i], IOCB_CMD_PREAD, (int)fd, &b[i], 1, 0, 50 + i);
        v[i] = &good[i];
    }
    expect("n = 0 submits nothing", io_submit(ctx, 0, v), 0);
    expect("n < 0: EINVAL", io_submit(ctx, -1, v), -EINVAL);
    expect("array at a kernel address: EFAULT", io_submit(ctx, 1, (struct iocb **)P_KADDR), -EFAULT);
    expect("unknown context: EINVAL", io_submit(ctx + 64 * P, 1, v), -EINVAL);
    v[0] = nullptr;
    expect("NULL block first: EFAULT", io_submit(ctx, 1, v), -EFAULT);
    v[0] = &good[0];
    v[2] = nullptr;
    expect("NULL block at 2 of 5: 2 submitted", io_submit(ctx, 5, v), 2);
    good[1].aio_reserved1 = 7;
    v[2] = &good[2];
    expect("a bad block stops the batch after 1", io_submit(ctx, 5, v), 1);
    struct io_event ev[8];
    expect("3 events from those", io_getevents(ctx, 3, 8, ev, &GUARD), 3);
    expect("nothing after the bad block ran", io_getevents(ctx, 0, 8, ev, &NOW), 0);

    // A block the kernel cannot write aio_key into.
    auto *ro = (struct iocb *)u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    prep(ro, IOCB_CMD_PREAD, (int)fd, b, 1, 0, 0);
    u_mprotect(ro, P, PROT_READ);
    expect("read-only block: EFAULT", submit1(ctx, ro), -EFAULT);
    u_munmap(ro, P);

    // Slots move in per-CPU batches, so the figure may differ by less than
    // a batch; a leak of all those rounds would leave nothing.
    long after = fill_and_drain(ctx, (int)fd, "full ring again: EAGAIN", false);
    check("the bad blocks left the slots free", after > (long)ring_of(ctx)->nr / 2 && before > 0,
          "slots lost");
    expect("aio-nr unchanged", read_number(AIO_NR), base_nr);
    expect("destroy returns: no request left", io_destroy(ctx), 0);
    p_close((int)fd);
    p_close((int)wfd);
}

// ---- Readers: woken by a completion, by destruction --------------------------------------

struct reader {
    aio_context_t ctx;
    volatile long result;
    struct io_event ev[2];
    const p_timespec *timeout;
    volatile bool entered;
};

int read_one(void *arg)
{
    auto *r = (reader *)arg;
    r->entered = true;
    r->result = io_getevents(r->ctx, 1, 2, r->ev, r->timeout);
    return 0;
}

void blocked_readers()
{
    long fd = p_open(FILE, P_O_RDWR);
    aio_context_t ctx = 0;
    expect("io_setup", io_setup(4, &ctx), 0);
    reader rd = { ctx, 99, {} };
    long pid = u_spawn(read_one, &rd, 0, nullptr);
    check("reader sleeps", pid > 0 && u_wait_asleep(pid), "never slept");
    static struct iocb cb;
    static unsigned char b[4];
    prep(&cb, IOCB_CMD_PREAD, (int)fd, b, 4, 0, 77);
    expect("submit", submit1(ctx, &cb), 1);
    int st;
    u_waitpid(pid, &st, 0);
    expect("a completion wakes the reader", rd.result, 1);
    expect("with the event", (long)rd.ev[0].data, 77);

    rd.result = 99;
    pid = u_spawn(read_one, &rd, 0, nullptr);
    check("reader sleeps again", pid > 0 && u_wait_asleep(pid), "never slept");
    expect("destroy under the reader", io_destroy(ctx), 0);
    u_waitpid(pid, &st, 0);
    expect("the reader gets EINVAL", rd.result, -EINVAL);

    // A timeout below zero (negative nanoseconds) is over at once. Were it
    // taken as a long wait, the reader would sleep: a completion then
    // hands it an event it must not have waited for.
    ctx = 0;
    expect("io_setup", io_setup(4, &ctx), 0);
    static const p_timespec BELOW_ZERO = { 0, -1 };
    reader late = { ctx, 99, {}, &BELOW_ZERO, false };
    pid = u_spawn(read_one, &late, 0, nullptr);
    check("reader started", pid > 0, "spawn failed");
    // Until it returned, or sleeps inside the call itself: a sleep before
    // the call would let it find the event already there.
    for (int i = 0; i < 20000 && (!late.entered || (late.result == 99 &&
                                                    !(u_in_syscall(pid, __NR_io_getevents) &&
                                                      u_task_state(pid) == 'S')));
         i++) {
        struct { long sec, nsec; } ms = { 0, 1000000 };
        u_sys(__NR_nanosleep, (long)&ms, 0);
    }
    prep(&cb, IOCB_CMD_PREAD, (int)fd, b, 4, 0, 78);
    expect("submit: ends a reader that sleeps", submit1(ctx, &cb), 1);
    u_waitpid(pid, &st, 0);
    expect("a timeout below zero: 0 at once", late.result, 0);
    expect("destroy", io_destroy(ctx), 0);
    p_close((int)fd);
}

// ---- Four threads, four CPUs, one context -------------------------------------------------

constexpr int WORKERS = 4;
constexpr int PER_WORKER = 300;

struct worker {
    aio_context_t ctx;
    int fd;
    int cpu;
    volatile long errors;
};

int submit_many(void *arg)
{
    auto *w = (worker *)arg;
    pin((unsigned)w->cpu);
    static struct iocb cbs[WORKERS][PER_WORKER];
    static unsigned char data[WORKERS][PER_WORKER];
    for (int i = 0; i < PER_WORKER;) {
        struct iocb *v[4];
        int n = 0;
        for (; n < 4 && i + n < PER_WORKER; n++) {
            int k = i + n;
            data[w->cpu][k] = (unsigned char)(w->cpu * 64 + k % 64);
            prep(&cbs[w->cpu][k], IOCB_CMD_PWRITE, w->fd, &data[w->cpu][k], 1,
                 (long long)(w->cpu * PER_WORKER + k), ((unsigned long long)w->cpu << 32) | (unsigned)k);
            v[n] = &cbs[w->cpu][k];
        }
        long r = io_submit(w->ctx, n, v);
        if (r > 0)
            i += (int)r;
        else if (r == -EAGAIN)
            u_sched_yield();        // the reaper frees slots
        else
            w->errors = w->errors + 1, i += n;
    }
    return 0;
}

void threads_on_cpus()
{
    long fd = p_open(FILE, P_O_RDWR);
    aio_context_t ctx = 0;
    expect("io_setup(64)", io_setup(64, &ctx), 0);
    static worker ws[WORKERS];
    long pids[WORKERS];
    for (int i = 0; i < WORKERS; i++) {
        // A CPU each (on fewer CPUs the pinning fails and they share).
        ws[i] = { ctx, (int)fd, i, 0 };
        pids[i] = u_spawn(submit_many, &ws[i], 0, nullptr);
    }
    static bool seen[WORKERS][PER_WORKER];
    static struct io_event ev[64];
    long total = 0, bad = 0;
    while (total < WORKERS * PER_WORKER) {
        long n = io_getevents(ctx, 1, 64, ev, &GUARD);
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++) {
            unsigned w = (unsigned)(ev[i].data >> 32), k = (unsigned)ev[i].data;
            if (w >= WORKERS || k >= PER_WORKER || seen[w][k] || ev[i].res != 1)
                bad++;
            else
                seen[w][k] = true;
        }
        total += n;
    }
    for (int i = 0; i < WORKERS; i++) {
        int st;
        u_waitpid(pids[i], &st, 0);
        expect("worker submitted without errors", ws[i].errors, 0);
    }
    expect("every request's event arrived", total, WORKERS * PER_WORKER);
    expect("each once, with its result", bad, 0);
    static unsigned char back[WORKERS * PER_WORKER];
    expect("read the file", p_pread((int)fd, back, sizeof(back), 0), (long)sizeof(back));
    // How many bytes differ and where the first is: a lost write shows the
    // byte the earlier case left there.
    unsigned long wrong = 0, first = 0;
    for (int w = 0; w < WORKERS; w++)
        for (int k = 0; k < PER_WORKER; k++)
            if (back[w * PER_WORKER + k] != (unsigned char)(w * 64 + k % 64) && !wrong++)
                first = (unsigned long)(w * PER_WORKER + k);
    static char detail[64];
    char *e = u_put_decimal(detail, wrong);
    const char *mid = " bytes differ, the first at offset ";
    while (*mid)
        *e++ = *mid++;
    *u_put_decimal(e, first) = 0;
    check("every write landed", !wrong, detail);
    expect("destroy", io_destroy(ctx), 0);
    p_close((int)fd);
}

// ---- Direct I/O on the test disk ---------------------------------------------------------

unsigned char *dbuf;    // 32 page-aligned pages

void direct_io()
{
    long fd = p_open(DISK, P_O_RDWR | P_O_DIRECT);
    check("test disk opens O_DIRECT", fd >= 0, "open failed");
    if (fd < 0)
        return;
    // A write error that an earlier program injected on this disk is
    // still recorded on its cache: the fsync takes it.
    p_fsync((int)fd);
    constexpr int N = 8;
    constexpr unsigned long BASE = 1 << 20;
    aio_context_t ctx = 0;
    expect("io_setup", io_setup(N, &ctx), 0);
    long efd = u_sys(__NR_eventfd2, 0, 0);

    // Writes held in flight by the disk's completion delay.
    expect("disk delay 100 ms", write_number(LATENCY, 100) > 0, 1);
    static struct iocb cbs[N];
    struct iocb *v[N];
    for (int i = 0; i < N; i++) {
        for (unsigned long j = 0; j < P; j++)
            dbuf[i * P + j] = pat(BASE + i * P + j, 2);
        prep(&cbs[i], IOCB_CMD_PWRITE, (int)fd, dbuf + i * P, P, (long long)(BASE + i * P), i);
        cbs[i].aio_flags = IOCB_FLAG_RESFD;
        cbs[i].aio_resfd = (unsigned)efd;
        v[i] = &cbs[i];
    }
    expect("8 direct writes", io_submit(ctx, N, v), N);
    struct io_event ev[N];
    long got = 0;
    while (got < N) {
        long n = io_getevents(ctx, N - got, N - got, ev + got, &GUARD);
        if (n <= 0)
            break;
        got += n;
    }
    expect("8 write events", got, N);
    bool ok = true;
    for (int i = 0; i < N; i++)
        ok &= u_expect("a direct write's result", (long)ev[i].res, (long)P) && ev[i].data < N;

    check("each wrote a page", ok, "short or failed");
    uint64_t count = 0;
    p_read((int)efd, &count, 8);
    expect("the eventfd counted 8", (long)count, N);

    // Reads back, vectored into two half pages each; io_destroy right
    // after submission returns only when they are done.
    static uvec iov[N][2];
    for (int i = 0; i < N; i++) {
        unsigned char *dst = dbuf + (N + i) * P;
        for (unsigned long j = 0; j < P; j++)
            dst[j] = 0;
        iov[i][0] = { dst, P / 2 };
        iov[i][1] = { dst + P / 2, P / 2 };
        prep(&cbs[i], IOCB_CMD_PREADV, (int)fd, iov[i], 2, (long long)(BASE + i * P), 10 + i);
        cbs[i].aio_flags = IOCB_FLAG_RESFD;
        cbs[i].aio_resfd = (unsigned)efd;
    }
    expect("8 direct reads", io_submit(ctx, N, v), N);
    expect("destroy waits for them", io_destroy(ctx), 0);
    count = 0;
    p_read((int)efd, &count, 8);
    expect("all 8 completed before destroy returned", (long)count, N);
    bool same = true;
    for (int i = 0; i < N; i++)
        for (unsigned long j = 0; j < P; j++)
            same &= dbuf[(N + i) * P + j] == pat(BASE + i * P + j, 2);
    check("the reads brought the pattern", same, "bytes differ");

    // Misaligned direct I/O completes with EINVAL; a request without a
    // cancel function cannot be cancelled; a changed key matches nothing.
    ctx = 0;
    expect("io_setup", io_setup(N, &ctx), 0);
    prep(&cbs[0], IOCB_CMD_PREAD, (int)fd, dbuf + 1, P, BASE, 1);
    prep(&cbs[1], IOCB_CMD_PREAD, (int)fd, dbuf, P, BASE + 100, 2);
    prep(&cbs[2], IOCB_CMD_PREAD, (int)fd, dbuf, 100, BASE, 3);
    prep(&cbs[3], IOCB_CMD_PREAD, (int)fd, dbuf + 2 * P, P, BASE, 4);
    expect("4 reads", io_submit(ctx, 4, v), 4);
    expect("cancel without a cancel function: EINVAL", io_cancel(ctx, &cbs[3], ev), -EINVAL);
    cbs[3].aio_key = 5;
    expect("cancel with a changed key: EINVAL", io_cancel(ctx, &cbs[3], ev), -EINVAL);
    expect("cancel of a block at a kernel address: EFAULT",
           io_cancel(ctx, (struct iocb *)P_KADDR, ev), -EFAULT);
    expect("cancel in an unknown context: EINVAL", io_cancel(ctx + 64 * P, &cbs[0], ev), -EINVAL);
    got = 0;
    while (got < 4) {
        long n = io_getevents(ctx, 4 - got, 4 - got, ev + got, &GUARD);
        if (n <= 0)
            break;
        got += n;
    }
    expect("4 events", got, 4);
    long res[5] = {};
    for (int i = 0; i < got; i++)
        if (ev[i].data >= 1 && ev[i].data <= 4)
            res[ev[i].data] = (long)ev[i].res;
    expect("misaligned buffer: EINVAL event", res[1], -EINVAL);
    expect("misaligned offset: EINVAL event", res[2], -EINVAL);
    expect("misaligned length: EINVAL event", res[3], -EINVAL);
    expect("aligned read", res[4], (long)P);
    expect("destroy", io_destroy(ctx), 0);
    p_close((int)efd);
    p_close((int)fd);
}

// A process that exits with direct reads in flight: exit kills its
// context; the requests still complete and release the disk, which it
// holds open exclusively.
int exit_in_flight(void *)
{
    long fd = p_open(DISK, P_O_RDONLY | P_O_DIRECT | O_EXCL);
    aio_context_t ctx = 0;
    if (fd < 0 || io_setup(8, &ctx) != 0)
        return 1;
    static struct iocb cbs[8];
    struct iocb *v[8];
    for (int i = 0; i < 8; i++) {
        prep(&cbs[i], IOCB_CMD_PREAD, (int)fd, dbuf + i * P, P, (long long)(i * P), i);
        v[i] = &cbs[i];
    }
    return io_submit(ctx, 8, v) == 8 ? 0 : 2;
}

void exit_and_exec()
{
    const char *self = "/bin/aio";
    long base = read_number(AIO_NR);
    expect("disk delay 300 ms", write_number(LATENCY, 300) > 0, 1);
    expect("a child exits with reads in flight", u_fork_wait(exit_in_flight, nullptr), 0);
    expect("its context is gone from aio-nr", read_number(AIO_NR), base);
    // The requests end within the disk's delay and drop the exclusive
    // open; the loop only guards against a leak that never does.
    long fd = -EBUSY;
    for (int i = 0; i < 2000 && fd == -EBUSY; i++) {
        fd = p_open(DISK, P_O_RDONLY | O_EXCL);
        if (fd == -EBUSY)
            p_sleep_ms(10);
    }
    check("the in-flight requests released the disk", fd >= 0, "still held");
    if (fd >= 0)
        p_close((int)fd);
    expect("disk delay off", write_number(LATENCY, 0) > 0, 1);

    // exec replaces the address space: the new program sees the context gone.
    long pid = u_fork();
    if (pid == 0) {
        aio_context_t ctx = 0;
        if (io_setup(1, &ctx) != 0)
            u_exit(3);
        char arg[16];
        *u_put_decimal(arg, (unsigned long)base) = 0;
        const char *argv[] = { self, "after-exec", arg, nullptr };
        const char *envp[] = { nullptr };
        u_execve(self, argv, envp);
        u_exit(4);
    }
    expect("exec drops the contexts", u_reap(pid), 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && !u_memcmp(argv[1], "after-exec", 11)) {
        long want = 0;
        for (const char *s = argv[2]; *s >= '0' && *s <= '9'; s++)
            want = want * 10 + (*s - '0');
        return read_number(AIO_NR) == want ? 0 : 1;
    }
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("sysfs", t_mount_fs("/sys", "sysfs"), 0);
    expect("devtmpfs", t_mount_fs("/dev", "devtmpfs"), 0);
    u_sys(__NR_mkdir, (long)DIR, 0755);
    expect("tmpfs", u_sys(__NR_mount, (long)"tmpfs", (long)DIR, (long)"tmpfs", 0, 0), 0);
    dbuf = (unsigned char *)u_mmap(nullptr, 32 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    check("buffers", !is_err((long)dbuf), "mmap failed");
    if (is_err((long)dbuf))
        return 1;
    setup_and_limits();
    tmpfs_requests();
    bad_blocks();
    blocked_readers();
    threads_on_cpus();
    direct_io();
    exit_and_exec();
    u_sys(__NR_umount2, (long)DIR, 0);
    return all_ok ? 0 : 1;
}

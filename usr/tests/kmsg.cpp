// The kernel log from a process: the syslog actions and their errors, the
// consuming reader continuing inside a record, /dev/kmsg records (header,
// escaping, levels and facilities of written records), its seeks, short
// buffers, lost records and poll, and the rights of a task without
// CAP_SYSLOG with and without dmesg_restrict.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/capability.h>

namespace {

long sys_open(const char *path, int flags, int mode = 0) { return u_sys(__NR_open, (long)path, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *buf, unsigned long n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
long sys_write(long fd, const void *buf, unsigned long n) { return u_sys(__NR_write, fd, (long)buf, (long)n); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long syslog(int type, void *buf, long len) { return u_sys(__NR_syslog, type, (long)buf, len); }
long sys_poll(struct pollfd *p, unsigned n, int ms) { return u_sys(__NR_poll, (long)p, n, ms); }

bool starts(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// Whether the n bytes at s hold the text t.
bool contains(const char *s, long n, const char *t)
{
    long tl = (long)u_strlen(t);
    for (long i = 0; i + tl <= n; i++)
        if (!u_memcmp(s + i, t, tl))
            return true;
    return false;
}

// /dev/kmsg, from a devtmpfs of our own (the shared /dev stays as it is)
// or, failing that, a node of our own.
const char *kmsg_path()
{
    u_sys(__NR_mkdir, (long)"/kmsg-dev", 0755);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/kmsg-dev", (long)"devtmpfs", 0, 0);
    long fd = sys_open("/kmsg-dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        sys_close(fd);
        return "/kmsg-dev/kmsg";
    }
    u_sys(__NR_mknod, (long)"/kmsg-test-node", S_IFCHR | 0644, (1 << 8) | 11);
    return "/kmsg-test-node";
}

// Writes text as one record; returns the write's result.
long log_record(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write(fd, text, u_strlen(text));
    sys_close(fd);
    return r;
}

// Reads records from fd until one whose text holds marker; its header and
// text land in rec. False at the end of the log.
bool find_record(long fd, const char *marker, char *rec, long size)
{
    for (;;) {
        long n = sys_read(fd, rec, size - 1);
        if (n == -EPIPE)
            continue;
        if (n <= 0)
            return false;
        rec[n] = 0;
        if (contains(rec, n, marker))
            return true;
    }
}

// --- syslog ------------------------------------------------------------------

void syslog_actions()
{
    char buf[256];
    long size = syslog(10, nullptr, 0);
    check("buffer size is a power of two of at least 128 KiB",
          size >= 131072 && !(size & (size - 1)), "odd size");

    struct {
        const char *name;
        int type;
        void *buf;
        long len;
        long want;
    } cases[] = {
        { "unknown action 11", 11, nullptr, 0, -EINVAL },
        { "negative action", -1, nullptr, 0, -EINVAL },
        { "read-all without a buffer", 3, nullptr, 10, -EINVAL },
        { "read-all with negative length", 3, buf, -1, -EINVAL },
        { "read-all with length 0", 3, buf, 0, 0 },
        { "read-all into kernel memory", 3, (void *)0xc0000000, 100, -EFAULT },
        { "read without a buffer", 2, nullptr, 10, -EINVAL },
        { "read with length 0", 2, buf, 0, 0 },
        { "read into kernel memory", 2, (void *)0xc0000000, 100, -EFAULT },
        { "read into a wrapping range", 2, (void *)0xbffffff0, 0x7fffffff, -EFAULT },
        { "open", 1, nullptr, 0, 0 },
        { "close", 0, nullptr, 0, 0 },
        { "console off", 6, nullptr, 0, 0 },
        { "console level 0", 8, nullptr, 0, -EINVAL },
        { "console level 9", 8, nullptr, 9, -EINVAL },
        { "console on restores", 7, nullptr, 0, 0 },
    };
    for (auto &c : cases)
        expect(c.name, syslog(c.type, c.buf, c.len), c.want);

    // Read-all: whole lines with the "<n>" prefix, unconsumed; the buffer
    // holds the whole ring.
    static char all[1 << 20];
    long room = size < (long)sizeof(all) ? size : (long)sizeof(all);
    long n = syslog(3, all, room);
    check("read-all returns records", n > 0 && all[0] == '<' && all[n - 1] == '\n', "no text");
    // Not consumed: the newest line of the first read is still there. (The
    // ring may drop old records meanwhile, so lengths cannot be compared.)
    static char newest[1024];
    long start = n - 1;
    while (start > 0 && all[start - 1] != '\n')
        start--;
    long nlen = n - start < (long)sizeof(newest) ? n - start : (long)sizeof(newest) - 1;
    for (long i = 0; i < nlen; i++)
        newest[i] = all[start + i];
    newest[nlen] = 0;
    long again = syslog(3, all, room);
    check("read-all does not consume", again > 0 && contains(all, again, newest), "newest line gone");
    long small = syslog(3, all, 200);
    check("read-all into 200 bytes keeps whole newest lines",
          small > 0 && small <= 200 && all[0] == '<' && all[small - 1] == '\n', "bad cut");
}

// The shared reader consumes; a short buffer takes part of a record and the
// next read goes on inside it.
void syslog_consuming_read()
{
    long unread = syslog(9, nullptr, 0);
    check("unread bytes at start", unread > 0, "nothing unread");
    // Catch up first: with a full ring, the oldest unread record may be
    // overwritten (by this test's own lines) between the two reads below.
    // Never take all of it: a read with nothing unread waits.
    static char skip[16384];
    for (long left; (left = syslog(9, nullptr, 0)) > 4096;) {
        long room = left - 2048 < (long)sizeof(skip) ? left - 2048 : (long)sizeof(skip);
        if (syslog(2, skip, room) <= 0)
            break;
    }
    char a[5], b[64];
    expect("read 5 bytes", syslog(2, a, sizeof(a)), 5);
    check("the part begins a record", a[0] == '<', "no prefix");
    long n = syslog(2, b, sizeof(b));
    check("the next read goes on inside the record", n > 0 && b[0] != '<', "restarted");
}

// --- /dev/kmsg ------------------------------------------------------------------

void devkmsg_records(const char *path)
{
    struct {
        const char *write;
        const char *header;     // "<prefix>," of the record as read
        const char *text;
    } cases[] = {
        { "<12>klog-lvl-a\n", "12,", "klog-lvl-a" },            // level 4, facility 1
        { "<3>klog-lvl-b\n", "11,", "klog-lvl-b" },             // level 3, facility 1
        { "klog-lvl-c\n", "12,", "klog-lvl-c" },                // user facility, default level
        { "<29>klog-lvl-d\n", "29,", "klog-lvl-d" },            // daemon.notice
        { "<x>klog-lvl-e\n", "12,", "<x>klog-lvl-e" },          // not a prefix
        { "<2051>klog-lvl-f\n", "11,", "klog-lvl-f" },          // facility 256: still user
        { "<2047>klog-lvl-g\n", "2047,", "klog-lvl-g" },        // facility 255, the largest
        { "klog-esc-a\tb\\c\x7f\n", "12,", "klog-esc-a\\x09b\\x5cc\\x7f" },
    };
    for (auto &c : cases) {
        long len = (long)u_strlen(c.write);
        expect(c.text, log_record(path, c.write), len);
    }

    long fd = sys_open(path, O_RDONLY | O_NONBLOCK);
    check("open /dev/kmsg for reading", fd >= 0, "open failed");
    if (fd < 0)
        return;
    static char rec[8192];
    for (auto &c : cases) {
        expect("seek to the first record", sys_lseek(fd, 0, SEEK_SET), 0);
        bool found = find_record(fd, c.text, rec, sizeof(rec));
        check(c.text, found && starts(rec, c.header), "wrong header");
        // "<prefix>,<seq>,<usec>,-;text\n"
        int commas = 0;
        long i = 0;
        for (; rec[i] && rec[i] != ';'; i++)
            commas += rec[i] == ',';
        check("header has four fields", found && commas == 3 && rec[i - 1] == '-', "bad header");
        check("text follows the header", found && starts(rec + i + 1, c.text), "bad text");
    }
    sys_close(fd);
}

void devkmsg_seek_and_short_reads(const char *path)
{
    long fd = sys_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        check("open /dev/kmsg", false, "open failed");
        return;
    }
    // Our report lines enter the log too (standard output is the console):
    // every step runs before anything is reported.
    static char rec[8192];
    long seek_end = sys_lseek(fd, 0, SEEK_END);
    long after_end = sys_read(fd, rec, sizeof(rec));
    struct pollfd p = { (int)fd, POLLIN | POLLRDNORM | POLLPRI, 0 };
    long poll_end = sys_poll(&p, 1, 0);
    long off5 = sys_lseek(fd, 5, SEEK_SET);
    long cur = sys_lseek(fd, 0, SEEK_CUR);
    long bad = sys_lseek(fd, 0, 7);
    log_record(path, "<14>klog-short-read-record-with-a-long-text\n");
    log_record(path, "<14>klog-after-short\n");
    long poll_new = sys_poll(&p, 1, 0);
    short revents = p.revents;
    long short_read = sys_read(fd, rec, 10);
    long n = sys_read(fd, rec, sizeof(rec) - 1);
    rec[n > 0 ? n : 0] = 0;

    expect("seek to the end", seek_end, 0);
    expect("nothing after the end", after_end, -EAGAIN);
    expect("poll at the end", poll_end, 0);
    expect("offset other than 0", off5, -ESPIPE);
    expect("seek from the current position", cur, -EINVAL);
    expect("unknown whence", bad, -EINVAL);
    expect("poll with a new record", poll_new, 1);
    expect("readable", revents, POLLIN | POLLRDNORM);
    expect("a 10-byte buffer is too small", short_read, -EINVAL);
    check("the short read skipped its record", n > 0 && contains(rec, n, "klog-after-short"), "other record");

    // Seek-to-data starts where read-all does: the clear mark.
    static char all[8192];
    long cleared = syslog(5, nullptr, 0);
    log_record(path, "<14>klog-after-clear\n");
    long seek_data = sys_lseek(fd, 0, SEEK_DATA);
    n = sys_read(fd, rec, sizeof(rec) - 1);
    rec[n > 0 ? n : 0] = 0;
    long m = syslog(3, all, sizeof(all));
    expect("clear", cleared, 0);
    expect("seek to data", seek_data, 0);
    check("first record after the clear mark", n > 0 && contains(rec, n, "klog-after-clear"),
          "other record");
    check("read-all starts there too", m > 0 && contains(all, m, "klog-after-clear") &&
                                           !contains(all, m, "klog-after-short"), "other records");
    sys_close(fd);
}

void devkmsg_lost_records(const char *path)
{
    long fd = sys_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    expect("writes past 992 bytes are refused", [&] {
        static char big[1000];
        for (char &c : big)
            c = 'x';
        long w = sys_open(path, O_WRONLY);
        long r = sys_write(w, big, sizeof(big));
        sys_close(w);
        return r;
    }(), -EINVAL);

    // Fill the ring with debug-level records (kept off the console) until
    // the reader's first record is overwritten.
    static char line[980];
    line[0] = '<';
    line[1] = '1';
    line[2] = '5';
    line[3] = '>';
    for (unsigned i = 4; i < sizeof(line) - 1; i++)
        line[i] = 'f';
    line[sizeof(line) - 1] = '\n';
    long size = syslog(10, nullptr, 0);
    long w = sys_open(path, O_WRONLY);
    for (long done = 0; done < size + 8192; done += sizeof(line))
        sys_write(w, line, sizeof(line));
    sys_close(w);

    struct pollfd p = { (int)fd, POLLIN | POLLRDNORM | POLLPRI, 0 };
    expect("poll reports the loss", sys_poll(&p, 1, 0), 1);
    expect("lost: error and priority too", p.revents, POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    static char rec[8192];
    expect("a reader behind the ring gets -EPIPE", sys_read(fd, rec, sizeof(rec)), -EPIPE);
    check("then reads on at the oldest record", sys_read(fd, rec, sizeof(rec)) > 0, "no record");
    sys_close(fd);
}

// --- Rights --------------------------------------------------------------------

struct rights_arg {
    const char *path;
    bool restricted;
};

int unprivileged(void *p)
{
    auto *a = (rights_arg *)p;
    if (u_setresuid(1000, 1000, 1000))
        return 10;
    char buf[64];
    long want = a->restricted ? -EPERM : 0;
    long r = syslog(3, buf, sizeof(buf));
    if (a->restricted ? r != -EPERM : r <= 0)
        return 1;
    r = syslog(10, nullptr, 0);
    if (a->restricted ? r != -EPERM : r <= 0)
        return 2;
    if (syslog(2, buf, sizeof(buf)) != -EPERM)
        return 3;
    if (syslog(5, nullptr, 0) != -EPERM)
        return 4;
    if (a->path) {
        long fd = sys_open(a->path, O_RDONLY);
        if ((fd >= 0 ? 0 : fd) != want)
            return 5;
        if (fd >= 0)
            sys_close(fd);
    }
    return 0;
}

// With CAP_SYS_ADMIN but no CAP_SYSLOG the action passes with a warning.
int admin_without_syslog(void *)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    if (u_capget(&h, d))
        return 10;
    d[1].effective &= ~(1U << (CAP_SYSLOG - 32));
    d[1].permitted &= ~(1U << (CAP_SYSLOG - 32));
    if (u_capset(&h, d))
        return 11;
    return syslog(9, nullptr, 0) >= 0 ? 0 : 1;
}

bool set_dmesg_restrict(int v)
{
    long fd = sys_open("/proc/sys/kernel/dmesg_restrict", O_WRONLY);
    if (fd < 0)
        return false;
    char c[2] = { (char)('0' + v), '\n' };
    long r = sys_write(fd, c, 2);
    sys_close(fd);
    return r == 2;
}

void rights(const char *path)
{
    rights_arg a = { path, false };
    expect("unprivileged: read-all and size allowed, the rest refused",
           u_fork_wait(unprivileged, &a), 0);

    expect("CAP_SYS_ADMIN without CAP_SYSLOG", u_fork_wait(admin_without_syslog, nullptr), 0);
    static char all[65536];
    long n = syslog(3, all, sizeof(all));
    check("the deprecation warning is logged",
          n > 0 && contains(all, n, "Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG"),
          "no warning");

    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (set_dmesg_restrict(1)) {
        a.restricted = true;
        expect("dmesg_restrict: unprivileged refused everything", u_fork_wait(unprivileged, &a), 0);
        set_dmesg_restrict(0);
    }
}

} // namespace

int main(int, char **, char **)
{
    syslog_actions();
    syslog_consuming_read();
    const char *path = kmsg_path();
    devkmsg_records(path);
    devkmsg_seek_and_short_reads(path);
    rights(path);
    devkmsg_lost_records(path);
    return all_ok ? 0 : 1;
}

// splice, tee and vmsplice: 1 MiB moved file -> pipe -> file on tmpfs, on
// the root file system and on the test disk (read back after the device
// cache is dropped), with and without offsets; tee duplicating without
// consuming; pipe-to-pipe moves that split a buffer; pipes that shared a
// page through tee or a split taking later writes apart; vmsplice of user
// pages (plain and gift) and into user memory; the non-blocking flag on
// full and empty pipes; a pipe of 64 buffers filled in one call; files
// without splice operations (/proc, eventfd) and /dev/null; sendfile
// through the private pipe; a reader and a writer on different CPUs; and a
// table of bad input.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_disk.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/splice.h>

P_DEFINE_RESTORER;

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MIB = 1024 * 1024;
constexpr long RING = 16 * P;       // a default pipe's capacity

long splice(int in, long long *off_in, int out, long long *off_out, size_t len, unsigned flags)
{
    return u_sys(__NR_splice, in, (long)off_in, out, (long)off_out, (long)len, flags);
}
long tee(int in, int out, size_t len, unsigned flags)
{
    return u_sys(__NR_tee, in, out, (long)len, flags);
}
struct uiovec {
    const void *base;
    size_t len;
};
long vmsplice(int fd, const uiovec *iov, unsigned long n, unsigned flags)
{
    return u_sys(__NR_vmsplice, fd, (long)iov, (long)n, flags);
}
long fionread(int fd)
{
    int n = -1;
    long r = p_ioctl(fd, P_FIONREAD, (long)&n);
    return r < 0 ? r : n;
}
long pos_of(int fd) { return p_lseek(fd, 0, 1 /* SEEK_CUR */); }

// a + b in a buffer of the caller's.
const char *join(char *dst, size_t size, const char *a, const char *b)
{
    size_t n = 0;
    for (; *a && n + 1 < size; a++)
        dst[n++] = *a;
    for (; *b && n + 1 < size; b++)
        dst[n++] = *b;
    dst[n] = 0;
    return dst;
}

unsigned char pat(unsigned long off, int round)
{
    return (unsigned char)((off * 7 + (off >> 12) * 3 + (unsigned long)round * 59) & 0xff);
}

alignas(4096) unsigned char src_buf[MIB];
alignas(4096) unsigned char chk_buf[MIB];

void fill(unsigned char *b, unsigned long n, unsigned long base, int round)
{
    for (unsigned long i = 0; i < n; i++)
        b[i] = pat(base + i, round);
}

bool same_pattern(const unsigned char *b, unsigned long n, unsigned long base, int round)
{
    for (unsigned long i = 0; i < n; i++)
        if (b[i] != pat(base + i, round))
            return false;
    return true;
}

// A file of n pattern bytes (round) at path, opened read-write.
long make_file(const char *path, unsigned long n, int round)
{
    p_unlink(path);
    long fd = p_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return fd;
    fill(src_buf, n, 0, round);
    if (p_write((int)fd, src_buf, n) != (long)n) {
        p_close((int)fd);
        return -EIO;
    }
    p_lseek((int)fd, 0, 0);
    return fd;
}

// Moves len bytes in through a pipe to out in chunks; with offsets when
// given (then the files' positions must stay). The bytes moved.
long move_through_pipe(int in, long long *off_in, int out, long long *off_out, unsigned long len,
                       unsigned long chunk)
{
    int p[2];
    if (p_pipe(p))
        return -1;
    unsigned long done = 0;
    while (done < len) {
        long n = splice(in, off_in, p[1], nullptr, len - done < chunk ? len - done : chunk, 0);
        if (n <= 0)
            break;
        long left = n;
        while (left > 0) {
            long m = splice(p[0], nullptr, out, off_out, (size_t)left, 0);
            if (m <= 0) {
                p_close(p[0]);
                p_close(p[1]);
                return -2;
            }
            left -= m;
        }
        done += (unsigned long)n;
    }
    p_close(p[0]);
    p_close(p[1]);
    return (long)done;
}

// 1 MiB file -> pipe -> file in a directory: file positions, then offsets
// from an odd start (positions untouched), checked by reading back.
void file_to_file(const char *dir, const char *label)
{
    char a[64], b[64], name[128];
    join(a, sizeof(a), dir, "/splice.a");
    join(b, sizeof(b), dir, "/splice.b");

    long in = make_file(a, MIB, 1);
    p_unlink(b);
    long out = p_open(b, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) {
        check(label, false, "files not made");
        return;
    }
    // An odd chunk makes every splice start inside a page.
    long moved = move_through_pipe((int)in, nullptr, (int)out, nullptr, MIB, 3 * P + 100);
    bool pos_ok = pos_of((int)in) == (long)MIB && pos_of((int)out) == (long)MIB;
    for (unsigned long i = 0; i < MIB; i++)
        chk_buf[i] = 0;
    long got = p_pread((int)out, chk_buf, MIB, 0);
    bool ok = moved == (long)MIB && got == (long)MIB && same_pattern(chk_buf, MIB, 0, 1);
    join(name, sizeof(name), label, ": 1 MiB file->pipe->file arrives whole");
    check(name, ok, "bytes differ or short");
    join(name, sizeof(name), label, ": both file positions advanced by 1 MiB");
    check(name, pos_ok, "position");
    join(name, sizeof(name), label, ": splice at the end of the input gives 0");
    int p[2];
    p_pipe(p);
    expect(name, splice((int)in, nullptr, p[1], nullptr, P, 0), 0);

    // Offsets given: from 1000 in the input to 5000 in the output.
    long long oi = 1000, oo = 5000;
    p_lseek((int)in, 0, 0);
    p_lseek((int)out, 0, 0);
    moved = move_through_pipe((int)in, &oi, (int)out, &oo, 200000, 16 * P);
    got = p_pread((int)out, chk_buf, 200000, 5000);
    join(name, sizeof(name), label, ": offsets given: data from 1000 lands at 5000");
    check(name, moved == 200000 && got == 200000 && same_pattern(chk_buf, 200000, 1000, 1),
          "bytes differ");
    join(name, sizeof(name), label, ": offsets advanced, file positions kept");
    check(name, oi == 201000 && oo == 205000 && pos_of((int)in) == 0 && pos_of((int)out) == 0,
          "offsets");
    // Beyond the size: nothing.
    oi = (long long)MIB + 10;
    join(name, sizeof(name), label, ": an offset past the end gives 0");
    expect(name, splice((int)in, &oi, p[1], nullptr, P, 0), 0);
    // A read that ends inside the last page stops at the size.
    oi = (long long)MIB - 300;
    join(name, sizeof(name), label, ": a splice across the end stops at it");
    expect(name, splice((int)in, &oi, p[1], nullptr, 2 * P, 0), 300);
    p_close(p[0]);
    p_close(p[1]);
    p_close((int)in);
    p_close((int)out);
    p_unlink(a);
    p_unlink(b);
}

// The test disk: 1 MiB from a file through a pipe onto the device, the
// device cache dropped (last close), then back through a pipe to a file.
void block_device()
{
    const char node[] = "/tmp/splice.disk";
    unsigned long kib = 0;
    if (!make_disk_node(node, &kib))
        return;
    unsigned long size = kib * 1024;
    unsigned long len = size / 4 >= MIB ? MIB : (size / 4) & ~(P - 1);
    unsigned long base = (size / 4) & ~(P - 1);

    long in = make_file("/tmp/splice.dsrc", len, 3);
    long dev = p_open(node, O_RDWR);
    check("the disk opens read-write", dev >= 0 && in >= 0, "open failed");
    if (dev < 0 || in < 0)
        return;
    long long oo = (long long)base + 512;
    long moved = move_through_pipe((int)in, nullptr, (int)dev, &oo, len, 8 * P);
    expect("1 MiB spliced onto the disk", moved, (long)len);
    expect("fsync of the disk", p_fsync((int)dev), 0);
    // The end of the device bounds a splice as it bounds write.
    int p[2];
    p_pipe(p);
    p_write(p[1], src_buf, 100);
    long long end = (long long)size;
    expect("splice at the end of the disk: no space", splice(p[0], nullptr, (int)dev, &end, 100, 0),
           -ENOSPC);
    p_close(p[0]);
    p_close(p[1]);
    p_close((int)dev);
    p_close((int)in);

    dev = p_open(node, O_RDONLY);
    p_unlink("/tmp/splice.dout");
    long out = p_open("/tmp/splice.dout", O_RDWR | O_CREAT | O_TRUNC, 0600);
    long long oi = (long long)base + 512;
    moved = move_through_pipe((int)dev, &oi, (int)out, nullptr, len, 16 * P);
    expect("1 MiB spliced back from the disk", moved, (long)len);
    long got = p_pread((int)out, chk_buf, len, 0);
    expect("and stored in a file", got, (long)len);
    unsigned long bad = 0;
    while (bad < len && chk_buf[bad] == pat(bad, 3))
        bad++;
    expect("the disk's bytes come back through a pipe (first bad byte)", (long)bad, (long)len);
    got = p_pread((int)dev, chk_buf, len, base + 512);
    check("and read() of the disk agrees", got == (long)len && same_pattern(chk_buf, len, 0, 3),
          "bytes differ");
    long long at_end = (long long)size;
    p_pipe(p);
    expect("splice from the end of the disk gives 0", splice((int)dev, &at_end, p[1], nullptr, P, 0),
           0);
    p_close(p[0]);
    p_close(p[1]);
    p_close((int)out);
    p_close((int)dev);
    p_unlink("/tmp/splice.dsrc");
    p_unlink("/tmp/splice.dout");
    p_unlink(node);
}

// tee duplicates without consuming; pipe-to-pipe splice moves and splits.
// Afterwards each pipe takes its own writes: neither sees the other's.
void tee_and_pipe_to_pipe()
{
    int a[2], b[2];
    p_pipe(a);
    p_pipe(b);
    static unsigned char msg[3 * P];
    fill(msg, sizeof(msg), 0, 4);
    // Three buffers of 100, 4096 and 5000 - 4096 bytes.
    p_write(a[1], msg, 100);
    p_write(a[1], msg + 100, P);
    p_write(a[1], msg + 100 + P, 5000 - 100 - P);
    expect("tee of everything", tee(a[0], b[1], 1 << 20, 0), 5000);
    expect("tee leaves the input whole", fionread(a[0]), 5000);
    expect("the output holds the copy", fionread(b[0]), 5000);
    expect("a second tee duplicates the same bytes again", tee(a[0], b[1], 50, 0), 50);

    static unsigned char got[3 * P];
    expect("read of the copy", p_read(b[0], got, sizeof(got)), 5050);
    check("copy bytes", u_memcmp(got, msg, 5000) == 0 && u_memcmp(got + 5000, msg, 50) == 0,
          "differ");

    // The last input buffer is shared with the output now: later writes to
    // either pipe must land apart.
    // A tee shorter than the buffer: the output's copy ends inside the bytes
    // the input still holds.
    expect("tee of half the first buffer", tee(a[0], b[1], 50, 0), 50);
    p_write(a[1], "AAAA", 4);
    p_write(b[1], "BBBB", 4);
    expect("the output reads its copy and its own write", p_read(b[0], got, sizeof(got)), 54);
    check("the output's write did not touch the input's page",
          u_memcmp(got, msg, 50) == 0 && u_memcmp(got + 50, "BBBB", 4) == 0, "mixed");
    expect("the input is whole with its own write", p_read(a[0], got, sizeof(got)), 5004);
    check("input bytes", u_memcmp(got, msg, 5000) == 0 && u_memcmp(got + 5000, "AAAA", 4) == 0,
          "mixed");

    // Pipe to pipe: a buffer longer than len is split, the rest stays.
    p_write(a[1], msg, 3000);
    expect("splice of 1000 of a 3000-byte buffer", splice(a[0], nullptr, b[1], nullptr, 1000, 0),
           1000);
    expect("the input keeps 2000", fionread(a[0]), 2000);
    p_write(b[1], "CCCC", 4);
    p_write(a[1], "DDDD", 4);
    expect("output: the front and its own write", p_read(b[0], got, sizeof(got)), 1004);
    check("output bytes", u_memcmp(got, msg, 1000) == 0 && u_memcmp(got + 1000, "CCCC", 4) == 0,
          "mixed");
    expect("input: the rest and its own write", p_read(a[0], got, sizeof(got)), 2004);
    check("input rest", u_memcmp(got, msg + 1000, 2000) == 0 && u_memcmp(got + 2000, "DDDD", 4) == 0,
          "mixed");

    // Whole buffers move.
    p_write(a[1], msg, P);
    p_write(a[1], msg + P, P);
    expect("splice of two whole buffers", splice(a[0], nullptr, b[1], nullptr, 3 * P, 0),
           (long)(2 * P));
    expect("the input is empty", fionread(a[0]), 0);
    expect("the output got them", p_read(b[0], got, sizeof(got)), (long)(2 * P));
    check("moved bytes", u_memcmp(got, msg, 2 * P) == 0, "differ");

    // No writer left on an empty input: 0.
    p_close(a[1]);
    expect("pipe-to-pipe from a finished pipe gives 0", splice(a[0], nullptr, b[1], nullptr, 10, 0), 0);
    expect("tee from a finished pipe gives 0", tee(a[0], b[1], 10, 0), 0);
    p_close(a[0]);
    p_close(b[0]);
    p_close(b[1]);
}

// User pages into a pipe by reference, and pipe contents into user memory.
void vmsplice_cases()
{
    int p[2];
    p_pipe(p);
    alignas(4096) static unsigned char msg[4 * P];
    fill(msg, sizeof(msg), 0, 5);
    // Two vectors, unaligned, spanning pages.
    uiovec iov[2] = { { msg + 100, P + 200 }, { msg + 2 * P + 7, 3000 } };
    expect("vmsplice of two vectors", vmsplice(p[1], iov, 2, 0), (long)(P + 200 + 3000));
    static unsigned char got[4 * P];
    expect("reader gets them", p_read(p[0], got, sizeof(got)), (long)(P + 200 + 3000));
    check("in order", u_memcmp(got, msg + 100, P + 200) == 0 &&
                          u_memcmp(got + P + 200, msg + 2 * P + 7, 3000) == 0,
          "differ");

    // The pipe holds references, not copies: a change before the read shows.
    uiovec one = { msg, 64 };
    expect("vmsplice of 64 bytes", vmsplice(p[1], &one, 1, 0), 64);
    msg[0] = (unsigned char)(msg[0] ^ 0xff);
    expect("read of them", p_read(p[0], got, 64), 64);
    check("the reader sees the page as it is now", got[0] == msg[0], "a copy was taken");

    // Gift: the pages are given; the reader still sees the data.
    alignas(4096) static unsigned char gift[2 * P];
    fill(gift, sizeof(gift), 0, 6);
    uiovec g = { gift, 2 * P };
    expect("vmsplice with SPLICE_F_GIFT", vmsplice(p[1], &g, 1, SPLICE_F_GIFT), (long)(2 * P));
    expect("reader gets the gift", p_read(p[0], got, 2 * P), (long)(2 * P));
    check("gift bytes", same_pattern(got, 2 * P, 0, 6), "differ");

    // A zero-length vector ends the list with what came before.
    uiovec z[3] = { { msg, 10 }, { msg, 0 }, { msg, 20 } };
    expect("a zero-length vector ends the list", vmsplice(p[1], z, 3, 0), 10);

    // The read end: the pipe's bytes copied into user memory.
    p_write(p[1], msg + 10, 90);
    static unsigned char dst[200];
    uiovec r[2] = { { dst, 30 }, { dst + 100, 100 } };
    expect("vmsplice to user memory", vmsplice(p[0], r, 2, 0), 100);
    check("the bytes arrive in both vectors",
          u_memcmp(dst, msg, 30) == 0 && u_memcmp(dst + 100, msg + 30, 70) == 0, "differ");
    expect("and leave the pipe", fionread(p[0]), 0);
    p_close(p[0]);
    p_close(p[1]);
}

// A pipe raised above 16 buffers fills to its size in one call; files
// without splice operations of their own go through the default ones.
void big_pipe_and_other_files()
{
    int p[2];
    p_pipe(p);
    constexpr long BIG = 64 * P;
    expect("pipe raised to 64 buffers", p_fcntl(p[1], P_F_SETPIPE_SZ, BIG), BIG);
    long f = make_file("/tmp/splice.big", MIB, 12);
    expect("one splice fills all 64 buffers", splice((int)f, nullptr, p[1], nullptr, MIB, 0), BIG);
    expect("read of them", p_read(p[0], chk_buf, MIB), BIG);
    check("their bytes", same_pattern(chk_buf, BIG, 0, 12), "differ");
    uiovec v = { src_buf, (size_t)BIG };
    expect("one vmsplice fills all 64 buffers", vmsplice(p[1], &v, 1, 0), BIG);
    expect("read of the vmspliced bytes", p_read(p[0], chk_buf, MIB), BIG);
    check("vmspliced bytes", u_memcmp(chk_buf, src_buf, BIG) == 0, "differ");
    p_close((int)f);
    p_unlink("/tmp/splice.big");

    // A /proc file has no splice_read: read into private pages.
    static char text[512], viaread[512];
    long fd = p_open("/proc/version", O_RDONLY);
    long n = p_read((int)fd, viaread, sizeof(viaread));
    long long zero = 0;
    long m = splice((int)fd, &zero, p[1], nullptr, sizeof(text), 0);
    expect("/proc/version spliced whole", m, n);
    expect("read back", p_read(p[0], text, sizeof(text)), n);
    check("as read() gives it", n > 0 && u_memcmp(text, viaread, (size_t)n) == 0, "differ");
    p_close((int)fd);

    // An eventfd has no splice_write: each buffer is written as is.
    fd = u_sys(__NR_eventfd2, 0, 0);
    unsigned long long val = 41;
    p_write(p[1], &val, 8);
    expect("pipe to an eventfd", splice(p[0], nullptr, (int)fd, nullptr, 8, 0), 8);
    val = 0;
    p_read((int)fd, &val, 8);
    expect("the counter got the value", (long)val, 41);
    p_close((int)fd);

    // /dev/null takes every buffer whole.
    p_unlink("/tmp/splice.null");
    p_mknod("/tmp/splice.null", 0020666, (1 << 8) | 3);
    fd = p_open("/tmp/splice.null", O_WRONLY);
    p_write(p[1], src_buf, 10000);
    expect("pipe to /dev/null", splice(p[0], nullptr, (int)fd, nullptr, MIB, SPLICE_F_NONBLOCK), 10000);
    expect("the pipe is empty after it", fionread(p[0]), 0);
    p_close((int)fd);
    p_unlink("/tmp/splice.null");
    p_close(p[0]);
    p_close(p[1]);
}

volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

// The non-blocking flag on full and empty pipes, and pipes without readers.
void nonblocking_and_broken()
{
    long f = make_file("/tmp/splice.nb", 2 * P, 7);
    int full[2], empty[2];
    p_pipe(full);
    p_pipe(empty);
    static unsigned char blk[RING];
    expect("fill a pipe", p_write(full[1], blk, RING), RING);
    uiovec one = { blk, 10 };
    expect("file to a full pipe: EAGAIN", splice((int)f, nullptr, full[1], nullptr, P, SPLICE_F_NONBLOCK),
           -EAGAIN);
    expect("vmsplice to a full pipe: EAGAIN", vmsplice(full[1], &one, 1, SPLICE_F_NONBLOCK), -EAGAIN);
    p_write(empty[1], "x", 1);
    expect("tee to a full pipe: EAGAIN", tee(empty[0], full[1], 1, SPLICE_F_NONBLOCK), -EAGAIN);
    expect("pipe to a full pipe: EAGAIN", splice(empty[0], nullptr, full[1], nullptr, 1, SPLICE_F_NONBLOCK),
           -EAGAIN);
    p_read(empty[0], blk, 1);
    expect("empty pipe to a file: EAGAIN", splice(empty[0], nullptr, (int)f, nullptr, P, SPLICE_F_NONBLOCK),
           -EAGAIN);
    expect("tee from an empty pipe: EAGAIN", tee(empty[0], full[1], 1, SPLICE_F_NONBLOCK), -EAGAIN);
    expect("pipe to pipe from an empty pipe: EAGAIN",
           splice(empty[0], nullptr, full[1], nullptr, 1, SPLICE_F_NONBLOCK), -EAGAIN);
    uiovec rd = { blk, 10 };
    expect("vmsplice from an empty pipe: EAGAIN", vmsplice(empty[0], &rd, 1, SPLICE_F_NONBLOCK), -EAGAIN);
    p_close(full[0]);
    p_close(full[1]);

    // No readers: SIGPIPE and EPIPE.
    p_handle(SIGPIPE, on_sigpipe);
    int nr[2];
    p_pipe(nr);
    p_close(nr[0]);
    sigpipes = 0;
    expect("file to a pipe without readers: EPIPE", splice((int)f, nullptr, nr[1], nullptr, P, 0), -EPIPE);
    expect("with SIGPIPE", sigpipes, 1);
    expect("vmsplice to a pipe without readers: EPIPE", vmsplice(nr[1], &one, 1, 0), -EPIPE);
    p_write(empty[1], "y", 1);
    expect("tee to a pipe without readers: EPIPE", tee(empty[0], nr[1], 1, 0), -EPIPE);
    expect("pipe to a pipe without readers: EPIPE", splice(empty[0], nullptr, nr[1], nullptr, 1, 0), -EPIPE);
    expect("each with SIGPIPE", sigpipes, 4);
    p_close(nr[1]);
    p_close(empty[0]);
    p_close(empty[1]);
    p_close((int)f);
    p_unlink("/tmp/splice.nb");
}

// sendfile goes through the task's private pipe.
void sendfile_cases()
{
    long in = make_file("/tmp/splice.sf", MIB, 8);
    p_unlink("/tmp/splice.sf2");
    long out = p_open("/tmp/splice.sf2", O_RDWR | O_CREAT | O_TRUNC, 0600);
    long long off = 333;
    long n = u_sys(__NR_sendfile64, out, in, (long)&off, MIB - 333);
    expect("sendfile of 1 MiB - 333", n, (long)(MIB - 333));
    long got = p_pread((int)out, chk_buf, MIB, 0);
    check("sendfile's bytes", got == (long)(MIB - 333) && same_pattern(chk_buf, MIB - 333, 333, 8),
          "differ");
    check("sendfile's offset and the output position", off == (long long)MIB &&
                                                           pos_of((int)out) == (long)(MIB - 333),
          "positions");
    int p[2];
    p_pipe(p);
    p_write(p[1], "abc", 3);
    expect("sendfile from a pipe: EINVAL", u_sys(__NR_sendfile, out, p[0], 0, 3), -EINVAL);
    long app = p_open("/tmp/splice.sf2", O_WRONLY | O_APPEND);
    expect("sendfile to an O_APPEND file: EINVAL", u_sys(__NR_sendfile, app, in, 0, 10), -EINVAL);
    p_close((int)app);
    p_close(p[0]);
    p_close(p[1]);
    p_close((int)in);
    p_close((int)out);
    p_unlink("/tmp/splice.sf");
    p_unlink("/tmp/splice.sf2");
}

// Bad input: each row a call and the error it must give.
void bad_input()
{
    long f = make_file("/tmp/splice.bad", 3 * P, 9);
    long g = make_file("/tmp/splice.bad2", P, 9);
    long ro = p_open("/tmp/splice.bad", O_RDONLY);
    long wo = p_open("/tmp/splice.bad", O_WRONLY);
    long app = p_open("/tmp/splice.bad2", O_WRONLY | O_APPEND);
    int p[2], q[2];
    p_pipe(p);
    p_pipe(q);
    p_write(p[1], "0123456789", 10);
    long long off = 0, neg = -4096;
    static uiovec many[1025];
    for (auto &v : many)
        v = { src_buf, 1 };
    uiovec kern = { (const void *)P_KADDR, 10 };
    int F = (int)f, G = (int)g, RO = (int)ro, WO = (int)wo, APP = (int)app;

    struct row {
        const char *name;
        long got, want;
    } rows[] = {
        { "splice len 0 with bad descriptors gives 0", splice(-1, nullptr, -1, nullptr, 0, 0), 0 },
        { "tee len 0 with bad descriptors gives 0", tee(-1, -1, 0, 0), 0 },
        { "vmsplice of 0 vectors gives 0", vmsplice(-1, many, 0, 0), 0 },
        { "file to file: EINVAL", splice(F, nullptr, G, nullptr, 10, 0), -EINVAL },
        { "the two ends of one pipe: EINVAL", splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL },
        { "tee within one pipe: EINVAL", tee(p[0], p[1], 10, 0), -EINVAL },
        { "tee from a file: EINVAL", tee(F, q[1], 10, 0), -EINVAL },
        { "tee to a file: EINVAL", tee(p[0], F, 10, 0), -EINVAL },
        { "input offset on a pipe: ESPIPE", splice(p[0], &off, F, nullptr, 10, 0), -ESPIPE },
        { "output offset on a pipe: ESPIPE", splice(F, nullptr, q[1], &off, 10, 0), -ESPIPE },
        { "offsets between pipes: ESPIPE", splice(p[0], &off, q[1], nullptr, 10, 0), -ESPIPE },
        { "a negative input offset: EINVAL", splice(F, &neg, q[1], nullptr, 10, 0), -EINVAL },
        { "a negative output offset: EINVAL", splice(p[0], nullptr, F, &neg, 10, 0), -EINVAL },
        { "an offset pointer into the kernel: EFAULT",
          splice(F, (long long *)P_KADDR, q[1], nullptr, 10, 0), -EFAULT },
        { "pipe to an O_APPEND file: EINVAL", splice(p[0], nullptr, APP, nullptr, 10, 0), -EINVAL },
        { "input not open for reading: EBADF", splice(WO, nullptr, q[1], nullptr, 10, 0), -EBADF },
        { "output not open for writing: EBADF", splice(p[0], nullptr, RO, nullptr, 10, 0), -EBADF },
        { "from a pipe's write end: EBADF", splice(p[1], nullptr, F, nullptr, 10, 0), -EBADF },
        { "to a pipe's read end: EBADF", splice(F, nullptr, q[0], nullptr, 10, 0), -EBADF },
        { "tee from a write end: EBADF", tee(p[1], q[1], 10, 0), -EBADF },
        { "a closed descriptor: EBADF", splice(999, nullptr, q[1], nullptr, 10, 0), -EBADF },
        { "vmsplice of 1025 vectors: EINVAL", vmsplice(p[1], many, 1025, 0), -EINVAL },
        { "vmsplice on a file: EBADF", vmsplice(F, many, 1, 0), -EBADF },
        { "vmsplice of a vector array in the kernel: EFAULT",
          vmsplice(p[1], (const uiovec *)P_KADDR, 1, 0), -EFAULT },
        { "vmsplice of kernel memory: EFAULT", vmsplice(p[1], &kern, 1, 0), -EFAULT },
        { "vmsplice into kernel memory: EFAULT", vmsplice(p[0], &kern, 1, 0), -EFAULT },
        // Flag bits without a meaning are carried, not refused.
        { "unknown flag bits are ignored", splice(p[0], nullptr, q[1], nullptr, 4, 0xff00), 4 },
    };
    for (const row &r : rows)
        expect(r.name, r.got, r.want);
    expect("the ignored-flags splice moved its bytes", fionread(q[0]), 4);

    const int fds[] = { F, G, RO, WO, APP, p[0], p[1], q[0], q[1] };
    for (int fd : fds)
        p_close(fd);
    p_unlink("/tmp/splice.bad");
    p_unlink("/tmp/splice.bad2");
}

struct cross_arg {
    int fd;         // the pipe's write end
    int cpu;
    int mode;       // 0: splice from a file, 1: vmsplice
};

void pin(int cpu)
{
    unsigned long mask = 1UL << cpu;
    u_sched_setaffinity(0, sizeof(mask), &mask);
}

int ncpus()
{
    unsigned long mask = 0;
    u_sched_getaffinity(0, sizeof(mask), &mask);
    return __builtin_popcountl(mask);
}

int cross_writer(void *v)
{
    auto *a = (cross_arg *)v;
    pin(a->cpu);
    if (a->mode == 0) {
        long in = p_open("/tmp/splice.x", O_RDONLY);
        unsigned long done = 0;
        while (done < MIB) {
            long n = splice((int)in, nullptr, a->fd, nullptr, 5 * P + 11, 0);
            if (n <= 0)
                return 1;
            done += (unsigned long)n;
        }
        p_close((int)in);
    } else {
        // Each vector's pages are given once and never touched again.
        fill(src_buf, MIB, 0, 11);
        unsigned long done = 0;
        while (done < MIB) {
            uiovec v = { src_buf + done, MIB - done < 3 * P ? MIB - done : 3 * P };
            long n = vmsplice(a->fd, &v, 1, 0);
            if (n <= 0)
                return 2;
            done += (unsigned long)n;
        }
    }
    return 0;
}

// A writer on one CPU and a reader on another, the data checked.
void cross_cpu()
{
    int cpus = ncpus();
    for (int mode = 0; mode < 2; mode++) {
        long fd = make_file("/tmp/splice.x", MIB, 10);
        p_close((int)fd);
        int p[2];
        p_pipe(p);
        cross_arg a = { p[1], cpus - 1, mode };
        pin(0);
        long pid = u_fork_child(cross_writer, &a);
        p_close(p[1]);
        unsigned long done = 0;
        bool ok = true;
        if (mode == 0) {
            p_unlink("/tmp/splice.y");
            long out = p_open("/tmp/splice.y", O_RDWR | O_CREAT | O_TRUNC, 0600);
            for (;;) {
                long n = splice(p[0], nullptr, (int)out, nullptr, 7 * P + 3, 0);
                if (n <= 0)
                    break;
                done += (unsigned long)n;
            }
            ok = p_pread((int)out, chk_buf, MIB, 0) == (long)MIB && same_pattern(chk_buf, MIB, 0, 10);
            p_close((int)out);
            p_unlink("/tmp/splice.y");
        } else {
            for (;;) {
                uiovec v = { chk_buf + done, MIB - done < 2 * P + 5 ? MIB - done : 2 * P + 5 };
                if (!v.len)
                    break;
                long n = vmsplice(p[0], &v, 1, 0);
                if (n <= 0)
                    break;
                done += (unsigned long)n;
            }
            ok = same_pattern(chk_buf, MIB, 0, 11);
        }
        p_close(p[0]);
        expect(mode ? "cross-CPU vmsplice writer finished" : "cross-CPU splice writer finished",
               u_reap(pid), 0);
        expect(mode ? "cross-CPU vmsplice reader got 1 MiB" : "cross-CPU splice reader got 1 MiB",
               (long)done, (long)MIB);
        check(mode ? "cross-CPU vmsplice data intact" : "cross-CPU splice data intact", ok,
              "bytes differ");
        p_unlink("/tmp/splice.x");
    }
    unsigned long all = ~0UL;
    u_sched_setaffinity(0, sizeof(all), &all);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    file_to_file("/tmp", "root file system");
    p_mkdir("/splice-tmpfs", 0700);
    long m = u_sys(__NR_mount, (long)"tmpfs", (long)"/splice-tmpfs", (long)"tmpfs", 0, 0);
    check("tmpfs mounted", m == 0, "mount failed");
    if (m == 0) {
        file_to_file("/splice-tmpfs", "tmpfs");
        u_sys(__NR_umount2, (long)"/splice-tmpfs", 0);
    }
    p_rmdir("/splice-tmpfs");
    block_device();
    tee_and_pipe_to_pipe();
    vmsplice_cases();
    big_pipe_and_other_files();
    nonblocking_and_broken();
    sendfile_cases();
    bad_input();
    cross_cpu();
    return all_ok ? 0 : 1;
}

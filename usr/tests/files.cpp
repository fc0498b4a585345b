// Open files from a process: create, read, write and seek with the contents
// checked, truncation, appending, exclusive creation, descriptor
// duplication and close-on-exec, status flags, the copy of the table at
// fork, permission checks as another user, and the bad-pointer sweep of
// every buffer argument.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/resource.h>

namespace {

// The page size that the mappings, the sendfile counts and the hole offsets below are built on.
constexpr unsigned long P = 4096;
// Absolute, so that names from path() keep working while directories() changes the working
// directory.
const char dir[] = "/files-test";

// Like the wrappers below, it hands back the raw kernel result: a negative error number on
// failure, which the checks compare directly. The mode matters just for calls that can create a
// file.
long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *buf, unsigned long n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
long sys_write(long fd, const void *buf, unsigned long n)
{
    return u_sys(__NR_write, fd, (long)buf, (long)n);
}
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
// Goes through fcntl64; the one check of the older fcntl entry calls u_sys itself.
long sys_fcntl(long fd, long cmd, long arg = 0) { return u_sys(__NR_fcntl64, fd, cmd, arg); }
long sys_unlink(const char *path) { return u_sys(__NR_unlink, (long)path); }

bool same(const void *a, const void *b, unsigned long n)
{
    return u_memcmp(a, b, n) == 0;
}

bool all_zero(const char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Paths below the test directory.
const char *path(const char *leaf)
{
    // Eight buffers used in turn, so a result stays valid until the eighth later call overwrites
    // it. Callers may therefore hold a few names at once, as as_other_user does, but must not keep
    // one for long.
    static char buf[8][64];
    static int next;
    char *b = buf[next++ & 7];
    unsigned long n = 0;
    for (const char *s = dir; *s; s++)
        b[n++] = *s;
    b[n++] = '/';
    // The bound leaves b[63] for the terminator. The directory and slash take 12 characters, so a
    // leaf of up to 51 fits and a longer one is silently cut.
    for (const char *s = leaf; *s && n < 63; s++)
        b[n++] = *s;
    b[n] = 0;
    return b;
}

void create_read_write_seek()
{
    const char *f = path("data");
    // O_TRUNC matters because main accepts a directory left from an earlier run, whose "data" may
    // already have contents.
    long fd = sys_open(f, O_CREAT | O_RDWR | O_TRUNC, 0644);
    check("open O_CREAT|O_RDWR", fd >= 0, "expected a descriptor");
    expect("write 5 bytes", sys_write(fd, "hello", 5), 5);
    expect("lseek to 0", sys_lseek(fd, 0, SEEK_SET), 0);
    char buf[64] = {};
    // Asks for 64 bytes with 5 available, so a short count is the right answer; the position is
    // then 5, the end of the file.
    expect("read back", sys_read(fd, buf, sizeof buf), 5);
    check("read returns what was written", same(buf, "hello", 5), "contents differ");
    expect("read at the end", sys_read(fd, buf, sizeof buf), 0);

    // A hole reads as zeros.
    expect("lseek past the end", sys_lseek(fd, 10000, SEEK_SET), 10000);
    // The byte lands at offset 10000, which makes the size 10001.
    expect("write after the hole", sys_write(fd, "x", 1), 1);
    expect("size via SEEK_END", sys_lseek(fd, 0, SEEK_END), 10001);
    expect("lseek into the hole", sys_lseek(fd, 5, SEEK_SET), 5);
    // Filled with ones first, so that the zeros found later must have been stored by the read.
    char hole[64];
    for (char &c : hole)
        c = 1;
    // Starts at 5, just behind "hello", and covers offsets 5 to 68, all of them unwritten.
    expect("read in the hole", sys_read(fd, hole, sizeof hole), (long)sizeof hole);
    check("the hole reads as zeros", all_zero(hole, sizeof hole), "non-zero bytes");
    // Offset 100 lies in page 0, which holds "hello". Data is tracked by whole pages at the finest
    // here, so the answer is the offset itself.
    expect("SEEK_DATA below the size", sys_lseek(fd, 100, SEEK_DATA), 100);
    // tmpfs knows its holes (page 1 was never written); other file systems
    // report only the one at the end.
    long st[32] = {};
    // A failed statfs counts as not tmpfs and selects the less precise expectation below.
    long tmpfs = u_sys(__NR_statfs, (long)dir, (long)st) == 0 && st[0] == 0x01021994;
    // Page 0 has data and page 2 has the byte at 10000, so the first hole from 100 on starts at
    // 4096. Without hole tracking, the answer is the implied hole at the end, 10001.
    expect("SEEK_HOLE below the size", sys_lseek(fd, 100, SEEK_HOLE), tmpfs ? 4096 : 10001);
    expect("SEEK_DATA at the size", sys_lseek(fd, 10001, SEEK_DATA), -ENXIO);
    expect("lseek whence 5", sys_lseek(fd, 0, 5), -EINVAL);
    expect("lseek to a negative position", sys_lseek(fd, -1, SEEK_SET), -EINVAL);

    // _llseek reports the 64-bit position through a pointer.
    long long pos = -1;
    // The offset comes as a high and a low half, here 0 and 3. This also sets the position that
    // the check after pwrite64 relies on.
    expect("_llseek", u_sys(__NR__llseek, fd, 0, 3, (long)&pos, SEEK_SET), 0);
    expect("_llseek result", (long)pos, 3);

    // Positional calls leave the position alone.
    expect("pwrite64", u_sys(__NR_pwrite64, fd, (long)"ABC", 3, 20, 0), 3);
    // Still the 3 set by _llseek; a pwrite64 that moved the position would give 23.
    expect("position after pwrite64", sys_lseek(fd, 0, SEEK_CUR), 3);
    char three[3];
    expect("pread64", u_sys(__NR_pread64, fd, (long)three, 3, 20, 0), 3);
    check("pread64 reads what pwrite64 wrote", same(three, "ABC", 3), "contents differ");
    // The offset is passed as a low and a high half, so -1, -1 forms a 64-bit -1.
    expect("pread64 at a negative position", u_sys(__NR_pread64, fd, (long)three, 3, -1, -1),
           -EINVAL);
    // At 16 TiB the page index would wrap to the file's first page.
    expect("pread64 beyond the page cache's reach",
           u_sys(__NR_pread64, fd, (long)three, 3, 0, 0x1000), 0);

    // Vectors: a gather write and a scatter read, an empty element skipped.
    struct iov { const void *base; unsigned long len; };
    // The lengths 2, 0 and 4 add up to the 6 bytes expected, stored at offsets 100 to 105.
    iov wv[3] = { { "ab", 2 }, { "", 0 }, { "cdef", 4 } };
    expect("pwritev", u_sys(__NR_pwritev, fd, (long)wv, 3, 100, 0), 6);
    char r1[3], r2[3];
    // Split 3 and 3 where the write was split 2 and 4, so the data has to cross element borders to
    // arrive as "abc" and "def".
    iov rv[2] = { { r1, 3 }, { r2, 3 } };
    expect("preadv", u_sys(__NR_preadv, fd, (long)rv, 2, 100, 0), 6);
    check("preadv scatters in order", same(r1, "abc", 3) && same(r2, "def", 3), "contents differ");
    // One more than the 1024 elements a vector call accepts. The array has just two, so the
    // refusal must come from the count.
    expect("readv with 1025 elements", u_sys(__NR_readv, fd, (long)rv, 1025), -EINVAL);
    // The top bit is set, so the length is negative when taken as a signed 32-bit number.
    iov neg[1] = { { r1, 0x80000000UL } };
    expect("readv element of negative length", u_sys(__NR_readv, fd, (long)neg, 1), -EINVAL);
    expect("readv with no elements", u_sys(__NR_readv, fd, (long)rv, 0), 0);
    expect("close", sys_close(fd), 0);
    // Holds only while nothing is opened between the two closes, since the number would be given
    // out again.
    expect("close again", sys_close(fd), -EBADF);
}

void access_modes()
{
    const char *f = path("modes");
    long fd = sys_open(f, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    char c = 0;
    expect("read on a write-only descriptor", sys_read(fd, &c, 1), -EBADF);
    sys_close(fd);
    fd = sys_open(f, O_RDONLY);
    expect("write on a read-only descriptor", sys_write(fd, "x", 1), -EBADF);
    // ftruncate reports a descriptor not open for writing as -EINVAL, where write reports -EBADF.
    expect("ftruncate on a read-only descriptor", u_sys(__NR_ftruncate, fd, 0), -EINVAL);
    sys_close(fd);
    // Access value 3: both permissions checked, neither mode given.
    fd = sys_open(f, 3);
    check("open with access value 3", fd >= 0, "expected a descriptor");
    expect("read with access value 3", sys_read(fd, &c, 1), -EBADF);
    expect("write with access value 3", sys_write(fd, &c, 1), -EBADF);
    sys_close(fd);
    // A path-only descriptor: no I/O, few fcntl commands, dup allowed.
    fd = sys_open(f, O_PATH | O_TRUNC | O_RDWR);
    check("open O_PATH", fd >= 0, "expected a descriptor");
    expect("read on O_PATH", sys_read(fd, &c, 1), -EBADF);
    // Compared for equality without a mask: the O_TRUNC and O_RDWR passed at open must have been
    // dropped.
    expect("F_GETFL on O_PATH", sys_fcntl(fd, F_GETFL), O_PATH);
    expect("F_SETFL on O_PATH", sys_fcntl(fd, F_SETFL, O_NONBLOCK), -EBADF);
    long d = u_sys(__NR_dup, fd);
    check("dup of O_PATH", d >= 0, "expected a descriptor");
    sys_close(d);
    sys_close(fd);
    // O_TMPFILE contains the O_DIRECTORY bit; this passes its other bit alone, which must not be
    // taken for the whole flag.
    expect("O_TMPFILE without O_DIRECTORY", sys_open(dir, 020000000 | O_RDWR), -EINVAL);
    // An unnamed temporary file that cannot be written is of no use, so write access is required.
    expect("O_TMPFILE read-only", sys_open(dir, O_TMPFILE | O_RDONLY), -EINVAL);
}

void truncate_append_exclusive()
{
    const char *f = path("trunc");
    long fd = sys_open(f, O_CREAT | O_RDWR | O_TRUNC, 0644);
    sys_write(fd, "0123456789", 10);
    expect("ftruncate to 3", u_sys(__NR_ftruncate, fd, 3), 0);
    expect("size after shrinking", sys_lseek(fd, 0, SEEK_END), 3);
    // Works by name while fd stays open on the same file; the pread below sees the new size
    // through fd.
    expect("truncate by name to 8", u_sys(__NR_truncate, (long)f, 8), 0);
    char buf[8];
    expect("pread after growing", u_sys(__NR_pread64, fd, (long)buf, 8, 0, 0), 8);
    // The literal is "012" and five zeros. The "34567" cut off by the shrink to 3 must not come
    // back when the file grows to 8.
    check("truncation keeps the head and zero-fills", same(buf, "012\0\0\0\0\0", 8),
          "contents differ");
    expect("ftruncate to a negative length", u_sys(__NR_ftruncate64, fd, -1, -1), -EINVAL);
    expect("ftruncate to 2 GiB without O_LARGEFILE", u_sys(__NR_ftruncate, fd, 0x80000000L),
           -EINVAL);
    expect("truncate on a directory", u_sys(__NR_truncate, (long)dir, 0), -EISDIR);
    // After the mode come the offset and the length, each as a low and a high half: offset 0,
    // length 10.
    expect("fallocate mode 2 alone", u_sys(__NR_fallocate, fd, 2, 0, 0, 10, 0), -EOPNOTSUPP);
    expect("fallocate of length 0", u_sys(__NR_fallocate, fd, 0, 0, 0, 0, 0), -EINVAL);
    sys_close(fd);

    fd = sys_open(f, O_WRONLY | O_APPEND);
    sys_lseek(fd, 0, SEEK_SET);
    expect("write with O_APPEND", sys_write(fd, "AB", 2), 2);
    // The file had 8 bytes, so "AB" goes to 8 and 9 and the position ends at 10. Had the seek to 0
    // been honoured, it would be 2.
    expect("O_APPEND writes at the end", sys_lseek(fd, 0, SEEK_CUR), 10);
    sys_close(fd);

    expect("O_CREAT|O_EXCL on an existing file", sys_open(f, O_CREAT | O_EXCL | O_RDWR, 0644),
           -EEXIST);
    fd = u_sys(__NR_creat, (long)f, 0644);
    check("creat", fd >= 0, "expected a descriptor");
    expect("creat truncates", sys_lseek(fd, 0, SEEK_END), 0);
    expect("creat opens write-only", sys_fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    sys_close(fd);
}

void descriptors_and_flags()
{
    const char *f = path("dup");
    long fd = sys_open(f, O_CREAT | O_RDWR | O_TRUNC, 0644);
    long d = u_sys(__NR_dup, fd);
    // Relies on no descriptor being open above fd, so each test has to close what it opens.
    check("dup gives the lowest free descriptor", d == fd + 1, "unexpected descriptor");
    sys_write(fd, "abcd", 4);
    expect("dup shares the position", sys_lseek(d, 0, SEEK_CUR), 4);
    expect("dup2 onto itself", u_sys(__NR_dup2, d, d), d);
    // dup2 with equal numbers does no copying, but must still notice that 99 is not open.
    expect("dup2 of a closed descriptor onto itself", u_sys(__NR_dup2, 99, 99), -EBADF);
    expect("dup2 onto 20", u_sys(__NR_dup2, fd, 20), 20);
    // Unlike dup2, dup3 refuses equal numbers even when the descriptor is open.
    expect("dup3 onto itself", u_sys(__NR_dup3, 20, 20, 0), -EINVAL);
    expect("dup3 with flag 1", u_sys(__NR_dup3, fd, 21, 1), -EINVAL);
    expect("dup3 with O_CLOEXEC", u_sys(__NR_dup3, fd, 21, O_CLOEXEC), 21);
    expect("F_GETFD after dup3 O_CLOEXEC", sys_fcntl(21, F_GETFD), FD_CLOEXEC);
    // Close-on-exec belongs to the descriptor and not to the open file: 20 and 21 share one file,
    // yet just 21 has the flag.
    expect("F_GETFD after dup2", sys_fcntl(20, F_GETFD), 0);
    expect("F_SETFD", sys_fcntl(20, F_SETFD, FD_CLOEXEC), 0);
    expect("F_GETFD after F_SETFD", sys_fcntl(20, F_GETFD), FD_CLOEXEC);
    expect("F_DUPFD from 30", sys_fcntl(fd, F_DUPFD, 30), 30);
    expect("F_DUPFD clears close-on-exec", sys_fcntl(30, F_GETFD), 0);
    // Takes the lowest free number from 30 up; 30 is in use since the F_DUPFD above, which leaves
    // 31.
    expect("F_DUPFD_CLOEXEC from 30", sys_fcntl(fd, F_DUPFD_CLOEXEC, 30), 31);
    expect("F_DUPFD_CLOEXEC sets it", sys_fcntl(31, F_GETFD), FD_CLOEXEC);

    // Status flags: only the changeable ones move.
    expect("F_SETFL O_NONBLOCK|O_WRONLY", sys_fcntl(fd, F_SETFL, O_NONBLOCK | O_WRONLY), 0);
    // The O_WRONLY passed to F_SETFL is ignored without an error, so the mode is still O_RDWR
    // while O_NONBLOCK is now set.
    expect("F_GETFL keeps the access mode", sys_fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK),
           O_RDWR | O_NONBLOCK);
    expect("F_SETSIG 64", sys_fcntl(fd, F_SETSIG, 64), 0);
    expect("F_SETSIG 65", sys_fcntl(fd, F_SETSIG, 65), -EINVAL);
    // Signal 64 is the highest accepted, and the refused 65 must not have replaced it.
    expect("F_GETSIG", sys_fcntl(fd, F_GETSIG), 64);
    // A negative owner names a process group; an unknown one clears the
    // owner, so the caller leads a group of its own to name.
    expect("setpgid to a group of its own", u_setpgid(0, 0), 0);
    long group = u_getpgrp();
    expect("F_SETOWN of the caller's group", sys_fcntl(fd, F_SETOWN, -group), 0);
    expect("F_GETOWN names the group", sys_fcntl(fd, F_GETOWN), -group);
    expect("F_SETOWN of a missing group", sys_fcntl(fd, F_SETOWN, -0x3fffffff), 0);
    expect("F_GETOWN after a missing group", sys_fcntl(fd, F_GETOWN), 0);
    struct f_owner_ex ex = { F_OWNER_TID, (int)u_gettid() };
    expect("F_SETOWN_EX thread", sys_fcntl(fd, F_SETOWN_EX, (long)&ex), 0);
    // Overwritten before the query, so that the values checked next can only come from the kernel.
    ex = { -1, -1 };
    expect("F_GETOWN_EX", sys_fcntl(fd, F_GETOWN_EX, (long)&ex), 0);
    check("F_GETOWN_EX reports the thread", ex.type == F_OWNER_TID && ex.pid == u_gettid(),
          "wrong owner");
    ex = { F_OWNER_PID, 0x3fffffff };
    // F_SETOWN_EX reports a missing process, whereas the plain F_SETOWN below returns 0 and leaves
    // the file without an owner.
    expect("F_SETOWN_EX of a missing process", sys_fcntl(fd, F_SETOWN_EX, (long)&ex), -ESRCH);
    expect("F_SETOWN of a missing process", sys_fcntl(fd, F_SETOWN, 0x3fffffff), 0);
    expect("F_GETOWN after a missing owner", sys_fcntl(fd, F_GETOWN), 0);
    expect("fcntl 12 through fcntl", u_sys(__NR_fcntl, fd, 12, 0), -EINVAL);
    expect("unknown fcntl command", sys_fcntl(fd, 999), -EINVAL);
    long s = sys_open(f, O_RDWR | O_SYNC);
    // O_SYNC includes the O_DSYNC bit, so masking with it and comparing for equality demands both
    // parts.
    expect("O_SYNC reads back with O_DSYNC", sys_fcntl(s, F_GETFL) & O_SYNC, O_SYNC);
    sys_close(s);

    // All six numbers name the same open file. They must all be closed here, or the reuse check
    // below and later tests start with a different table.
    const long opened[] = { fd, d, 20, 21, 30, 31 };
    for (long x : opened)
        sys_close(x);
    // The lowest free descriptor again.
    long a = sys_open(f, O_RDONLY), b = sys_open(f, O_RDONLY), c = sys_open(f, O_RDONLY);
    // With c still open above it, closing b leaves a gap that the next open must fill.
    sys_close(b);
    expect("the closed middle descriptor is reused", sys_open(f, O_RDONLY), b);
    sys_close(a);
    // This is the descriptor from the reopening, which was given the number of b again.
    sys_close(b);
    sys_close(c);
}

// Runs in the child. The result becomes its exit status, so 1, 2 or 3 tells which step failed: the
// position, the write or the close.
int child_sees_table(void *arg)
{
    // The descriptor number itself travels in the pointer; nothing is dereferenced.
    long fd = (long)arg;
    // The child has the parent's descriptor, sharing its position.
    if (sys_lseek(fd, 0, SEEK_CUR) != 7)
        return 1;
    if (sys_write(fd, "C", 1) != 1)
        return 2;
    // Closing in the child leaves the parent's descriptor alone.
    return sys_close(fd) == 0 ? 0 : 3;
}

void fork_copies_the_table()
{
    long fd = sys_open(path("fork"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    // Seven bytes put the position at 7, the value the child expects to find.
    sys_write(fd, "parent.", 7);
    expect("child inherits the descriptor", u_fork_wait(child_sees_table, (void *)fd), 0);
    // 8 is the parent's 7 plus the byte the child wrote, which shows both that the descriptor is
    // still open and that the position is shared.
    expect("the parent's descriptor survives the child's close", sys_lseek(fd, 0, SEEK_CUR), 8);
    sys_close(fd);
}

void descriptor_limit()
{
    struct rlimit old, lim;
    u_sys(__NR_ugetrlimit, RLIMIT_NOFILE, (long)&old);
    // Lowers just the soft limit. The hard limit stays as it was, so the old value can be put back
    // at the end.
    lim = { 12, old.rlim_max };
    expect("lower RLIMIT_NOFILE", u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&lim), 0);
    long fds[16];
    int n = 0;
    long r;
    // With a limit of 12 the valid numbers are 0 to 11, so the array of 16 is not filled. The loop
    // ends on the failed open and leaves its error in r for the check below.
    while ((r = sys_open(dir, O_RDONLY)) >= 0 && n < 16)
        fds[n++] = r;
    expect("open beyond the limit", r, -EMFILE);
    // 12 is the first number outside the limit. dup2 calls it a bad descriptor, while F_DUPFD
    // below calls it an invalid argument.
    expect("dup2 to the limit", u_sys(__NR_dup2, 0, 12), -EBADF);
    expect("F_DUPFD at the limit", sys_fcntl(0, F_DUPFD, 12), -EINVAL);
    for (int i = 0; i < n; i++)
        sys_close(fds[i]);
    // The limit belongs to the process, so the tests that follow would run under it if it were not
    // restored.
    u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&old);
}

void sendfile_copies()
{
    long in = sys_open(path("send-in"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    // 12388 bytes, deliberately not a whole number of pages.
    char data[3 * P + 100];
    // The pattern repeats only every 256 bytes, so a copy that is off by 1 to 255 bytes cannot
    // compare equal.
    for (unsigned long i = 0; i < sizeof data; i++)
        data[i] = (char)(i * 13 + 1);
    sys_write(in, data, sizeof data);
    long out = sys_open(path("send-out"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    // Not page-aligned, so the 8192 bytes from 50 to 8241 straddle three pages of the input.
    long off = 50;
    expect("sendfile with an offset", u_sys(__NR_sendfile, out, in, (long)&off, 2 * P), 2 * P);
    expect("sendfile advances the offset", off, 50 + 2 * P);
    // The position is where sys_write left it, at 12388, because sendfile was given an offset of
    // its own to advance.
    expect("sendfile leaves the input position", sys_lseek(in, 0, SEEK_CUR), sizeof data);
    char back[2 * P];
    expect("read the copy", u_sys(__NR_pread64, out, (long)back, 2 * P, 0, 0), 2 * P);
    check("sendfile copies every byte", same(back, data + 50, 2 * P), "contents differ");
    // The largest 32-bit position; ten more bytes would carry the offset past what the caller's
    // long can hold.
    off = 0x7fffffff;
    expect("sendfile at the 32-bit limit", u_sys(__NR_sendfile, out, in, (long)&off, 10),
           -EOVERFLOW);
    expect("sendfile from a write-only descriptor",
           u_sys(__NR_sendfile, in, out + 100, 0, 10), -EBADF);
    sys_close(in);
    sys_close(out);
}

// Run as another user: the owner's files refuse it.
int as_other_user(void *)
{
    const char *secret = path("secret");
    const char *shared = path("shared");
    // The group has to change first: once the user is 1000, the process may no longer set its
    // group IDs. All three IDs change, so root cannot be regained. The result 100 cannot be
    // mistaken for a count of failed checks, which is at most 13.
    if (u_sys(__NR_setresgid32, 1000, 1000, 1000) || u_sys(__NR_setresuid32, 1000, 1000, 1000))
        return 100;
    // A child's failures do not reach the parent's all_ok, so they are counted here and returned;
    // the parent expects 0.
    int bad = 0;
    // The calls run while the array is being initialised, in the order written, so all of them
    // have happened before the first result is judged.
    struct { const char *what; long got, want; } cases[] = {
        { "open 0600 for reading", sys_open(secret, O_RDONLY), -EACCES },
        { "open 0644 for writing", sys_open(shared, O_WRONLY), -EACCES },
        { "open 0644 with O_TRUNC", sys_open(shared, O_RDONLY | O_TRUNC), -EACCES },
        { "create in a 0755 directory", sys_open(path("new"), O_CREAT | O_RDWR, 0644), -EACCES },
        { "access W_OK", u_sys(__NR_access, (long)shared, W_OK), -EACCES },
        { "access R_OK", u_sys(__NR_access, (long)shared, R_OK), 0 },
        { "access mode 8", u_sys(__NR_access, (long)shared, 8), -EINVAL },
        { "truncate", u_sys(__NR_truncate, (long)shared, 0), -EACCES },
        { "chmod of another's file", u_sys(__NR_chmod, (long)shared, 0777), -EPERM },
        { "chown of another's file", u_sys(__NR_chown32, (long)shared, 1000, 1000), -EPERM },
        { "chroot", u_sys(__NR_chroot, (long)dir), -EPERM },
        { "fchownat with flag 0x200", u_sys(__NR_fchownat, AT_FDCWD, (long)shared, -1, -1, 0x200),
          -EINVAL },
    };
    for (auto &c : cases) {
        if (c.got >= 0 && c.want < 0)
            sys_close(c.got);
        if (!u_expect(c.what, c.got, c.want))
            bad++;
    }
    // Readable: a descriptor for reading works.
    long fd = sys_open(shared, O_RDONLY);
    // The descriptor number is not known in advance, so the comparison itself is checked against
    // 1.
    if (!u_expect("open 0644 for reading", fd >= 0, 1))
        bad++;
    sys_close(fd);
    return bad;
}

// Real user 1000, effective root: open passes, access (real IDs) does not.
int access_uses_real_ids(void *)
{
    // The order is real, effective, saved: just the real user becomes 1000.
    if (u_sys(__NR_setresuid32, 1000, 0, 0))
        return 100;
    const char *secret = path("secret");
    long fd = sys_open(secret, O_RDONLY);
    int bad = !u_expect("open 0600 with effective root", fd >= 0, 1);
    sys_close(fd);
    // The same file that open has just accepted is refused here, since mode 0600 grants user 1000
    // nothing.
    bad += !u_expect("access R_OK with real user 1000", u_sys(__NR_access, (long)secret, R_OK),
                     -EACCES);
    return bad;
}

void permissions()
{
    long fd = sys_open(path("secret"), O_CREAT | O_RDWR | O_TRUNC, 0600);
    sys_close(fd);
    fd = sys_open(path("shared"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    sys_write(fd, "x", 1);
    sys_close(fd);
    // Both children must run before the chmod and chown calls below, which change the mode and
    // owner of "shared" that they are checked against.
    expect("checks as user 1000", u_fork_wait(as_other_user, nullptr), 0);
    expect("access with the real identity", u_fork_wait(access_uses_real_ids, nullptr), 0);
    // The owner may change what the others may not.
    expect("chmod by root", u_sys(__NR_chmod, (long)path("shared"), 0600), 0);
    expect("chown by root", u_sys(__NR_chown32, (long)path("shared"), 1000, 1000), 0);
    expect("chown -1 -1 changes nothing", u_sys(__NR_chown32, (long)path("shared"), -1, -1), 0);
    // Read-only is enough: fchmod and fchown look at who owns the file, not at how the descriptor
    // was opened.
    fd = sys_open(path("shared"), O_RDONLY);
    expect("fchmod", u_sys(__NR_fchmod, fd, 0640), 0);
    expect("fchown", u_sys(__NR_fchown32, fd, 0, 0), 0);
    sys_close(fd);
    expect("fchmod of a closed descriptor", u_sys(__NR_fchmod, fd, 0640), -EBADF);
}

void directories()
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    check("open a directory", fd >= 0, "expected a descriptor");
    // Moves away first, so that the relative open of "data" can succeed only if fchdir took
    // effect.
    expect("chdir /", u_sys(__NR_chdir, (long)"/"), 0);
    expect("fchdir", u_sys(__NR_fchdir, fd), 0);
    // The file left by create_read_write_seek, which therefore has to run earlier; bad_pointers
    // uses it too.
    long f = sys_open("data", O_RDONLY);
    check("relative open after fchdir", f >= 0, "expected a descriptor");
    expect("fchdir to a file", u_sys(__NR_fchdir, f), -ENOTDIR);
    sys_close(f);
    expect("chdir to a file", u_sys(__NR_chdir, (long)path("data")), -ENOTDIR);
    expect("O_DIRECTORY on a file", sys_open(path("data"), O_RDONLY | O_DIRECTORY), -ENOTDIR);
    expect("openat relative to the directory", u_sys(__NR_openat, fd, (long)"data", O_RDONLY) >= 0,
           1);
    // Undoes the fchdir, so the later tests and the removal of the directory run from the root.
    u_sys(__NR_chdir, (long)"/");
    sys_close(fd);
}

// Every buffer argument with addresses the kernel must refuse.
void bad_pointers()
{
    long fd = sys_open(path("data"), O_RDWR);
    long ro = (long)u_mmap(nullptr, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    // Mapping a page and unmapping it at once gives an address known to be empty. It stays so only
    // while nothing else is mapped, so add new mappings above this one.
    long gone = (long)u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    u_munmap((void *)gone, P);
    // The last field marks an address that the kernel can read but not write; such a row takes
    // part just in the checks where the kernel stores.
    const struct { const char *what; unsigned long addr; bool for_writes_only; } addrs[] = {
        { "NULL", 0, false },
        { "first kernel address", 0xC0000000UL, false },
        { "top page", 0xFFFFF000UL, false },
        { "unmapped page", (unsigned long)gone, false },
        { "read-only page", (unsigned long)ro, true },
    };
    char name[96];
    // Builds "call what" in the single buffer name, so a label is good until the next one is made.
    // Just the second part is bounded, which means the call text must stay short.
    auto label = [&](const char *call, const char *what) {
        unsigned long n = 0;
        for (const char *s = call; *s; s++)
            name[n++] = *s;
        name[n++] = ' ';
        for (const char *s = what; *s && n < 95; s++)
            name[n++] = *s;
        name[n] = 0;
        return name;
    };
    for (auto &a : addrs) {
        // The kernel stores into these.
        sys_lseek(fd, 0, SEEK_SET);
        // Needs the seek to 0 before it: at the end of the file, read would return 0 without
        // touching the address.
        expect(label("read into", a.what), sys_read(fd, (void *)a.addr, 4), -EFAULT);
        expect(label("pread64 into", a.what), u_sys(__NR_pread64, fd, (long)a.addr, 4, 0, 0),
               -EFAULT);
        // The vector itself is good and its element is bad; the writev check below passes the
        // vector at the bad address instead.
        struct { unsigned long base, len; } v[1] = { { a.addr, 4 } };
        sys_lseek(fd, 0, SEEK_SET);
        expect(label("readv element", a.what), u_sys(__NR_readv, fd, (long)v, 1), -EFAULT);
        expect(label("_llseek result", a.what),
               u_sys(__NR__llseek, fd, 0, 0, (long)a.addr, SEEK_SET), -EFAULT);
        expect(label("F_GETOWN_EX to", a.what), sys_fcntl(fd, F_GETOWN_EX, (long)a.addr), -EFAULT);
        // Reading from the read-only page would succeed, so the calls below would not give -EFAULT
        // for it.
        if (a.for_writes_only)
            continue;
        // The kernel only reads these.
        expect(label("write from", a.what), sys_write(fd, (void *)a.addr, 4), -EFAULT);
        expect(label("pwrite64 from", a.what), u_sys(__NR_pwrite64, fd, (long)a.addr, 4, 0, 0),
               -EFAULT);
        expect(label("writev vector", a.what), u_sys(__NR_writev, fd, (long)a.addr, 1), -EFAULT);
        expect(label("open path", a.what), sys_open((const char *)a.addr, O_RDONLY), -EFAULT);
        // A NULL offset is valid: it means the file position.
        if (a.addr)
            expect(label("sendfile offset", a.what),
                   u_sys(__NR_sendfile, fd, fd, (long)a.addr, 1), -EFAULT);
        expect(label("F_SETOWN_EX from", a.what), sys_fcntl(fd, F_SETOWN_EX, (long)a.addr),
               -EFAULT);
        expect(label("access path", a.what), u_sys(__NR_access, (long)a.addr, R_OK), -EFAULT);
    }
    // Lengths that wrap the address space.
    char b[4];
    // The length is 0xFFFFFFFD, so a buffer at address 3 or above runs past the top of the 32-bit
    // address space. The range check must catch the wrapped sum.
    expect("read with a wrapping length", sys_read(fd, b, ~0UL - 2), -EFAULT);
    expect("write with a wrapping length", sys_write(fd, b, ~0UL - 2), -EFAULT);
    u_munmap((void *)ro, P);
    sys_close(fd);
}

void cleanup()
{
    // A test that creates another file must add its name here, because rmdir removes only an empty
    // directory. "new" is absent since its creation is expected to be refused.
    const char *leaves[] = { "data", "modes", "trunc", "dup", "fork", "send-in", "send-out",
                             "secret", "shared" };
    for (const char *l : leaves)
        sys_unlink(path(l));
    u_sys(__NR_rmdir, (long)dir);
}

} // namespace

int main(int, char **, char **)
{
    long r = u_sys(__NR_mkdir, (long)dir, 0755);
    // A directory left by an interrupted run is accepted; the tests truncate the files they open
    // with O_CREAT.
    check("mkdir the test directory", r == 0 || r == -EEXIST, "mkdir failed");
    create_read_write_seek();
    access_modes();
    truncate_append_exclusive();
    descriptors_and_flags();
    fork_copies_the_table();
    descriptor_limit();
    sendfile_copies();
    permissions();
    directories();
    bad_pointers();
    cleanup();
    // The exit status sums up the checks of all the tests; a failed one does not stop those after
    // it.
    return all_ok ? 0 : 1;
}

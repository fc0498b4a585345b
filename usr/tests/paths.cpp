// Names from a process: mkdir, rmdir, unlink, rename over existing names,
// link, symlink and readlink, the three stat layouts, statfs, file times,
// path-length limits, the checks another user meets (in a child that
// changed its IDs), and the bad-pointer sweep of every path argument.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/statfs.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/time.h>

namespace {

// Each wrapper hands back the raw result of u_sys, so a failed call shows as a negative errno and
// can be compared directly with constants such as -EEXIST.
long p_mkdir(const char *p, long mode) { return u_sys(__NR_mkdir, (long)p, mode); }
long p_rmdir(const char *p) { return u_sys(__NR_rmdir, (long)p); }
long p_unlink(const char *p) { return u_sys(__NR_unlink, (long)p); }
long p_rename(const char *a, const char *b) { return u_sys(__NR_rename, (long)a, (long)b); }
long p_link(const char *a, const char *b) { return u_sys(__NR_link, (long)a, (long)b); }
long p_symlink(const char *body, const char *p) { return u_sys(__NR_symlink, (long)body, (long)p); }
long p_readlink(const char *p, char *buf, long n) { return u_sys(__NR_readlink, (long)p, (long)buf, n); }
long p_mknod(const char *p, long mode, long dev) { return u_sys(__NR_mknod, (long)p, mode, dev); }
// Creating through mknod leaves no descriptor to close and an empty file, which is why
// stat_layouts can expect a size of 0.
long p_mkfile(const char *p, long mode = 0644) { return p_mknod(p, S_IFREG | mode, 0); }
long p_stat64(const char *p, struct stat64 *st) { return u_sys(__NR_stat64, (long)p, (long)st); }
long p_lstat64(const char *p, struct stat64 *st) { return u_sys(__NR_lstat64, (long)p, (long)st); }
// Uses lstat, so a symlink counts as existing even when its target is missing. Any failure reads
// as "not there", not just -ENOENT.
bool exists(const char *p)
{
    struct stat64 st;
    return p_lstat64(p, &st) == 0;
}
// Follows symlinks, unlike exists and ino_of, so on a link it reports the count of the target. A
// result of 0 means the stat failed.
unsigned nlink_of(const char *p)
{
    struct stat64 st;
    return p_stat64(p, &st) == 0 ? st.st_nlink : 0;
}
unsigned long long ino_of(const char *p)
{
    struct stat64 st;
    return p_lstat64(p, &st) == 0 ? st.st_ino : 0;
}

// One name-space call with its expected result, run in table order.
struct op_case {
    const char *what;
    // A plain function pointer, so the call is made when run_table reaches the row and not when
    // the table is initialised.
    long (*run)();
    long want;
};

// Runs every row even after a mismatch. Rows build on what earlier rows left in the file system,
// so one real failure can bring further ones below it; look at the first one reported.
void run_table(const char *table, const op_case *cases, int n)
{
    for (int i = 0; i < n; i++) {
        // The name is put together by hand as "table: what", for example "dirs: mkdir d again".
        // The table part stops at 60 characters and the whole at 158, so the closing NUL always
        // lands inside the 160 bytes. Raise the limits only together with the array.
        char name[160];
        int k = 0;
        for (const char *s = table; *s && k < 60; s++)
            name[k++] = *s;
        name[k++] = ':';
        name[k++] = ' ';
        for (const char *s = cases[i].what; *s && k < 158; s++)
            name[k++] = *s;
        name[k] = 0;
        expect(name, cases[i].run(), cases[i].want);
    }
}

// Wraps the call in a lambda without captures, which is what lets it convert to the function
// pointer in op_case. The call can therefore use only constants, functions and objects with static
// storage, never a local of the enclosing function. Commas in the call are fine inside its own
// parentheses.
#define OP(what, call, want) { what, [] { return (long)(call); }, want }

void directories()
{
    // Row order matters: d gets sub and f so that the non-empty and wrong-type cases have
    // something to hit, then both are removed so that the plain rmdir of d can succeed. The last
    // path component decides the error for the dot names: "." gives -EINVAL and ".." gives
    // -ENOTEMPTY. /pt/x is never created, as all three rows naming it must fail, while /pt/zero
    // and /pt/fifo stay behind for the checks after the table.
    static const op_case cases[] = {
        OP("mkdir d", p_mkdir("/pt/d", 0755), 0),
        OP("mkdir d again", p_mkdir("/pt/d", 0755), -EEXIST),
        OP("mkdir d/ again", p_mkdir("/pt/d/", 0755), -EEXIST),
        OP("mkdir e/ with a trailing slash", p_mkdir("/pt/e/", 0755), 0),
        OP("mkdir under a missing dir", p_mkdir("/pt/none/x", 0755), -ENOENT),
        OP("mkdir of .", p_mkdir("/pt/d/.", 0755), -EEXIST),
        OP("mkdir of /", p_mkdir("/", 0755), -EEXIST),
        OP("mkdir d/sub", p_mkdir("/pt/d/sub", 0755), 0),
        OP("rmdir d/.", p_rmdir("/pt/d/."), -EINVAL),
        OP("rmdir d/..", p_rmdir("/pt/d/.."), -ENOTEMPTY),
        OP("rmdir /", p_rmdir("/"), -EBUSY),
        OP("rmdir non-empty d", p_rmdir("/pt/d"), -ENOTEMPTY),
        OP("rmdir missing", p_rmdir("/pt/none"), -ENOENT),
        OP("mknod file f", p_mkfile("/pt/d/f"), 0),
        OP("rmdir of a file", p_rmdir("/pt/d/f"), -ENOTDIR),
        OP("rmdir through a file", p_rmdir("/pt/d/f/x"), -ENOTDIR),
        OP("unlink of a dir", p_unlink("/pt/d/sub"), -EISDIR),
        OP("unlink file/ with a slash", p_unlink("/pt/d/f/"), -ENOTDIR),
        OP("unlink missing/", p_unlink("/pt/d/none/"), -ENOENT),
        OP("unlink of ..", p_unlink("/pt/d/.."), -EISDIR),
        OP("unlinkat with a bad flag", u_sys(__NR_unlinkat, AT_FDCWD, (long)"/pt/d/f", 1), -EINVAL),
        OP("unlink f", p_unlink("/pt/d/f"), 0),
        OP("unlink f again", p_unlink("/pt/d/f"), -ENOENT),
        OP("unlinkat AT_REMOVEDIR sub", u_sys(__NR_unlinkat, AT_FDCWD, (long)"/pt/d/sub", AT_REMOVEDIR), 0),
        OP("rmdir d now empty", p_rmdir("/pt/d"), 0),
        OP("rmdir e", p_rmdir("/pt/e/"), 0),
        OP("mknod with a directory type", p_mknod("/pt/x", S_IFDIR | 0755, 0), -EPERM),
        OP("mknod with a bad type", p_mknod("/pt/x", 0170000 | 0755, 0), -EINVAL),
        OP("mknod regular with a trailing slash", p_mkfile("/pt/x/"), -ENOENT),
        OP("mknod type 0 is a regular file", p_mknod("/pt/zero", 0644, 0), 0),
        OP("mknod fifo", p_mknod("/pt/fifo", S_IFIFO | 0644, 0), 0),
    };
    // The division gives the row count only because cases is a true array here; through a pointer
    // it would give a wrong number.
    run_table("dirs", cases, sizeof(cases) / sizeof(cases[0]));
    struct stat64 st;
    expect("mknod type 0: stat", p_stat64("/pt/zero", &st), 0);
    check("mknod type 0 made a regular file", S_ISREG(st.st_mode), "mode is not S_IFREG");
    // A stat does not open the FIFO, so this cannot block waiting for a peer.
    expect("mknod fifo: stat", p_stat64("/pt/fifo", &st), 0);
    check("mknod fifo made a FIFO", S_ISFIFO(st.st_mode), "mode is not S_IFIFO");
}

void renames()
{
    // Parents come before children. The results of this setup are not looked at here; a step that
    // failed shows up as a wrong result in the table.
    p_mkdir("/pt/r", 0755);
    p_mkdir("/pt/r/a", 0755);
    p_mkdir("/pt/r/a/b", 0755);
    p_mkdir("/pt/r/full", 0755);
    p_mkfile("/pt/r/full/x");
    p_mkfile("/pt/r/f1");
    p_mkfile("/pt/r/f2");
    p_link("/pt/r/f1", "/pt/r/f1link");
    // Must be read before the table runs, because one row replaces f2 and its old inode number can
    // then no longer be found by name.
    unsigned long long f2_ino = ino_of("/pt/r/f2");
    // The refused renames come first and must leave the tree as it was, since the later rows still
    // need a, b and f1. Renaming f1 onto f1link returns 0 without doing anything because both name
    // one inode; the next row then moves f1 over f2, which also proves that f1 survived. The
    // target full/../moved resolves to /pt/r/moved, the source of the last row.
    static const op_case cases[] = {
        OP("dir into its own subdir", p_rename("/pt/r/a", "/pt/r/a/b/c"), -EINVAL),
        OP("onto an ancestor of the source", p_rename("/pt/r/a/b", "/pt/r/a"), -ENOTEMPTY),
        OP("dir onto a non-empty dir", p_rename("/pt/r/a", "/pt/r/full"), -ENOTEMPTY),
        OP("file onto a dir", p_rename("/pt/r/f1", "/pt/r/a"), -EISDIR),
        OP("dir onto a file", p_rename("/pt/r/a", "/pt/r/f1"), -ENOTDIR),
        OP("file with a trailing slash", p_rename("/pt/r/f1/", "/pt/r/g"), -ENOTDIR),
        OP("to a name with a trailing slash", p_rename("/pt/r/f1", "/pt/r/g/"), -ENOTDIR),
        OP("of .", p_rename("/pt/r/.", "/pt/r/g"), -EBUSY),
        OP("onto ..", p_rename("/pt/r/f1", "/pt/r/a/.."), -EBUSY),
        OP("missing source", p_rename("/pt/r/none", "/pt/r/g"), -ENOENT),
        OP("onto a hard link of itself", p_rename("/pt/r/f1", "/pt/r/f1link"), 0),
        OP("file over an existing file", p_rename("/pt/r/f1", "/pt/r/f2"), 0),
        OP("dir to a new name", p_rename("/pt/r/a", "/pt/r/a2"), 0),
        OP("dir to another directory", p_rename("/pt/r/a2/b", "/pt/r/full/../moved"), 0),
        OP("mkdir an empty target", p_mkdir("/pt/r/empty", 0755), 0),
        OP("dir over an empty dir", p_rename("/pt/r/moved", "/pt/r/empty"), 0),
    };
    run_table("rename", cases, sizeof(cases) / sizeof(cases[0]));
    check("rename onto a hard link of itself keeps both names",
          exists("/pt/r/f1link"), "a name disappeared");
    // f1 and f2 existed side by side, so their inode numbers differed; a changed number under the
    // name f2 shows that it now leads to another file.
    check("rename over a file replaced it", ino_of("/pt/r/f2") != f2_ino && !exists("/pt/r/f1"),
          "the target still has its old inode or the source stayed");
    check("renamed directory is reachable", exists("/pt/r/a2") && !exists("/pt/r/a"),
          "old name stayed or new name missing");
}

void links()
{
    p_mkdir("/pt/l", 0755);
    p_mkfile("/pt/l/f");
    // The three readlink rows pass a null buffer, so their errors have to be found before anything
    // is copied out; otherwise -EFAULT would appear. The link s2 is a second name for the symlink
    // itself, while AT_SYMLINK_FOLLOW makes t a second name for the file f.
    static const op_case cases[] = {
        OP("link a file", p_link("/pt/l/f", "/pt/l/g"), 0),
        OP("link onto an existing name", p_link("/pt/l/f", "/pt/l/g"), -EEXIST),
        OP("link a directory", p_link("/pt/l", "/pt/l2"), -EPERM),
        OP("link a missing file", p_link("/pt/l/none", "/pt/l/h"), -ENOENT),
        OP("linkat with a bad flag", u_sys(__NR_linkat, AT_FDCWD, (long)"/pt/l/f", AT_FDCWD, (long)"/pt/l/h", 1), -EINVAL),
        OP("symlink", p_symlink("f", "/pt/l/s"), 0),
        OP("symlink onto an existing name", p_symlink("f", "/pt/l/s"), -EEXIST),
        OP("symlink dangling", p_symlink("nowhere", "/pt/l/dangling"), 0),
        OP("link of a symlink links the link", p_link("/pt/l/s", "/pt/l/s2"), 0),
        OP("linkat AT_SYMLINK_FOLLOW links the target",
           u_sys(__NR_linkat, AT_FDCWD, (long)"/pt/l/s", AT_FDCWD, (long)"/pt/l/t", AT_SYMLINK_FOLLOW), 0),
        OP("readlink of a file", p_readlink("/pt/l/f", nullptr, 8), -EINVAL),
        OP("readlink with size 0", p_readlink("/pt/l/s", nullptr, 0), -EINVAL),
        OP("readlink with an empty path", p_readlink("", nullptr, 8), -ENOENT),
        OP("unlink the dangling link", p_unlink("/pt/l/dangling"), 0),
    };
    run_table("links", cases, sizeof(cases) / sizeof(cases[0]));
    // The three names are f, g and t. s2 adds nothing here because it raises the count of the
    // symlink's inode, not that of f.
    expect("link count after two hard links", nlink_of("/pt/l/f"), 3);
    struct stat64 a, b;
    p_lstat64("/pt/l/s2", &a);
    check("link of a symlink is a symlink", S_ISLNK(a.st_mode), "not a link");
    p_stat64("/pt/l/s", &a);
    p_lstat64("/pt/l/s", &b);
    // The size of a symlink is the length of its body, and the body "f" is one byte.
    check("stat follows, lstat does not", S_ISREG(a.st_mode) && S_ISLNK(b.st_mode) && b.st_size == 1,
          "wrong types or link size");
    char buf[16];
    // The filler makes a stray write visible: the ten-byte body takes buf[0] to buf[9], so buf[10]
    // must still hold '#'.
    for (char &c : buf)
        c = '#';
    p_symlink("0123456789", "/pt/l/long");
    expect("readlink returns the whole body", p_readlink("/pt/l/long", buf, sizeof(buf)), 10);
    check("readlink writes no NUL", buf[10] == '#' && buf[9] == '9', "wrote past the body");
    expect("readlink into a short buffer", p_readlink("/pt/l/long", buf, 4), 4);
    // The buffer still holds "0123456789" from the call before. A four-byte read rewrites "0123",
    // and buf[4] keeps its '4' only if neither a fifth byte nor a NUL was written. This check
    // depends on the earlier full read.
    check("readlink short buffer keeps the rest", buf[3] == '3' && buf[4] == '4', "wrong bytes");
    // O_CREAT through a dangling link creates its target.
    p_symlink("made", "/pt/l/tocreate");
    // The body "made" is relative and is resolved from the directory holding the link, so the new
    // file is /pt/l/made.
    long fd = u_sys(__NR_open, (long)"/pt/l/tocreate", O_CREAT | O_WRONLY, 0644);
    check("O_CREAT through a dangling link", fd >= 0 && exists("/pt/l/made"), "target not created");
    // A negative value is an errno and not a descriptor, so there is nothing to close.
    if (fd >= 0)
        u_sys(__NR_close, fd);
    expect("O_NOFOLLOW on a link", u_sys(__NR_open, (long)"/pt/l/s", O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
    // With O_NOFOLLOW alone the open above fails with -ELOOP; adding O_PATH asks only for a handle
    // on the name, which a symlink can give.
    fd = u_sys(__NR_open, (long)"/pt/l/s", O_PATH | O_NOFOLLOW, 0);
    check("O_PATH | O_NOFOLLOW opens the link itself", fd >= 0, "refused");
    if (fd >= 0) {
        struct stat64 st;
        // AT_EMPTY_PATH makes the empty string mean the descriptor itself. Without that flag the
        // same valid descriptor gives -ENOENT, as the second call expects.
        expect("fstatat64 AT_EMPTY_PATH on it",
               u_sys(__NR_fstatat64, fd, (long)"", (long)&st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0);
        check("the descriptor names the link", S_ISLNK(st.st_mode), "not the link");
        expect("fstatat64 empty path without the flag", u_sys(__NR_fstatat64, fd, (long)"", (long)&st, 0), -ENOENT);
        u_sys(__NR_close, fd);
    }
    expect("O_CREAT|O_EXCL on an existing name", u_sys(__NR_open, (long)"/pt/l/f", O_CREAT | O_EXCL | O_WRONLY, 0644), -EEXIST);
    expect("O_CREAT on a directory", u_sys(__NR_open, (long)"/pt/l", O_CREAT | O_WRONLY, 0644), -EISDIR);
    // The name new does not exist, yet the answer wanted is -EISDIR: the slash asks for a
    // directory, which open cannot create. mknod reports the similar case in directories() as
    // -ENOENT.
    expect("O_CREAT with a trailing slash", u_sys(__NR_open, (long)"/pt/l/new/", O_CREAT | O_WRONLY, 0644), -EISDIR);
    expect("O_DIRECTORY on a file", u_sys(__NR_open, (long)"/pt/l/f", O_RDONLY | O_DIRECTORY, 0), -ENOTDIR);
    expect("open a directory for writing", u_sys(__NR_open, (long)"/pt/l", O_WRONLY, 0), -EISDIR);
}

void stat_layouts()
{
    // The mode differs from the 0644 default so that a fixed value cannot pass for the real one.
    // It arrives unmasked only because main sets the umask to 0.
    p_mkfile("/pt/st", 0640);
    struct stat64 st64;
    struct stat st;
    struct old_stat ost;
    expect("stat64", p_stat64("/pt/st", &st64), 0);
    expect("newstat", u_sys(__NR_stat, (long)"/pt/st", (long)&st), 0);
    expect("old stat", u_sys(__NR_oldstat, (long)"/pt/st", (long)&ost), 0);
    // The 64-bit record carries the inode number twice, and __st_ino must equal the low 32 bits of
    // st_ino.
    check("stat64 fields", S_ISREG(st64.st_mode) && (st64.st_mode & 07777) == 0640 && st64.st_nlink == 1 &&
          st64.st_size == 0 && st64.__st_ino == (unsigned)st64.st_ino && st64.st_uid == 0,
          "mode, links, size or inode number wrong");
    // The test of __unused4 shows that the padding is written as zero and does not keep what was
    // on the stack.
    check("newstat agrees with stat64", st.st_ino == st64.__st_ino && st.st_mode == st64.st_mode &&
          st.st_nlink == st64.st_nlink && st.st_mtime == st64.st_mtime && st.__unused4 == 0,
          "fields differ");
    // The oldest layout is compared on 16 bits of the inode number, so an inode of 65537 is
    // expected to read as 1.
    check("old stat agrees", ost.st_ino == (unsigned short)st64.st_ino && ost.st_mode == st64.st_mode &&
          ost.st_size == 0, "fields differ");
    // A device with a minor above 255 fits only the 64-bit record.
    long dev = (300 & 0xff) | (1 << 8) | ((300 & ~0xff) << 12);
    // In dev the low eight bits of the minor stay at the bottom, the major starts at bit 8 and the
    // rest of the minor moves up by 12. For 1:300 that is 0x2c, 0x100 and 0x100000, together
    // 0x10012c.
    expect("mknod char 1:300", p_mknod("/pt/chr", S_IFCHR | 0600, dev), 0);
    expect("newstat of 1:300", u_sys(__NR_stat, (long)"/pt/chr", (long)&st), -EOVERFLOW);
    expect("stat64 of 1:300", p_stat64("/pt/chr", &st64), 0);
    // The number must come back in the very encoding that mknod was given.
    check("stat64 rdev in the new form", st64.st_rdev == (unsigned long long)dev, "wrong encoding");
    expect("fstatat64 with a bad flag", u_sys(__NR_fstatat64, AT_FDCWD, (long)"/pt/st", (long)&st64, 1), -EINVAL);
    expect("stat64 of an empty path", p_stat64("", &st64), -ENOENT);
    struct statfs sfs;
    struct statfs64 sfs64;
    expect("statfs /", u_sys(__NR_statfs, (long)"/", (long)&sfs), 0);
    check("statfs reports ST_VALID", (sfs.f_flags & ST_VALID) && sfs.f_bsize > 0, "flags or block size");
    // The caller states the size of its record. 84 is accepted, and one byte less must be refused
    // before anything is stored.
    expect("statfs64 with size 84", u_sys(__NR_statfs64, (long)"/", 84, (long)&sfs64), 0);
    expect("statfs64 with size 83", u_sys(__NR_statfs64, (long)"/", 83, (long)&sfs64), -EINVAL);
    check("statfs64 agrees", sfs64.f_type == sfs.f_type && sfs64.f_bsize == sfs.f_bsize, "fields differ");
}

void times()
{
    // One file serves all the steps below, and each check relies on the times left by the step
    // before, so they cannot be reordered freely.
    p_mkfile("/pt/tm");
    struct utimbuf ub = { 1000, 2000 };
    expect("utime", u_sys(__NR_utime, (long)"/pt/tm", (long)&ub), 0);
    struct stat64 st;
    p_stat64("/pt/tm", &st);
    check("utime set both times", st.st_atime == 1000 && st.st_mtime == 2000, "times differ");
    // 999999 is the largest valid microsecond count and must come back as 999999000 nanoseconds.
    struct timeval tv[2] = { { 5, 999999 }, { 6, 0 } };
    expect("utimes", u_sys(__NR_utimes, (long)"/pt/tm", (long)tv), 0);
    p_stat64("/pt/tm", &st);
    check("utimes keeps microseconds", st.st_atime == 5 && st.st_atime_nsec == 999999000 && st.st_mtime == 6,
          "times differ");
    // One past the valid range. The refused call must also leave the file alone, which the later
    // test for an atime of 5 confirms.
    tv[0].tv_usec = 1000000;
    expect("futimesat with 1000000 us", u_sys(__NR_futimesat, AT_FDCWD, (long)"/pt/tm", (long)tv), -EINVAL);
    // The nanosecond value in the first entry is UTIME_OMIT, so the 7 beside it is ignored and
    // atime keeps the 5 set by utimes.
    struct timespec ts[2] = { { 7, 0x3ffffffe }, { 8, 5 } };
    expect("utimensat omitting atime", u_sys(__NR_utimensat, AT_FDCWD, (long)"/pt/tm", (long)ts, 0), 0);
    p_stat64("/pt/tm", &st);
    check("UTIME_OMIT keeps atime", st.st_atime == 5 && st.st_mtime == 8 && st.st_mtime_nsec == 5,
          "times differ");
    // A full second is one more than the largest valid count, 999999999. The atime entry still
    // says omit, so the error can come only from the mtime entry.
    ts[1].tv_nsec = 1000000000;
    expect("utimensat with a bad nsec", u_sys(__NR_utimensat, AT_FDCWD, (long)"/pt/tm", (long)ts, 0), -EINVAL);
    // With both times omitted there is nothing to change, and the call succeeds without looking
    // the path up. That is why a missing file gives 0 and not -ENOENT.
    ts[0].tv_nsec = ts[1].tv_nsec = 0x3ffffffe;
    expect("utimensat omitting both on a missing path",
           u_sys(__NR_utimensat, AT_FDCWD, (long)"/pt/none", (long)ts, 0), 0);
    expect("utimensat with a bad flag", u_sys(__NR_utimensat, AT_FDCWD, (long)"/pt/tm", 0, 1), -EINVAL);
    // A null times pointer means the current time. The check after it compares with the mtime of 8
    // set earlier, so it needs a clock that is later than 8 seconds past the epoch.
    expect("utimes to now", u_sys(__NR_utimes, (long)"/pt/tm", 0), 0);
    p_stat64("/pt/tm", &st);
    check("utimes to now moved the times", st.st_mtime > 8, "times unchanged");
}

void lengths()
{
    // Static storage lets the build lambda use the array without a capture, and keeps 4200 bytes
    // off the stack.
    static char name[4200];
    // "/" followed by "./" pairs: the walk stays at the root.
    auto build = [](long len) {
        name[0] = '/';
        // Odd positions get a dot and even ones a slash, so a length of 4 gives "/./." and a
        // length of 5 gives "/././". Both resolve to the root, and no component is long enough to
        // hit the limit on a single name.
        for (long i = 1; i < len; i++)
            name[i] = (i % 2) ? '.' : '/';
        name[len] = 0;
    };
    struct stat64 st;
    // The limit of 4096 includes the NUL: 4095 characters just fit and 4096 do not.
    build(4095);
    expect("a path of 4095 bytes", p_stat64(name, &st), 0);
    build(4096);
    expect("a path of 4096 bytes", p_stat64(name, &st), -ENAMETOOLONG);
    build(4080);
    expect("a path of 4080 bytes (separate header)", p_stat64(name, &st), 0);
    build(4079);
    expect("a path of 4079 bytes", p_stat64(name, &st), 0);
}

// In a child with the given user and group IDs and no capabilities;
// returns its wait status.
long as_user(long id, void (*body)())
{
    long pid = u_fork();
    if (pid == 0) {
        // The groups go first and the user ID last, because once the process has given up user ID
        // 0 it may no longer change its groups.
        u_setgroups(0, nullptr);
        u_setresgid(id, id, id);
        u_setresuid(id, id, id);
        // The child starts with a copy of the parent's flag. Without this reset, a failure from an
        // earlier test would be reported again as a failure of the body.
        all_ok = true;
        body();
        // Nothing the child sets in memory reaches the parent, so its verdict travels back as the
        // exit code.
        u_exit(all_ok ? 0 : 1);
    }
    // Starts at -1 so that a wait that stores nothing cannot be taken for success, which callers
    // expect as 0.
    int status = -1;
    u_waitpid(pid, &status, 0);
    return status;
}

// At namespace scope because the table lambdas cannot capture a local. Only the return codes
// matter; the contents are never read.
struct stat64 scratch;

// Setting chosen times takes ownership of the file, while setting them to now takes only write
// permission. The table in other_user_body tests both on the 0666 file of root.
long utimensat_explicit(const char *p)
{
    static struct timespec t[2] = { { 1, 0 }, { 2, 0 } };
    return u_sys(__NR_utimensat, AT_FDCWD, (long)p, (long)t, 0);
}

void other_user_body()
{
    // Expects the tree that other_user builds and a caller with user ID 1000. In a sticky,
    // world-writable directory a symlink is followed only if the follower owns it or its owner
    // also owns the directory: mylink passes the first way, rootlink the second, and otherlink of
    // user 1001 neither way. lstat never follows, so it still works on otherlink. A hard link to a
    // file of another owner needs read and write access to it, which shared grants and secret does
    // not.
    static const op_case cases[] = {
        OP("stat below a 0700 dir", p_stat64("/pt/priv/x", &scratch), -EACCES),
        OP("mkdir in a 0755 dir", p_mkdir("/pt/ro/x", 0755), -EACCES),
        OP("mknod in a 0755 dir", p_mkfile("/pt/ro/x"), -EACCES),
        OP("unlink another user's file in a sticky dir", p_unlink("/pt/tmp/rootfile"), -EPERM),
        OP("rename another user's file in a sticky dir", p_rename("/pt/tmp/rootfile", "/pt/tmp/mine2"), -EPERM),
        OP("create own file in a sticky dir", p_mkfile("/pt/tmp/mine"), 0),
        OP("unlink own file in a sticky dir", p_unlink("/pt/tmp/mine"), 0),
        OP("follow another user's link in a sticky dir", p_stat64("/pt/tmp/otherlink", &scratch), -EACCES),
        OP("lstat another user's link in a sticky dir", p_lstat64("/pt/tmp/otherlink", &scratch), 0),
        OP("follow root's link in root's sticky dir", p_stat64("/pt/tmp/rootlink", &scratch), 0),
        OP("own link in a sticky dir", p_symlink("/pt/tmp/target", "/pt/tmp/mylink"), 0),
        OP("follow own link in a sticky dir", p_stat64("/pt/tmp/mylink", &scratch), 0),
        OP("hard link to root's 0600 file", p_link("/pt/tmp/secret", "/pt/tmp/stolen"), -EPERM),
        OP("hard link to a readable-writable file", p_link("/pt/tmp/shared", "/pt/tmp/shared2"), 0),
        OP("utimes to now with write permission", u_sys(__NR_utimes, (long)"/pt/tmp/shared", 0), 0),
        OP("utimensat explicit times as non-owner", utimensat_explicit("/pt/tmp/shared"), -EPERM),
        OP("utimes to now without write permission", u_sys(__NR_utimes, (long)"/pt/tmp/secret", 0), -EACCES),
        OP("mknod of a device without privilege", p_mknod("/pt/tmp/dev", S_IFCHR | 0600, 0x0103), -EPERM),
        OP("open a 0600 file of root", u_sys(__NR_open, (long)"/pt/tmp/secret", O_RDONLY, 0), -EACCES),
    };
    run_table("other user", cases, sizeof(cases) / sizeof(cases[0]));
}

void other_user()
{
    // The closed directory is what stops the lookup; x itself has mode 0644 and would not.
    p_mkdir("/pt/priv", 0700);
    p_mkfile("/pt/priv/x");
    p_mkdir("/pt/ro", 0755);
    p_mkdir("/pt/tmp", 01777);
    p_mkfile("/pt/tmp/rootfile", 0666);
    p_mkfile("/pt/tmp/target", 0644);
    p_symlink("/pt/tmp/target", "/pt/tmp/rootlink");
    p_mkfile("/pt/tmp/secret", 0600);
    p_mkfile("/pt/tmp/shared", 0666);
    struct stat64 st;
    p_stat64("/pt/tmp", &st);
    // A umask of 022 would turn 01777 into 01755, and the other users could then create nothing
    // here, so many later results would be wrong for a reason unrelated to the rule tested.
    check("sticky world-writable test dir", (st.st_mode & 07777) == 01777, "umask not 0?");
    // Has to run before the checks as user 1000, which need a link owned by a third user who is
    // neither the follower nor the owner of the directory.
    expect("user 1001 makes a link", as_user(1001, [] {
        expect("symlink by user 1001", p_symlink("/pt/tmp/target", "/pt/tmp/otherlink"), 0);
    }), 0);
    expect("checks as another user", as_user(1000, other_user_body), 0);
    // The protection holds for root as well.
    struct stat64 st2;
    // Root is not the owner of the link, and the owner of the link does not own the directory, so
    // the rule refuses root too.
    expect("root follows user 1001's link in a sticky dir", p_stat64("/pt/tmp/otherlink", &st2), -EACCES);
}

struct bad_address {
    const char *what;
    unsigned long addr;
};

struct pointer_case {
    const char *call;
    long (*run)(unsigned long p);
    // Set when the kernel stores through the pointer. Such a call must also fail on a read-only
    // page; for a path argument that page is readable and holds an empty string, so -EFAULT would
    // be the wrong answer.
    bool writes;
};

void bad_pointers()
{
    p_mkfile("/pt/bp");
    p_symlink("bp", "/pt/bplink");
    void *ro = u_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    // Mapping a page and releasing it yields a user address known to be unmapped. Make no new
    // mapping before the loop below has finished, since the kernel could hand out the same address
    // again.
    void *gone = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    u_munmap(gone, 4096);
    const bad_address bad[] = {
        { "NULL", 0 },
        { "0xc0000000", 0xc0000000UL },
        { "0xfffff000", 0xfffff000UL },
        { "an unmapped page", (unsigned long)gone },
        { "an unmapped page, unaligned", (unsigned long)gone + 3 },
    };
    // Static so that the lambdas can reach it. It is the valid buffer in rows that test another
    // argument, so it must be large enough for every record stored in it.
    static char buf[256];
    // In each row every argument except p is valid, so -EFAULT can come only from p. The three
    // "times" rows answer a null p themselves, because null there legally means the current time
    // and the call would succeed.
    static const pointer_case cases[] = {
        { "mkdir path", [](unsigned long p) { return u_sys(__NR_mkdir, (long)p, 0755); }, false },
        { "rmdir path", [](unsigned long p) { return u_sys(__NR_rmdir, (long)p); }, false },
        { "unlink path", [](unsigned long p) { return u_sys(__NR_unlink, (long)p); }, false },
        { "mknod path", [](unsigned long p) { return u_sys(__NR_mknod, (long)p, S_IFREG | 0644, 0); }, false },
        { "rename old", [](unsigned long p) { return u_sys(__NR_rename, (long)p, (long)"/pt/bp2"); }, false },
        { "rename new", [](unsigned long p) { return u_sys(__NR_rename, (long)"/pt/bp", (long)p); }, false },
        { "link old", [](unsigned long p) { return u_sys(__NR_link, (long)p, (long)"/pt/bp2"); }, false },
        { "link new", [](unsigned long p) { return u_sys(__NR_link, (long)"/pt/bp", (long)p); }, false },
        { "symlink body", [](unsigned long p) { return u_sys(__NR_symlink, (long)p, (long)"/pt/bp2"); }, false },
        { "symlink path", [](unsigned long p) { return u_sys(__NR_symlink, (long)"bp", (long)p); }, false },
        { "readlink path", [](unsigned long p) { return u_sys(__NR_readlink, (long)p, (long)buf, 8); }, false },
        { "readlink buffer", [](unsigned long p) { return u_sys(__NR_readlink, (long)"/pt/bplink", (long)p, 8); }, true },
        { "stat64 path", [](unsigned long p) { return u_sys(__NR_stat64, (long)p, (long)buf); }, false },
        { "stat64 buffer", [](unsigned long p) { return u_sys(__NR_stat64, (long)"/pt/bp", (long)p); }, true },
        { "lstat64 buffer", [](unsigned long p) { return u_sys(__NR_lstat64, (long)"/pt/bp", (long)p); }, true },
        { "newstat buffer", [](unsigned long p) { return u_sys(__NR_stat, (long)"/pt/bp", (long)p); }, true },
        { "old stat buffer", [](unsigned long p) { return u_sys(__NR_oldstat, (long)"/pt/bp", (long)p); }, true },
        { "fstatat64 path", [](unsigned long p) { return u_sys(__NR_fstatat64, AT_FDCWD, (long)p, (long)buf, 0); }, false },
        { "statfs path", [](unsigned long p) { return u_sys(__NR_statfs, (long)p, (long)buf); }, false },
        { "statfs buffer", [](unsigned long p) { return u_sys(__NR_statfs, (long)"/", (long)p); }, true },
        { "statfs64 buffer", [](unsigned long p) { return u_sys(__NR_statfs64, (long)"/", 84, (long)p); }, true },
        { "utime path", [](unsigned long p) { return u_sys(__NR_utime, (long)p, 0); }, false },
        { "utime times", [](unsigned long p) { return p ? u_sys(__NR_utime, (long)"/pt/bp", (long)p) : -EFAULT; }, false },
        { "utimes times", [](unsigned long p) { return p ? u_sys(__NR_utimes, (long)"/pt/bp", (long)p) : -EFAULT; }, false },
        { "utimensat times", [](unsigned long p) { return p ? u_sys(__NR_utimensat, AT_FDCWD, (long)"/pt/bp", (long)p, 0) : -EFAULT; }, false },
    };
    // Each of the 25 calls meets all 5 addresses, and the 7 that write also meet the read-only
    // page, which makes 132 results.
    for (const pointer_case &c : cases) {
        for (const bad_address &b : bad) {
            char name[128];
            int k = 0;
            for (const char *s = "bad pointer: "; *s; s++)
                name[k++] = *s;
            // The limits of 90 and 126 leave room for the space and the NUL within 128 bytes. A
            // finished name reads "bad pointer: mkdir path NULL".
            for (const char *s = c.call; *s && k < 90; s++)
                name[k++] = *s;
            name[k++] = ' ';
            for (const char *s = b.what; *s && k < 126; s++)
                name[k++] = *s;
            name[k] = 0;
            expect(name, c.run(b.addr), -EFAULT);
        }
        if (c.writes) {
            char name[128];
            int k = 0;
            for (const char *s = "bad pointer: "; *s; s++)
                name[k++] = *s;
            for (const char *s = c.call; *s && k < 100; s++)
                name[k++] = *s;
            for (const char *s = " read-only page"; *s && k < 126; s++)
                name[k++] = *s;
            name[k] = 0;
            expect(name, c.run((unsigned long)ro), -EFAULT);
        }
    }
    // A name that runs into an unmapped page without a NUL.
    char *two = (char *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    // Fills the first of two pages without a NUL, so a reader has to go on into the second.
    // Mapping both and then releasing the second makes sure that the page after the text is really
    // absent.
    for (int i = 0; i < 4096; i++)
        two[i] = 'a';
    u_munmap(two + 4096, 4096);
    // Only 3996 readable bytes lie before the gap, less than the path limit, so the copy must
    // fault before the length can be judged too long.
    expect("bad pointer: a path running into an unmapped page", u_sys(__NR_stat64, (long)(two + 100), (long)buf), -EFAULT);
    expect("bad pointer: a path ending at a page end", u_sys(__NR_mkdir, (long)(two + 4000), 0755), -EFAULT);
    // The rename, link and symlink rows pair one bad pointer with a valid name. bp must still be
    // there and bp2 must not, or a call did half its work before failing.
    check("bad pointers left the names alone", exists("/pt/bp") && !exists("/pt/bp2"), "a name changed");
}

} // namespace

int main(int, char **, char **)
{
    // Clears the inherited mask so that the modes passed to mkdir, mknod and open are stored
    // exactly; the tests of 0640 and 01777 depend on it.
    u_sys(__NR_umask, 0);
    // The groups share this directory but use separate names in it, and what they create is left
    // behind. The program therefore needs a file system without /pt, and must start as root for
    // the device nodes and the ID changes.
    expect("mkdir test root", p_mkdir("/pt", 0755), 0);
    directories();
    renames();
    links();
    stat_layouts();
    times();
    lengths();
    other_user();
    bad_pointers();
    return all_ok ? 0 : 1;
}

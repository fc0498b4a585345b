// Device nodes from a process: devtmpfs mounted on /dev, the memory
// devices (null, zero, full, mem, port, random, urandom, kmsg) with their
// modes, read/write/seek rules and refused /dev/mem ranges; unknown minors
// of the memory and misc majors; the raw-I/O check for another user.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/stat.h>

namespace {

// Exercises the device nodes through raw system calls and compares every answer with a fixed
// number, errors being negative errno values such as -14. main mounts /dev first, since the later
// groups open or create nodes there. node_table then reads the modes before
// privilege_and_unknown_minors changes two of them for a while. Failures gather in all_ok, which
// becomes the exit status.
long sys_open(const char *p, int flags, int mode = 0) { return u_sys(__NR_open, (long)p, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_write(long fd, const void *b, unsigned long n) { return u_sys(__NR_write, fd, (long)b, (long)n); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long sys_mknod(const char *p, int mode, unsigned dev) { return u_sys(__NR_mknod, (long)p, mode, (long)dev); }
long sys_unlink(const char *p) { return u_sys(__NR_unlink, (long)p); }

// 64-bit seek: the result, or a negative errno.
long long llseek(long fd, unsigned long long off, int whence)
{
    long long result = 0;
    // The offset goes in as high word, then low word, and the position comes back through result.
    // A position such as 0xFFFFF000, negative as a 32-bit long, is thus not mistaken for an error.
    long r = u_sys(__NR__llseek, fd, (long)(off >> 32), (long)(unsigned long)off, (long)&result,
                   whence);
    return r < 0 ? r : result;
}

long pread(long fd, void *b, unsigned long n, unsigned long long pos)
{
    // The low word comes first here, the reverse of llseek: 0x100000000 is passed as 0, then 1.
    return u_sys(__NR_pread64, fd, (long)b, (long)n, (long)(unsigned long)pos, (long)(pos >> 32));
}

// Packs a device number as mknod takes it and stat64 reports it: low eight minor bits, then the
// major from bit 8, then the remaining minor bits from bit 20. Major 10, minor 200 gives 0xAC8.
// The major is not masked, so it has to stay below 0x1000.
unsigned old_encode(unsigned major, unsigned minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

bool all_zero(const char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

void mount_dev()
{
    // An earlier program may have done either step already, so both "already there" answers count
    // as success.
    long r = u_sys(__NR_mkdir, (long)"/dev", 0755);
    check("mkdir /dev", r == 0 || r == -17, "expected 0 or -EEXIST");
    r = u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    check("mount devtmpfs on /dev", r == 0 || r == -16, "expected 0 or -EBUSY");
}

void node_table()
{
    struct {
        const char *path;
        unsigned minor;
        unsigned mode;
    } const nodes[] = {
        { "/dev/mem", 1, 0600 },  { "/dev/null", 3, 0666 },    { "/dev/port", 4, 0600 },
        { "/dev/zero", 5, 0666 }, { "/dev/full", 7, 0666 },    { "/dev/random", 8, 0666 },
        { "/dev/urandom", 9, 0666 }, { "/dev/kmsg", 11, 0644 },
    };
    for (const auto &n : nodes) {
        struct stat64 st = {};
        long r = u_sys(__NR_stat64, (long)n.path, (long)&st);
        // After a failed stat64 the structure is still all zero, so the remaining checks of this
        // node are skipped.
        check(n.path, r == 0, "the node exists");
        if (r)
            continue;
        check(n.path, S_ISCHR(st.st_mode), "a character node");
        expect(n.path, st.st_mode & 07777, n.mode);
        // All these nodes have major 1, so /dev/null with minor 3 must show 0x103.
        expect(n.path, (long)st.st_rdev, (long)old_encode(1, n.minor));
    }
}

void null_zero_full()
{
    // Larger than two 4096-byte pages, so the long read from /dev/zero crosses page boundaries.
    char buf[10000];
    long fd = sys_open("/dev/null", O_RDWR);
    check("open /dev/null", fd >= 0, "a descriptor");
    expect("write /dev/null takes all", sys_write(fd, "abc", 3), 3);
    expect("read /dev/null is end of file", sys_read(fd, buf, sizeof buf), 0);
    expect("lseek /dev/null is 0", sys_lseek(fd, 100, SEEK_SET), 0);
    sys_close(fd);

    fd = sys_open("/dev/zero", O_RDWR);
    // Filled with a nonzero byte first, so that zeroes found afterwards must have come from the
    // read.
    for (unsigned long i = 0; i < sizeof buf; i++)
        buf[i] = 'x';
    expect("read /dev/zero 10000", sys_read(fd, buf, sizeof buf), 10000);
    check("zeroes", all_zero(buf, sizeof buf), "every byte 0");
    expect("write /dev/zero takes all", sys_write(fd, buf, 17), 17);
    expect("lseek /dev/zero is 0", sys_lseek(fd, 55, SEEK_CUR), 0);
    expect("read into a bad buffer", sys_read(fd, (void *)0xc0000000, 16), -14);

    // A private mapping is plain anonymous memory.
    long addr = u_sys(__NR_mmap2, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    // An address above 2 GiB is negative as a long; only -4095 to -1 are errors. 0xb7000000
    // therefore passes, while -22 does not.
    check("private mmap of /dev/zero", addr > 0 || addr < -4095, "an address");
    if (addr > 0 || addr < -4095) {
        char *p = (char *)addr;
        check("reads zero", all_zero(p, 8192), "zero pages");
        // Offset 4097 lies in the second page, so the write reaches beyond the first one.
        p[4097] = 7;
        check("writable", p[4097] == 7, "the byte written");
        u_sys(__NR_munmap, addr, 8192);
    }
    sys_close(fd);

    fd = sys_open("/dev/full", O_RDWR);
    expect("write /dev/full", sys_write(fd, "a", 1), -28);
    // buf still holds the zeroes from /dev/zero; this byte makes the check depend on the new read.
    buf[0] = 'x';
    expect("read /dev/full", sys_read(fd, buf, 64), 64);
    check("zeroes from /dev/full", all_zero(buf, 64), "every byte 0");
    expect("lseek /dev/full is 0", sys_lseek(fd, 9, SEEK_SET), 0);
    sys_close(fd);

    // Through the major's open: /dev/random may have too little entropy
    // to answer at once, or give only what the pools' estimate allows;
    // /dev/urandom always answers in full.
    fd = sys_open("/dev/random", O_RDONLY | O_NONBLOCK);
    check("/dev/random", fd >= 0, "opens");
    long r = sys_read(fd, buf, 16);
    check("/dev/random", (r >= 1 && r <= 16) || r == -11, "1 to 16 bytes or -EAGAIN");
    sys_close(fd);
    fd = sys_open("/dev/urandom", O_RDONLY);
    check("/dev/urandom", fd >= 0, "opens");
    expect("/dev/urandom", sys_read(fd, buf, 16), 16);
    sys_close(fd);
}

void mem_and_port()
{
    long fd = sys_open("/dev/mem", O_RDWR);
    check("open /dev/mem as root", fd >= 0, "a descriptor");
    if (fd >= 0) {
        // As a 32-bit value 0xFFFFF000 is -4096, just outside the errno range. The next position,
        // 0xFFFFF001, would read as -4095 and gets -EOVERFLOW.
        expect("seek to the last allowed position", llseek(fd, 0xFFFFF000ULL, SEEK_SET),
               0xFFFFF000LL);
        expect("one past it", llseek(fd, 0xFFFFF001ULL, SEEK_SET), -75);
        expect("the position stayed", llseek(fd, 0, SEEK_CUR), 0xFFFFF000LL);
        expect("SEEK_END", llseek(fd, 0, SEEK_END), -22);
        // Starts from the position confirmed above: 0xFFFFF000 - 0x100000000 is -0x1000, below
        // zero.
        expect("negative through SEEK_CUR", llseek(fd, -0x100000000LL, SEEK_CUR), -75);

        char buf[32];
        // These are the last 16 bytes below 1 MiB: 0xFFFF0 + 16 is exactly 0x100000.
        expect("read in the first MiB", pread(fd, buf, 16, 0xFFFF0), 16);
        expect("read RAM above 1 MiB", pread(fd, buf, 16, 0x200000), -1);
        expect("read past the direct map", pread(fd, buf, 16, 0xF0000000ULL), -14);
        expect("write RAM above 1 MiB", u_sys(__NR_pwrite64, fd, (long)buf, 4, 0x200000, 0), -1);
        sys_close(fd);
    }

    fd = sys_open("/dev/port", O_RDONLY);
    check("open /dev/port as root", fd >= 0, "a descriptor");
    if (fd >= 0) {
        char buf[8];
        expect("seek near the last port", sys_lseek(fd, 0xFFFE, SEEK_SET), 0xFFFE);
        // Only ports 0xFFFE and 0xFFFF remain, so a request for four bytes returns two and leaves
        // the position at 0x10000.
        expect("read stops at port 0x10000", sys_read(fd, buf, 4), 2);
        expect("position after it", sys_lseek(fd, 0, SEEK_CUR), 0x10000);
        expect("then end of file", sys_read(fd, buf, 4), 0);
        // The low word of this position is 0, so a kernel that dropped the high word would read
        // port 0 and return 1.
        expect("a position of 4 GiB names no port", pread(fd, buf, 1, 0x100000000ULL), 0);
        sys_close(fd);
    }
}

// Runs in a forked child, because giving up root cannot be undone and the parent still needs it.
// The return value names the outcome: 0 for the expected refusal, 90 if setuid failed, 91 for
// another error, 92 if the open succeeded.
int open_as_user(void *path)
{
    if (u_sys(__NR_setuid32, 1000) != 0)
        return 90;
    long r = sys_open((const char *)path, O_RDONLY);
    // -EPERM from the device's own check; -EACCES would be the node's mode.
    return r == -1 ? 0 : (r < 0 ? 91 : 92);
}

void privilege_and_unknown_minors()
{
    // Opened up for everybody, so that only the raw-I/O check can refuse.
    const char *const raw[] = { "/dev/mem", "/dev/port" };
    for (const char *p : raw) {
        u_sys(__NR_chmod, (long)p, 0666);
        all_ok &= u_expect(p, u_fork_wait(open_as_user, (void *)p), 0);
        // Puts back the mode that node_table expects, since the mounted /dev outlives this
        // program.
        u_sys(__NR_chmod, (long)p, 0600);
    }

    // Under major 1 an unused minor gives -ENXIO (-6); under major 10 it gives -ENODEV (-19).
    struct {
        unsigned major, minor;
        long want;
    } const minors[] = {
        { 1, 2, -6 }, { 1, 6, -6 }, { 1, 10, -6 }, { 1, 12, -6 }, { 10, 200, -19 },
    };
    for (const auto &m : minors) {
        const char *p = "/dev/ktest-node";
        // A node left by an interrupted run would make mknod fail with -EEXIST; when there is
        // none, the error is ignored.
        sys_unlink(p);
        long r = sys_mknod(p, S_IFCHR | 0600, old_encode(m.major, m.minor));
        check("mknod", r == 0, "in devtmpfs");
        long fd = sys_open(p, O_RDONLY);
        all_ok &= u_expect("open of an empty minor", fd, m.want);
        if (fd >= 0)
            sys_close(fd);
        sys_unlink(p);
    }
}

} // namespace

int main(int, char **, char **)
{
    mount_dev();
    node_table();
    null_zero_full();
    mem_and_port();
    privilege_and_unknown_minors();
    return all_ok ? 0 : 1;
}

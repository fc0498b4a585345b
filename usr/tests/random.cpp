// The random devices from a process: reads of both devices, the blocking
// device's size cap, its refusal without entropy and its wake-up when
// entropy is credited, poll against the thresholds, the ioctls with their
// rights and bad input, writes, and the kernel.random sysctls.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/random.h>

namespace {

// The raw system call hands errors back as negative numbers, so callers compare with values such
// as -EINVAL directly. The argument is a plain long so that one wrapper can carry a pointer, a 0
// or a deliberately bad address.
long sys_ioctl(long fd, unsigned long cmd, long arg) { return u_sys(__NR_ioctl, fd, (long)cmd, arg); }

// The pointers themselves are not const: find_devices points both at fallback nodes when the
// private mount cannot be used, so it has to run before any other function opens a device.
const char *random_path = "/random-dev/random";
const char *urandom_path = "/random-dev/urandom";

// The devices from a devtmpfs of our own (the shared /dev stays as it is)
// or, failing that, nodes of our own.
void find_devices()
{
    // The results of mkdir and mount are ignored on purpose; whether the open below succeeds
    // decides. A directory left by an earlier run does no harm.
    u_sys(__NR_mkdir, (long)"/random-dev", 0755);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/random-dev", (long)"devtmpfs", 0, 0);
    long fd = p_open(random_path, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        p_close(fd);
        return;
    }
    random_path = "/random-test-node";
    urandom_path = "/urandom-test-node";
    // Character devices with major 1: minor 8 is random, minor 9 is urandom. Mode 0666 lets the
    // uid 1000 child open them read-write too.
    u_sys(__NR_mknod, (long)random_path, S_IFCHR | 0666, (1 << 8) | 8);
    u_sys(__NR_mknod, (long)urandom_path, S_IFCHR | 0666, (1 << 8) | 9);
}

// Gives the count, or the negative error of the ioctl. Since n starts at -1, a call that reports
// success without storing anything cannot pass for an empty pool.
long entropy(long fd)
{
    int n = -1;
    long r = sys_ioctl(fd, RNDGETENTCNT, (long)&n);
    return r ? r : n;
}

// Empties the input pool, then credits bits (asymptotically: 3/4 of what
// is given while the pool is nearly empty).
void set_entropy(long fd, int bits)
{
    // Credits add to what is there, so the pool is emptied first; the resulting count then depends
    // on bits alone.
    sys_ioctl(fd, RNDZAPENTCNT, 0);
    if (bits)
        sys_ioctl(fd, RNDADDTOENTCNT, (long)&bits);
}

bool differ(const unsigned char *a, const unsigned char *b, unsigned long n)
{
    return u_memcmp(a, b, n) != 0;
}

void reads()
{
    long u = p_open(urandom_path, O_RDONLY);
    check("open urandom", u >= 0, "open failed");
    static unsigned char a[4096], b[4096];
    expect("urandom 4096 bytes", p_read(u, a, sizeof(a)), sizeof(a));
    expect("urandom again", p_read(u, b, sizeof(b)), sizeof(b));
    check("two urandom reads differ", differ(a, b, sizeof(a)), "same bytes");
    // Among 4096 uniformly random bytes about 16 are zero (4096 / 256), so a limit of 64 leaves
    // ample room for chance yet catches a buffer that was only partly filled.
    int zeros = 0;
    for (unsigned char c : a)
        zeros += !c;
    check("urandom bytes are not mostly zero", zeros < 64, "many zeros");
    expect("urandom into kernel memory", p_read(u, (void *)0xc0000000, 16), -EFAULT);
    p_close(u);

    // O_NONBLOCK matters here: with the pool drained, a blocking descriptor would put the test to
    // sleep instead of returning -EAGAIN.
    long r = p_open(random_path, O_RDONLY | O_NONBLOCK);
    check("open random", r >= 0, "open failed");
    expect("random: 0 bytes", p_read(r, a, 0), 0);
    set_entropy(r, 0);
    expect("random without entropy, non-blocking", p_read(r, a, 16), -EAGAIN);
    set_entropy(r, 0x7fffffff);
    // The request is for 4096 bytes, well over the cap, so a short count is the expected result;
    // any count from 1 to 512 passes.
    long n = p_read(r, a, sizeof(a));
    check("random caps a read at 512 bytes", n > 0 && n <= 512, "bad count");
    p_close(r);
}

// A blocking reader sleeps until entropy is credited.
int blocked_reader(void *)
{
    // Opens its own descriptor without O_NONBLOCK, as the parent's would return -EAGAIN rather
    // than sleep. Any positive count is a success, since a read may be short.
    long r = p_open(random_path, O_RDONLY);
    unsigned char buf[8];
    long n = p_read(r, buf, sizeof(buf));
    return n > 0 ? 0 : 1;
}

void blocking_read()
{
    long r = p_open(random_path, O_RDONLY | O_NONBLOCK);
    // The pool is drained before the fork, so the child finds it empty when it reads.
    set_entropy(r, 0);
    long pid = u_fork();
    if (pid == 0)
        u_exit(blocked_reader(nullptr));
    // Let the child block, then feed the pool.
    for (int i = 0; i < 20; i++)
        u_sched_yield();
    int status = -1;
    // With WNOHANG, 0 means that the child exists but has not exited; a reader that had already
    // finished would give its pid.
    expect("reader still waiting", u_waitpid(pid, &status, 1 /* WNOHANG */), 0);
    // About 3/4 of 400 arrives, some 300 bits, far above a read threshold of 64.
    int bits = 400;
    sys_ioctl(r, RNDADDTOENTCNT, (long)&bits);
    expect("reader woken", u_waitpid(pid, &status, 0), pid);
    expect("reader got bytes", status, 0);
    p_close(r);
}

// Needs a read threshold of 64 and the write threshold of 896 that main sets just before. 75 bits
// lie between the two, 1000 above both, 37 below both.
void poll_thresholds()
{
    long r = p_open(random_path, O_RDONLY | O_NONBLOCK);
    struct {
        const char *name;
        int credit;     // bits given; about 3/4 arrive
        short want;
    } cases[] = {
        { "poll with about 75 bits: readable and writable", 100, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM },
        { "poll with about 1000 bits: readable only", 1400, POLLIN | POLLRDNORM },
        { "poll with about 37 bits: writable only", 50, POLLOUT | POLLWRNORM },
    };
    for (auto &c : cases) {
        set_entropy(r, c.credit);
        // All four events are requested and revents is compared for equality, so a readiness bit
        // too many fails just as a missing one does. The timeout of 0 samples the state without
        // waiting.
        struct pollfd p = { (int)r, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0 };
        p_poll(&p, 1, 0);
        check(c.name, p.revents == c.want, "wrong readiness");
    }
    p_close(r);
}

void ioctls()
{
    long r = p_open(random_path, O_RDWR | O_NONBLOCK);

    int v = 0x7fffffff;
    set_entropy(r, 0);
    expect("add to count 0x7fffffff", sys_ioctl(r, RNDADDTOENTCNT, (long)&v), 0);
    long full = entropy(r);
    // The credit nears the size: it stops within two eighths of a bit.
    check("the pool is full", full >= 4095 && full <= 4096, "not full");
    v = -1;
    expect("add to count -1", sys_ioctl(r, RNDADDTOENTCNT, (long)&v), 0);
    expect("one bit debited", entropy(r), full - 1);

    // The bytes directly follow the header in memory, so one pointer passes both to RNDADDENTROPY.
    struct {
        rand_pool_info head;
        unsigned char bytes[100];
    } req = {};
    for (int i = 0; i < 100; i++)
        req.bytes[i] = (unsigned char)(i * 7);
    set_entropy(r, 0);
    req.head.entropy_count = -1;
    req.head.buf_size = 100;
    expect("add entropy: negative estimate", sys_ioctl(r, RNDADDENTROPY, (long)&req), -EINVAL);
    expect("nothing credited", entropy(r), 0);
    req.head.entropy_count = 8;
    req.head.buf_size = -5;
    expect("add entropy: negative byte count", sys_ioctl(r, RNDADDENTROPY, (long)&req), -EINVAL);
    // entropy_count is still 8 from the row before. With no bytes to mix only the credit remains,
    // and 3/4 of 8 gives the 6 checked next.
    req.head.buf_size = 0;
    expect("add entropy: count only", sys_ioctl(r, RNDADDENTROPY, (long)&req), 0);
    expect("credited 3/4 of 8 bits", entropy(r), 6);
    req.head.buf_size = 100;
    expect("add entropy with bytes", sys_ioctl(r, RNDADDENTROPY, (long)&req), 0);
    expect("add entropy from kernel memory", sys_ioctl(r, RNDADDENTROPY, 0xc0000000), -EFAULT);
    expect("get count into kernel memory", sys_ioctl(r, RNDGETENTCNT, 0xc0000000), -EFAULT);
    expect("unknown request", sys_ioctl(r, 0x5299, 0), -EINVAL);
    expect("clear pool", sys_ioctl(r, RNDCLEARPOOL, 0), 0);
    expect("cleared", entropy(r), 0);

    static unsigned char data[3000];
    expect("write mixes without credit", p_write(r, data, sizeof(data)), sizeof(data));
    // Interrupts may credit a bit or two meanwhile (a slow machine spills
    // its fast pools between any two calls); a credited write would give
    // thousands.
    long after_write = entropy(r);
    check("still nothing credited", after_write >= 0 && after_write < 8,
          after_write < 8 ? "" : "the write was credited");
    expect("write from kernel memory", p_write(r, (void *)0xc0000000, 16), -EFAULT);
    p_close(r);
}

// Each step has its own exit code, so the status tells which right was wrong. Reading the count
// and writing data must work without privilege; changing the count must not.
int unprivileged_ioctls(void *)
{
    if (u_setresuid(1000, 1000, 1000))
        return 10;
    long r = p_open(random_path, O_RDWR);
    if (r < 0)
        return 11;
    int v = 8;
    if (entropy(r) < 0)
        return 1;
    if (sys_ioctl(r, RNDADDTOENTCNT, (long)&v) != -EPERM)
        return 2;
    // The right is checked before the argument is read.
    if (sys_ioctl(r, RNDADDENTROPY, 0xc0000000) != -EPERM)
        return 3;
    if (sys_ioctl(r, RNDZAPENTCNT, 0) != -EPERM || sys_ioctl(r, RNDCLEARPOOL, 0) != -EPERM)
        return 4;
    unsigned char b[16] = {};
    if (p_write(r, b, sizeof(b)) != sizeof(b))
        return 5;
    return 0;
}

// Expects 36 characters and a newline. A shorter string is refused at its terminating NUL, which
// is neither a dash nor a hex digit, so nothing behind it is read.
bool is_uuid(const char *s)
{
    for (int i = 0; i < 36; i++) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Character 14 is the version digit. Character 19 holds the variant, whose top two bits are
    // 10, which leaves 8, 9, a and b.
    return s[36] == '\n' && s[14] == '4' &&
           (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

void sysctls()
{
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    char a[64], b[64];
    if (p_read_text("/proc/sys/kernel/random/poolsize", a, sizeof(a)) < 0) {
        check("kernel.random sysctls", false, "missing");
        return;
    }
    // Six bytes take in the newline and the terminating NUL, so the whole text has to match, not
    // just its beginning.
    check("poolsize", !u_memcmp(a, "4096\n", 6), a);

    long r = p_open(random_path, O_RDONLY | O_NONBLOCK);
    int bits = 0x7fffffff;
    set_entropy(r, 0);
    sys_ioctl(r, RNDADDTOENTCNT, (long)&bits);
    p_read_text("/proc/sys/kernel/random/entropy_avail", a, sizeof(a));
    check("entropy_avail of a full pool", !u_memcmp(a, "4095\n", 6) || !u_memcmp(a, "4096\n", 6), a);
    set_entropy(r, 0);
    p_read_text("/proc/sys/kernel/random/entropy_avail", a, sizeof(a));
    check("entropy_avail of an empty pool", !u_memcmp(a, "0\n", 3), a);
    p_close(r);

    p_read_text("/proc/sys/kernel/random/boot_id", a, sizeof(a));
    p_read_text("/proc/sys/kernel/random/boot_id", b, sizeof(b));
    check("boot_id is a version-4 UUID", is_uuid(a), a);
    // 37 bytes are the 36 characters of the UUID and its newline.
    check("boot_id stays", !u_memcmp(a, b, 37), b);
    p_read_text("/proc/sys/kernel/random/uuid", a, sizeof(a));
    p_read_text("/proc/sys/kernel/random/uuid", b, sizeof(b));
    check("uuid is a version-4 UUID", is_uuid(a), a);
    check("uuid changes", u_memcmp(a, b, 37) != 0, b);
    expect("boot_id is read-only", p_write_text("/proc/sys/kernel/random/boot_id", "x\n"), -EACCES);

    const char *rt = "/proc/sys/kernel/random/read_wakeup_threshold";
    const char *wt = "/proc/sys/kernel/random/write_wakeup_threshold";
    struct {
        const char *name;
        const char *path;
        const char *value;
        long want;
    } writes[] = {
        { "read threshold 4", rt, "4\n", -EINVAL },
        { "read threshold 4097", rt, "4097\n", -EINVAL },
        { "read threshold 12x", rt, "12x\n", -EINVAL },
        { "read threshold 128", rt, "128\n", 4 },
        { "write threshold 4097", wt, "4097\n", -EINVAL },
        { "write threshold -1", wt, "-1\n", -EINVAL },
    };
    // A write that is accepted returns its length, hence 4 for "128\n".
    for (auto &w : writes)
        expect(w.name, p_write_text(w.path, w.value), w.want);
    p_read_text(rt, a, sizeof(a));
    check("read_wakeup_threshold took 128", !u_memcmp(a, "128\n", 5), a);
    // Back to 64, the value that the poll cases count on.
    p_write_text(rt, "64\n");
}

} // namespace

int main(int, char **, char **)
{
    find_devices();
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // No background refills of the output pools while counts are checked.
    p_write_text("/proc/sys/kernel/random/write_wakeup_threshold", "4096\n");
    reads();
    ioctls();
    // At 4096 the device would still poll writable with 1000 bits in the pool, and the "readable
    // only" case would fail.
    p_write_text("/proc/sys/kernel/random/write_wakeup_threshold", "896\n");
    poll_thresholds();
    blocking_read();
    // Runs in a child because the change of uid would otherwise take from main the rights that its
    // later calls need.
    expect("rights of a task without CAP_SYS_ADMIN", u_fork_wait(unprivileged_ioctls, nullptr), 0);
    // Raised again because sysctls also compares exact counts, such as the 0 of an empty pool.
    p_write_text("/proc/sys/kernel/random/write_wakeup_threshold", "4096\n");
    sysctls();
    p_write_text("/proc/sys/kernel/random/write_wakeup_threshold", "896\n");

    // Leave the counts empty, as at start-up.
    long r = p_open(random_path, O_RDONLY);
    sys_ioctl(r, RNDZAPENTCNT, 0);
    p_close(r);
    return all_ok ? 0 : 1;
}

// /proc/sys from a process: write/read round trips with good and bad values,
// ranges, handlers that keep two files consistent, reads past position 0, a
// write larger than a page, permissions for another user and for a
// descriptor used after the effective user changed, the directory listing,
// poll on the host name, the binary call, and a debugfs mount's options.
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/stat.h>

namespace {

size_t slen(const char *s)
{
    // Counts up to the first NUL, which is not included, so "5\n" gives 2.
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

bool same_text(const char *a, const char *b)
{
    // The lengths are compared first, so the byte compare runs over equal lengths and a mere
    // prefix does not pass: "5" and "5\n" differ.
    return slen(a) == slen(b) && u_memcmp(a, b, slen(a)) == 0;
}

bool has_text(const char *hay, const char *needle)
{
    size_t n = slen(needle);
    // Tries the needle at each position of hay before its NUL. An empty hay therefore gives false,
    // whatever the needle is.
    for (const char *p = hay; *p; p++)
        if (u_memcmp(p, needle, n) == 0)
            return true;
    return false;
}

long mount(const char *dev, const char *dir, const char *type, unsigned long flags,
           const char *data)
{
    // data carries the file system's own option string, such as "uid=0" for debugfs, and may be
    // null when there are no options.
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}

// The whole file from position 0, NUL-terminated; the byte count or an error.
long read_file(const char *path, char *buf, size_t size)
{
    long fd = p_open(path, P_O_RDONLY);
    // A failed open returns its error before buf is touched, so buf has a meaning only when the
    // open worked.
    if (fd < 0)
        return fd;
    // One read call, with a byte held back for the NUL. A file longer than size - 1 is cut there.
    long n = p_read((int)fd, buf, size - 1);
    p_close((int)fd);
    // A failed or empty read leaves an empty string, since a negative n must not be used as an
    // index.
    buf[n > 0 ? n : 0] = 0;
    return n;
}

long write_file(const char *path, const char *text, size_t len)
{
    // The length is passed in rather than measured, because large_write sends a buffer that has no
    // NUL at its end. The text goes out in a single write call, so the result is the kernel's
    // answer to the value as a whole.
    long fd = p_open(path, P_O_WRONLY);
    if (fd < 0)
        return fd;
    long n = p_write((int)fd, text, len);
    p_close((int)fd);
    return n;
}

long write_text(const char *path, const char *text)
{
    return write_file(path, text, slen(text));
}

void mount_proc()
{
    char buf[64];
    // A readable ostype means proc is already mounted, and then nothing is mounted or reported
    // here.
    if (read_file("/proc/sys/kernel/ostype", buf, sizeof buf) > 0)
        return;
    // The result is ignored because the directory may already exist; the mount that follows shows
    // whether it is usable. There, -16 is EBUSY and counts as success.
    p_mkdir("/proc", 0555);
    long r = mount("proc", "/proc", "proc", 0, nullptr);
    check("mount proc", r == 0 || r == -16, "mount failed");
}

// Each row: a write, its result, and what the file reads afterwards.
struct round_trip {
    const char *path;
    const char *text;
    // Otherwise a negative error number: -22 is EINVAL and -13 is EACCES.
    long ret;               // the byte count on success
    // Null skips the read; likewise a null text skips the write, so a row can check one file after
    // another was written.
    const char *reads;
};

void round_trips()
{
    // The rows run in order and build on each other. After "5\n" is stored, the refused values
    // must still read 5. "30 40" returns 3, the first number and its blank, and stores only 30.
    // Writing 1000 to overcommit_kbytes and then 40 to overcommit_ratio must make the first read
    // 0, which the row without a text checks. Later rows put printk_delay back to 0, swappiness to
    // 60 and the runtime to 950000, so moving a row can break the ones after it.
    const round_trip rows[] = {
        { "/proc/sys/kernel/printk_delay", "5\n", 2, "5\n" },
        { "/proc/sys/kernel/printk_delay", "10001", -22, "5\n" },
        { "/proc/sys/kernel/printk_delay", "-1", -22, "5\n" },
        { "/proc/sys/kernel/printk_delay", "5x", -22, "5\n" },
        { "/proc/sys/kernel/printk_delay", "   \n", -22, "5\n" },
        { "/proc/sys/kernel/printk_delay", "0x10", 4, "16\n" },
        { "/proc/sys/kernel/printk_delay", "0", 1, "0\n" },
        { "/proc/sys/kernel/pid_max", "300", -22, "32768\n" },
        { "/proc/sys/kernel/modules_disabled", "0", -22, "0\n" },
        { "/proc/sys/vm/swappiness", "101", -22, "60\n" },
        { "/proc/sys/vm/swappiness", "30 40", 3, "30\n" },
        { "/proc/sys/vm/swappiness", "60", 2, "60\n" },
        { "/proc/sys/kernel/printk", "7 4 1 7", 7, "7\t4\t1\t7\n" },
        { "/proc/sys/kernel/sched_rt_runtime_us", "2000000", -22, "950000\n" },
        { "/proc/sys/kernel/sched_rt_runtime_us", "-2", -22, "950000\n" },
        { "/proc/sys/kernel/sched_rt_period_us", "0", -22, "1000000\n" },
        { "/proc/sys/kernel/sched_rt_runtime_us", "-1", 2, "-1\n" },
        { "/proc/sys/kernel/sched_rt_runtime_us", "950000", 6, "950000\n" },
        { "/proc/sys/kernel/sched_rr_timeslice_ms", "30", 2, "32\n" },
        { "/proc/sys/kernel/sched_rr_timeslice_ms", "0", 1, "100\n" },
        { "/proc/sys/vm/overcommit_kbytes", "1000", 4, "1000\n" },
        { "/proc/sys/vm/overcommit_ratio", "40", 2, "40\n" },
        { "/proc/sys/vm/overcommit_kbytes", nullptr, 0, "0\n" },
        { "/proc/sys/vm/overcommit_ratio", "50", 2, "50\n" },
        { "/proc/sys/kernel/domainname", "test.example\n", 13, "test.example\n" },
        { "/proc/sys/kernel/domainname", "(none)", 6, "(none)\n" },
        { "/proc/sys/kernel/ostype", "x", -13, "Tovra\n" },
        { "/proc/sys/fs/file-nr", "1", -13, nullptr },
    };
    for (const auto &r : rows) {
        // The path serves as the name of the result, so several results share a name and are told
        // apart by their order.
        if (r.text)
            expect(r.path, write_text(r.path, r.text), r.ret);
        if (!r.reads)
            continue;
        char buf[128];
        read_file(r.path, buf, sizeof buf);
        check(r.path, same_text(buf, r.reads), buf);
    }

    // Figures some files serve.
    char buf[256];
    // Only a fragment of each file is compared, because the figures around it can differ from run
    // to run.
    const struct {
        const char *path;
        const char *part;
    } shows[] = {
        { "/proc/sys/kernel/osrelease", "." },
        { "/proc/sys/fs/file-nr", "\t0\t" },
        { "/proc/sys/fs/inode-nr", "\t" },
        { "/proc/sys/fs/dentry-state", "\t45\t" },
        { "/proc/sys/kernel/cap_last_cap", "36\n" },
        { "/proc/sys/kernel/ngroups_max", "65536\n" },
        { "/proc/sys/vm/stat_interval", "1\n" },
        { "/proc/sys/kernel/printk_ratelimit", "5\n" },
        { "/proc/sys/kernel/core_pattern", "core\n" },
    };
    for (const auto &s : shows) {
        long n = read_file(s.path, buf, sizeof buf);
        // buf is shared by all rows and a failed open leaves the previous file's text in it, so n
        // > 0 must be tested before the search.
        check(s.path, n > 0 && has_text(buf, s.part), buf);
    }

    long fd = p_open("/proc/sys/kernel/printk", P_O_RDONLY);
    // Whence 0 counts from the start of the file. Although the file holds more than one byte, a
    // read from position 1 must return 0 and not the rest of the text.
    expect("seek to 1", u_sys(__NR_lseek, fd, 1, 0), 1);
    expect("a read at position 1 gives nothing", p_read((int)fd, buf, sizeof buf), 0);
    p_close((int)fd);
}

// A write past one page: only the first 4095 bytes are looked at, and all count.
void large_write()
{
    // One digit followed by 4999 blanks: the value is complete in the first byte, so cutting off
    // the tail does not change the number, while the result must still be 5000.
    static char big[5000];
    big[0] = '7';
    for (size_t i = 1; i < sizeof big; i++)
        big[i] = ' ';
    expect("a 5000-byte write", write_file("/proc/sys/kernel/printk_delay", big, sizeof big), 5000);
    char buf[16];
    read_file("/proc/sys/kernel/printk_delay", buf, sizeof buf);
    check("the large write's value", same_text(buf, "7\n"), buf);
    // permissions() later expects this file to read 0, so the 7 must not stay.
    write_text("/proc/sys/kernel/printk_delay", "0");

    // The name is saved before the overlong write replaces it. 80 bytes hold 64 characters, the
    // newline and the NUL.
    char old[80];
    read_file("/proc/sys/kernel/hostname", old, sizeof old);
    static char big_str[300];
    // The last byte stays zero and is not sent, which leaves 299 characters to write.
    for (size_t i = 0; i < sizeof big_str - 1; i++)
        big_str[i] = 'h';
    expect("a host name longer than its field",
           write_file("/proc/sys/kernel/hostname", big_str, sizeof big_str - 1), 299);
    char name[128];
    read_file("/proc/sys/kernel/hostname", name, sizeof name);
    // 65 is the 64 characters kept plus the newline that the file adds on reading.
    expect("cut to 64 characters", (long)slen(name), 65);
    size_t n = slen(old);
    // The newline belongs to the file's text and not to the name, so it is dropped before the name
    // is set again: "abc\n" has n = 4 and is restored with length 3.
    if (n && old[n - 1] == '\n')
        n--;
    u_sys(__NR_sethostname, (long)old, (long)n);
}

// Runs in a forked child, so the change of user does not reach the parent. Each failed expectation
// sets its own bit; the highest sum is 126, which fits the eight bits of an exit status.
int as_other_user(void *)
{
    // Opened before the user changes, so that the write further down tests the check made at write
    // time and not the one at open.
    long wfd = p_open("/proc/sys/kernel/printk_delay", P_O_WRONLY);
    // Only the effective user becomes 1000; -1 leaves the real and saved ones as they are. Without
    // this change the later results would mean nothing, so the child stops with 1.
    if (u_sys(__NR_setresuid32, -1, 1000, -1) != 0)
        return 1;
    int bad = 0;
    if (p_open("/proc/sys/kernel/printk_delay", P_O_WRONLY) != -13)
        bad |= 2;
    long rfd = p_open("/proc/sys/kernel/printk_delay", P_O_RDONLY);
    if (rfd < 0)
        bad |= 4;
    if (p_open("/proc/sys/fs/protected_symlinks", P_O_RDONLY) != -13)
        bad |= 8;
    // Opened as root, used as someone else.
    if (wfd < 0 || p_write((int)wfd, "3", 1) != -1)
        bad |= 16;
    if (p_open("/proc/sys/kernel/ns_last_pid", P_O_WRONLY) < 0)
        bad |= 32;     // mode 0666: anyone opens it...
    if (write_text("/proc/sys/kernel/ns_last_pid", "100") != -1)
        bad |= 64;     // ...but only the namespace's administrator moves it
    return bad;
}

void permissions()
{
    // The exit code sits in bits 8 to 15 of the wait status. A status of 0x1200 gives 18, which is
    // 2 + 16: the open for writing was not refused with EACCES, and neither was the old
    // descriptor's write with EPERM.
    int status = u_fork_wait(as_other_user, nullptr);
    expect("another user's refusals (bit mask of failures)", (status >> 8) & 0xff, 0);
    char buf[16];
    read_file("/proc/sys/kernel/printk_delay", buf, sizeof buf);
    check("the refused write changed nothing", same_text(buf, "0\n"), buf);
}

void listing()
{
    long fd = p_open("/proc/sys", P_O_RDONLY | P_O_DIRECTORY);
    alignas(8) static char buf[4096];
    // A single call, so the five names must be among the entries that fit into 4096 bytes. An
    // error makes n negative, the loop is skipped and found stays 0.
    long n = u_sys(__NR_getdents64, fd, (long)buf, sizeof buf);
    p_close((int)fd);
    const char *want[] = { "kernel", "vm", "fs", "debug", "dev" };
    int found = 0;
    for (long at = 0; at < n;) {
        // Records vary in length: the length is at byte 16, the type at 18 and the NUL-terminated
        // name at 19. Type 4 is a directory, and reclen leads to the next record.
        unsigned short reclen = *(unsigned short *)(buf + at + 16);
        unsigned char type = *(unsigned char *)(buf + at + 18);
        const char *name = buf + at + 19;
        for (const char *w : want)
            if (same_text(name, w) && type == 4)
                found++;
        at += reclen;
    }
    expect("/proc/sys lists the five base directories", found, 5);
}

void poll_hostname()
{
    char old[80];
    read_file("/proc/sys/kernel/hostname", old, sizeof old);
    // The descriptor stays open over all three polls, because what counts as a change is judged
    // per open file. The zero timeout makes each poll return at once.
    long fd = p_open("/proc/sys/kernel/hostname", P_O_RDONLY);
    struct pollfd pfd = { (int)fd, POLLIN | POLLPRI, 0 };
    p_poll(&pfd, 1, 0);
    check("a fresh file reports no change", !(pfd.revents & POLLPRI), "POLLPRI");
    u_sys(__NR_sethostname, (long)"polled", 6);
    pfd.revents = 0;
    p_poll(&pfd, 1, 0);
    // Both bits must be set together; other bits, such as POLLIN, are masked out.
    check("a change is reported", (pfd.revents & (POLLPRI | POLLERR)) == (POLLPRI | POLLERR),
          "no POLLPRI");
    pfd.revents = 0;
    // The file is not read in between, so it is the poll that reported the change which uses it
    // up.
    p_poll(&pfd, 1, 0);
    check("and only once", !(pfd.revents & POLLPRI), "POLLPRI again");
    p_close((int)fd);
    size_t n = slen(old);
    if (n && old[n - 1] == '\n')
        n--;
    u_sys(__NR_sethostname, (long)old, (long)n);
}

// The argument block of the binary sysctl call. The kernel reads it by position, so the order and
// types of the fields must stay.
struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};

void binary_call()
{
    int name[12] = { 1, 2, 3 };
    size_t oldlen = 77;
    char oldval[8];
    // Each call below mends one thing the call before was refused for: first too many numbers
    // (-20, ENOTDIR), then an old value without a length pointer (-14, EFAULT).
    sysctl_args a = { name, 12, nullptr, nullptr, nullptr, 0, {} };
    expect("sysctl(2) with 12 numbers", u_sys(__NR__sysctl, (long)&a), -20);
    a.nlen = 3;
    a.oldval = oldval;
    expect("old value without its length", u_sys(__NR__sysctl, (long)&a), -14);
    a.oldlenp = &oldlen;
    // Even well-formed arguments end in -38, ENOSYS, and the old length must still be 77
    // afterwards.
    expect("a valid call", u_sys(__NR__sysctl, (long)&a), -38);
    expect("the old length written back", (long)oldlen, 77);
    expect("a bad argument block", u_sys(__NR__sysctl, 16), -14);
}

void debugfs_options()
{
    p_mkdir("/dbg-test", 0755);
    // The unknown word "bogus" must not make the mount fail, and 755 is read as octal.
    expect("mount debugfs", mount("none", "/dbg-test", "debugfs", 0, "mode=755,uid=1000,bogus"), 0);
    // Zeroed, so that a failed stat leaves mode 0 and fails the checks below.
    struct stat64 st = {};
    u_sys(__NR_stat64, (long)"/dbg-test", (long)&st);
    expect("root mode from the options", st.st_mode & 07777, 0755);
    expect("root owner from the options", st.st_uid, 1000);
    char buf[512];
    long n = read_file("/dbg-test/sched_features", buf, sizeof buf);
    check("sched_features in debugfs", n > 0 && has_text(buf, "GENTLE_FAIR_SLEEPERS "), buf);
    expect("a wrong uid is refused", mount("none", "/dbg-test", "debugfs", 32 /* MS_REMOUNT */,
                                           "uid=abc"), -22);
    // Sets the owner back to root after the uid=1000 of the first mount.
    mount("none", "/dbg-test", "debugfs", 32, "uid=0");
    // The directory can be removed only once nothing is mounted on it.
    expect("umount debugfs", u_sys(__NR_umount2, (long)"/dbg-test", 0), 0);
    p_rmdir("/dbg-test");
}

} // namespace

int main(int, char **, char **)
{
    // Must come first, as the tests below read and write under /proc/sys. A failed check does not
    // stop the run; it only turns the exit status into 1.
    mount_proc();
    round_trips();
    large_write();
    permissions();
    listing();
    poll_hostname();
    binary_call();
    debugfs_options();
    return all_ok ? 0 : 1;
}

// sysfs from a process: mounting it, the top directories, attribute reads
// and the errors of writes, creations and removals, and poll on an
// attribute (alert until the first read).
#include <tovra_user_pipes.h>
#include <uapi/tovra/statfs.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/poll.h>

namespace {

// Starts true and is only ever combined with &=, so one failure lasts until main turns it into
// exit status 1.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

// For conditions that are not a plain comparison of two numbers; detail is the text handed to the
// report.
void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

long mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, 0);
}

// Returns the mode or the negative error in one value, so a missing path shows up as a mismatch in
// the same check. Being an lstat, it describes a symbolic link itself and not its target.
long stat_mode(const char *path)
{
    struct stat64 st;
    long r = u_sys(__NR_lstat64, (long)path, (long)&st);
    return r < 0 ? r : (long)st.st_mode;
}

bool streq(const char *a, const char *b)
{
    // Stops at the first difference or at the end of a. The final compare is true only when both
    // strings end there, so "fs" and "fs2" differ.
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

void mount_sysfs()
{
    struct statfs sfs;
    long r = u_sys(__NR_statfs, (long)"/sys", (long)&sfs);
    // The type is compared as well, because statfs also succeeds on a plain /sys directory and
    // then describes the file system that holds it.
    if (r == 0 && sfs.f_type == SYSFS_MAGIC)
        return;     // another program mounted it
    u_sys(__NR_mkdir, (long)"/sys", 0755);
    check("mount sysfs on /sys", mount("sysfs", "/sys", "sysfs", 0), 0);
    check("statfs /sys", u_sys(__NR_statfs, (long)"/sys", (long)&sfs), 0);
    check("magic of sysfs", (long)sfs.f_type, (long)SYSFS_MAGIC);
}

void top_directories()
{
    static const char *const dirs[] = {"/sys/fs", "/sys/kernel"};
    // The expected value holds file type and permissions together, so both must match.
    for (const char *d : dirs)
        check(d, stat_mode(d), S_IFDIR | 0755);

    long fd = p_open("/sys", P_O_RDONLY | P_O_DIRECTORY);
    check_true("open /sys", fd >= 0, "open failed");
    alignas(8) static char buf[4096];
    bool seen_fs = false, seen_dot = false;
    long n;
    // Repeats until the listing is used up, with the flags collected over all buffers. n keeps the
    // last result: 0 at the end, or an error, which the check after the loop then reports.
    while ((n = u_sys(__NR_getdents64, fd, (long)buf, sizeof(buf))) > 0) {
        for (long at = 0; at < n;) {
            // The record length is at byte 16 and the name at byte 19 of each entry.
            unsigned short reclen = *(unsigned short *)(buf + at + 16);
            const char *name = buf + at + 19;
            seen_fs |= streq(name, "fs");
            seen_dot |= streq(name, ".");
            at += reclen;
        }
    }
    check("getdents64 ends cleanly", n, 0);
    check_true("the listing holds . and fs", seen_fs && seen_dot, "missing entries");
    p_close((int)fd);
}

// Errors of the operations sysfs refuses, in a table.
void refused_operations()
{
    // The operations are functions without captures, so each call is made in the loop below and
    // not while the table is built.
    static const struct {
        const char *what;
        long (*op)();
        long want;
    } cases[] = {
        {"mkdir in /sys", [] { return u_sys(__NR_mkdir, (long)"/sys/fs/new", 0755); }, -EPERM},
        {"rmdir of a sysfs directory", [] { return u_sys(__NR_rmdir, (long)"/sys/fs"); }, -EPERM},
        {"rename of a sysfs directory",
         [] { return u_sys(__NR_rename, (long)"/sys/fs", (long)"/sys/fs2"); }, -EPERM},
        {"create a file", [] { return p_open("/sys/new", P_O_CREAT | P_O_WRONLY, 0644); },
         -EACCES},
        {"open a directory for writing", [] { return p_open("/sys", P_O_WRONLY); }, -EISDIR},
        {"missing name", [] { return p_open("/sys/no-such-entry", P_O_RDONLY); }, -ENOENT},
    };
    for (const auto &tc : cases)
        check(tc.what, tc.op(), tc.want);
}

// A read-only attribute: its text, writes refused, poll alerts until read.
void attribute_file()
{
    const char *attr = "/sys/kernel/uevent_seqnum";
    check(attr, stat_mode(attr), S_IFREG | 0444);
    long fd = p_open(attr, P_O_RDONLY);
    check_true("open the attribute", fd >= 0, "open failed");
    struct pollfd pfd = {(int)fd, POLLIN | POLLPRI, 0};
    // The result 1 is the number of descriptors with events, not a set of event bits.
    check("poll right after open", p_poll(&pfd, 1, 0), 1);
    check("alert bits before the first read", pfd.revents & (POLLERR | POLLPRI),
          POLLERR | POLLPRI);
    char buf[64] = {};
    long n = p_read((int)fd, buf, sizeof(buf) - 1);
    // At least two bytes means one digit and the newline; the test also keeps buf[n - 1] inside
    // the buffer. For "42\n", n is 3 and the loop looks at the first two characters.
    bool digits = n >= 2 && buf[n - 1] == '\n';
    for (long i = 0; i < n - 1; i++)
        digits &= buf[i] >= '0' && buf[i] <= '9';
    check_true("a number and a newline", digits, buf);
    // The first read moved the position to the end of the text, so this one returns 0.
    check("read at the end", p_read((int)fd, buf, sizeof(buf)), 0);
    // Cleared so that bits from the first poll cannot be taken for a new alert.
    pfd.revents = 0;
    p_poll(&pfd, 1, 0);
    check("no alert after reading", pfd.revents & (POLLERR | POLLPRI), 0);
    p_close((int)fd);
    check("open for writing", p_open(attr, P_O_WRONLY), -EACCES);
    check("unlink an attribute", p_unlink(attr), -EPERM);
}

} // namespace

int main(int, char **, char **)
{
    // The other tests use paths under /sys, so the mount comes first.
    mount_sysfs();
    top_directories();
    refused_operations();
    attribute_file();
    return all_ok ? 0 : 1;
}

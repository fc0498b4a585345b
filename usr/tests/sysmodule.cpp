// /sys/module and the kernel's helpers seen from a process: parameter files
// read and written per mode with bad values refused, the hot-plug helper
// (/bin/umh_helper) started with an event's variables, and
// /sys/kernel/boot_params.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/fcntl.h>

namespace {

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool starts(const char *s, const char *prefix)
{
    // When s is shorter than the prefix, its NUL differs from the prefix character, so the loop
    // returns before reading further.
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// Adds v in decimal at the end of the string in p, which must be NUL-terminated and have room for
// the digits. They come out lowest first and are copied back in reverse: 105 is stored as 5, 0, 1
// and appended as "105". The do loop makes 0 give one digit, and 24 bytes hold the 20 digits of
// the largest 64-bit value.
void append_num(char *p, unsigned long long v)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (*p)
        p++;
    while (n)
        *p++ = tmp[--n];
    *p = '\0';
}

// Finds the end of p and copies s over its NUL, including the NUL of s. The caller provides the
// room.
void append(char *p, const char *s)
{
    while (*p)
        p++;
    while ((*p++ = *s++))
        ;
}

unsigned long long parse_num(const char *s)
{
    unsigned long long v = 0;
    // Stops at the first character that is not a digit, so the newline of "42\n" is ignored; a
    // text without leading digits gives 0.
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned)(*s++ - '0');
    return v;
}

void pause_ms(long ms)
{
    // Seconds and nanoseconds as nanosleep takes them: 1500 ms becomes 1 and 500000000.
    long ts[2] = { ms / 1000, (ms % 1000) * 1000000 };
    u_sys(__NR_nanosleep, (long)ts, 0);
}

// ---- The tests -------------------------------------------------------------

void mount_sysfs()
{
    long r = u_sys(__NR_mkdir, (long)"/sys", 0755);
    // An existing directory, and EBUSY from the mount below, count as success, so the program also
    // runs where sysfs is already mounted.
    check("mkdir /sys", r == 0 || r == -EEXIST, "mkdir failed");
    r = u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    check("mount sysfs", r == 0 || r == -EBUSY, "mount failed");
}

struct param_case {
    const char *file;
    const char *good;       // accepted, read back as good + "\n"
    const char *bad;        // refused with want
    long want;
};

// Writable parameters: a value written reads back; a bad one is refused
// and leaves the value; the old value is restored.
void writable_parameters()
{
    // The two error numbers differ in meaning: "7x" is not a number and gives -EINVAL, while
    // 99999999999 is a number too large for the parameter and gives -ERANGE. The "-1" row is
    // refused although it is a well-formed negative number.
    static const param_case cases[] = {
        { "/sys/module/printk/parameters/ignore_loglevel", "Y", "maybe", -EINVAL },
        { "/sys/module/printk/parameters/time", "N", "x", -EINVAL },
        { "/sys/module/kernel/parameters/pause_on_oops", "7", "7x", -EINVAL },
        { "/sys/module/kernel/parameters/pause_on_oops", "0x10", "99999999999", -ERANGE },
        { "/sys/module/spurious/parameters/irqfixup", "0", "-", -EINVAL },
        { "/sys/module/rcutree/parameters/jiffies_till_next_fqs", "3", "-1", -EINVAL },
    };
    for (const param_case &c : cases) {
        char old[64], now[64], want[64];
        long n = p_read_text(c.file, old, sizeof old);
        check(c.file, n > 0 && old[n - 1] == '\n', "no value and newline");
        // Without the old text there is nothing to restore, and n - 1 would not be a valid index.
        if (n <= 0)
            continue;
        expect("write a good value", p_write_text(c.file, c.good), (long)u_strlen(c.good));
        p_read_text(c.file, now, sizeof now);
        want[0] = '\0';
        append(want, c.good);
        // A hexadecimal value reads back in decimal, so this row expects "16\n" and not the text
        // that was written.
        if (streq(c.good, "0x10"))
            want[0] = '\0', append(want, "16");
        append(want, "\n");
        check("the good value reads back", streq(now, want), now);
        expect("write a bad value", p_write_text(c.file, c.bad), c.want);
        // The upper half of old serves as scratch space. The saved text must therefore fit into
        // the first 32 bytes, or the restore below would write back a mixture.
        p_read_text(c.file, old + 32, 32);
        check("a bad value leaves the old one", streq(old + 32, want), old + 32);
        // The newline is cut before writing back, so the expected count is one less than was read:
        // "Y\n" has n = 2 and the write returns 1.
        old[n - 1] = '\0';
        expect("restore", p_write_text(c.file, old), n - 1);
    }
}

// Parameters without write permission; a file changed to writable by
// chmod is still refused.
void read_only_parameters()
{
    const char *f = "/sys/module/workqueue/parameters/power_efficient";
    char buf[16];
    long n = p_read_text(f, buf, sizeof buf);
    // Two bytes are the letter and its newline.
    check("read-only parameter readable", n == 2 && (buf[0] == 'Y' || buf[0] == 'N'), buf);
    expect("open a 0444 parameter for writing", p_open(f, O_WRONLY), -EACCES);
    long r = u_sys(__NR_chmod, (long)f, 0644);
    // The inner checks run only if the mode could be changed. The open then succeeds, and it is
    // the write itself that must fail, with -EIO.
    if (r == 0) {
        expect("write after chmod", p_write_text(f, "Y"), -EIO);
        // The second half of buf takes the new reading, so the first one in buf[0] is still there
        // to compare.
        p_read_text(f, buf + 8, 8);
        check("the value did not change", buf[0] == buf[8], buf + 8);
        u_sys(__NR_chmod, (long)f, 0444);
    }
    expect("no parameters directory entry for a missing name",
           p_open("/sys/module/kernel/parameters/no_such_param", O_RDONLY), -ENOENT);
}

unsigned long long seqnum()
{
    char buf[32];
    p_read_text("/sys/kernel/uevent_seqnum", buf, sizeof buf);
    return parse_num(buf);
}

// The helper is started with argv (path, subsystem) and the event's
// variables plus HOME and PATH.
void uevent_helper()
{
    char buf[1024];
    long n = p_read_text("/sys/kernel/uevent_helper", buf, sizeof buf);
    // The helper must start out empty, because the test clears it at the end instead of restoring
    // an earlier path.
    check("uevent_helper is empty", n == 1 && buf[0] == '\n', buf);

    char longpath[300];
    for (int i = 0; i < 256; i++)
        longpath[i] = 'a';
    longpath[256] = '\0';
    expect("a 256-byte helper path", p_write_text("/sys/kernel/uevent_helper", longpath), -ENOENT);
    // 16 is the 15 characters of the path plus the newline.
    expect("set the helper", p_write_text("/sys/kernel/uevent_helper", "/bin/umh_helper\n"), 16);
    p_read_text("/sys/kernel/uevent_helper", buf, sizeof buf);
    // The file adds a newline of its own on reading, so a stored one would show up as two.
    check("the newline is dropped", streq(buf, "/bin/umh_helper\n"), buf);

    unsigned long long before = seqnum();
    // The write returns its full length even though no event follows, so only the unchanged
    // sequence number shows that the action was not accepted.
    expect("an unknown action is swallowed", p_write_text("/sys/module/printk/uevent", "bogus"), 5);
    expect("no event for it", (long)(seqnum() - before), 0);
    expect("write change", p_write_text("/sys/module/printk/uevent", "change\n"), 7);
    // The number of the event just sent. It names the helper's record file and appears in the
    // expected text, so another event between the two readings would upset the check below.
    unsigned long long seq = seqnum();
    expect("one event", (long)(seq - before), 1);

    char path[64] = "/tmp/uevent.";
    append_num(path, seq);
    // The first line is argv[1], the subsystem; the event's variables follow in the order in which
    // the record must hold them.
    char want[512] = "module\nACTION=change\nDEVPATH=/module/printk\nSUBSYSTEM=module\nSEQNUM=";
    append_num(want, seq);
    append(want, "\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n");
    // The helper writes its record in pieces: wait for the whole of it.
    n = -ENOENT;
    // buf still holds the helper path from the earlier read, so n starts as an error to keep it
    // from being compared. With 100 tries and 50 ms between them, the wait lasts about five
    // seconds at most.
    for (int i = 0; i < 100 && (n < 0 || !streq(buf, want)); i++) {
        n = p_read_text(path, buf, sizeof buf);
        if (n < 0 || !streq(buf, want))
            pause_ms(50);
    }
    check("the helper recorded the event", n > 0, path);
    check("argv[1] and the environment", streq(buf, want), buf);
    // Removes the record so that it is not left behind in /tmp.
    u_sys(__NR_unlink, (long)path);

    // A lone newline counts as one byte written and leaves the path empty, so later events do not
    // start the helper.
    expect("clear the helper", p_write_text("/sys/kernel/uevent_helper", "\n"), 1);
    p_read_text("/sys/kernel/uevent_helper", buf, sizeof buf);
    check("cleared", streq(buf, "\n"), buf);
}

void boot_params()
{
    char buf[4200];
    long n = p_read_text("/sys/kernel/boot_params/version", buf, sizeof buf);
    // Seven bytes are "0x", four hexadecimal digits and a newline, as in "0x020a\n".
    check("boot_params version", n == 7 && starts(buf, "0x02"), buf);
    char version[8];
    for (int i = 0; i < 7; i++)
        version[i] = buf[i];
    // Replaces the newline, so that version can be compared with the text built from the data
    // file.
    version[6] = '\0';
    long fd = p_open("/sys/kernel/boot_params/data", O_RDONLY);
    long total = 0;
    // Collects the file over as many reads as it takes, ending at 0, at an error or at a full
    // buffer. The buffer is larger than 4096, so a file that is too long shows in total. A failed
    // open skips the loop and leaves 0.
    for (long r = 1; fd >= 0 && r > 0 && total < 4200;) {
        r = p_read(fd, buf + total, sizeof buf - (unsigned long)total);
        if (r > 0)
            total += r;
    }
    p_close(fd);
    expect("boot_params data size", total, 4096);
    static const char hex[] = "0123456789abcdef";
    // The version is a 16-bit number stored low byte first: 0x0a at 0x206 and 0x02 at 0x207 give
    // 0x020a.
    unsigned v = (unsigned char)buf[0x206] | (unsigned char)buf[0x207] << 8;
    // Prints four digits from the highest down, with leading zeros and in lower case, to match the
    // form of the version file.
    char got[8] = { '0', 'x', hex[v >> 12 & 15], hex[v >> 8 & 15], hex[v >> 4 & 15], hex[v & 15], 0 };
    check("data holds the version", streq(got, version), got);
}

} // namespace

int main(int, char **, char **)
{
    // The tests after this one open files under /sys, so it has to run first; they carry on even
    // when a check fails.
    mount_sysfs();
    writable_parameters();
    read_only_parameters();
    uevent_helper();
    boot_params();
    return all_ok ? 0 : 1;
}
